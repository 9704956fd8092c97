// The commit writes the results section by section and keeps a journal of
// every completed step; when a step fails, the journal is walked newest first
// and each step is undone, but only where the file still holds what the
// commit left there, so a concurrent writer's bytes are never overwritten.
#include <set>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "patchengine/apply.h"
#include "patchengine/fs_detail.h"

namespace nuvra::patchengine {

namespace files = base::files;
using detail::CleanPath;

namespace {

// Pairs the code with a message built from fmt's compile-checked format string, so each failure
// path is a single expression.
template <class... Args>
Error err(std::string_view code, fmt::format_string<Args...> f, Args&&... args) {
  return Error{std::string(code), fmt::format(f, std::forward<Args>(args)...)};
}

// Keeps the rwx bits for owner, group and others and drops the file type and the setuid, setgid
// and sticky bits. For example, a regular file's 0100600 becomes 0600.
constexpr mode_t kPermBits = 0777;

// Both restore helpers fail with the text of the failing step.
using Restored = std::expected<void, std::string>;

// Stages bytes beside path and moves them over it (replacing). When that
// rename fails the staged file, which holds the bytes to restore, stays.
Restored writeFileSync(const std::string& path, std::string_view bytes, mode_t mode) {
  auto staged = detail::writeStageFile(path, bytes, mode);
  // A staging failure returns before any rename, so path is not touched.
  if (!staged) return std::unexpected(staged.error().text());
  if (auto st = files::Rename(*staged, path); !st) return std::unexpected(st.error().text());
  return {};
}

// Stages bytes beside path and moves them onto it without replacing.
Restored writeFileExclusive(const std::string& path, std::string_view bytes, mode_t mode) {
  auto staged = detail::writeStageFile(path, bytes, mode);
  if (!staged) return std::unexpected(staged.error().text());
  // The no-replace rename fails when path exists, so a file created there in the meantime is kept.
  // The staged copy is then removed on the next line.
  auto st = files::RenameNoReplace(*staged, path);
  (void)files::Remove(*staged);  // gone already after a successful rename
  if (!st) return std::unexpected(st.error().text());
  return {};
}

// Picks the undo routine that rollback uses for a journal entry: Write goes to undoWrite, Delete
// to undoDelete, Move to undoMove and HookEdit to undoHookEdit.
enum class StepKind { Write, Delete, Move, HookEdit };

// One completed step of the journal.
struct staged {
  StepKind kind = StepKind::Write;
  std::size_t fr = 0;    // index of its FileResult
  std::string target;    // the path a write step wrote
  // Points into results_, so results_ must not be resized while the journal is in use.
  const std::string* original = nullptr;  // bytes to restore (update write, delete)
  mode_t mode = 0644;    // permission bits to restore with
  // The identity the target had right after the step, and undo refuses a path whose current
  // identity differs. It stays empty when the post-step Lstat failed, and replaceIdentity rewrites
  // it after an undo recreates the file.
  std::optional<files::Identity> committedInfo;
  RenameHookChange change;  // a hook edit
};

// What preflight recorded for a result that was not an Add. Later steps compare against it to
// notice a file that was swapped.
struct Preflight {
  files::Identity id;
  mode_t mode = 0;
};

// pre_ is filled once by preflight, journal_ grows by one entry per completed step, and rollback
// reads journal_ from the back. All three hold for one commit only.
class Committer {
 public:
  Committer(const base::Context& ctx, std::vector<FileResult>& results, const BeforeRenameHook& hook)
      : ctx_(ctx), results_(results), hook_(hook), pre_(results.size()) {}

  // Preflight checks every existing file before anything is written, so a stale file stops the
  // commit with nothing to undo. The results are then committed in order, and the first failed
  // step triggers rollback. Adds and updates, including moves, go through stepWrite.
  Status Run() {
    if (auto st = preflight(); !st) return st;
    for (std::size_t i = 0; i < results_.size(); ++i) {
      Status st = results_[i].Action == OpKind::Delete ? stepDelete(i) : stepWrite(i);
      if (!st) return std::unexpected(rollback(st.error()));
    }
    syncFolders();
    return {};
  }

