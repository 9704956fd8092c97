# Patch engine: parse, apply and commit 20 files x 10 hunks beside git apply
# of the same unified diff; prints the ratio of the two.
if(TARGET nuvra_patchengine)
  add_executable(nuvra_bench_patchengine ${CMAKE_CURRENT_LIST_DIR}/patchengine_bench.cpp)
  target_compile_options(nuvra_bench_patchengine PRIVATE ${NUVRA_WARNINGS})
  target_link_libraries(nuvra_bench_patchengine PRIVATE nuvra_patchengine benchmark::benchmark)
  set_target_properties(nuvra_bench_patchengine PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
