// A temporary file staged beside a target through a descriptor of the
// target's folder, then given the target's name in that same folder: the
// writers of the write tool (".create-file-*.tmp") and of line edits
// (".replace-lines-*.tmp") share it. Whatever happens to the path meanwhile,
// the rename or link lands in the folder the temporary file was made in, and
// a PlacedCheck judges that folder once it is open. Every step passes the
// file layer's fault seam. Not thread-safe; one per write.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "tools/atomic_write.h"

namespace nuvra::tools {

class StagedFile {
 public:
  // temp_prefix begins the temporary file's name; ".tmp" ends it.
  StagedFile(std::string path, std::string_view temp_prefix);
  ~StagedFile();  // removes a temporary file not yet renamed or linked
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Opens the target's folder. With a check, the folder's real path joined
  // with the target's name is judged before anything is created there.
  base::Status Open(const PlacedCheck& check = {});
  // Where the target lands: the opened folder's real path and its name.
  base::Result<std::string> RealTarget();

  // Creates, fills, flushes and closes the temporary file with exactly
  // `mode`'s nine bits (after Open).
  base::Status Stage(std::string_view content, mode_t mode);
  // Moves the temporary file over the target.
  base::Status Replace();
  // Gives the temporary file the target's name unless that name exists.
  base::Status Link();

  int dir_fd() const { return dir_fd_; }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }
  const std::string& name() const { return name_; }

 private:
  // Makes the new name durable. The write has happened by then, so a failed
  // flush is not reported: a caller would undo a write that took place.
  void SyncDir();

  std::string path_, dir_, name_;
  std::string prefix_;
  std::string real_target_;
  int dir_fd_ = -1;
  std::string tmp_name_;  // set while the temporary name exists
  std::string tmp_path_;
};

}  // namespace nuvra::tools
