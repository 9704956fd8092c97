/*
 * Implements the move_file tool and the move beneath it. MoveFile resolves both paths, holds the
 * workspace mutation lock and the path locks, refuses to move a workspace root, validates, creates
 * missing target folders, and checks the workspace boundary before and after asking the language
 * server for willRename edits. It then calls moveWorkspacePath. Only a rename that refuses to
 * replace is used: an existing target is first renamed aside to a random ".move-backup-" name in
 * its folder, the source takes the freed name, and the backup is then removed, or renamed back
 * when the move fails. An OnExit guard removes the folders made for the move unless the move
 * committed.
 */
#include "tools/move_tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/hash.h"
#include "lsp/manager.h"
#include "platform/paths.h"
#include "tools/batch_tool.h"
#include "tools/edit_locks.h"
#include "tools/file_tools.h"
#include "tools/image_tool.h"
#include "tools/registration.h"
#include "tools/result.h"
#include "tools/sandbox.h"

namespace nuvra::tools {

namespace files = base::files;

namespace {

// Sent to clients unchanged; references are only updated when deps.LSP is set, because MoveFile
// asks for willRename only then.
constexpr std::string_view kDescription =
    "Moves a file or directory to a new location, updating references where the language server "
    "supports it (workspace/willRename).\n\n        WHEN TO USE: Reorganizing project structure, moving "
    "files between directories.\n\n        IMPORTANT: This will update all references to the moved file "
    "in the workspace when a language server is available.";

// A target below a file cannot exist either (ENOTDIR); the parent check
// then names that file.
bool Absent(const base::Error& e) { return e.Is(base::kNotExist) || e.Is(base::kNotDir); }

// Runs its function on every way out unless dismissed.
class OnExit {
 public:
  explicit OnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  // An empty function, whether passed in or left by Dismiss, runs nothing.
  ~OnExit() {
    if (fn_) fn_();
  }
  void Dismiss() { fn_ = nullptr; }
  // Copying is deleted so that two copies cannot both run the same function.
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace

// Gives the schema text for each argument field; an unknown field name gets an empty view.
std::string_view moveFileArgs::json_description(std::string_view m) {
  if (m == "sourcePath") return "The current path of the file or directory to move";
  if (m == "targetPath") return "The new path where the file or directory should be moved to";
  if (m == "overwrite") return "Whether to overwrite if target already exists";
  return {};
}

// The removal error stays attached as the cause, so callers can still read it through cause().
base::Error moveCommittedCleanupError::AsError() const {
  return base::Wrap(err, "move committed, but could not remove overwritten target backup {}", backupPath);
}

// Changes nothing on disk. Lstat checks a symlink source as the link itself. The same check runs
// in MoveFile and again in moveWorkspacePathWithOps.
base::Status validateMoveWorkspacePath(const std::string& source, const std::string& target, bool overwrite) {
  auto src = files::Lstat(source);
  if (!src) return base::Fail(base::Wrap(src.error(), "source is not accessible"));
  const std::string s = platform::Clean(source), t = platform::Clean(target);
  // Identical cleaned paths pass before the existence test, so moving a path onto itself never
  // reports that the target exists.
  if (s == t) return base::Ok();
  if (src->is_dir()) {
    // Bytes compared exactly: on Linux /w/Src is not /w/src.
    auto rel = platform::Rel(s, t);
    if (!rel) return base::Fail(rel.error());
    // With s=/w/sub and t=/w/sub/inner/sub, Rel gives "inner/sub", which is refused; t=/w/other
    // gives "../other", which passes. A child named "..x" gives "..x", which is neither ".." nor
    // under "../", so it is refused too.
    if (*rel == "." || (*rel != ".." && !rel->starts_with("../")))
      return base::Failf("cannot move a directory into itself: {} -> {}", source, target);
  }
  auto dst = files::Lstat(target);
  // Only a missing target, or a non-folder on its path, counts as absent; any other Lstat error
  // stops validation.
  if (!dst && !Absent(dst.error())) return base::Fail(dst.error());
  // An existing target passes only with overwrite; moveWorkspacePathWithOps does the replacing.
  if (!dst || overwrite) return base::Ok();
  return base::Failf("target already exists: {}", target);
}

std::pair<std::function<void()>, base::Status> createMoveTargetParent(const std::string& target) {
  auto nothing = [] {};
  std::vector<std::string> missing;  // nearest first
  std::string dir = platform::Dir(platform::Clean(target));
  // Walks up from the target's folder to the nearest one that exists, collecting each missing
  // folder. For example, target /w/n/m/a.txt with only /w present gives missing = {/w/n/m, /w/n}.
  while (true) {
    auto st = files::Stat(dir);
    if (st) {
      if (!st->is_dir()) return {nothing, base::Failf("target parent is not a directory: {}", dir)};
      break;
    }
    if (!st.error().Is(base::kNotExist)) return {nothing, base::Fail(st.error())};
    missing.push_back(dir);
    const std::string up = platform::Dir(dir);
    // When Dir returns its input, the top is reached and no folder existed, so the last not-exist
    // error is returned.
    if (up == dir) return {nothing, base::Fail(st.error())};
    dir = up;
  }
  auto remove = [](const std::vector<std::string>& made) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      // Newest folder first. The rmdir result is ignored, so a folder that has since gained
      // entries stays. A non-zero fault-hook answer skips the removal.
      if (files::CheckFault(files::Op::Remove, *it) == 0) ::rmdir(it->c_str());
    }
  };
  std::vector<std::string> created;  // topmost first
  // Creates from the topmost down, so each parent exists before its child.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    int err = files::CheckFault(files::Op::Mkdir, *it);
    // A non-zero CheckFault result stands in for mkdir's errno, and mkdir is then not called.
    if (err == 0 && ::mkdir(it->c_str(), 0755) != 0) err = errno;
    if (err == EEXIST) continue;  // made meanwhile by someone else: not ours to remove
    if (err != 0) {
      remove(created);
      return {nothing, base::Fail(base::FromErrno(err, "mkdir", *it))};
    }
    created.push_back(*it);
  }
  // The clean-up owns its own copy of the created list. The failure returns above hand back a
  // no-op, because their folders were already removed.
  return {[remove, created] { remove(created); }, base::Ok()};
}

