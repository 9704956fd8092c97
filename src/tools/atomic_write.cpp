/*
 * Writes workspace files through a staged temporary file. Both writers open the stage with the
 * caller's placement check, stage the content with its mode, and only then put it in place: by
 * Replace to overwrite, or by Link for an exclusive create. The first step that fails returns its
 * status.
 */
#include "tools/atomic_write.h"

#include "base/files.h"
#include "tools/staged_file.h"

namespace nuvra::tools {

namespace files = base::files;

// The mode an overwrite keeps: 0644 when nothing exists, the permission bits of an existing
// regular file (0100755 gives 0755), and an error for anything else.
base::Result<mode_t> workspaceOverwriteMode(const std::string& path) {
  auto st = files::Lstat(path);
  if (!st) {
    if (st.error().Is(base::kNotExist)) return static_cast<mode_t>(0644);
    return base::Fail(st.error());
  }
  if (!st->is_regular()) return base::Failf("refusing to overwrite non-regular file {}", path);
  return static_cast<mode_t>(st->mode & 0777);
}

base::Status writeWorkspaceFileAtomically(const std::string& path, std::string_view content,
                                          mode_t mode, const PlacedCheck& check) {
  StagedFile staged(path, kCreateFileTempPrefix);
  if (auto st = staged.Open(check); !st) return st;
  if (auto st = staged.Stage(content, mode); !st) return st;
  return staged.Replace();
}

base::Status createWorkspaceFileExclusive(const std::string& path, std::string_view content,
                                          mode_t mode, const PlacedCheck& check) {
  StagedFile staged(path, kCreateFileTempPrefix);
  if (auto st = staged.Open(check); !st) return st;
  if (auto st = staged.Stage(content, mode); !st) return st;
  return staged.Link();
}

}  // namespace nuvra::tools