 private:
  // The two paths are compared through CleanPath rather than as raw strings. An Update whose
  // destination cleans to its own path is written in place.
  bool isMove(const FileResult& fr) const {
    return fr.Action == OpKind::Update && !fr.DestPath.empty() && !fr.absDest.empty() &&
           CleanPath(fr.absDest) != CleanPath(fr.abs);
  }

  // Adds are skipped because their path is not expected to exist yet. Every other file must still
  // be a regular file and hold exactly origBytes. Its identity and permission bits are saved in
  // pre_[i] for the checks made just before each step.
  Status preflight() {
    for (std::size_t i = 0; i < results_.size(); ++i) {
      const FileResult& fr = results_[i];
      if (fr.Action == OpKind::Add) continue;
      auto st = files::Lstat(fr.abs);
      if (!st) return std::unexpected(err(kIOError, "inspect {} before commit: {}", fr.Path, st.error().text()));
      if (!st->is_regular())
        return std::unexpected(err(kStaleFile, "{} is no longer a regular file; refusing to patch it", fr.Path));
      pre_[i] = Preflight{st->id, st->mode & kPermBits};
      auto same = detail::HoldsBytes(fr.abs, fr.origBytes);
      if (!same) return std::unexpected(err(kIOError, "re-read {}: {}", fr.Path, same.error().text()));
      if (!*same)
        return std::unexpected(
            err(kStaleFile, "{} changed during patch preflight. Re-read before patching.", fr.Path));
    }
    return {};
  }

  // Lstat that must find the preflight's regular file.
  bool sameAsPreflight(std::size_t i, const base::Result<files::FileInfo>& st) const {
    return st && st->is_regular() && pre_[i] && st->id == pre_[i]->id;
  }

  // Lstat, read, Lstat, read, then remove. The second Lstat-and-read pair narrows the window
  // between checking and removing, so a swap or rewrite during the first read is still caught. The
  // journal entry keeps origBytes and the preflight mode so that undoDelete can recreate the file.
  Status stepDelete(std::size_t i) {
    const FileResult& fr = results_[i];
    auto st = files::Lstat(fr.abs);
    if (!st) return std::unexpected(err(kIOError, "inspect before delete {}: {}", fr.Path, st.error().text()));
    if (!sameAsPreflight(i, st))
      return std::unexpected(err(kStaleFile, "{} identity changed before delete", fr.Path));
    auto read = detail::HoldsBytes(fr.abs, fr.origBytes);
    if (!read) return std::unexpected(err(kIOError, "read before delete {}: {}", fr.Path, read.error().text()));
    if (!*read)
      return std::unexpected(err(kStaleFile, "{} changed before delete. Re-read before patching.", fr.Path));
    auto again = files::Lstat(fr.abs);
    if (!again)
      return std::unexpected(err(kStaleFile, "{} identity changed before delete: {}", fr.Path, again.error().text()));
    if (!sameAsPreflight(i, again))
      return std::unexpected(err(kStaleFile, "{} identity changed before delete: {}", fr.Path,
                                 "file identity changed before delete"));
    auto same = detail::HoldsBytes(fr.abs, fr.origBytes);
    if (!same) return std::unexpected(err(kIOError, "re-read before delete {}: {}", fr.Path, same.error().text()));
    if (!*same)
      return std::unexpected(err(kStaleFile, "{} changed before delete. Re-read before patching.", fr.Path));
    if (auto rm = files::Remove(fr.abs); !rm)
      return std::unexpected(err(kIOError, "delete {}: {}", fr.Path, rm.error().text()));
    staged s;
    s.kind = StepKind::Delete;
    s.fr = i;
    s.target = fr.abs;
    s.original = &fr.origBytes;
    // pre_[i] is set here because sameAsPreflight required it.
    s.mode = pre_[i]->mode;
    journal_.push_back(std::move(s));
    return {};
  }

