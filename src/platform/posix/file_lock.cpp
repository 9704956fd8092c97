/*
 * Takes an exclusive write lock on a byte range of a file through an open-file-description lock
 * held by the descriptor FileLock owns. Open creates or opens the file, Lock takes the range, and
 * Acquire chains the two. The lock lasts until the destructor closes the descriptor.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"

namespace nuvra::platform {

// Whole seconds print as seconds and anything else as milliseconds: 2000 gives "2s", 1500 gives
// "1500ms".
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

base::Result<FileLock> FileLock::Open(const std::string& path, const Options& opts) {
  // A nonzero fault value is treated as an errno and reported like a real open failure.
  if (int injected = base::files::CheckFault(base::files::Op::Open, path); injected != 0)
    return base::Fail(base::FromErrno(injected, "open", path));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, opts.mode);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "open", path));
  return FileLock(fd, path, opts);
}

base::Result<FileLock> FileLock::Acquire(const std::string& path, const Options& opts) {
  auto lock = Open(path, opts);
  if (!lock) return lock;
  if (auto st = lock->Lock(); !st) return base::Fail(st.error());
  return lock;
}

base::Status FileLock::Lock() {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = opts_.start;
  // A length of zero covers everything from start to the end of the file, however far the file
  // grows.
  fl.l_len = opts_.length;
  if (!opts_.timeout) {
    while (::fcntl(fd_, F_OFD_SETLKW, &fl) != 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::FromErrno(errno, "lock", path_));
    }
    return base::Ok();
  }
  // A blocking F_OFD_SETLKW cannot be given a time-out, so the lock is tried
  // without blocking, with short and growing pauses between tries.
  const auto timeout = *opts_.timeout;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) {
    int e = errno;
    if (e == EINTR) continue;
    // EAGAIN or EACCES means another holder has the range. Any other error ends the attempt at
    // once.
    if (e != EAGAIN && e != EACCES) return base::Fail(base::FromErrno(e, "lock", path_));
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return base::Failf(base::kDeadlineExceeded, "timed out after {}", DurationText(timeout));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    // Pauses double from 1 ms and then stay at 20 ms: 1, 2, 4, 8, 16, 20, 20.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return base::Ok();
}

FileLock::~FileLock() {
  // Closing the last descriptor of the open file description drops the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace nuvra::platform
