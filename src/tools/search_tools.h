// The search tools: find_files (glob over the workspace roots on the one
// matcher and walker) and search_files (text search by ripgrep), with the
// search service the second-generation filesystem tool calls.
//
// ripgrep runs as a child process in its own process group with an argument
// vector (never a shell); its output is parsed as it arrives under per-file
// and total caps, and the group is ended on every way out. Nothing is shared
// between calls: safe from many requests at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/object.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "mcp/server.h"
#include "tools/sandbox.h"

namespace nuvra::tools {

class Deps;

// No ripgrep candidate could run.
inline constexpr base::ErrorKind kNoSearchEngine{"no search engine"};
extern const base::Error errNoSearchEngine;
// ripgrep refused the search itself (a bad regex or glob), or the input was
// refused before it ran; the text begins "invalid search: ".
inline constexpr base::ErrorKind kInvalidSearch{"invalid search"};

// Longest pattern or glob handed to ripgrep.
inline constexpr std::size_t kMaxSearchInput = 64 * 1024;
// Longest output line kept; the rest of a longer line is dropped, so a
// minified file cannot make one match hold megabytes.
inline constexpr std::size_t kMaxRipgrepLine = 64 * 1024;
// Most of ripgrep's standard error kept for the message.
inline constexpr std::size_t kMaxRipgrepStderr = 16 * 1024;

struct findFilesArgs {
  std::vector<std::string> patterns;
  std::vector<std::string> exclude;
  int maxResults = 0;
  std::string path;
  static std::string_view json_description(std::string_view member);
  static bool json_omitempty(std::string_view member) { return member != "patterns"; }
};
BOOST_DESCRIBE_STRUCT(findFilesArgs, (), (patterns, exclude, maxResults, path))

struct searchFilesArgs {
  std::string pattern;
  bool isRegex = false;
  std::string path;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  int contextLines = 0;
  int maxResults = 0;
  int maxMatchesPerFile = 0;
  static std::string_view json_description(std::string_view member);
  static bool json_omitempty(std::string_view member) { return member != "pattern"; }
};
BOOST_DESCRIBE_STRUCT(searchFilesArgs, (),
                      (pattern, isRegex, path, include, exclude, contextLines, maxResults, maxMatchesPerFile))

struct searchMatch {
  std::string path;
  int line = 0;
  int column = 0;
  std::string context;
  bool operator==(const searchMatch&) const = default;
};
BOOST_DESCRIBE_STRUCT(searchMatch, (), (path, line, column, context))

struct searchFilesResult {
  std::vector<searchMatch> results;
  int totalMatches = 0;
  bool truncated = false;
  std::string engine;
  std::string error;
  static bool json_omitempty(std::string_view member) { return member == "error"; }
};
BOOST_DESCRIBE_STRUCT(searchFilesResult, (), (results, totalMatches, truncated, engine, error))

// find_files: files matching any pattern under the roots (or under path),
// each once (keyed by the base's last name and the relative path), collected
// then cut to the limit. No roots: the error result "Error: No workspace
// folder is open"; a refused path: Resolve's error as an error value.
struct findFilesAnswer {
  std::vector<std::string> files;
  bool truncated = false;
};
base::Result<findFilesAnswer> findFiles(const SandboxView& view, const findFilesArgs& args,
                                        const std::vector<base::files::Identity>& skip = {});

// The ripgrep candidates in order: the configured ripgrepPath, "rg" on PATH,
// "rg" beside the running executable.
std::vector<std::string> locateRipgrep(std::string_view configured);

// ripgrep's argument vector for one search: fixed flags, -F for a literal,
// the pattern as the value of -e, the globs, then "--" and the targets. No
// context lines are asked for: the results hold matching lines only, and
// printing their neighbours costs ripgrep time for nothing.
std::vector<std::string> ripgrepArgs(std::string_view pattern, bool is_regex, const std::vector<std::string>& targets,
                                     const std::vector<std::string>& include, const std::vector<std::string>& exclude);

// Parses ripgrep's --null output as it arrives: "path\0line:column:text" is
// a match; context lines ("path\0line-text"), separators ("--") and anything
// else are skipped. A file's matches past the per-file cap are dropped; a
// match arriving when the results are full sets truncated and ends the
// parse. One caller.
class RipgrepParser {
 public:
  struct Options {
    std::vector<std::string> roots;  // for relative paths
    int max_results = 100;
    int max_per_file = 20;
    // Printed paths at or below these are dropped (the data folder).
    std::vector<std::string> hidden;
  };
  explicit RipgrepParser(Options opts) : opts_(std::move(opts)) {}

  // False once the parse has ended (the total cap was passed).
  bool Feed(std::string_view bytes);
  // The output ended: a last line without a line feed counts.
  void Finish();

  bool done() const { return done_; }
  bool truncated() const { return truncated_; }
  std::vector<searchMatch>& results() { return results_; }

 private:
  void Line(std::string_view line);

  Options opts_;
  std::string line_;
  bool line_cut_ = false;  // the current line passed kMaxRipgrepLine
  bool done_ = false;
  bool truncated_ = false;
  std::vector<searchMatch> results_;
  std::unordered_map<std::string, int> per_file_;  // by printed path
};

// One search's answer; engine names the candidate that answered.
struct SearchOutcome {
  std::vector<searchMatch> matches;
  int count = 0;
  bool truncated = false;
  std::string engine;
};
// context_lines is accepted for the tool's input and has no effect on the
// answer (see ripgrepArgs).
base::Result<SearchOutcome> runSearchFiles(const base::Context& ctx, const Deps& deps, std::string_view pattern,
                                           bool is_regex, std::string_view path,
                                           const std::vector<std::string>& include,
                                           const std::vector<std::string>& exclude, int context_lines,
                                           int max_results, int max_per_file);

// The search service: runSearchFiles under a context no request cancels.
struct SearchServiceAnswer {
  searchFilesResult result;
  base::Status status = base::Ok();
};
SearchServiceAnswer searchWorkspace(const Deps& deps, std::string_view pattern, bool is_regex, std::string_view path,
                                    const std::vector<std::string>& include, const std::vector<std::string>& exclude,
                                    int context_lines, int max_results, int max_per_file);
// The second-generation search: pattern (or query), path, isRegex from a loose
// argument object, defaults for the rest.
base::Result<searchFilesResult> V2SearchWorkspace(const Deps& deps, const boost::json::object& args);

// Registers find_files, then search_files.
void RegisterSearchTools(mcp::Server& server, Deps& deps);
void registerSearchFiles(mcp::Server& server, Deps& deps, const std::string& name);

// Test-only: the limit of one ripgrep run (30 s unless set; zero restores).
void TEST_SetRipgrepTimeout(std::chrono::milliseconds limit);

}  // namespace nuvra::tools
