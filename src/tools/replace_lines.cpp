/*
 * Replaces an inclusive range of 1-based lines in a workspace file, keeping the line endings
 * around the range. replaceWorkspaceFileLines resolves the write path, holds the edit locks, and
 * checks with lstat that the file is regular and within size. It then reads the file with a
 * sandbox check on the path actually opened, checks the file's identity again, and splices with
 * SpliceLines. The edit engine gets a write operation that calls writeWorkspaceFileAtomic, which
 * goes through FolderTarget to confirm the file still holds the bytes that were read, stages the
 * new bytes and renames them into place. The report compares old with new text on success, or old
 * with old on failure.
 */
#include "tools/replace_lines.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/bounded_read.h"
#include "base/files.h"
#include "base/strings.h"
#include "config/manager.h"
#include "editengine/engine.h"
#include "tools/edit_locks.h"
#include "tools/sandbox.h"
#include "tools/staged_file.h"

namespace nuvra::tools {

namespace files = base::files;
using files::Op;

namespace {

// Returned when the file's bytes no longer equal what was read.
constexpr std::string_view kChangedWhilePreparing =
    "file changed while preparing edit; re-read the target and retry";
constexpr std::string_view kIdentityChangedWhilePreparing =
    "file identity changed while preparing edit; re-read the target and retry";

base::Error NonRegular(std::string_view path) {
  return base::Errorf("refusing to edit non-regular file {}", path);
}

base::Error TooLarge(std::string_view path, std::int64_t size) {
  return base::Errorf("{} is {} bytes, limit is {}", path, size, kMaxLineEditBytes);
}

// Used only for the originalCode comparison; the file's own bytes are written back with their
// endings unchanged.
std::string CrlfToLf(std::string_view s) { return base::ReplaceAll(std::string(s), "\r\n", "\n"); }

// The target as its opened folder sees it: every look-up, read, creation and
// rename goes through the folder's descriptor, so what the sandbox judged
// once the folder was open is where the bytes land.
class FolderTarget {
 public:
  explicit FolderTarget(const std::string& path) : staged_(path, kReplaceLinesTempPrefix) {}

  // Must succeed before any other method is used; it records the opened target's real path for
  // Holds.
  base::Status Open(const PlacedCheck& check) {
    if (auto st = staged_.Open(check); !st) return st;
    auto real = staged_.RealTarget();
    if (!real) return base::Fail(real.error());
    real_target_ = std::move(*real);
    return base::Ok();
  }

