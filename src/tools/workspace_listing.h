// The read-only folder services of the file tools: listing a folder (the
// read tool's list operation), globbing across the workspace roots (the glob
// service and find_files), and firstLineOf for one-line summaries.
//
// Every path passes the sandbox's Resolve first. The walker under both opens
// each folder through its parent's descriptor with O_NOFOLLOW, so it follows
// no link to a folder, not even one swapped in during the walk; the roots
// themselves (already resolved) are the only links it follows. No state is
// kept between calls and no lock is taken: safe from many requests at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/files.h"
#include "tools/sandbox.h"

namespace nuvra::tools {

class Deps;

// A recursive listing past this many entries fails with kListingTooLarge.
inline constexpr std::size_t kListingLimit = 50000;
inline constexpr base::ErrorKind kListingTooLarge{"listing too large"};

// One folder entry: the path relative to the listed folder ('/'-joined) and
// "directory" for a folder, "file" for anything else (links included).
struct fileEntry {
  std::string path;
  std::string type;
  bool operator==(const fileEntry&) const = default;
};
boost::json::value toJson(const fileEntry& e);

// The glob service's answer.
struct findFilesResult {
  std::vector<std::string> files;
  bool truncated = false;
};
boost::json::value toJson(const findFilesResult& r);

// The tree walker under listing and glob. Entries come depth-first in byte
// order of names, every folder before its contents.
struct WalkEntry {
  enum Type { kDir, kFile, kLink, kOther };
  std::string rel;  // '/'-joined, relative to the base
  Type type = kOther;
};
struct WalkOptions {
  // Asked for every folder before entering it; empty: enter all.
  std::function<bool(std::string_view rel)> descend;
  // A folder that cannot be opened or read ends the walk with its error;
  // otherwise it is passed over silently.
  bool stop_on_error = true;
  // Folders (by identity) never entered nor reported: the server's own data
  // folder, which holds every workspace's records.
  std::vector<base::files::Identity> skip;
};
// visit returns false to stop the walk (not an error).
base::Status walkTree(const std::string& base, const WalkOptions& opts,
                      const std::function<bool(const WalkEntry&)>& visit);

// The entries of folder, sorted by name, recursively when asked; at most
// limit entries when recursive (past it: an error of kind kListingTooLarge).
// The operating system's error for a folder that cannot be read.
base::Result<std::vector<fileEntry>> processDirectory(const std::string& folder, bool recursive,
                                                      std::size_t limit = kListingLimit,
                                                      const std::vector<base::files::Identity>& skip = {});

// Lists path ("", "." or "./": every root in order) for the read tool.
// The Deps forms leave the configured data folder out (skip).
base::Result<std::vector<fileEntry>> listWorkspaceFiles(const SandboxView& view, std::string_view path,
                                                        bool recursive,
                                                        const std::vector<base::files::Identity>& skip = {});
base::Result<std::vector<fileEntry>> listWorkspaceFiles(const Deps& deps, std::string_view path,
                                                        bool recursive);

// Files matching any of patterns (in pattern order, each path once) under the
// roots or under path; max_count 0 or less gives 100, more than 500 gives 500.
base::Result<findFilesResult> globWorkspaceFiles(const SandboxView& view, const std::vector<std::string>& patterns,
                                                 const std::vector<std::string>& exclude, int max_count,
                                                 std::string_view path,
                                                 const std::vector<base::files::Identity>& skip = {});
base::Result<findFilesResult> globWorkspaceFiles(const Deps& deps, const std::vector<std::string>& patterns,
                                                 const std::vector<std::string>& exclude, int max_count,
                                                 std::string_view path);

// The text before its first line feed, white space trimmed from both ends.
std::string firstLineOf(std::string_view text);

}  // namespace nuvra::tools
