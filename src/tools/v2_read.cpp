/*
 * Adapts loose JSON argument objects to the workspace read, glob and stat services. Each public
 * entry reads its keys with StringArg, StringItems or v2InputInt, which turn a missing or wrongly
 * typed value into an empty string, an empty list or 0. It then fills in defaults and hands off to
 * readWorkspaceFile, globWorkspaceFiles or base::files::Stat. Path checks come before any file is
 * touched: Resolve plus an opened-inside check for read, Deps::Resolve for stat, and the sandbox
 * view inside globWorkspaceFiles.
 */
#include "tools/v2_read.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "base/files.h"
#include "platform/paths.h"
#include "tools/read_tool.h"

namespace nuvra::tools {
namespace {

// An absent key and a key holding a non-string both come back as the empty string, so callers
// cannot tell them apart.
std::string StringArg(const boost::json::object& args, std::string_view key) {
  const auto* v = args.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The non-empty string items of an array argument, in order.
std::vector<std::string> StringItems(const boost::json::object& args, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = args.if_contains(key);
  if (!v || !v->is_array()) return out;
  for (const auto& item : v->get_array())
    if (item.is_string() && !item.get_string().empty()) out.emplace_back(item.get_string());
  return out;
}

// Only the nine permission bits are shown. Each step shifts the owner-read mask right by one, so
// 0755 on a folder gives r, w, x, r, -, x, r, -, x, or "drwxr-xr-x".
std::string ModeText(mode_t mode, bool dir) {
  std::string s(1, dir ? 'd' : '-');
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (mode & (0400 >> i)) ? rwx[i] : '-';
  return s;
}

std::string Rfc3339(std::int64_t ns) {
  // Division truncates toward zero, so -1 ns gives 0 here and the next line lowers it to -1: the
  // second shown is the one containing the instant.
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  if (ns < 0 && ns % 1000000000 != 0) --secs;  // whole seconds round down
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::int64_t v2InputInt(const boost::json::object& args, std::string_view key) {
  const auto* v = args.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    // An unsigned value above the int64 maximum is clamped to that maximum rather than wrapping to
    // a negative number.
    const auto u = v->get_uint64();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v->is_double()) {
    // 3.9 becomes 3 and -3.9 becomes -3. NaN fails d > -9.2e18 and is not below zero, so it yields
    // 0.
    const double d = std::trunc(v->get_double());
    // Out of range (a cast would be undefined): the nearest whole number.
    if (!(d > -9.2e18)) return d < 0 ? std::numeric_limits<std::int64_t>::min() : 0;
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(d);
  }
  if (v->is_string()) {
    std::string_view s = v->get_string();
    // "+42" parses as 42; from_chars accepts only a leading minus, not a plus.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
    // Trailing text ("42x"), an empty or bare "+" text, and a value outside int64 all give 0.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
    return n;
  }
  return 0;
}

base::Result<ReadText> V2ReadWorkspaceFile(const Deps& deps, std::string_view path,
                                           std::string_view encoding, std::int64_t max_chars,
                                           std::int64_t start_line, std::int64_t end_line) {
  // One view and one set of answers for the checks before and after opening.
  const SandboxView view = deps.View();
  PathLookups look;
  // look collects the answers Resolve got, so that OpenedInsideCheck and KnownPathFor reuse them.
  auto resolved = tools::Resolve(view, path, look);
  if (!resolved) return base::Fail(resolved.error());
  const auto check = OpenedInsideCheck(view, path, *resolved, look);
  return readWorkspaceFile(*resolved, encoding, max_chars, start_line, end_line, check,
                           KnownPathFor(*resolved, bool(check), look));
}

base::Result<boost::json::object> V2ReadWorkspaceInput(const Deps& deps, const boost::json::object& args) {
  const std::string path = StringArg(args, "path");
  std::string encoding = StringArg(args, "encoding");
  if (encoding.empty()) encoding = "utf-8";
  std::int64_t max_chars = v2InputInt(args, "maxCharacters");
  // Zero, a negative number, or anything v2InputInt reads as 0 (absent or malformed text) falls
  // back to kDefaultMaxCharacters.
  if (max_chars <= 0) max_chars = kDefaultMaxCharacters;
  auto read = V2ReadWorkspaceFile(deps, path, encoding, max_chars, v2InputInt(args, "startLine"),
                                  v2InputInt(args, "endLine"));
  if (!read) return base::Fail(read.error());
  return boost::json::object{
      {"path", path}, {"content", std::move(read->text)}, {"truncated", read->truncated}};
}

base::Result<findFilesResult> V2GlobWorkspaceFiles(const Deps& deps, const boost::json::object& args) {
  std::vector<std::string> patterns;
  // A non-empty patterns array wins even when none of its items are strings. In that case pattern
  // and query are never consulted and the call fails below. Empty-string items are kept.
  if (const auto* v = args.if_contains("patterns"); v && v->is_array() && !v->get_array().empty()) {
    for (const auto& item : v->get_array())
      if (item.is_string()) patterns.emplace_back(item.get_string());
  } else if (auto p = StringArg(args, "pattern"); !p.empty()) {
    patterns.push_back(std::move(p));
  } else if (auto q = StringArg(args, "query"); !q.empty()) {
    patterns.push_back(std::move(q));
  }
  if (patterns.empty()) return base::Failf("glob requires pattern");
  const auto max = v2InputInt(args, "maxResults");
  // The value is clamped into 0..1000000 before narrowing to int. globWorkspaceFiles then turns 0
  // or less into 100 and caps the rest at 500, so maxResults 2000 ends as 500.
  const int max_count = max > 1000000 ? 1000000 : max < 0 ? 0 : static_cast<int>(max);
  return globWorkspaceFiles(deps, patterns, StringItems(args, "exclude"), max_count, StringArg(args, "path"));
}

boost::json::value toJson(const statEntry& e) {
  return boost::json::object{{"path", e.path}, {"size", e.size}, {"mode", e.mode},
                             {"isDir", e.isDir}, {"modTime", e.modTime}};
}

base::Result<statEntry> V2StatWorkspaceFile(const Deps& deps, std::string_view path) {
  if (path.empty()) return base::Failf("stat requires path");
  auto resolved = deps.Resolve(path);
  if (!resolved) return base::Fail(resolved.error());
  auto info = base::files::Stat(*resolved);
  if (!info) return base::Fail(info.error());
  statEntry e;
  // The reported path is the caller's path with separators turned to '/' and cleaned, not the
  // resolved absolute path.
  e.path = platform::Clean(platform::ToSlash(path));
  e.size = info->size;
  e.isDir = info->is_dir();
  e.mode = ModeText(info->mode, e.isDir);
  e.modTime = Rfc3339(info->mtime_ns);
  return e;
}

}  // namespace nuvra::tools