MoveOutcome moveWorkspacePathWithOps(const std::string& source, const std::string& target, bool overwrite,
                                     const RenameOp& rename_no_replace, const RemoveAllOp& remove_all) {
  // The ops can be injected so tests can fail chosen renames or removals.
  if (!rename_no_replace) return base::Failf("no-replace rename function is nil");
  if (!remove_all) return base::Failf("remove backup function is nil");
  if (auto v = validateMoveWorkspacePath(source, target, overwrite); !v) return base::Fail(v.error());
  // Identical cleaned paths are a committed no-op with no clean-up error.
  if (platform::Clean(source) == platform::Clean(target)) return std::nullopt;
  auto [cleanup, made] = createMoveTargetParent(target);
  if (!made) return base::Fail(base::Wrap(made.error(), "create target parent"));
  // From here on, every failing return removes the folders made above.
  OnExit undo_parents(cleanup);

  // The target is looked up again after its parents exist, rather than relying on the earlier
  // validation.
  auto dst = files::Lstat(target);
  if (!dst && !Absent(dst.error())) return base::Fail(dst.error());
  if (!dst) {
    // Without a target a single rename suffices; a target created by someone else in between makes
    // it fail instead of being replaced.
    if (auto r = rename_no_replace(source, target); !r) return base::Fail(r.error());
    undo_parents.Dismiss();
    return std::nullopt;
  }
  if (!overwrite) return base::Failf("target already exists: {}", target);

  // The target goes aside to a fresh name beside it. The rename itself
  // claims the name (it refuses one taken), so a crash here leaves no
  // placeholder behind.
  const std::string folder = platform::Dir(platform::Clean(target));
  std::string backup;
  // Five random bytes give ten hex digits. Only a name collision (kExist) retries with a new name,
  // for at most 100 attempts; any other staging error fails at once and leaves the target
  // untouched.
  for (int attempt = 0;; ++attempt) {
    std::string name = ".move-backup-";
    for (unsigned char c : base::RandomBytes(5)) name += fmt::format("{:02x}", c);
    backup = platform::Join(folder, name);
    auto staged = rename_no_replace(target, backup);
    if (staged) break;
    if (!staged.error().Is(base::kExist) || attempt == 99)
      return base::Fail(base::Wrap(staged.error(), "stage existing target for overwrite"));
  }
  // Source onto the freed name; on failure, the state of the target decides whether the backup is
  // put back.
  if (auto moved = rename_no_replace(source, target); !moved) {
    const base::Error& merr = moved.error();
    auto now = files::Lstat(target);
    // The target is still absent, so the backup is renamed back; if even that fails, the message
    // says where the backup lies.
    if (!now && Absent(now.error())) {
      if (auto back = rename_no_replace(backup, target); !back)
        return base::Failf("move source failed: {}; restoring overwritten target also failed: {} (backup at {})",
                           merr.message(), back.error().message(), backup);
      return base::Fail(merr);
    }
    // The target's state is unknown, so no restore is tried and the backup path is reported.
    if (!now)
      return base::Failf(
          "move source failed: {}; could not safely restore overwritten target: inspect target {} failed: {} "
          "(backup at {})",
          merr.message(), target, now.error().message(), backup);
    // Something now occupies the target. Restoring would need a replacing rename, so the backup
    // stays where it is.
    return base::Failf(
        "move source failed: {}; target path was created concurrently, so the overwritten target was "
        "preserved at backup {}",
        merr.message(), backup);
  }
  // The move committed, and the new folders now hold the target, so they must stay.
  undo_parents.Dismiss();
  // A failed backup removal does not undo the move; it returns as a success that carries
  // moveCommittedCleanupError.
  if (auto r = remove_all(backup); !r) return moveCommittedCleanupError{backup, r.error()};
  return std::nullopt;
}

