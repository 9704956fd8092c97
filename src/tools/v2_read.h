// The second-generation filesystem tool's read-only actions over loose
// argument objects: read, glob and stat. A key counts only when its value has
// the expected JSON type; whole numbers are read with v2InputInt. Every path
// passes the sandbox of Deps. Thread-safe: no state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "base/error.h"
#include "tools/deps.h"
#include "tools/read_file.h"
#include "tools/workspace_listing.h"

namespace nuvra::tools {

// The value under key as a whole number: integers unchanged, a floating-point
// number truncated toward zero, a text holding a base-10 integer parsed (0
// when it is not one); absent or any other value: 0.
std::int64_t v2InputInt(const boost::json::object& args, std::string_view key);

// Resolves path and reads it with readWorkspaceFile.
base::Result<ReadText> V2ReadWorkspaceFile(const Deps& deps, std::string_view path,
                                           std::string_view encoding, std::int64_t max_chars,
                                           std::int64_t start_line, std::int64_t end_line);
// path, encoding ("utf-8" when empty), maxCharacters (100000 when 0 or less),
// startLine, endLine; answers {path, content, truncated}.
base::Result<boost::json::object> V2ReadWorkspaceInput(const Deps& deps, const boost::json::object& args);

// patterns (non-empty array), else pattern, else query; exclude, path,
// maxResults. "glob requires pattern" without any.
base::Result<findFilesResult> V2GlobWorkspaceFiles(const Deps& deps, const boost::json::object& args);

struct statEntry {
  std::string path;  // cleaned, '/'-separated
  std::int64_t size = 0;
  std::string mode;  // "drwxr-xr-x" style
  bool isDir = false;
  std::string modTime;  // RFC 3339, UTC, whole seconds, "Z"
};
boost::json::value toJson(const statEntry& e);
// "stat requires path" for an empty path; follows links.
base::Result<statEntry> V2StatWorkspaceFile(const Deps& deps, std::string_view path);

}  // namespace nuvra::tools
