# The loopback floor of the MCP benchmark: a fixed-reply server on the HTTP
# layer (bench/httpx_floor_server.cpp).
if(TARGET nuvra_httpx)
  add_executable(nuvra_bench_floor_server ${CMAKE_CURRENT_LIST_DIR}/httpx_floor_server.cpp)
  target_compile_options(nuvra_bench_floor_server PRIVATE ${NUVRA_WARNINGS})
  target_link_libraries(nuvra_bench_floor_server PRIVATE nuvra_httpx)
  set_target_properties(nuvra_bench_floor_server PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
