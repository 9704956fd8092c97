// The whole-file writers of the write tool and the permission rule for a
// replaced file. Both writers fill a temporary ".create-file-*.tmp" beside the
// target and make the target appear only complete: a reader, or a process
// killed at any step, leaves the old content or the whole new content. Every
// step goes through the file layer's fault seam. Callers hold the edit locks.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nuvra::tools {

inline constexpr std::string_view kCreateFileTempPrefix = ".create-file-";
inline constexpr std::string_view kCreateFileTempSuffix = ".tmp";

// The nine permission bits a replacement of path gets: 0644 when it does not
// exist, the file's own bits for a regular file; any other kind (folder,
// link, device, pipe, socket) is refused. The last element is not followed.
base::Result<mode_t> workspaceOverwriteMode(const std::string& path);

// Called right after the target's folder is opened, with where the target
// lands: the folder descriptor's real path joined with the target's name. The
// temporary file, the rename and the link all go through that descriptor, so
// a check here holds for the bytes placed whatever a link swapped into the
// path meanwhile. Its error ends the write unchanged, before anything exists.
using PlacedCheck = std::function<base::Status(const std::string& real_target)>;

// Replaces or creates path in one rename with content and exactly `mode`.
// The first failing step's error comes back unchanged; the target is then
// untouched and no temporary file remains.
base::Status writeWorkspaceFileAtomically(const std::string& path, std::string_view content,
                                          mode_t mode, const PlacedCheck& check = {});

// Creates path with content and `mode`, never replacing anything: an existing
// name fails with the file layer's kExist error and is left unchanged.
base::Status createWorkspaceFileExclusive(const std::string& path, std::string_view content,
                                          mode_t mode, const PlacedCheck& check = {});

}  // namespace nuvra::tools
