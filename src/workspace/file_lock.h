// The cross-process lock of the registry file. Thread contract: one owner.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nuvra::workspace::detail {

// An exclusive advisory lock on a lock file, held from Acquire until the
// object is destroyed. It is an open-file-description lock, so two holders in
// one process exclude each other as well as two processes do.
class FileLock {
 public:
  // Creates the lock file when missing and waits until the lock is granted,
  // or fails with "timed out after <timeout>" (kind kDeadlineExceeded) once
  // `timeout` has passed: a peer that stopped while holding the lock must not
  // block this process for good.
  static base::Result<FileLock> Acquire(const std::string& path, std::chrono::milliseconds timeout);
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// "10s" for whole seconds, else "250ms".
std::string DurationText(std::chrono::milliseconds d);

}  // namespace nuvra::workspace::detail
