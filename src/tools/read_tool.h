// The read tool: one file as decoded text (file), several files as raw text
// with content versions (files), or a folder listing (list). Every path
// passes the sandbox first, and the file that was actually opened is checked
// again (OpenedInsideCheck), so a link swapped in after the path was judged
// leaks nothing. Thread-safe: handlers keep no state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "base/bounded_read.h"
#include "mcp/server.h"
#include "tools/deps.h"
#include "tools/sandbox.h"

namespace nuvra::tools {

struct readFilesFileInfo {
  std::string path;
  std::int64_t startLine = 0;
  std::int64_t endLine = 0;
  static std::string_view json_description(std::string_view m);
  static bool json_omitempty(std::string_view m) { return m != "path"; }
};
BOOST_DESCRIBE_STRUCT(readFilesFileInfo, (), (path, startLine, endLine))

struct coreReadArgs {
  std::string operation;
  std::string path;
  bool recursive = false;
  std::string encoding;
  std::int64_t maxCharacters = 0;
  std::int64_t startLine = 0;
  std::int64_t endLine = 0;
  std::vector<readFilesFileInfo> files;
  static std::string_view json_description(std::string_view m);
  static bool json_omitempty(std::string_view) { return true; }
};
BOOST_DESCRIBE_STRUCT(coreReadArgs, (),
                      (operation, path, recursive, encoding, maxCharacters, startLine, endLine, files))

// Registers "read" on server; the handlers hold deps by reference.
void RegisterCoreReadTool(mcp::Server& server, Deps& deps);

// The check a read passes once its file is open: when `resolved` (the
// sandbox's answer for `written`) was judged inside a root, the opened file's
// real path must lie inside a root too, or the read fails with the sandbox's
// refusal for `written`. Empty for a path judged outside (the mode allowed it).
base::files::OpenedCheck OpenedInsideCheck(const SandboxView& view, std::string_view written,
                                           const std::string& resolved);
// The same within one call whose sandbox answers `look` holds.
base::files::OpenedCheck OpenedInsideCheck(const SandboxView& view, std::string_view written,
                                           const std::string& resolved, PathLookups& look);

// What the answers `look` holds already say of a resolved path, so the reader
// does not ask again: its stat, the descriptor the walk opened for reading
// (PathLookups::ExpectRead) and, for a read checked after opening
// (`checked`), the real path that was judged inside.
base::files::KnownPath KnownPathFor(const std::string& resolved, bool checked, PathLookups& look);

}  // namespace nuvra::tools