  // The hook runs first and each change it reports is journaled right away, so a failure later in
  // this step still undoes its edits. Next the source is checked against the preflight, the parent
  // folders are made, and the file is renamed without replacing. If the hook edits the moved file
  // itself, that file gets a new identity and the check fails.
  Status stepMove(std::size_t i) {
    const FileResult& fr = results_[i];
    if (hook_) {
      auto changes = hook_(ctx_, RenamePair{CleanPath(fr.abs), CleanPath(fr.absDest)});
      if (!changes)
        return std::unexpected(err(kIOError, "prepare rename {} -> {}: {}", fr.Path, fr.DestPath,
                                   changes.error().text()));
      // What the hook changed is part of this patch and is undone with it.
      for (auto& c : *changes) {
        staged s;
        s.kind = StepKind::HookEdit;
        s.fr = i;
        s.target = c.path;
        // The identity the hook reported after its write. undoHookEdit refuses to restore a file
        // that no longer has it.
        s.committedInfo = c.identity;
        s.change = std::move(c);
        journal_.push_back(std::move(s));
      }
    }
    auto st = files::Lstat(fr.abs);
    if (!st) return std::unexpected(err(kIOError, "inspect move source {}: {}", fr.Path, st.error().text()));
    if (!sameAsPreflight(i, st))
      return std::unexpected(err(kStaleFile, "{} identity changed before move", fr.Path));
    auto same = detail::HoldsBytes(fr.abs, fr.origBytes);
    if (!same) return std::unexpected(err(kIOError, "re-read move source {}: {}", fr.Path, same.error().text()));
    if (!*same) return std::unexpected(err(kStaleFile, "{} content changed before move", fr.Path));
    if (auto mk = files::MkdirAll(detail::DirOf(fr.absDest), 0755); !mk)
      return std::unexpected(err(kIOError, "create parent dirs for {}: {}", fr.DestPath, mk.error().text()));
    // The no-replace rename makes a second move to the same destination fail instead of
    // overwriting the first.
    if (auto mv = files::RenameNoReplace(fr.abs, fr.absDest); !mv)
      return std::unexpected(err(kIOError, "rename {} -> {}: {}", fr.Path, fr.DestPath, mv.error().text()));
    staged s;
    s.kind = StepKind::Move;
    s.fr = i;
    s.target = fr.absDest;
    auto moved = files::Lstat(fr.absDest);
    // The Move is journaled even when this Lstat fails, so rollback still moves the file back. In
    // that case committedInfo stays empty, undoMove skips its identity check, and it checks only
    // the content.
    if (moved) s.committedInfo = moved->id;
    journal_.push_back(std::move(s));
    if (!moved)
      return std::unexpected(err(kIOError, "inspect moved file {}: {}", fr.DestPath, moved.error().text()));
    return {};
  }

  // The identity the write target must still have: the preflight's, or for
  // a moved file the one its move step recorded.
  std::optional<files::Identity> expectedIdentity(std::size_t i, const std::string& target) const {
    // For Add results pre_[i] is empty, which yields nullopt.
    if (target == results_[i].abs) return pre_[i] ? std::optional(pre_[i]->id) : std::nullopt;
    // Searches newest first for this result's Move entry. A target that is neither abs nor a
    // recorded move destination yields nullopt, and checkReplaceTarget refuses it.
    for (auto it = journal_.rbegin(); it != journal_.rend(); ++it)
      if (it->kind == StepKind::Move && it->fr == i) return it->committedInfo;
    return std::nullopt;
  }

