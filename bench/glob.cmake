# Glob service over the include tree beside rg --files (bench/glob.sh).
if(TARGET nuvra_tools)
  add_executable(nuvra_bench_glob ${CMAKE_CURRENT_LIST_DIR}/glob_bench.cpp)
  target_compile_options(nuvra_bench_glob PRIVATE ${NUVRA_WARNINGS})
  target_link_libraries(nuvra_bench_glob PRIVATE nuvra_tools)
  set_target_properties(nuvra_bench_glob PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
