// Applying a language server's workspace edit all or nothing: every target is
// checked, edited in memory and staged beside itself (".lsp-edit-*") before
// any target changes; the staged files then replace their targets one at a
// time, each after a re-check; a failure puts back the targets already
// replaced (".lsp-restore-*"), newest first, where nobody changed them since.
//
// Every step after the first look at a target goes through a descriptor of
// its folder, so a folder swapped for a symbolic link in between cannot send
// the writes elsewhere. Thread contract: no state; the caller keeps the
// system's other writers away (the file tools' write lock).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "lsp/protocol.h"

namespace nuvra::lsp {

// One file an applied edit replaced, in the order they were replaced.
struct AppliedFileEdit {
  std::string path;
  std::string before;
  std::string after;
  mode_t mode = 0644;                               // permission bits
  std::optional<base::files::Identity> identity;   // right after the replacement
};

// The rename that commits a staged file: `dirfd` is the folder both live in;
// the paths are for messages and the file layer's fault seam.
using CommitRename = std::function<base::Status(int dirfd, const std::string& stagedPath,
                                                const std::string& targetPath)>;
// The platform's rename that replaces its target.
CommitRename replacingRename();

// All servers' edits, in the order given (servers sorted by name).
WorkspaceEdit combineWorkspaceEdits(const std::vector<WorkspaceEdit>& edits);

base::Result<std::string> workspaceEditURIToPath(const std::string& uri);
std::string workspaceEditPathKey(const std::string& path);

// Checks that every target lies inside root (byte for byte, after resolving
// links), then applies the edit to the checked paths.
base::Result<std::vector<AppliedFileEdit>> applyWorkspaceEditWithinRoot(const WorkspaceEdit* edit,
                                                                        const std::string& root);
base::Result<std::vector<AppliedFileEdit>> applyWorkspaceEdit(const WorkspaceEdit* edit);
base::Result<std::vector<AppliedFileEdit>> applyWorkspaceEditWithRename(const WorkspaceEdit* edit,
                                                                        const CommitRename& rename);

}  // namespace nuvra::lsp
