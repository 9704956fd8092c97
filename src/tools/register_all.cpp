#include "tools/register_all.h"

#include "tools/memory_tools.h"

namespace nuvra::tools {

Registries RegisterAll(mcp::Server& server, Deps& deps) {
  Registries regs;
  // The groups below are registered in this order as they are built:
  //  1. read
  //  2. read_image, batch_file_tools, move_file
  //  3. edit, write
  //  4. bash, execute_environment_info
  //  5. get_diagnostics
  //  6. lsp, search_symbols, get_symbol_definition, get_document_symbols
  //  7. find_files, search_files
  //  8. prompts execute-devplan, troubleshoot, verify
  //  9. skills (a new skill registry, refreshed)
  // 10. agents (a new agent registry, refreshed)
  // 11. agents://instructions, get_project_instructions, devplan://current
  // 12. read_link
  // 13. memory_status ... memory_clear
  RegisterMemoryTools(server, deps);
  return regs;
}

}  // namespace nuvra::tools
