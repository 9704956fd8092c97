# The read tool's own work in process (bench/read_tool_bench.cpp).
if(TARGET nuvra_tools)
  add_executable(nuvra_bench_read_tool ${CMAKE_CURRENT_LIST_DIR}/read_tool_bench.cpp)
  target_compile_options(nuvra_bench_read_tool PRIVATE ${NUVRA_WARNINGS})
  target_link_libraries(nuvra_bench_read_tool PRIVATE nuvra_tools)
  set_target_properties(nuvra_bench_read_tool PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
