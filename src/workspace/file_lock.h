// The cross-process lock of the registry file. Thread contract: one owner.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nuvra::workspace::detail {

// An exclusive advisory lock on a lock file, held from Acquire until the
// object is destroyed. It is an open-file-description lock, so two holders in
// one process exclude each other as well as two processes do.
class FileLock {
 public:
  // Creates the lock file when missing and blocks until the lock is granted.
  static base::Result<FileLock> Acquire(const std::string& path);
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace nuvra::workspace::detail
