// Advisory locks on lock files, shared by every package that serialises a
// file with other processes (the workspace registry, the memory stores).
// Thread contract: one owner per FileLock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"

namespace nuvra::platform {

// An exclusive advisory lock on a byte range of a lock file, held from Lock
// until the object is destroyed. It is an open-file-description lock
// (F_OFD_SETLK*): a classic fcntl lock belongs to the process and would be
// dropped when any other descriptor of the file is closed, and would not keep
// two holders in one process apart.
class FileLock {
 public:
  struct Options {
    // Permission bits of a lock file created here (umask applied).
    mode_t mode = 0644;
    // The locked range; a length of 0 means "to the end of the file, however
    // long it grows", i.e. the whole file.
    off_t start = 0;
    off_t length = 0;
    // How long Lock may wait; none: as long as it takes.
    std::optional<std::chrono::milliseconds> timeout;
  };

  // Opens (creating when missing) the lock file read-write. Nothing is locked
  // yet. Errors are FromErrno texts ("open <path>: ...").
  static base::Result<FileLock> Open(const std::string& path, const Options& opts);
  // Open followed by Lock.
  static base::Result<FileLock> Acquire(const std::string& path, const Options& opts);

  // Takes the exclusive lock on the range. Without a time-out it blocks until
  // granted; with one it fails with "timed out after <timeout>" (kind
  // kDeadlineExceeded) once it has passed, so a peer that stopped while
  // holding the lock does not block this process for good. Other failures:
  // "lock <path>: <errno text>".
  base::Status Lock();

  FileLock(FileLock&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), opts_(o.opts_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  // Closing the descriptor releases the lock.
  ~FileLock();

 private:
  FileLock(int fd, std::string path, const Options& opts) : fd_(fd), path_(std::move(path)), opts_(opts) {}
  int fd_ = -1;
  std::string path_;
  Options opts_;
};

// "10s" for whole seconds, else "250ms".
std::string DurationText(std::chrono::milliseconds d);

}  // namespace nuvra::platform
