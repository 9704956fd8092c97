// The second-generation `filesystem` tool: one loose argument object selects
// one of the file actions (list, read, glob, search, stat, edit, write) and
// goes to the same services, sandbox and locks as the first-generation file
// tools. Thread-safe: handlers share nothing but Deps.
#pragma once

#include <string>

#include <boost/json.hpp>

#include "tools/deps.h"
#include "tools/v2/registry/registry.h"

namespace nuvra::tools::v2::filesystem {

extern const char* const kDescription;

// The definition; its handler keeps deps, which must outlive the server.
registry::Definition Tool(const Deps& deps);
// A fresh copy of the documented argument schema.
boost::json::object Schema();
// The action the object asks for, possibly empty (then the handler reads).
// Keys count only when their value is a string.
std::string resolveAction(const boost::json::object& args);
// The argument object handed to the edit service: an action of "lines" or
// "patch" becomes the operation unless the operation already is one of them.
boost::json::object editArguments(const boost::json::object& args);
// Runs one call.
base::Result<boost::json::value> Dispatch(const base::Context& ctx, const Deps& deps,
                                          const boost::json::object& args);

}  // namespace nuvra::tools::v2::filesystem
