# Language-server client: first request to diagnostics for a C++ file beside
# `clangd --check` of the same file.
if(TARGET nuvra_lsp)
  add_executable(nuvra_bench_lsp ${CMAKE_CURRENT_LIST_DIR}/lsp_bench.cpp)
  target_compile_options(nuvra_bench_lsp PRIVATE ${NUVRA_WARNINGS})
  target_link_libraries(nuvra_bench_lsp PRIVATE nuvra_lsp)
  set_target_properties(nuvra_bench_lsp PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