  // The target's own status, links not followed.
  base::Result<files::FileInfo> Lstat() const {
    const std::string& path = staged_.path();
    // A nonzero value from files::CheckFault is reported as that errno before fstatat runs.
    if (int e = files::CheckFault(Op::Stat, path); e != 0) return base::Fail(base::FromErrno(e, "lstat", path));
    struct stat st {};
    // The lookup is relative to the folder descriptor, and AT_SYMLINK_NOFOLLOW describes a link at
    // the name rather than its target.
    if (::fstatat(staged_.dir_fd(), staged_.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return base::Fail(base::FromErrno(errno, "lstat", path));
    files::FileInfo info;
    // Identity is the device and inode pair, compared across the successive looks.
    info.id = files::Identity{st.st_dev, st.st_ino};
    info.mode = st.st_mode;
    info.size = st.st_size;
    return info;
  }

  // Whether the target still holds exactly `expected`, compared chunk by
  // chunk as the reader streams it (no copy of the file is made); the file it
  // opened must be the name in this folder, not a link's target elsewhere.
  base::Status Holds(std::string_view expected) const {
    const std::string& want = real_target_;
    std::size_t seen = 0;
    bool same = true;
    auto streamed = files::StreamFile(
        staged_.path(),
        [&](std::string_view chunk) {
          // For expected "abc", chunks "ab" then "cd": the second chunk has 2 bytes but only 1
          // remains, so same becomes false and the callback returns false.
          same = chunk.size() <= expected.size() - seen && expected.compare(seen, chunk.size(), chunk) == 0;
          seen += chunk.size();
          return same;
        },
        [&want](const std::string& real) -> base::Status {
          // The real path the reader opened must equal the one recorded when the folder was
          // opened.
          if (real != want) return base::Fail(base::Error(std::string(kIdentityChangedWhilePreparing)));
          return base::Ok();
        });
    if (!streamed) return streamed;
    // This also catches a shorter file: expected "abc" and a file holding "ab" match every chunk,
    // but seen is 2.
    if (!same || seen != expected.size()) return base::Fail(base::Error(std::string(kChangedWhilePreparing)));
    return base::Ok();
  }

  base::Status Stage(std::string_view content, mode_t mode) { return staged_.Stage(content, mode); }
  base::Status Replace() { return staged_.Replace(); }

 private:
  StagedFile staged_;
  std::string real_target_;
};

}  // namespace

namespace detail {

// Spans exclude the '\n' and a '\r' just before it, there is always at least one span, and a
// trailing newline yields a final empty span: "a\r\nb\n" gives {0,1}, {3,1}, {5,0}.
std::vector<LineSpan> SplitLineSpans(std::string_view bytes) {
  std::vector<LineSpan> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back({start, bytes.size() - start});
      return out;
    }
    std::size_t len = nl - start;
    if (len > 0 && bytes[nl - 1] == '\r') --len;
    out.push_back({start, len});
    start = nl + 1;
  }
}

base::Result<std::string> SpliceLines(std::string_view bytes, std::string_view written_path,
                                      std::int64_t startLine, std::int64_t endLine,
                                      std::string_view content, std::string_view originalCode,
                                      bool fuzzyMatch) {
  const auto lines = SplitLineSpans(bytes);
  const auto count = static_cast<std::int64_t>(lines.size());
  // The count includes that trailing empty span, so "a\nb\n" has 3 lines and endLine 3 is
  // accepted.
  if (startLine < 1 || endLine < startLine || endLine > count)
    return base::Failf("line range {}-{} out of bounds (file has {} lines)", startLine, endLine, count);
  const LineSpan& first = lines[static_cast<std::size_t>(startLine - 1)];
  const LineSpan& last = lines[static_cast<std::size_t>(endLine - 1)];
  // The check is skipped when originalCode is empty or fuzzyMatch is set; no other matching is
  // done here.
  if (!originalCode.empty() && !fuzzyMatch) {
    std::string selected;
    for (std::int64_t i = startLine; i <= endLine; ++i) {
      const LineSpan& l = lines[static_cast<std::size_t>(i - 1)];
      // Selected lines are joined with '\n' whatever the file uses, and both sides go through
      // CrlfToLf before comparing.
      if (i > startLine) selected += '\n';
      selected.append(bytes.substr(l.start, l.length));
    }
    if (CrlfToLf(selected) != CrlfToLf(originalCode))
      return base::Failf(
          "originalCode does not match {} lines {}-{}; no changes were made. Re-read the current lines and "
          "rebuild the edit request with the exact originalCode. Do not retry the same originalCode "
          "unchanged; use fuzzyMatch=true only when an approximate match is explicitly intended and safe",
          written_path, startLine, endLine);
  }
  const std::size_t tail = last.start + last.length;
  std::string out;
  out.reserve(first.start + content.size() + (bytes.size() - tail));
  out.append(bytes.substr(0, first.start));
  out.append(content);
  out.append(bytes.substr(tail));
  return out;
}

}  // namespace detail

// Checks identity, type and content before staging, and again after staging but before the rename;
// any difference aborts without replacing the file.
base::Status writeWorkspaceFileAtomic(const std::string& path, std::string_view expected,
                                      std::string_view next, const PlacedCheck& check) {
  FolderTarget target(path);
  if (auto st = target.Open(check); !st) return st;
  auto first = target.Lstat();
  if (!first) return base::Fail(first.error());
  if (!first->is_regular()) return base::Fail(NonRegular(path));
  if (auto st = target.Holds(expected); !st) return st;
  auto again = target.Lstat();
  if (!again) return base::Fail(again.error());
  // Catches a swap of the name during the content read.
  if (again->is_symlink() || again->id != first->id)
    return base::Fail(base::Error(std::string(kIdentityChangedWhilePreparing)));

  // Only the permission bits of the original are carried over to the staged file.
  if (auto st = target.Stage(next, first->mode & 0777); !st) return st;

  // The last look before the rename: another writer may have come in while
  // the new bytes were being staged.
  auto last = target.Lstat();
  if (!last) return base::Fail(last.error());
  if (!last->is_regular() || last->id != first->id)
    return base::Fail(base::Error(std::string(kIdentityChangedWhilePreparing)));
  // The content is compared again, since staging took time.
  if (auto st = target.Holds(expected); !st) return st;
  return target.Replace();
}

base::Result<editengine::EditReport> replaceWorkspaceFileLines(
    const Deps& deps, std::string_view path, std::int64_t startLine, std::int64_t endLine,
    std::string_view content, std::string_view originalCode, bool fuzzyMatch) {
  // The returned locks live in `locks` until return, so the engine's write also runs under them.
  auto resolved_or = deps.ResolveWrite(path);
  if (!resolved_or) return base::Fail(resolved_or.error());
  const std::string resolved = std::move(*resolved_or);
  Held locks(lockWorkspaceEditWithAncestors(resolved));

  // A FIFO or device is refused here, before anything would block on it.
  auto first = files::Lstat(resolved);
  if (!first) return base::Fail(first.error());
  if (!first->is_regular()) return base::Fail(NonRegular(resolved));
  // The size is checked before any read, against the lstat result.
  if (first->size > kMaxLineEditBytes) return base::Fail(TooLarge(resolved, first->size));

  // The file the reader opened is judged where it really is.
  const SandboxView view = deps.View();
  auto read = files::ReadFileBounded(resolved, static_cast<std::size_t>(kMaxLineEditBytes),
                                     [&](const std::string& real) { return checkOpenedWritePath(view, path, real); });
  if (!read) return base::Fail(read.error());
  // A truncated read means the file grew past the limit after the first lstat.
  if (read->truncated) return base::Fail(TooLarge(resolved, read->size));
  const std::string old_text = std::move(read->bytes);
  // A second look catches a replacement of the file during the read.
  auto second = files::Lstat(resolved);
  if (!second) return base::Fail(second.error());
  if (!second->is_regular() || second->id != first->id)
    return base::Failf("file identity changed while reading; re-read the target and retry");

  // The path as given is passed for the mismatch message; the split works on the bytes that were
  // read.
  auto next_or = detail::SpliceLines(old_text, path, startLine, endLine, content, originalCode, fuzzyMatch);
  if (!next_or) return base::Fail(next_or.error());
  const std::string next = std::move(*next_or);

  // Without a config manager, WorkspaceRoot stays empty.
  config::ConfigPtr cfg = deps.Cfg ? deps.Cfg->Get() : nullptr;
  editengine::EditRequest req;
  req.FilePath = resolved;
  req.WorkspaceRoot = cfg ? cfg->WorkspaceRoot : std::string();
  // NewContent holds only the inserted lines, not the whole new file.
  req.NewContent = std::string(content);

  PlacedCheck placed = [&](const std::string& real_target) {
    return checkOpenedWritePath(view, path, real_target);
  };
  // The engine calls this write operation, which returns the new file text on success.
  editengine::WriteOperation write = [&]() -> base::Result<std::string> {
    if (auto st = writeWorkspaceFileAtomic(resolved, old_text, next, placed); !st)
      return base::Fail(base::Wrap(st.error(), "Failed to apply workspace edit"));
    return next;
  };
  auto engine = editengine::NewEngine();
  const editengine::EditOutcome outcome = engine->Execute(old_text, write, req);
  // A failed outcome is summarized as old text against old text, so no change is reported.
  const auto summary =
      outcome.Success
          ? editengine::BuildChangeSummary(old_text, next, outcome.Identifiers ? &*outcome.Identifiers : nullptr)
          : editengine::BuildChangeSummary(old_text, old_text);
  return editengine::BuildReport(outcome, summary);
}

}  // namespace nuvra::tools
