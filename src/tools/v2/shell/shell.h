// The second-generation `shell` tool: the bash tool's operations over one
// loose argument object, answered as plain values. It runs through the
// server's one BashOps, so its sessions are the bash tool's sessions and the
// command policy applies alike. Thread-safe.
#pragma once

#include <boost/json.hpp>

#include "tools/deps.h"
#include "tools/v2/registry/registry.h"

namespace nuvra::tools::v2::shell {

extern const char* const kDescription;

// The definition; its handler keeps deps, which must outlive the server.
registry::Definition Tool(Deps& deps);
// A fresh copy of the documented argument schema.
boost::json::object Schema();

}  // namespace nuvra::tools::v2::shell
