#include "workspace/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace nuvra::workspace::detail {

base::Result<FileLock> FileLock::Acquire(const std::string& path) {
  if (int injected = base::files::CheckFault(base::files::Op::Open, path); injected != 0)
    return base::Fail(base::FromErrno(injected, "open", path));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "open", path));
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file
  while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return base::Fail(base::FromErrno(e, "lock", path));
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  // Closing the last descriptor of the open file description drops the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace nuvra::workspace::detail
