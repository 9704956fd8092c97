// The front matter of skill and agent files: a "---" line, key: value header
// lines (block values, "tools"/"skills" lists) and a closing "---", then the
// body. Read by a hand scanner: the text is untrusted and may be long.
// Thread contract: pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nuvra::resources {

struct ParsedFrontmatter {
  std::string Name;
  std::string Description;
  std::string Body;  // everything after the front matter, trimmed
  std::vector<std::string> Tools;
  std::vector<std::string> Skills;
  std::string Mode;
  std::string Entry;  // an executable skill's script
};

// nullopt when the text has no front matter or lacks name or description.
std::optional<ParsedFrontmatter> ParseFrontmatter(std::string_view text);

// The size limit of one SKILL.md or agent file.
inline constexpr std::size_t kMaxResourceFileBytes = 1048576;

// Reads a file someone else may have dropped into a resource folder: opened
// without blocking, regular files only (after links), at most max_bytes,
// and (when text) no NUL byte and valid UTF-8. Errors: the open failure,
// "... not a regular file", "file exceeds maximum size of N bytes",
// "not UTF-8 text".
base::Result<std::string> ReadResourceFile(const std::string& path, std::size_t max_bytes,
                                           bool text);

}  // namespace nuvra::resources
