// The second-generation tools of one workspace server.
#pragma once

#include <memory>

#include "mcp/server.h"
#include "tools/deps.h"
#include "tools/v2/registry/registry.h"

namespace nuvra::tools::v2 {

// Registers filesystem and shell (when enabled) in a new registry and binds
// it onto server. deps must outlive the server; the caller may drop the
// registry.
std::unique_ptr<registry::Registry> RegisterTools(mcp::Server& server, Deps& deps);

}  // namespace nuvra::tools::v2