  // A move comes first, so the new bytes go to where the file now sits. An add renames its staged
  // file without replacing, so a file created meanwhile fails the step. An update verifies the
  // target and then replaces it. On failure the staged file is removed and nothing is journaled
  // for this write.
  Status stepWrite(std::size_t i) {
    const FileResult& fr = results_[i];
    std::string target = fr.abs;
    if (isMove(fr)) {
      if (auto st = stepMove(i); !st) return st;
      target = fr.absDest;
    }
    if (auto mk = files::MkdirAll(detail::DirOf(target), 0755); !mk)
      return std::unexpected(err(kIOError, "create parent dirs for {}: {}", fr.Path, mk.error().text()));
    // An update keeps the permission bits of the file it replaces (a private
    // .env stays private, a script stays executable); a new file gets 0644
    // under the process's umask.
    const mode_t mode = fr.Action == OpKind::Add ? (0644 & ~newFileUmask()) : pre_[i]->mode;
    auto tmp = detail::writeStageFile(target, fr.newBytes, mode);
    // The staging error is returned unwrapped, without a "write ..." prefix.
    if (!tmp) return std::unexpected(tmp.error());

    std::optional<std::string> failure;
    if (fr.Action == OpKind::Add) {
      if (auto mv = files::RenameNoReplace(*tmp, target); !mv) failure = mv.error().text();
    } else {
      failure = checkReplaceTarget(i, target);
      if (!failure) {
        if (auto mv = files::Rename(*tmp, target); !mv) failure = mv.error().text();
      }
    }
    if (failure) {
      (void)files::Remove(*tmp);
      return std::unexpected(err(kIOError, "write {}: {}", fr.Path, *failure));
    }
    staged s;
    s.kind = StepKind::Write;
    s.fr = i;
    s.target = target;
    // Adds leave original null, so undoWrite removes the file instead of restoring bytes.
    if (fr.Action != OpKind::Add) {
      s.original = &fr.origBytes;
      s.mode = pre_[i]->mode;
    }
    auto after = files::Lstat(target);
    if (after) s.committedInfo = after->id;
    // The entry is journaled before the Lstat result is checked, so rollback still undoes this
    // write.
    journal_.push_back(std::move(s));
    if (!after)
      return std::unexpected(err(kIOError, "inspect committed file {}: {}", fr.Path, after.error().text()));
    return {};
  }

  // Right before a replacement: the target must be the file that was read,
  // holding the bytes that were read. Returns the reason when it is not.
  std::optional<std::string> checkReplaceTarget(std::size_t i, const std::string& target) const {
    auto st = files::Lstat(target);
    if (!st) return st.error().text();
    if (!st->is_regular()) return "target is no longer a regular file";
    auto want = expectedIdentity(i, target);
    // A missing expected identity counts as a change.
    if (!want || *want != st->id) return "target file identity changed before replacement";
    auto same = detail::HoldsBytes(target, results_[i].origBytes);
    if (!same) return same.error().text();
    if (!*same) return "target content changed before replacement";
    return std::nullopt;
  }

  mode_t newFileUmask() {
    // The umask is fetched on first use and cached in umask_ for the rest of this commit.
    if (!umask_) umask_ = detail::ProcessUmask();
    return *umask_;
  }

  // Makes the renames durable. The files are in place already, so a failure
  // here only costs durability and is not a reason to undo the patch.
  void syncFolders() {
    // A set syncs each folder once. A move also syncs the source's folder, because a name left it.
    std::set<std::string> dirs;
    for (const auto& s : journal_) {
      dirs.insert(detail::DirOf(s.target));
      if (s.kind == StepKind::Move) dirs.insert(detail::DirOf(results_[s.fr].abs));
    }
    for (const auto& d : dirs) (void)files::SyncDir(d);
  }

  // ---- rollback ----

  // A restored file is a new file: steps not yet undone that name the same
  // path must check against its new identity.
  void replaceIdentity(std::size_t before, const std::string& path, const files::Identity& id) {
    const std::string clean = CleanPath(path);
    for (std::size_t j = 0; j < before; ++j) {
      staged& s = journal_[j];
      if (CleanPath(s.target) == clean) s.committedInfo = id;
    }
  }

  // True when an older journal entry targets the same cleaned path. That is when a restore here
  // must hand its new identity down.
  bool olderStepNames(std::size_t before, const std::string& path) const {
    const std::string clean = CleanPath(path);
    for (std::size_t j = 0; j < before; ++j)
      if (CleanPath(journal_[j].target) == clean) return true;
    return false;
  }

