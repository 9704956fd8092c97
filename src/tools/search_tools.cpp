/*
 * Offers two workspace search tools to an MCP server: find_files walks the workspace with glob
 * patterns, and search_files runs ripgrep as a child process and parses what it prints. findFiles
 * turns an optional subfolder into a pattern prefix below its root, prunes the walk by each
 * pattern, filters exclusions and duplicates, and keeps one name past the limit to detect
 * truncation. runSearchFiles checks the input, builds one argument vector and tries each ripgrep
 * location in turn through RunCandidate, which streams stdout into a RipgrepParser. The parser
 * splits lines, drops hits inside the data folder and applies the per-file and total caps. One
 * process-wide timeout, changeable through TEST_SetRipgrepTimeout, bounds each run.
 */
#include "tools/search_tools.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <unordered_set>

#include <boost/json/array.hpp>

#include "base/strings.h"
#include "config/config.h"
#include "config/manager.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tools/deps.h"
#include "tools/glob_match.h"
#include "tools/registration.h"
#include "tools/result.h"
#include "tools/workspace_listing.h"

namespace nuvra::tools {

// Carries kNoSearchEngine so registerSearchFiles can answer with an error object instead of
// failing the call.
const base::Error errNoSearchEngine(
    kNoSearchEngine,
    "No search engine available (ripgrep not found). Install ripgrep (e.g. `apt-get install ripgrep`) or set "
    "ripgrepPath in the config file.");

namespace {

namespace files = base::files;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kDefaultRipgrepTimeout{30000};
// A positive value overrides the 30-second default; it is a millisecond count in an atomic, so
// TEST_SetRipgrepTimeout and RipgrepTimeout need no lock.
std::atomic<long long> ripgrepTimeoutMs{0};

// After TEST_SetRipgrepTimeout(200ms) this gives 200 ms; a stored 0 or -5 gives 30000 ms.
milliseconds RipgrepTimeout() {
  long long v = ripgrepTimeoutMs.load();
  return v > 0 ? milliseconds(v) : kDefaultRipgrepTimeout;
}

// Globs and reported paths use '/' only: "src\\a.ts" becomes "src/a.ts".
std::string BackslashToSlash(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Strips both separator kinds from both ends: "/src/lib/" gives "src/lib", "///" gives an empty
// view; the result points into the caller's text, which must outlive it.
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  return s;
}

// Adds exactly one '/' unless base already ends in one: ("/w", "a/b") gives "/w/a/b", ("/w/", "a")
// gives "/w/a", ("", "a") gives "/a".
std::string JoinAbs(std::string_view base, std::string_view rel) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += rel;
  return out;
}

// Values below 1 take the default, larger ones are capped: Clamp(0,100,500)=100,
// Clamp(700,100,500)=500, Clamp(30,100,500)=30.
int Clamp(int v, int low_default, int high) {
  if (v < 1) return low_default;
  return std::min(v, high);
}

// Null when no config manager is attached, so every caller checks the pointer before reading
// fields.
config::ConfigPtr ConfigOf(const Deps& deps) { return deps.Cfg ? deps.Cfg->Get() : nullptr; }

// The configured data folder, which every workspace's records live in: the
// search tools never show it.
std::vector<files::Identity> DataFolderIdentity(const Deps& deps) {
  auto cfg = ConfigOf(deps);
  // Empty when no data folder is configured or it cannot be identified; the walk then skips
  // nothing.
  if (!cfg || cfg->DataDir.empty()) return {};
  auto id = files::IdentityOf(cfg->DataDir);
  if (!id) return {};
  return {*id};
}

// The printed-path prefixes under which ripgrep's output falls inside the data
// folder: for each target that holds it (with links resolved), the target's
// own spelling joined with the folder's place below it; the target itself
// when it lies inside the data folder.
std::vector<std::string> HiddenPrefixes(const Deps& deps, const std::vector<std::string>& targets) {
  auto cfg = ConfigOf(deps);
  if (!cfg || cfg->DataDir.empty()) return {};
  // Both the data folder and each target are resolved, so a link leading into the data folder is
  // still caught; the pushed prefix keeps the target's own spelling because that is what ripgrep
  // prints.
  auto data = platform::EvalSymlinks(cfg->DataDir);
  if (!data) return {};
  std::vector<std::string> out;
  for (const auto& t : targets) {
    auto real = platform::EvalSymlinks(t);
    if (!real) continue;
    if (platform::IsWithin(*data, *real)) {
      out.push_back(platform::Clean(t));
    } else if (platform::IsWithin(*real, *data)) {
      // The data folder's place below the resolved target is joined to the target as given, so a
      // target "/w" yields a prefix beginning "/w/".
      auto rel = platform::Rel(*real, *data);
      if (rel) out.push_back(platform::Join(t, *rel));
    }
  }
  return out;
}

// Matches whole path components: prefix "/w/.data" covers "/w/.data" and "/w/.data/x" but not
// "/w/.database"; a prefix ending in '/' covers anything that starts with it.
bool UnderPrefix(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/' || prefix.ends_with('/');
}

// what names the checked field in the message, e.g. "include glob".
base::Status CheckSearchInput(std::string_view what, std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return base::Failf(kInvalidSearch, "invalid search: the {} holds a NUL byte", what);
  if (text.size() > kMaxSearchInput)
    return base::Failf(kInvalidSearch, "invalid search: the {} is longer than {} bytes", what, kMaxSearchInput);
  return base::Ok();
}

// Only ASCII digits pass, so signs, spaces and empty text fail; from_chars also fails when the
// value overflows int, as with "99999999999".
bool ParseInt(std::string_view s, int& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The path reported for a printed one: relative to the first root holding it,
// else relative to the first root, else as printed.
std::string RelativeToRoots(const std::vector<std::string>& roots, std::string_view printed) {
  // Roots {"/a","/b"} and printed "/b/src/x.c" give "src/x.c", since only the second root holds
  // it.
  for (const auto& r : roots) {
    if (platform::IsWithin(r, printed)) {
      if (auto rel = platform::Rel(r, printed)) return BackslashToSlash(*rel);
    }
  }
  if (!roots.empty()) {
    if (auto rel = platform::Rel(roots.front(), printed)) return BackslashToSlash(*rel);
  }
  return BackslashToSlash(printed);
}

// How one candidate's run ended.
struct RunEnd {
  // kNotStarted and kFailed make runSearchFiles try the next candidate; kAnswered means the
  // parser's results stand; kInvalid ends the whole search with ripgrep's message.
  enum Kind { kNotStarted, kAnswered, kFailed, kInvalid } kind = kNotStarted;
  std::string message;  // kInvalid: ripgrep's own words
};

// Runs one candidate, feeding its output to the parser as it arrives.
base::Result<RunEnd> RunCandidate(const base::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args, const std::string& dir,
                                  RipgrepParser& parser, bool& timed_out) {
  platform::SpawnOptions opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.push_back(program);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.dir = dir;
  // A ripgrep configuration file named in our environment would add options
  // to every search (--pre, --json, ...): the argument vector is all it gets.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with("RIPGREP_CONFIG_PATH=")) env.emplace_back(*e);
  opts.env = std::move(env);
  opts.stdin_mode = platform::Stdio::Null;
  opts.stdout_mode = platform::Stdio::Pipe;
  opts.stderr_mode = platform::Stdio::Pipe;
  // Its own process group, so each Terminate below also reaches whatever ripgrep started.
  opts.new_process_group = true;
  auto started = platform::Process::Start(opts);
  // A start failure is no search error: the caller moves on to the next candidate location.
  if (!started) return RunEnd{RunEnd::kNotStarted, started.error().message()};
  platform::Process& proc = **started;

  // One deadline covers both reading the pipes and waiting for the exit.
  const auto deadline = Clock::now() + RipgrepTimeout();
  std::string err;
  bool any_output = false;
  int out_fd = proc.stdout_fd(), err_fd = proc.stderr_fd();
  // A 64 KiB buffer shared by both pipes; each read takes at most that much.
  std::vector<char> buf(64 * 1024);
  // Runs until both pipes are closed; each stream is closed on its own EOF or read error.
  while (out_fd >= 0 || err_fd >= 0) {
    // Cancellation returns the context's error, which runSearchFiles passes up without trying
    // other candidates.
    if (ctx.Done()) {
      proc.Terminate();
      return base::Fail(*ctx.Err());
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds(0)) {
      // Our own limit: what was printed so far stands, marked as cut.
      proc.Terminate();
      timed_out = true;
      return RunEnd{RunEnd::kAnswered, {}};
    }
    pollfd fds[2];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    // Polls in slices of at most 50 ms so cancellation and the deadline are checked often: 20 ms
    // left gives a 21 ms slice, 3000 ms left gives 50.
    int slice = static_cast<int>(std::min<long long>(left.count() + 1, 50));
    int rc = poll(fds, n, slice);
    // With EINTR, rc is negative, the read loop below is skipped and the next round polls again.
    if (rc < 0 && errno != EINTR) break;
    for (int i = 0; i < n && rc > 0; ++i) {
      // POLLHUP and POLLERR are read too, so the read sees EOF or an error and the descriptor gets
      // closed instead of being reported on every poll.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf.data(), buf.size());
      // Interrupted or would-block reads are retried next round; any other negative result falls
      // through and closes the stream.
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      bool is_out = fds[i].fd == out_fd;
      if (got <= 0) {
        if (is_out) {
          proc.CloseStdout();
          out_fd = -1;
        } else {
          proc.CloseStderr();
          err_fd = -1;
        }
        continue;
      }
      std::string_view chunk(buf.data(), static_cast<std::size_t>(got));
      // Stdout feeds the parser; stderr is kept only up to kMaxRipgrepStderr, and later bytes are
      // still read and dropped so the child never stalls on a full pipe.
      if (is_out) {
        any_output = true;
        // Feed returns false once the parser has stopped at its total cap.
        if (!parser.Feed(chunk)) {
          // The total cap is passed: the rest is of no use.
          proc.Terminate();
          return RunEnd{RunEnd::kAnswered, {}};
        }
      } else if (err.size() < kMaxRipgrepStderr) {
        err.append(chunk.substr(0, kMaxRipgrepStderr - err.size()));
      }
    }
  }
  // Hands the parser a last line that had no closing newline.
  parser.Finish();

  std::optional<platform::ExitStatus> status;
  while (!status) {
    if (ctx.Done()) {
      proc.Terminate();
      return base::Fail(*ctx.Err());
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds(0)) {
      proc.Terminate();
      timed_out = true;
      return RunEnd{RunEnd::kAnswered, {}};
    }
    // Waits at most 50 ms at a time so cancellation and the deadline are checked between waits; an
    // empty result keeps the loop going.
    status = proc.WaitFor(std::min(left, milliseconds(50)));
  }
  // Anything the child left running in its group goes with it.
  proc.Terminate();
  // A run that did not exit normally, such as one ended by a signal, counts as failed and the next
  // candidate is tried.
  if (!status->exited()) return RunEnd{RunEnd::kFailed, {}};
  // ripgrep exits 0 when it matched and 1 when nothing matched: both are answers.
  if (status->code == 0 || status->code == 1) return RunEnd{RunEnd::kAnswered, {}};
  if (status->code == 2) {
    // 2 is "an error happened": with matches printed (an unreadable file
    // among readable ones) the search stands; with nothing printed and a
    // message, ripgrep refused the search itself.
    std::string_view msg = base::TrimSpace(err);
    if (!any_output && !msg.empty()) return RunEnd{RunEnd::kInvalid, std::string(msg)};
    return RunEnd{RunEnd::kAnswered, {}};
  }
  // Any other exit code makes runSearchFiles try the next candidate.
  return RunEnd{RunEnd::kFailed, {}};
}

// Wraps the message as {"error": text} in an error result.
mcp::CallToolResult ErrorObjectResult(const std::string& text) {
  boost::json::object o;
  o["error"] = text;
  return ErrorResult(JSONText(o));
}

}  // namespace

// Zero or a negative limit brings back the 30-second default.
void TEST_SetRipgrepTimeout(milliseconds limit) { ripgrepTimeoutMs = limit.count(); }

// Returns the description of each argument field, and an empty view for any other member name.
std::string_view findFilesArgs::json_description(std::string_view m) {
  if (m == "patterns") return R"(Glob patterns to match (e.g., ["**/*.ts", "src/**/*.js"]))";
  if (m == "exclude") return "Glob patterns to exclude";
  if (m == "maxResults") return "Maximum number of results to return (default: 100, max: 500)";
  if (m == "path") return "Relative directory path to search within (default: workspace root)";
  return {};
}

std::string_view searchFilesArgs::json_description(std::string_view m) {
  if (m == "pattern") return "Text or regex pattern to search for";
  if (m == "isRegex") return "Whether the pattern is a regular expression";
  if (m == "path") return "Relative directory path to search within (default: workspace root)";
  if (m == "include") return "Glob patterns to include";
  if (m == "exclude") return "Glob patterns to exclude";
  if (m == "contextLines") return "Number of context lines to show (0-5, default: 1)";
  if (m == "maxResults") return "Maximum number of results to return (default: 100)";
  if (m == "maxMatchesPerFile") return "Maximum matches per file (default: 20)";
  return {};
}

// ---- find_files ----

base::Result<findFilesAnswer> findFiles(const SandboxView& view, const findFilesArgs& args,
                                        const std::vector<files::Identity>& skip) {
  // Without a workspace root there is nothing to walk.
  auto roots = Roots(view);
  if (roots.empty()) return base::Failf("No workspace folder is open");

  std::vector<std::string> bases;
  std::string prefix;
  if (args.path.empty()) {
    bases = roots;
  } else {
    auto resolved = Resolve(view, args.path);
    if (!resolved) return base::Fail(resolved.error());
    std::string root = RootForPath(view, *resolved);
    if (!root.empty()) {
      std::string clean_root = platform::Clean(root);
      std::string clean_path = platform::Clean(*resolved);
      std::string_view cut = clean_path;
      if (cut.starts_with(clean_root)) cut.remove_prefix(clean_root.size());
      prefix = std::string(TrimSlashes(BackslashToSlash(cut)));
      bases = {root};
    } else {
      // Outside every root, the walk starts at the resolved path and patterns apply unprefixed.
      bases = {*resolved};
    }
  }

  // maxResults 0 gives 100, 800 gives 500, 10 gives 10.
  const std::size_t limit = args.maxResults < 1 ? 100 : std::min(args.maxResults, 500);
  std::vector<glob::Pattern> excludes;
  // Exclusions that fail to compile are dropped without notice.
  for (const auto& x : args.exclude)
    if (auto p = glob::Pattern::Compile(BackslashToSlash(x))) excludes.push_back(std::move(*p));

  findFilesAnswer out;
  std::unordered_set<std::string> keys;
  // With several roots, names are reported as "<root base name>/<rel>" so equal relative paths in
  // different roots stay apart.
  const bool several = bases.size() > 1;
  // Collecting stops at limit + 1 names: enough to tell that more exist.
  auto full = [&] { return out.files.size() > limit; };
  for (const auto& base : bases) {
    const std::string base_name = platform::Base(base);
    for (const auto& raw : args.patterns) {
      if (full()) break;
      std::string text = BackslashToSlash(raw);
      if (!prefix.empty()) text = prefix + "/" + text;
      auto pattern = glob::Pattern::Compile(text);
      // A pattern that fails to compile is skipped; the others still run.
      if (!pattern) continue;
      WalkOptions opts;
      opts.stop_on_error = false;
      opts.skip = skip;
      // Prunes folders below which this pattern can never match.
      opts.descend = [&](std::string_view rel) { return pattern->CouldMatchBelow(rel); };
      (void)walkTree(base, opts, [&](const WalkEntry& e) {
        // Folders are never reported; returning true keeps the walk going.
        if (e.type == WalkEntry::kDir || !pattern->Match(e.rel)) return true;
        if (e.type != WalkEntry::kFile) {
          // A link counts by what it points to; one that leads nowhere
          // cannot be examined and is passed over.
          auto info = files::Stat(JoinAbs(base, e.rel));
          if (!info || info->is_dir()) return true;
        }
        for (const auto& x : excludes)
          if (x.Match(e.rel)) return true;
        std::string key = base_name + "/" + e.rel;
        if (!keys.insert(key).second) return true;
        out.files.push_back(several ? std::move(key) : e.rel);
        // Returning false stops this walk once limit + 1 names are held.
        return !full();
      });
    }
  }
  // With limit 100 and 101 names collected, the list is cut to 100 and marked truncated.
  if (out.files.size() > limit) {
    out.files.resize(limit);
    out.truncated = true;
  }
  return out;
}

// ---- ripgrep ----

std::vector<std::string> locateRipgrep(std::string_view configured) {
  std::vector<std::string> out;
  if (!configured.empty()) out.emplace_back(configured);
  out.emplace_back("rg");
  if (auto exe = platform::ExecutablePath()) out.push_back(platform::Join(platform::Dir(*exe), "rg"));
  return out;
}

std::vector<std::string> ripgrepArgs(std::string_view pattern, bool is_regex, const std::vector<std::string>& targets,
                                     const std::vector<std::string>& include, const std::vector<std::string>& exclude) {
  std::vector<std::string> a = {"--no-messages", "--no-heading", "--line-number", "--column",
                                "--color",       "never",        "--null"};
  if (!is_regex) a.emplace_back("-F");
  a.emplace_back("-e");
  a.emplace_back(pattern);
  for (const auto& x : exclude) {
    a.emplace_back("-g");
    a.push_back("!" + BackslashToSlash(x));
  }
  if (include.empty()) {
    a.insert(a.end(), {"-g", "!node_modules/**", "-g", "!.git/**"});
  } else {
    for (const auto& i : include) {
      a.emplace_back("-g");
      a.push_back(BackslashToSlash(i));
    }
  }
  a.emplace_back("--");
  a.insert(a.end(), targets.begin(), targets.end());
  return a;
}

// Joins lines across chunk boundaries in line_; a line longer than kMaxRipgrepLine keeps its first
// kMaxRipgrepLine bytes and drops the rest until its newline.
bool RipgrepParser::Feed(std::string_view bytes) {
  while (!done_ && !bytes.empty()) {
    std::size_t nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl);
    if (!line_cut_) {
      // Cannot underflow: while line_cut_ is false, line_ never exceeds kMaxRipgrepLine.
      std::size_t room = kMaxRipgrepLine - line_.size();
      if (piece.size() > room) {
        line_.append(piece.substr(0, room));
        line_cut_ = true;
      } else {
        line_.append(piece);
      }
    }
    if (nl == std::string_view::npos) break;
    bytes.remove_prefix(nl + 1);
    Line(line_);
    line_.clear();
    line_cut_ = false;
  }
  return !done_;
}

