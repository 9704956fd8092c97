// The tools that change workspace files: `edit` (line replacement or a
// multi-file patch, edit_workspace.h) and `write` (the write core), registered
// in that order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "mcp/server.h"
#include "tools/deps.h"

namespace nuvra::tools {

struct coreEditArgs {
  std::string operation;
  std::string path;
  std::int64_t startLine = 0;
  std::int64_t endLine = 0;
  std::string content;
  std::string originalCode;
  bool fuzzyMatch = false;
  std::string patch;
  std::optional<std::map<std::string, std::string>> expected_versions;
  bool fuzzy = false;
  static std::string_view json_description(std::string_view member);
  static bool json_omitempty(std::string_view) { return true; }
};
BOOST_DESCRIBE_STRUCT(coreEditArgs, (),
                      (operation, path, startLine, endLine, content, originalCode, fuzzyMatch, patch,
                       expected_versions, fuzzy))

inline constexpr std::string_view kEditToolDescription =
    "Edit existing workspace files. Use operation=\"lines\" for Safe Edit line replacement with "
    "originalCode validation, or operation=\"patch\" for a multi-file Codex-style patch "
    "(add/update/delete/move) with optional expected_versions. Outside-the-roots edits require "
    "outsideAccess=write; the OS temp directory stays writable for scratch files unless "
    "outsideAccess=deny.";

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

// Registers `edit` and then `write` on the server; their handlers close over
// deps, which must outlive the server.
void RegisterCoreEditWriteTools(mcp::Server& server, Deps& deps);

}  // namespace nuvra::tools
