/*
 * Turns each patch section into a FileResult in memory, in patch order, and calls commit only
 * after every section has succeeded; it then renders the diff and stamps content versions. applyOp
 * drives one section: it resolves the path, reads and checks the target with readTarget, and
 * splits the text with splitAndCount. applyHunks then locates each hunk with findSpan on the lines
 * as edited so far and splices in hunkReplacement, and joinNew rebuilds the bytes with the file's
 * own line ends and byte-order mark. Every failure is an Error with a code and a message, and the
 * first failing section ends Apply at once.
 */
#include "patchengine/apply.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/bounded_read.h"
#include "base/hash.h"
#include "base/strings.h"
#include "patchengine/fs_detail.h"

namespace nuvra::patchengine {

namespace files = base::files;

namespace {

// Builds the error branch from a code and a fmt message; the value is accepted by every Result and
// Status return in this file.
template <class... Args>
std::unexpected<Error> fail(std::string_view code, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(
      Error{std::string(code), fmt::format(f, std::forward<Args>(args)...)});
}

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Only the first kBinaryProbeBytes bytes are searched, so a NUL at index 8191 marks the file
// binary but one at 8192 does not.
bool hasNullBytes(std::string_view bytes) {
  return bytes.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos;
}

// Equal bytes, or with fuzzy matching equal once white space is trimmed at
// both ends (the anchor comes trimmed already).
bool matchLines(std::string_view line, std::string_view anchor, std::string_view trimmedAnchor,
                bool fuzzy) {
  if (line == anchor) return true;
  return fuzzy && base::TrimSpace(line) == trimmedAnchor;
}

// A match in the working lines: its 0-based first line and the number of anchor lines.
struct Span {
  std::size_t start = 0;
  std::size_t len = 0;
};

// Locates the single place where hunk k's anchor lines (context and
// removals) match the working lines.
Result<Span> findSpan(const Hunk& hunk, int k, const std::string& path,
                      const std::vector<std::string>& working, bool fuzzy) {
  // Anchors are the hunk's non-addition lines in their order, and they must appear as consecutive
  // working lines.
  std::vector<std::string_view> anchors;
  for (const auto& l : hunk.Lines)
    if (l.Kind != '+') anchors.push_back(l.Text);
  if (anchors.empty())
    return fail(kInvalidPatch, "hunk {} of {} has no context or removal lines to anchor it", k, path);

  // Fuzzy matching compares trimmed texts; trim the anchors once.
  std::vector<std::string_view> trimmed;
  if (fuzzy)
    for (auto a : anchors) trimmed.push_back(base::TrimSpace(a));

  // count tallies every matching start, first keeps the earliest one, and candidates keeps at most
  // eight 1-based line numbers for the ambiguity message.
  std::size_t count = 0;
  std::size_t first = 0;
  std::vector<std::size_t> candidates;
  // Every start is tried, so overlapping matches each count: ten x lines against the anchors x, x
  // match at nine starts. When there are more anchors than working lines, as with an empty file,
  // no start is tried and the result is not found.
  for (std::size_t p = 0; p + anchors.size() <= working.size(); ++p) {
    bool ok = true;
    for (std::size_t j = 0; j < anchors.size(); ++j) {
      // Without fuzzy matching an empty trimmed anchor is passed, and matchLines never reads it.
      if (matchLines(working[p + j], anchors[j], fuzzy ? trimmed[j] : std::string_view(), fuzzy))
        continue;
      ok = false;
      break;
    }
    if (!ok) continue;
    if (count == 0) first = p;
    if (candidates.size() < 8) candidates.push_back(p + 1);
    ++count;
  }
  if (count == 1) return Span{first, anchors.size()};
  if (count == 0)
    return fail(kPatchContextNotFound,
                "Could not find the exact hunk context in {} (hunk {}).{} Re-read the file and "
                "regenerate the patch against the current content.",
                path, k,
                fuzzy ? " Fuzzy matching is enabled but the context still does not match." : "");
  std::vector<std::string> nums;
  for (auto c : candidates) nums.push_back(std::to_string(c));
  std::string list = base::Join(nums, ", ");
  // With more than eight matches, the list shows the first eight and then an ellipsis.
  if (count > candidates.size()) list += ", ...";
  return fail(kPatchContextAmbiguous,
              "Hunk context matches {} locations in {} (hunk {}); candidate start lines: {}. The "
              "file was not modified. Re-read the file around one intended location, add more "
              "unique unchanged context, and regenerate the patch. Do not retry the same patch "
              "unchanged or enable fuzzy matching to bypass ambiguity.",
              count, path, k, list);
}

// The lines that replace the span: context lines keep the file's own text
// (so fuzzy matching keeps the file's white space), additions their text.
std::vector<std::string> hunkReplacement(const Hunk& hunk, const std::vector<std::string>& working,
                                         std::size_t start, FileResult& fr) {
  // cursor walks the span in step with the hunk: removals and context lines each consume one
  // working line and additions consume none, so cursor never passes start plus the span length.
  std::vector<std::string> out;
  std::size_t cursor = start;
  for (const auto& l : hunk.Lines) {
    switch (l.Kind) {
      case '+':
        out.push_back(l.Text);
        // Additions and Deletions accumulate over every hunk of the section.
        ++fr.Additions;
        break;
      case '-':
        ++cursor;
        ++fr.Deletions;
        break;
      default:
        out.push_back(working[cursor]);
        ++cursor;
        break;
    }
  }
  return out;
}

Result<std::string> resolve(const Resolver& resolver, const std::string& path) {
  // A missing resolver is treated like a refusing one. Whatever the resolver's error says, the
  // section fails with kPathOutsideWorkspace and a message that names only the path as written.
  base::Result<std::string> abs = base::Fail(base::Error("no resolver"));
  if (resolver) abs = resolver(path);
  if (!abs)
    return fail(kPathOutsideWorkspace, "{} is not inside a usable allowed workspace root.", path);
  return *abs;
}

Status applyAdd(const Op& op, FileResult& fr, const Resolver& resolver) {
  auto abs = resolve(resolver, op.Path);
  if (!abs) return std::unexpected(abs.error());
  fr.abs = *abs;
  // Lstat does not follow links, so any existing entry blocks the add, including a folder or a
  // dangling link; only a not-exist error lets it go on.
  auto st = files::Lstat(fr.abs);
  if (st) return fail(kFileAlreadyExists, "{} already exists.", op.Path);
  if (!st.error().Is(base::kNotExist)) return fail(kIOError, "stat {}: {}", op.Path, st.error().text());
  fr.isNew = true;
  fr.newLines = op.AddLines;
  // Lines are joined with LF and end with one, unless the joined text is empty. One empty added
  // line gives empty content but still counts as one addition, and the lines a and empty give a,
  // LF, LF.
  std::string content = base::Join(op.AddLines, "\n");
  if (!content.empty()) content += '\n';
  fr.newBytes = std::move(content);
  fr.Additions = static_cast<int>(op.AddLines.size());
  return {};
}

// Reads an update or delete target with the checks in their fixed order.
Status readTarget(const Op& op, FileResult& fr, const ExpectedVersions& expected) {
  const std::string& path = op.Path;
  // fr.abs must already be resolved. Lstat reports a link as itself, so a link is refused as not a
  // regular file instead of being followed.
  auto st = files::Lstat(fr.abs);
  if (!st) {
    if (st.error().Is(base::kNotExist)) return fail(kFileNotFound, "File does not exist: {}", path);
    return fail(kIOError, "inspect {}: {}", path, st.error().text());
  }
  if (!st->is_regular()) return fail(kNotAFile, "{} is not a regular file.", path);
  // A huge file is refused before it is read whole.
  if (st->size > kMaxFileBytes)
    return fail(kFileTooLarge, "{} is {} bytes, limit is {}", path, st->size, kMaxFileBytes);

  // The bounded read guards against the file growing after the size check, using the same limit.
  auto read = files::ReadFileBounded(fr.abs, static_cast<std::size_t>(kMaxFileBytes));
  if (!read) {
    if (read.error().Is(base::kNotExist)) return fail(kFileNotFound, "File does not exist: {}", path);
    if (read.error().Is(base::kPermission)) return fail(kPermissionDenied, "cannot read {}", path);
    // It was a regular file a moment ago: something else took its place.
    if (read.error().Is(files::kNotRegularFile))
      return fail(kStaleFile, "{} identity changed while reading: {}", path,
                  "file identity changed while reading");
    return fail(kIOError, "read {}: {}", path, read.error().text());
  }
  // A second Lstat after the read compares identity with the first, so a file renamed away and
  // replaced during the read is stale even when its bytes are the same.
  auto again = files::Lstat(fr.abs);
  if (!again)
    return fail(kStaleFile, "{} identity changed while reading: {}", path, again.error().text());
  if (!again->is_regular() || again->id != st->id)
    return fail(kStaleFile, "{} identity changed while reading: {}", path,
                "file identity changed while reading");
  // Truncation means the file grew past the limit after the first Lstat. The reported size is at
  // least the limit plus one, so it never reads as within the limit.
  if (read->truncated)
    return fail(kFileTooLarge, "{} is {} bytes, limit is {}", path,
                std::max<std::int64_t>(read->size, kMaxFileBytes + 1), kMaxFileBytes);
  fr.origBytes = std::move(read->bytes);
  // The binary and encoding checks run on the bytes actually read, and before the version
  // comparison.
  if (hasNullBytes(fr.origBytes)) return fail(kBinaryFile, "{} is a binary file.", path);
  if (!base::ValidUTF8(fr.origBytes)) return fail(kUnsupportedEncoding, "{} is not valid UTF-8 text.", path);
  // The lookup key is the path with backslashes read as slashes. An entry with an empty version
  // skips the check, and a path with no entry is not checked at all.
  if (auto it = expected.find(normalizePath(path)); it != expected.end() && !it->second.empty()) {
    std::string current = hashVersion(fr.origBytes);
    if (current != it->second)
      return fail(kStaleFile,
                  "{} changed since it was read. Expected {}, current {}. Re-read before patching.",
                  path, it->second, current);
  }
  return {};
}

Status applyHunks(const Op& op, FileResult& fr, bool fuzzy) {
  // Hunks are found in working, the text after all earlier hunks, while o, prevEnd and each
  // recorded hunkSpan are in lines of the original file; offset is the net line growth of the
  // earlier hunks and converts from one to the other.
  std::vector<std::string> working = fr.origLines;
  const long n = static_cast<long>(fr.origLines.size());
  long offset = 0;
  long prevEnd = -1;
  int k = 0;
  for (const auto& hunk : op.Hunks) {
    ++k;
    auto span = findSpan(hunk, k, op.Path, working, fuzzy);
    if (!span) return std::unexpected(span.error());
    const long s = static_cast<long>(span->start);
    const long l = static_cast<long>(span->len);
    const long o = s - offset;
    if (o < 0 || o > n || o + l > n)
      return fail(kInvalidPatch,
                  "hunk {} of {} maps outside the original file after earlier edits. The file was "
                  "not modified. Re-read the file and regenerate the patch; list hunks in "
                  "ascending file order and do not overlap them.",
                  k, op.Path);
    // o equal to prevEnd is allowed, so touching hunks apply. A hunk that starts before the
    // previous one ends is refused, and this also rejects hunks listed in descending order.
    if (o < prevEnd)
      return fail(kInvalidPatch,
                  "hunk {} of {} overlaps or precedes hunk {}. The file was not modified. Re-read "
                  "the file and regenerate the patch with non-overlapping hunks in ascending order.",
                  k, op.Path, k - 1);
    // The replacement is built before the erase because context lines are copied out of working at
    // the span.
    auto repl = hunkReplacement(hunk, working, span->start, fr);
    const long r = static_cast<long>(repl.size());
    working.erase(working.begin() + s, working.begin() + s + l);
    working.insert(working.begin() + s, std::make_move_iterator(repl.begin()),
                   std::make_move_iterator(repl.end()));
    fr.hunks.push_back(hunkSpan{o, l, r});
    offset += r - l;
    prevEnd = o + l;
  }
  fr.newLines = std::move(working);
  return {};
}

Status applyMoveTarget(const Op& op, FileResult& fr, const Resolver& resolver) {
  auto dest = resolve(resolver, op.MoveTo);
  if (!dest) return std::unexpected(dest.error());
  // A target that cleans to the source's own resolved path is a move onto itself: absDest becomes
  // abs and no existence check is made.
  if (detail::CleanPath(*dest) == detail::CleanPath(fr.abs)) {
    fr.DestPath = op.MoveTo;
    fr.absDest = fr.abs;
    return {};
  }
  // On a case-sensitive file system a move that only changes letter case
  // finds nothing at its target and is an ordinary move.
  auto st = files::Lstat(*dest);
  // Any existing entry at the target refuses the move, even one that an earlier section of the
  // same patch deletes, because the disk is checked before anything is committed.
  if (st) return fail(kFileAlreadyExists, "{} already exists.", op.MoveTo);
  if (!st.error().Is(base::kNotExist)) return fail(kIOError, "stat {}: {}", op.MoveTo, st.error().text());
  fr.absDest = *dest;
  fr.DestPath = op.MoveTo;
  return {};
}

std::string joinNew(const FileResult& fr, const SplitText& split) {
  // Every line gets the same line end: CR LF when the original had any CR LF, so a mixed file
  // comes out all CR LF.
  const std::string_view eol = split.crlf ? "\r\n" : "\n";
  std::string out;
  if (split.bom) out += kBOM;
  std::size_t size = out.size();
  for (const auto& l : fr.newLines) size += l.size() + eol.size();
  out.reserve(size);
  for (std::size_t i = 0; i < fr.newLines.size(); ++i) {
    if (i > 0) out += eol;
    out += fr.newLines[i];
  }
  // A final line end is added only when something beyond the mark was written. One empty line
  // yields empty content, or just the mark, and a last line without a line end gains one.
  if (out.size() > (split.bom ? kBOM.size() : 0)) out += eol;
  return out;
}

Result<FileResult> applyOp(const Op& op, const ExpectedVersions& expected, bool fuzzy,
                           const Resolver& resolver) {
  FileResult fr;
  fr.Action = op.Kind;
  fr.Path = op.Path;
  if (op.Kind == OpKind::Add) {
    if (auto st = applyAdd(op, fr, resolver); !st) return std::unexpected(st.error());
    return fr;
  }
  // Update and delete sections share the read path. A delete stops after counting every original
  // line as deleted and builds no new bytes.
  auto abs = resolve(resolver, op.Path);
  if (!abs) return std::unexpected(abs.error());
  fr.abs = *abs;
  if (auto st = readTarget(op, fr, expected); !st) return std::unexpected(st.error());
  SplitText split = splitAndCount(fr.origBytes);
  fr.origLines = std::move(split.lines);
  if (op.Kind == OpKind::Delete) {
    fr.Deletions = static_cast<int>(fr.origLines.size());
    return fr;
  }
  // The move target is checked after the hunks, so a hunk failure is reported before a target
  // problem.
  if (auto st = applyHunks(op, fr, fuzzy); !st) return std::unexpected(st.error());
  if (!op.MoveTo.empty()) {
    if (auto st = applyMoveTarget(op, fr, resolver); !st) return std::unexpected(st.error());
  }
  fr.newBytes = joinNew(fr, split);
  return fr;
}

}  // namespace

std::string hashVersion(std::string_view bytes) { return base::ContentVersion(bytes); }

SplitText splitAndCount(std::string_view bytes) {
  SplitText out;
  // The byte-order mark is dropped from the lines but remembered, so joinNew can put it back.
  if (bytes.substr(0, kBOM.size()) == kBOM) {
    out.bom = true;
    bytes.remove_prefix(kBOM.size());
  }
  // A single CR LF anywhere switches the whole file to CR LF mode.
  out.crlf = bytes.find("\r\n") != std::string_view::npos;
  std::size_t start = 0;
  // start reaches bytes.size() after a final line end; the next search then finds nothing and the
  // loop ends.
  while (start <= bytes.size()) {
    std::size_t nl;
    std::size_t skip = 1;
    if (out.crlf) {
      // In a CR LF file every CR LF, and then every lone carriage return,
      // ends a line.
      nl = bytes.find_first_of("\r\n", start);
      // A CR that is the very last byte has nothing after it, so it consumes one byte.
      if (nl != std::string_view::npos && bytes[nl] == '\r' && nl + 1 < bytes.size() &&
          bytes[nl + 1] == '\n')
        skip = 2;
    } else {
      nl = bytes.find('\n', start);
    }
    if (nl == std::string_view::npos) {
      // The last piece is kept only when it is non-empty. A trailing line end therefore adds no
      // empty line and empty input gives no lines, while a lone LF gives one empty line.
      if (start < bytes.size()) out.lines.emplace_back(bytes.substr(start));
      break;
    }
    out.lines.emplace_back(bytes.substr(start, nl - start));
    start = nl + skip;
  }
  return out;
}

Result<ApplyResult> Apply(const base::Context& ctx, std::string_view patchText,
                          const ExpectedVersions& expected, bool fuzzy, const Resolver& resolver,
                          const BeforeRenameHook& hook) {
  // A parse error fails the call before any file is looked at.
  auto patch = Parse(patchText);
  if (!patch) return std::unexpected(patch.error());
  ApplyResult out;
  out.Files.reserve(patch->Ops.size());
  // Sections run in patch order, and the first failure returns before commit is called.
  for (const auto& op : patch->Ops) {
    auto fr = applyOp(op, expected, fuzzy, resolver);
    if (!fr) return std::unexpected(fr.error());
    out.Files.push_back(std::move(*fr));
  }
  if (auto st = commit(ctx, out.Files, hook); !st) return std::unexpected(st.error());
  DiffText diff = buildDiff(out.Files);
  out.Diff = std::move(diff.text);
  out.DiffTruncated = diff.truncated;
  // Versions are hashed from the in-memory bytes once commit has succeeded: a delete gets no
  // NewVersion and an add gets no OldVersion.
  for (auto& fr : out.Files) {
    if (fr.Action != OpKind::Delete) fr.NewVersion = hashVersion(fr.newBytes);
    if (fr.Action != OpKind::Add) fr.OldVersion = hashVersion(fr.origBytes);
  }
  return out;
}

}  // namespace nuvra::patchengine