// Skips the last line when the caps already stopped the parser.
void RipgrepParser::Finish() {
  if (!done_ && !line_.empty()) Line(line_);
  line_.clear();
}

void RipgrepParser::Line(std::string_view line) {
  std::size_t nul = line.find('\0');
  // nul at 0 means an empty path.
  if (nul == std::string_view::npos || nul == 0) return;  // separators and stray text
  std::string_view printed = line.substr(0, nul);
  std::string_view rest = line.substr(nul + 1);
  // line ':' column ':' text; a context line has '-' after its number.
  std::size_t c1 = rest.find(':');
  if (c1 == std::string_view::npos) return;
  std::size_t c2 = rest.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return;
  int line_no = 0, column = 0;
  if (!ParseInt(rest.substr(0, c1), line_no) || !ParseInt(rest.substr(c1 + 1, c2 - c1 - 1), column)) return;
  for (const auto& h : opts_.hidden)
    if (UnderPrefix(printed, h)) return;
  // The per-file count grows only for lines that are not hidden, and keeps counting past the cap.
  int& count = per_file_[std::string(printed)];
  if (++count > opts_.max_per_file) return;
  // The cap is hit only when one more eligible line arrives: with max_results 2, the third such
  // line sets truncated and stops everything.
  if (results_.size() >= static_cast<std::size_t>(opts_.max_results)) {
    truncated_ = true;
    done_ = true;
    return;
  }
  std::string_view text = rest.substr(c2 + 1);
  results_.push_back({RelativeToRoots(opts_.roots, printed), line_no, column, std::string(text)});
}

