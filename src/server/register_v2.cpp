/*
 * Registers the v2 tool set on the MCP server, discarding registration's result.
 */
#include "server/server.h"
#include "tools/v2/register.h"

namespace nuvra::server {

void RegisterSecondGeneration(mcp::Server& server, tools::Deps& deps) {
  (void)tools::v2::RegisterTools(server, deps);
}

}  // namespace nuvra::server
