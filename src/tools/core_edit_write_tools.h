// The tools that change whole workspace files: `write` (the write core). The
// edit tool joins them here, registered before `write`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "mcp/server.h"
#include "tools/deps.h"

namespace nuvra::tools {

struct createFileArgs {
  std::string path;
  std::string content;
  std::optional<bool> overwrite;
  std::optional<bool> ignoreIfExists;
  std::optional<bool> createParentDirs;  // absent counts as true
  static std::string_view json_description(std::string_view member);
};
BOOST_DESCRIBE_STRUCT(createFileArgs, (),
                      (path, content, overwrite, ignoreIfExists, createParentDirs))

inline constexpr std::string_view kWriteToolDescription =
    "Create a new workspace file or replace an entire file. Existing files are protected unless "
    "overwrite=true; supports ignoreIfExists and automatic parent-directory creation. "
    "Outside-the-roots writes require outsideAccess=write; the OS temp directory stays writable "
    "for scratch files unless outsideAccess=deny.";

// Registers `write` on the server; its handler closes over deps, which must
// outlive the server.
void RegisterCoreEditWriteTools(mcp::Server& server, Deps& deps);

}  // namespace nuvra::tools