// context_lines is accepted but not passed on to ripgrep.
base::Result<SearchOutcome> runSearchFiles(const base::Context& ctx, const Deps& deps, std::string_view pattern,
                                           bool is_regex, std::string_view path,
                                           const std::vector<std::string>& include,
                                           const std::vector<std::string>& exclude, int /*context_lines*/,
                                           int max_results, int max_per_file) {
  auto roots = deps.Roots();
  if (roots.empty()) return base::Failf("No workspace folder is open");

  std::vector<std::string> targets;
  if (!path.empty()) {
    auto resolved = deps.Resolve(path);
    if (!resolved) return base::Fail(resolved.error());
    // ripgrep would sit forever on a FIFO given as its target.
    auto info = files::Stat(*resolved);
    if (!info) return base::Fail(info.error());
    if (!info->is_dir() && !info->is_regular())
      return base::Failf("path {} is neither a folder nor a regular file", base::Quote(path));
    targets.push_back(*resolved);
  } else {
    targets = roots;
  }

  // An argument vector cuts a text at its first NUL byte: refused rather
  // than searched for something else.
  if (auto st = CheckSearchInput("pattern", pattern); !st) return base::Fail(st.error());
  for (const auto& g : include)
    if (auto st = CheckSearchInput("include glob", g); !st) return base::Fail(st.error());
  for (const auto& g : exclude)
    if (auto st = CheckSearchInput("exclude glob", g); !st) return base::Fail(st.error());

  // Totals default to 100 and cap at 500; per-file counts default to 20 and cap at 50.
  const int total_cap = Clamp(max_results, 100, 500);
  const int file_cap = Clamp(max_per_file, 20, 50);
  const auto args = ripgrepArgs(pattern, is_regex, targets, include, exclude);
  // ripgrep reads globs that hold a '/' relative to its working folder: the
  // first target folder, so "src/**" and the default exclusions mean the
  // searched tree's own folders.
  std::string dir = targets.front();
  // A file target runs ripgrep in its folder; if that fails too, dir stays empty.
  if (auto info = files::Stat(dir); !info || !info->is_dir()) dir = platform::Dir(dir);
  if (auto info = files::Stat(dir); !info || !info->is_dir()) dir.clear();

  auto cfg = ConfigOf(deps);
  const std::string configured = cfg ? cfg->RipgrepPath : std::string();
  const auto hidden = HiddenPrefixes(deps, targets);
  for (const auto& candidate : locateRipgrep(configured)) {
    // Each candidate gets a fresh parser, so nothing from a failed run carries over.
    RipgrepParser parser({roots, total_cap, file_cap, hidden});
    bool timed_out = false;
    auto end = RunCandidate(ctx, candidate, args, dir, parser, timed_out);
    // Cancellation and other hard errors end the search without trying further candidates.
    if (!end) return base::Fail(end.error());
    if (end->kind == RunEnd::kInvalid) return base::Failf(kInvalidSearch, "invalid search: {}", end->message);
    if (end->kind != RunEnd::kAnswered) continue;
    SearchOutcome out;
    out.matches = std::move(parser.results());
    out.count = static_cast<int>(out.matches.size());
    out.truncated = parser.truncated() || timed_out;
    out.engine = candidate;
    return out;
  }
  // Reached only when every candidate failed to start or failed to run.
  return base::Fail(errNoSearchEngine);
}

