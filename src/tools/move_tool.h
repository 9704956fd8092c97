// The move_file tool: moves or renames a file or folder where the workspace
// may write, never overwriting in place. An existing target (with overwrite)
// is first renamed aside to a ".move-backup-*" name beside it, the source is
// renamed with a rename that refuses to replace, and the backup is removed
// only once that succeeded, or put back when it failed. Missing parent
// folders are created and removed again when the move does not happen. Before
// the move the language servers are asked for rename edits.
//
// A kill -9 at any point leaves source and target each whole: the one window
// is an overwriting move between its two renames, when the old target lies
// whole under its backup name beside it.
// Thread-safe: the handler holds workspaceMutationMu and the path locks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/describe.hpp>

#include "base/error.h"
#include "mcp/server.h"
#include "tools/deps.h"

namespace nuvra::tools {

struct moveFileArgs {
  std::string sourcePath;
  std::string targetPath;
  bool overwrite = false;
  static std::string_view json_description(std::string_view m);
  static bool json_omitempty(std::string_view m) { return m == "overwrite"; }
};
BOOST_DESCRIBE_STRUCT(moveFileArgs, (), (sourcePath, targetPath, overwrite))

// The move is done, but the backup of the replaced target is still there.
struct moveCommittedCleanupError {
  std::string backupPath;
  base::Error err;
  // "move committed, but could not remove overwritten target backup %s: %v",
  // with err as its cause.
  base::Error AsError() const;
};

using RenameOp = std::function<base::Status(const std::string& from, const std::string& to)>;
using RemoveAllOp = std::function<base::Status(const std::string& path)>;

// Success (the move committed), possibly with the backup left behind; or the
// error of a move that did not happen.
using MoveOutcome = base::Result<std::optional<moveCommittedCleanupError>>;

base::Status validateMoveWorkspacePath(const std::string& source, const std::string& target, bool overwrite);
// Creates target's missing parent folders; the returned clean-up removes the
// ones it made (newest first, a folder no longer empty stays). After a failure
// the clean-up does nothing, so a caller may run it in every case.
std::pair<std::function<void()>, base::Status> createMoveTargetParent(const std::string& target);
MoveOutcome moveWorkspacePathWithOps(const std::string& source, const std::string& target, bool overwrite,
                                     const RenameOp& rename_no_replace, const RemoveAllOp& remove_all);
MoveOutcome moveWorkspacePath(const std::string& source, const std::string& target, bool overwrite);

void registerMoveFileTool(mcp::Server& server, Deps& deps);

}  // namespace nuvra::tools
