#include "workspace/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"

namespace nuvra::workspace::detail {

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

base::Result<FileLock> FileLock::Acquire(const std::string& path, std::chrono::milliseconds timeout) {
  if (int injected = base::files::CheckFault(base::files::Op::Open, path); injected != 0)
    return base::Fail(base::FromErrno(injected, "open", path));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "open", path));
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file
  // A blocking F_OFD_SETLKW cannot be given a time-out, so the lock is tried
  // without blocking, with short and growing pauses between tries.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EACCES) {
      ::close(fd);
      return base::Fail(base::FromErrno(e, "lock", path));
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::close(fd);
      return base::Failf(base::kDeadlineExceeded, "timed out after {}", DurationText(timeout));
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  // Closing the last descriptor of the open file description drops the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace nuvra::workspace::detail