// Uses the background context, so only the ripgrep timeout bounds the run.
SearchServiceAnswer searchWorkspace(const Deps& deps, std::string_view pattern, bool is_regex, std::string_view path,
                                    const std::vector<std::string>& include, const std::vector<std::string>& exclude,
                                    int context_lines, int max_results, int max_per_file) {
  SearchServiceAnswer a;
  auto r = runSearchFiles(base::Context::Background(), deps, pattern, is_regex, path, include, exclude,
                          context_lines, max_results, max_per_file);
  if (!r) {
    a.status = base::Fail(r.error());
    return a;
  }
  a.result.results = std::move(r->matches);
  a.result.totalMatches = r->count;
  a.result.truncated = r->truncated;
  a.result.engine = std::move(r->engine);
  return a;
}

// Falls back to "query" when "pattern" is absent or empty; non-string values read as empty, and
// the search uses no globs, a total cap of 100 and the per-file default of 20.
base::Result<searchFilesResult> V2SearchWorkspace(const Deps& deps, const boost::json::object& args) {
  auto str = [&](std::string_view key) -> std::string {
    auto it = args.find(key);
    if (it == args.end() || !it->value().is_string()) return {};
    return std::string(it->value().get_string());
  };
  std::string pattern = str("pattern");
  if (pattern.empty()) pattern = str("query");
  bool is_regex = false;
  if (auto it = args.find("isRegex"); it != args.end() && it->value().is_bool()) is_regex = it->value().get_bool();
  auto a = searchWorkspace(deps, pattern, is_regex, str("path"), {}, {}, 0, 100, 0);
  if (!a.status) return base::Fail(a.status.error());
  return std::move(a.result);
}