  // The target must still hold newBytes with the committed identity. Then an add's file is
  // removed, or an update's origBytes are written back with the preflight mode. Refusals recorded
  // through refuse also mark the result as unrestored.
  std::optional<std::string> undoWrite(std::size_t idx, std::set<std::size_t>& unrestored) {
    staged& s = journal_[idx];
    const FileResult& fr = results_[s.fr];
    auto holds = detail::HoldsBytes(s.target, fr.newBytes);
    // An added file that is already gone needs no undo.
    if (fr.Action == OpKind::Add && !holds && holds.error().Is(base::kNotExist)) return std::nullopt;
    auto refuse = [&](std::string text) -> std::optional<std::string> {
      // The mark stops undoMove from moving back a destination whose content was not restored. The
      // Move entry is older, so it is undone after this one.
      unrestored.insert(s.fr);
      return text;
    };
    if (!holds) {
      if (fr.Action == OpKind::Add)
        return fmt::format("rollback inspect created {}: {}", fr.Path, holds.error().text());
      return refuse(fmt::format("rollback inspect {}: {}", fr.Path, holds.error().text()));
    }
    if (s.committedInfo) {
      auto st = files::Lstat(s.target);
      if (!st) return refuse(fmt::format("rollback inspect identity of {}: {}", fr.Path, st.error().text()));
      if (st->is_symlink() || st->id != *s.committedInfo)
        return refuse(fmt::format(
            "rollback {}: file identity changed after commit; refusing to replace another file", fr.Path));
    }
    if (fr.Action == OpKind::Add) {
      if (!*holds)
        return fmt::format(
            "rollback created {}: file changed after commit; refusing to remove concurrent content", fr.Path);
      if (auto rm = files::Remove(s.target); !rm)
        return fmt::format("rollback created {}: {}", fr.Path, rm.error().text());
      return std::nullopt;
    }
    if (!*holds)
      return refuse(fmt::format(
          "rollback {}: file changed after commit; refusing to overwrite concurrent content", fr.Path));
    // writeFileSync replaces the target by rename, so the restored file has a new identity.
    if (auto w = writeFileSync(s.target, *s.original, s.mode); !w)
      return refuse(fmt::format("rollback {}: {}", fr.Path, w.error()));
    if (olderStepNames(idx, s.target)) {
      // Stat is used here, where the checks above use Lstat.
      auto st = files::Stat(s.target);
      if (!st)
        return refuse(fmt::format("rollback inspect restored move destination {}: {}", fr.DestPath,
                                  st.error().text()));
      replaceIdentity(idx, s.target, st->id);
    }
    return std::nullopt;
  }

  std::optional<std::string> undoDelete(const staged& s) {
    const FileResult& fr = results_[s.fr];
    // Any existing entry at the path, of any kind, means something recreated it. Only a not-exist
    // error lets the restore go ahead.
    auto st = files::Lstat(s.target);
    if (st)
      return fmt::format("rollback deleted {}: path was recreated concurrently; refusing to overwrite it",
                         fr.Path);
    if (!st.error().Is(base::kNotExist))
      return fmt::format("rollback inspect deleted {}: {}", fr.Path, st.error().text());
    // The no-replace rename also catches a file created between the Lstat and this point. The
    // preflight mode is restored with the bytes.
    if (auto w = writeFileExclusive(s.target, *s.original, s.mode); !w)
      return fmt::format("rollback deleted {}: {}", fr.Path, w.error());
    return std::nullopt;
  }

  std::optional<std::string> undoMove(const staged& s, const std::set<std::size_t>& unrestored) {
    const FileResult& fr = results_[s.fr];
    if (unrestored.count(s.fr))
      return fmt::format("rollback move {} -> {}: skipped because destination content could not be safely restored",
                         fr.DestPath, fr.Path);
    if (s.committedInfo) {
      auto st = files::Lstat(fr.absDest);
      if (!st)
        return fmt::format("rollback move {} -> {}: refusing to move a different file: {}", fr.DestPath,
                           fr.Path, st.error().text());
      if (st->is_symlink() || st->id != *s.committedInfo)
        return fmt::format("rollback move {} -> {}: refusing to move a different file: {}", fr.DestPath,
                           fr.Path, "file identity changed after move");
    }
    // After undoWrite has run, the destination holds origBytes again. Other content means a change
    // after the move, or a write that was never journaled.
    auto holds = detail::HoldsBytes(fr.absDest, fr.origBytes);
    if (!holds)
      return fmt::format("rollback move {} -> {}: refusing to move changed content: {}", fr.DestPath, fr.Path,
                         holds.error().text());
    if (!*holds)
      return fmt::format("rollback move {} -> {}: refusing to move changed content: {}", fr.DestPath, fr.Path,
                         "destination content changed after move");
    // Without replacing, so a file that now sits at the source path is kept.
    if (auto mv = files::RenameNoReplace(fr.absDest, fr.abs); !mv)
      return fmt::format("rollback move {} -> {}: {}", fr.DestPath, fr.Path, mv.error().text());
    return std::nullopt;
  }

