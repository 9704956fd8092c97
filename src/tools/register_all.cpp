#include "tools/register_all.h"

#include "tools/bash_tool.h"
#include "tools/core_edit_write_tools.h"
#include "tools/diagnostics_tool.h"
#include "tools/file_tools.h"
#include "tools/memory_tools.h"
#include "tools/prompt_tools.h"
#include "tools/read_link.h"
#include "tools/read_tool.h"
#include "tools/search_tools.h"
#include "tools/symbol_tools.h"
#include "tools/skill_registry.h"

namespace nuvra::tools {

Registries RegisterAll(mcp::Server& server, Deps& deps) {
  Registries regs;
  // The groups below are registered in this order as they are built:
  //  1. read
  RegisterCoreReadTool(server, deps);
  //  2. read_image, batch_file_tools, move_file
  RegisterFileTools(server, deps);
  //  3. edit, write
  RegisterCoreEditWriteTools(server, deps);
  //  4. bash, execute_environment_info
  RegisterShellTools(server, deps);
  //  5. get_diagnostics
  RegisterDiagnosticsTools(server, deps);
  //  6. lsp, search_symbols, get_symbol_definition, get_document_symbols
  RegisterSymbolTools(server, deps);
  //  7. find_files, search_files
  RegisterSearchTools(server, deps);
  //  8. prompts execute-devplan, troubleshoot, verify
  RegisterPromptTools(server, deps);
  //  9. skills (a new skill registry, refreshed)
  regs.skills = RegisterSkillTools(server, deps);
  // 10. agents (a new agent registry, refreshed)
  regs.agents = RegisterAgentTools(server, deps);
  // 11. agents://instructions, get_project_instructions, devplan://current
  RegisterResourceTools(server, deps);
  // 12. read_link
  RegisterReadLinkTools(server, deps);
  // 13. memory_status ... memory_clear
  RegisterMemoryTools(server, deps);
  return regs;
}

}  // namespace nuvra::tools