// A missing engine or invalid search becomes a tool answer holding an error object; any other
// failure fails the call.
void registerSearchFiles(mcp::Server& server, Deps& deps, const std::string& name) {
  mcp::Tool tool;
  tool.name = name;
  tool.description = "Search for text patterns in files using ripgrep. Returns path:line:column matches.";
  AddTool<searchFilesArgs>(
      server, tool,
      [&deps](const base::Context& ctx, const mcp::CallToolRequest&,
              const searchFilesArgs& in) -> base::Result<mcp::CallToolResult> {
        auto r = runSearchFiles(ctx, deps, in.pattern, in.isRegex, in.path, in.include, in.exclude,
                                in.contextLines, in.maxResults, in.maxMatchesPerFile);
        if (!r) {
          if (r.error().Is(kNoSearchEngine) || r.error().Is(kInvalidSearch))
            return ErrorObjectResult(r.error().message());
          return base::Fail(r.error());
        }
        searchFilesResult out;
        out.results = std::move(r->matches);
        out.totalMatches = r->count;
        out.truncated = r->truncated;
        out.engine = std::move(r->engine);
        return TextResult(JSONText(out));
      });
}

void RegisterSearchTools(mcp::Server& server, Deps& deps) {
  mcp::Tool tool;
  tool.name = "find_files";
  tool.description = "Search for files in the workspace using glob patterns. Returns relative paths.";
  AddTool<findFilesArgs>(server, tool,
                         [&deps](const base::Context&, const mcp::CallToolRequest&,
                                 const findFilesArgs& in) -> base::Result<mcp::CallToolResult> {
                           auto view = deps.View();
                           // Checked here so the caller gets a text error instead of findFiles's
                           // failure.
                           if (Roots(view).empty()) return ErrorResult("Error: No workspace folder is open");
                           // Passes the data folder's identity so the walk skips it.
                           auto r = findFiles(view, in, DataFolderIdentity(deps));
                           if (!r) return base::Fail(r.error());
                           boost::json::object o;
                           boost::json::array a;
                           for (auto& f : r->files) a.emplace_back(f);
                           o["files"] = std::move(a);
                           o["truncated"] = r->truncated;
                           return TextResult(JSONText(o));
                         });
  registerSearchFiles(server, deps, "search_files");
}

}  // namespace nuvra::tools
