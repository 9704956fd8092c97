# The gateway side of bench/gateway.sh: tools/call through the gateway, the
# monitor middleware and the tool framework (bench/gateway_bench_server.cpp).
if(TARGET nuvra_gateway)
  add_executable(nuvra_bench_gateway_server ${CMAKE_CURRENT_LIST_DIR}/gateway_bench_server.cpp)
  target_compile_options(nuvra_bench_gateway_server PRIVATE ${NUVRA_WARNINGS})
  target_link_libraries(nuvra_bench_gateway_server PRIVATE nuvra_gateway nuvra_server nuvra_tools nuvra_config
                        nuvra_base nuvra_platform Boost::json)
  set_target_properties(nuvra_bench_gateway_server PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
