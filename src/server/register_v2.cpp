#include "server/server.h"

namespace nuvra::server {

// The second-generation registry (filesystem and shell tool definitions)
// registers here once it exists; until then it adds nothing.
void RegisterSecondGeneration(mcp::Server& server, tools::Deps& deps) {
  (void)server;
  (void)deps;
}

}  // namespace nuvra::server
