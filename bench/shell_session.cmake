# Shell session: 100 MB of seq output through one session's ring
# (bench/shell_session.sh puts the same command into /dev/null beside it).
if(TARGET nuvra_shellx)
  add_executable(nuvra_bench_shell_session ${CMAKE_CURRENT_LIST_DIR}/shell_session_bench.cpp)
  target_compile_options(nuvra_bench_shell_session PRIVATE ${NUVRA_WARNINGS})
  target_link_libraries(nuvra_bench_shell_session PRIVATE nuvra_shellx)
  set_target_properties(nuvra_bench_shell_session PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