  // Puts back what the before-rename hook wrote, where the file still holds
  // the hook's bytes.
  std::optional<std::string> undoHookEdit(std::size_t idx) {
    const staged& s = journal_[idx];
    const RenameHookChange& c = s.change;
    auto holds = detail::HoldsBytes(c.path, c.after);
    if (!holds) return fmt::format("rollback inspect rename edit {}: {}", c.path, holds.error().text());
    if (s.committedInfo) {
      auto st = files::Lstat(c.path);
      if (!st) return fmt::format("rollback inspect identity of rename edit {}: {}", c.path, st.error().text());
      if (st->is_symlink() || st->id != *s.committedInfo)
        return fmt::format(
            "rollback rename edit {}: file identity changed after rename edit; refusing to replace another file",
            c.path);
    }
    if (!*holds)
      return fmt::format(
          "rollback rename edit {}: file changed after rename edit; refusing to overwrite concurrent content",
          c.path);
    // c.before is restored with the mode the hook reported, masked to permission bits.
    if (auto w = writeFileSync(c.path, c.before, c.mode & kPermBits); !w)
      return fmt::format("rollback rename edit {}: {}", c.path, w.error());
    if (olderStepNames(idx, c.path)) {
      auto st = files::Stat(c.path);
      if (!st) return fmt::format("rollback inspect restored rename edit {}: {}", c.path, st.error().text());
      replaceIdentity(idx, c.path, st->id);
    }
    return std::nullopt;
  }

  // Walks the journal from newest to oldest, so a write is undone before its move and a hook edit
  // before an older write to the same file. Every entry is attempted even after an undo error.
  // With no undo errors the step's own error is returned unchanged. Otherwise it is wrapped as
  // kRollbackFailed, with the undo errors joined by newlines, newest first.
  Error rollback(const Error& failure) {
    std::set<std::size_t> unrestored;
    std::vector<std::string> undoErrors;
    // The decrement in the condition visits size-1 down to 0 without the unsigned index wrapping,
    // and an empty journal runs zero times.
    for (std::size_t idx = journal_.size(); idx-- > 0;) {
      std::optional<std::string> e;
      switch (journal_[idx].kind) {
        case StepKind::Write: e = undoWrite(idx, unrestored); break;
        case StepKind::Delete: e = undoDelete(journal_[idx]); break;
        case StepKind::Move: e = undoMove(journal_[idx], unrestored); break;
        case StepKind::HookEdit: e = undoHookEdit(idx); break;
      }
      if (e) undoErrors.push_back(std::move(*e));
    }
    if (undoErrors.empty()) return failure;
    return err(kRollbackFailed, "rollback incomplete after commit error {}: {}", failure.text(),
               base::Join(undoErrors, "\n"));
  }

  const base::Context& ctx_;
  // The journal holds pointers into these results' origBytes.
  std::vector<FileResult>& results_;
  const BeforeRenameHook& hook_;
  // One slot per result, left empty for adds.
  std::vector<std::optional<Preflight>> pre_;
  std::vector<staged> journal_;
  std::optional<mode_t> umask_;
};

}  // namespace

// A new Committer per call, so no journal, preflight data or umask carries over between commits.
Status commit(const base::Context& ctx, std::vector<FileResult>& results, const BeforeRenameHook& hook) {
  return Committer(ctx, results, hook).Run();
}

}  // namespace nuvra::patchengine
