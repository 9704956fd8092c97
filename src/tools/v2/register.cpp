/*
 * Builds a workspace server's second-generation registry: each tool's definition is registered
 * only when enabled, then one Bind call puts them all on the server.
 */
#include "tools/v2/register.h"

#include "tools/v2/filesystem/filesystem.h"
#include "tools/v2/shell/shell.h"

namespace nuvra::tools::v2 {

std::unique_ptr<registry::Registry> RegisterTools(mcp::Server& server, Deps& deps) {
  auto reg = registry::New();
  if (auto fs = filesystem::Tool(deps); fs.enabled) reg->Register(std::move(fs));
  if (auto sh = shell::Tool(deps); sh.enabled) reg->Register(std::move(sh));
  reg->Bind(server);
  return reg;
}

}  // namespace nuvra::tools::v2
