/*
 * Turns patch text into a Patch: the text is split into lines once, then a Parser walks them from
 * "*** Begin Patch" to "*** End Patch" or the last line, reading each Add, Update or Delete
 * section with its body and checking each section path as it is read. Once all sections are read,
 * the patch is checked against the file and hunk limits and for a path used both as a file and as
 * a folder. Errors carry a code and, for most syntax errors, the one-based line number.
 */
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "patchengine/patch.h"

namespace nuvra::patchengine {

namespace {

constexpr std::string_view kBegin = "*** Begin Patch";
constexpr std::string_view kEnd = "*** End Patch";
constexpr std::string_view kDirective = "*** ";
constexpr std::string_view kAddPrefix = "*** Add File: ";
constexpr std::string_view kUpdatePrefix = "*** Update File: ";
constexpr std::string_view kDeletePrefix = "*** Delete File: ";
constexpr std::string_view kMovePrefix = "*** Move to: ";

template <class... Args>
std::unexpected<Error> fail(std::string_view code, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(
      Error{std::string(code), fmt::format(f, std::forward<Args>(args)...)});
}

// Paths and lines in messages are quoted and cut to 60 characters.
std::string q60(std::string_view s) { return base::QuotePrefix(s, 60); }

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }
// Trimmed, so an end marker with surrounding spaces still counts, while the other directives must
// start in the first column.
bool IsEnd(std::string_view s) { return base::TrimSpace(s) == kEnd; }

// Lines split at every line feed, one trailing carriage return dropped.
std::vector<std::string_view> SplitLines(std::string_view text) {
  // Text ending in a line feed yields a final empty line, and empty text yields one empty line;
  // the views point into text, which must outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

class Parser {
 public:
  // lines_ holds views into text, so the Parser must not outlive it; Parse runs it at once.
  explicit Parser(std::string_view text) : lines_(SplitLines(text)) {}

  Result<Patch> Run() {
    std::size_t i = 0;
    const std::size_t n = lines_.size();
    while (i < n && IsBlank(lines_[i])) ++i;
    // Only blank lines may come before the begin marker.
    if (i == n || base::TrimSpace(lines_[i]) != kBegin)
      return fail(kInvalidPatch, "patch must start with '*** Begin Patch'");
    ++i;
    Patch patch;
    while (i < n) {
      std::string_view line = lines_[i];
      if (IsBlank(line)) {
        ++i;
        continue;
      }
      // Lines after the end marker are ignored; without one, the patch ends with the input.
      if (IsEnd(line)) break;
      if (!StartsWith(line, kDirective))
        return fail(kInvalidPatch, "line {}: expected a '*** ' directive, got {}", i + 1, q60(line));
      Op op;
      if (StartsWith(line, kAddPrefix)) {
        op.Kind = OpKind::Add;
        op.Path = std::string(base::TrimSpace(line.substr(kAddPrefix.size())));
        if (auto st = checkPath(op.Path); !st) return std::unexpected(st.error());
        ++i;
        while (i < n) {
          std::string_view body = lines_[i];
          if (StartsWith(body, kDirective) || IsEnd(body)) break;
          // A blank line followed by more content falls through and fails the '+' check below; a
          // blank line where the section stops is skipped by the outer loop.
          if (IsBlank(body) && nextIsDirective(i)) break;
          if (body.empty() || body[0] != '+')
            return fail(kInvalidPatch, "line {}: '*** Add File:' sections may only contain '+' lines",
                        i + 1);
          // The leading '+' is removed; the rest, possibly empty, is the line's content.
          op.AddLines.emplace_back(body.substr(1));
          ++i;
        }
      } else if (StartsWith(line, kUpdatePrefix)) {
        op.Kind = OpKind::Update;
        op.Path = std::string(base::TrimSpace(line.substr(kUpdatePrefix.size())));
        if (auto st = checkPath(op.Path); !st) return std::unexpected(st.error());
        ++i;
        // A move line counts only directly after the update directive.
        if (i < n && StartsWith(lines_[i], kMovePrefix)) {
          op.MoveTo = std::string(base::TrimSpace(lines_[i].substr(kMovePrefix.size())));
          if (op.MoveTo.empty())
            return fail(kInvalidPatch, "line {}: '*** Move to:' needs a target path", i + 1);
          if (op.MoveTo.find('\0') != std::string::npos)
            return fail(kInvalidPatch, "path {} contains a NUL byte", q60(op.MoveTo));
          ++i;
        }
        // parseHunks returns the index of the line it stopped at, and the section loop resumes
        // from there.
        auto hunks = parseHunks(i);
        if (!hunks) return std::unexpected(hunks.error());
        op.Hunks = std::move(hunks->first);
        i = hunks->second;
        if (op.Hunks.empty())
          return fail(kInvalidPatch, "'*** Update File: {}' contains no @@ hunks", op.Path);
      } else if (StartsWith(line, kDeletePrefix)) {
        op.Kind = OpKind::Delete;
        op.Path = std::string(base::TrimSpace(line.substr(kDeletePrefix.size())));
        if (auto st = checkPath(op.Path); !st) return std::unexpected(st.error());
        ++i;
      } else {
        return fail(kInvalidPatch, "line {}: unknown directive {}", i + 1, q60(line));
      }
      patch.Ops.push_back(std::move(op));
    }

    if (patch.Ops.empty()) return fail(kInvalidPatch, "patch contains no file operations");
    if (patch.Ops.size() > kMaxPatchFiles)
      return fail(kTooManyFiles, "patch touches {} files, limit is {}", patch.Ops.size(),
                  kMaxPatchFiles);
    // The hunk limit applies to the sum over all sections, not to each one.
    std::size_t hunks = 0;
    for (const auto& op : patch.Ops) hunks += op.Hunks.size();
    if (hunks > kMaxPatchHunks)
      return fail(kTooManyOperations, "patch contains {} hunks, limit is {}", hunks, kMaxPatchHunks);
    // Runs after the count check, so its pairwise loop covers at most twice kMaxPatchFiles
    // entries.
    if (auto st = checkPathConflicts(patch); !st) return std::unexpected(st.error());
    return patch;
  }

 private:
  // A blank line ends an add section when only a directive or nothing but
  // blank lines follow it.
  bool nextIsDirective(std::size_t blank) const {
    // For example, "+a", "", "*** Delete File: b" ends the add section at the blank line, while
    // "+a", "", "+b" does not.
    for (std::size_t j = blank + 1; j < lines_.size(); ++j) {
      if (IsBlank(lines_[j])) continue;
      return StartsWith(lines_[j], kDirective);
    }
    return true;
  }

  // The hunks of one update section from line index `from`; returns them
  // with the index where the section stopped.
  Result<std::pair<std::vector<Hunk>, std::size_t>> parseHunks(std::size_t from) const {
    std::vector<Hunk> hunks;
    std::size_t i = from;
    const std::size_t n = lines_.size();
    while (i < n) {
      std::string_view line = lines_[i];
      // The end marker also starts with "*** ", so it ends the section here too.
      if (StartsWith(line, kDirective)) break;
      if (StartsWith(line, "@@")) {
        Hunk h;
        ++i;
        while (i < n && !StartsWith(lines_[i], "@@") && !StartsWith(lines_[i], kDirective)) {
          std::string_view body = lines_[i];
          // An empty line inside a hunk is read as a context line with empty text.
          if (body.empty()) {
            h.Lines.push_back(HunkLine{' ', {}});
          } else if (body[0] == ' ' || body[0] == '-' || body[0] == '+') {
            h.Lines.push_back(HunkLine{body[0], std::string(body.substr(1))});
          } else {
            return fail(kInvalidPatch, "line {}: hunk lines must start with ' ', '-' or '+', got {}",
                        i + 1, q60(body));
          }
          ++i;
        }
        hunks.push_back(std::move(h));
        continue;
      }
      // Only blank lines may stand before the first "@@": once a hunk is
      // open, its body takes every line up to the next "@@" or directive.
      if (IsBlank(line)) {
        ++i;
        continue;
      }
      return fail(kInvalidPatch, "line {}: expected '@@' or a '*** ' directive, got {}", i + 1,
                  q60(line));
    }
    return std::make_pair(std::move(hunks), i);
  }

  std::expected<void, Error> checkPath(const std::string& path) {
    if (path.empty()) return fail(kInvalidPatch, "file directive needs a path");
    // Every system call stops reading a path at its first NUL byte: the
    // section would act on a shorter name than the one it reports.
    if (path.find('\0') != std::string::npos)
      return fail(kInvalidPatch, "path {} contains a NUL byte", q60(path));
    if (path.find_first_of("\"'") != std::string::npos)
      return fail(kInvalidPatch, "path {} contains spaces or quotes", q60(path));
    // Backslashes become slashes before the checks, so "a\b" and "a/b" name the same file and the
    // second is reported as a duplicate.
    std::string norm = normalizePath(path);
    if (!norm.empty() && norm[0] == '/')
      return fail(kInvalidPatch, "patch paths must be workspace-relative, got {}", q60(path));
    // Empty segments, as in "a//b", pass this check.
    for (const auto& seg : base::Split(norm, "/")) {
      if (seg == "." || seg == "..")
        return fail(kInvalidPatch, "path {} must not contain '.' or '..' segments", q60(path));
    }
    // seen_ lasts for the whole parse, so a repeated path fails in whichever section comes second.
    if (!seen_.insert(norm).second)
      return fail(kInvalidPatch, "file {} appears in multiple patch sections", base::Quote(path));
    return {};
  }

  // Whether `entry` followed by "/" begins `other`.
  static bool isDirPrefix(const std::string& entry, const std::string& other) {
    // "a" prefixes "a/b" but not "ab" or "a" itself, so identical entries never conflict here.
    return other.size() > entry.size() && other[entry.size()] == '/' &&
           other.compare(0, entry.size(), entry) == 0;
  }

  static std::expected<void, Error> checkPathConflicts(const Patch& patch) {
    std::vector<std::string> entries;
    for (const auto& op : patch.Ops) {
      entries.push_back(normalizePath(op.Path));
      if (!op.MoveTo.empty()) entries.push_back(normalizePath(op.MoveTo));
    }
    for (const auto& e : entries) {
      for (const auto& other : entries) {
        if (isDirPrefix(e, other))
          return fail(kInvalidPatch, "{} is claimed as both a file and a directory.", base::Quote(e));
      }
    }
    return {};
  }

  std::vector<std::string_view> lines_;
  std::set<std::string> seen_;
};

}  // namespace

std::string_view ToString(OpKind k) {
  switch (k) {
    case OpKind::Add: return "add";
    case OpKind::Update: return "update";
    case OpKind::Delete: return "delete";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

std::string normalizePath(std::string_view p) {
  // Only backslashes change; no other cleaning takes place.
  std::string out(p);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

Result<Patch> Parse(std::string_view text) {
  // The size is checked before any splitting, so oversized text is never scanned.
  if (text.size() > kMaxPatchBytes)
    return fail(kPatchTooLarge, "patch is {} bytes, limit is {}", text.size(), kMaxPatchBytes);
  return Parser(text).Run();
}

}  // namespace nuvra::patchengine
