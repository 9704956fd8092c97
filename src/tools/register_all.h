// The first-generation tool set of one workspace server, registered in a
// fixed order. Each tool group's registrar is called here once it exists.
#pragma once

#include <memory>

#include "mcp/server.h"
#include "tools/deps.h"

namespace nuvra::tools {

class SkillRegistry;
class AgentRegistry;

// The registries the server keeps to refresh skills and agents later.
struct Registries {
  std::shared_ptr<SkillRegistry> skills;
  std::shared_ptr<AgentRegistry> agents;
};

// Registers, in order: read; read_image, batch_file_tools, move_file; edit,
// write; bash, execute_environment_info; get_diagnostics; lsp and the symbol
// tools; find_files, search_files; the fixed prompts; the skills; the agents;
// the project-instruction resources and tool; read_link; the memory tools.
Registries RegisterAll(mcp::Server& server, Deps& deps);

}  // namespace nuvra::tools