// Uses the file system's no-replace rename and recursive removal.
MoveOutcome moveWorkspacePath(const std::string& source, const std::string& target, bool overwrite) {
  return moveWorkspacePathWithOps(source, target, overwrite, files::RenameNoReplace, files::RemoveAll);
}

namespace {

// A root moved away would leave the workspace without its folder; a folder
// holding one takes the root along.
std::optional<std::string> RootInside(const Deps& deps, const std::string& source) {
  const std::string s = platform::Clean(source);
  const std::string key = workspaceEditLockKey(source);
  // A root matches when containsRoot holds for the cleaned source or its lock key against the
  // absolute root, or for the key against the root with symlinks resolved. The first match is
  // returned.
  for (const auto& r : deps.Roots()) {
    auto abs = platform::Abs(r);
    const std::string root = platform::Clean(abs ? *abs : r);
    auto real = platform::EvalSymlinks(root);
    if (containsRoot(s, root) || containsRoot(key, root) || (real && containsRoot(key, *real))) return root;
  }
  return std::nullopt;
}

base::Result<mcp::CallToolResult> MoveFile(const base::Context& ctx, const Deps& deps, const moveFileArgs& in) {
  if (deps.WorkspaceRoot().empty()) return base::Failf("No workspace folder is open");
  auto src = deps.ResolveWrite(in.sourcePath);
  if (!src) return base::Fail(src.error());
  auto dst = deps.ResolveWrite(in.targetPath);
  if (!dst) return base::Fail(dst.error());
  const std::string& S = *src;
  const std::string& T = *dst;

  // Both locks are taken before any check, so the checks and the move see the same tree. OnExit
  // members are destroyed in reverse, so the path locks are released before the mutation lock.
  OnExit unlock_mutation(lockWorkspaceMutation());
  OnExit unlock_paths(lockWorkspaceEditsWithAncestors(true, {S, T}));
  attachToolMeta(ctx, {{"resolved", fmt::format("{} -> {}", S, T)}});

  // The root check comes first, so moving "." reports the root and not a directory-into-itself
  // error.
  if (RootInside(deps, S)) return base::Failf("invalid file move: cannot move workspace root {}", S);
  if (auto v = validateMoveWorkspacePath(S, T, in.overwrite); !v)
    return base::Fail(base::Wrap(v.error(), "invalid file move"));
  const std::string done = fmt::format("Successfully moved {} to {}", in.sourcePath, in.targetPath);
  // Equal lock keys mean one file, such as sub/b.txt and linkdir/b.txt through a linked folder;
  // this answers success and moves nothing.
  if (workspaceEditLockKey(S) == workspaceEditLockKey(T)) return TextResult(done);

  auto [cleanup, made] = createMoveTargetParent(T);
  if (!made) return base::Fail(base::Wrap(made.error(), "invalid file move: create target parent"));
  // Any failing return below removes the folders that were just made.
  OnExit undo_parents(cleanup);

  // The boundary is checked before the language server is asked, so no edits are prepared for a
  // path outside it.
  if (auto v = deps.verifyResolvedWritePath(in.sourcePath, S); !v)
    return base::Fail(base::Wrap(v.error(), "move source left the allowed workspace boundary"));
  if (auto v = deps.verifyResolvedWritePath(in.targetPath, T); !v)
    return base::Fail(base::Wrap(v.error(), "move target left the allowed workspace boundary"));

  lsp::Manager* lsp = deps.LSP.get();
  if (lsp) {
    lsp->WarmupForFile(S);
    // A willRename failure stops before anything moves.
    if (auto r = lsp->WillRename(ctx, S, T); !r) return base::Fail(base::Wrap(r.error(), "willRename failed"));
  }
  auto changed = [&](const char* which) {
    return fmt::format(
        "move {} boundary changed after language-server rename preparation; references may already point to "
        "{}; inspect and reconcile workspace references",
        which, T);
  };
  // Both paths are checked again after the server round trip; with a server, the message warns
  // that references may already be rewritten.
  if (auto v = deps.verifyResolvedWritePath(in.sourcePath, S); !v)
    return base::Fail(lsp ? base::Wrap(v.error(), "{}", changed("source"))
                          : base::Wrap(v.error(), "move source left the allowed workspace boundary"));
  if (auto v = deps.verifyResolvedWritePath(in.targetPath, T); !v)
    return base::Fail(lsp ? base::Wrap(v.error(), "{}", changed("target"))
                          : base::Wrap(v.error(), "move target left the allowed workspace boundary"));

  auto moved = moveWorkspacePath(S, T, in.overwrite);
  if (!moved) {
    if (lsp)
      return base::Fail(base::Wrap(moved.error(),
                                   "file move failed after language-server rename preparation; source remains at "
                                   "{} and references may already point to {}; inspect and reconcile workspace "
                                   "references before retrying",
                                   S, T));
    return base::Fail(base::Wrap(moved.error(), "failed to move {} to {}", S, T));
  }
  undo_parents.Dismiss();
  // The old document is closed only after a committed move.
  if (lsp) lsp->CloseOpenedFile(S);
  // A committed move that left its backup behind is answered as success with a warning.
  if (*moved)
    return TextResult(fmt::format("Moved {} to {}, but warning: could not remove the overwritten target backup at {}: {}",
                                  in.sourcePath, in.targetPath, (*moved)->backupPath, (*moved)->err.message()));
  return TextResult(done);
}

}  // namespace

void registerMoveFileTool(mcp::Server& server, Deps& deps) {
  mcp::Tool tool;
  tool.name = "move_file";
  tool.description = std::string(kDescription);
  // The handler keeps deps by reference, so deps must outlive the server.
  AddTool<moveFileArgs>(server, std::move(tool),
                        [&deps](const base::Context& ctx, const mcp::CallToolRequest&, const moveFileArgs& in) {
                          return MoveFile(ctx, deps, in);
                        });
}

void RegisterFileTools(mcp::Server& server, Deps& deps) {
  registerReadImageTool(server, deps);
  registerBatchTool(server, deps);
  registerMoveFileTool(server, deps);
}

}  // namespace nuvra::tools
