// The write core: the one routine that creates a workspace file or replaces a
// whole file, for the write tool and the second-generation write action. It
// runs under workspaceMutationMu and the target's path locks (with its
// folders shared), re-checks the sandbox's verdict around every step, and
// writes through the atomic writers only: a failure or a crash leaves the
// target whole old or whole new. Keeps no state; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "tools/deps.h"

namespace nuvra::tools {

// Writes content (bytes as given) to path. An existing target is left alone
// with ignoreIfExists (which wins over overwrite), replaced with overwrite
// (keeping its nine permission bits), else refused; missing parent folders
// are created unless createParentDirs is false (absent counts as true).
// Success messages name the caller's path, errors the resolved one.
base::Result<std::string> runWriteWorkspace(const Deps& deps, std::string_view path,
                                            std::string_view content, bool overwrite,
                                            bool ignoreIfExists,
                                            std::optional<bool> createParentDirs);

// The second-generation adapter: reads path and content (strings, else ""),
// overwrite and ignoreIfExists (booleans, else false) and createParentDirs
// (a boolean, else absent) from the loose arguments and answers
// {"message", "path"} with the caller's path unchanged.
base::Result<boost::json::value> V2WriteWorkspace(const Deps& deps, const boost::json::object& args);

}  // namespace nuvra::tools
