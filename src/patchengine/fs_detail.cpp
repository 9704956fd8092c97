#include "patchengine/fs_detail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/strings.h"

namespace nuvra::patchengine::detail {

namespace files = base::files;

namespace {

using Fd = files::UniqueFd;

base::Result<int> OpenRead(const std::string& path) {
  if (int e = files::CheckFault(files::Op::Open, path); e != 0)
    return base::Fail(base::FromErrno(e, "open", path));
  // Non-blocking, so a FIFO put in a file's place cannot stall the patch.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "open", path));
  return fd;
}

// Reads up to `max` bytes from fd into out, straight into its buffer.
base::Status ReadUpTo(int fd, const std::string& path, std::size_t max, std::size_t hint,
                      std::string& out) {
  if (int e = files::CheckFault(files::Op::Read, path); e != 0)
    return base::Fail(base::FromErrno(e, "read", path));
  std::size_t len = 0;
  out.resize(std::min(max, std::max<std::size_t>(hint, 4096)));
  while (len < max) {
    if (len == out.size()) out.resize(std::min(max, out.size() * 2));
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::FromErrno(errno, "read", path));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  out.resize(len);
  return base::Ok();
}

std::string RandomNumber() {
  std::string b = base::RandomBytes(8);
  std::uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return std::to_string(v % 10000000000ULL);
}

}  // namespace

base::Result<BoundedRead> ReadBounded(const std::string& path, std::int64_t limit) {
  auto fd_or = OpenRead(path);
  if (!fd_or) return base::Fail(fd_or.error());
  Fd fd(*fd_or);
  BoundedRead out;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::FromErrno(errno, "read", path));
  if (S_ISDIR(st.st_mode)) return base::Fail(base::FromErrno(EISDIR, "read", path));
  out.size = st.st_size;
  if (out.size > limit) {
    out.over_limit = true;
    return out;
  }
  // One byte past the reported size shows a file that grew meanwhile.
  if (auto s = ReadUpTo(fd.get(), path, static_cast<std::size_t>(limit) + 1,
                        static_cast<std::size_t>(out.size) + 1, out.bytes);
      !s)
    return base::Fail(s.error());
  if (static_cast<std::int64_t>(out.bytes.size()) > limit) {
    out.over_limit = true;
    out.size = std::max<std::int64_t>(out.size, static_cast<std::int64_t>(out.bytes.size()));
  }
  return out;
}

base::Result<bool> HoldsBytes(const std::string& path, std::string_view want) {
  auto fd_or = OpenRead(path);
  if (!fd_or) return base::Fail(fd_or.error());
  Fd fd(*fd_or);
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode))
    return base::Fail(base::FromErrno(EISDIR, "read", path));
  if (int e = files::CheckFault(files::Op::Read, path); e != 0)
    return base::Fail(base::FromErrno(e, "read", path));
  // Compared piece by piece: the file is never held in memory twice.
  char buf[65536];
  std::size_t off = 0;
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::FromErrno(errno, "read", path));
    }
    if (n == 0) return off == want.size();
    const auto got = static_cast<std::size_t>(n);
    if (got > want.size() - off || std::memcmp(buf, want.data() + off, got) != 0) return false;
    off += got;
  }
}

mode_t ProcessUmask() {
  // umask(2) can only be read by setting it, which would race with other
  // threads creating files; the kernel reports it in /proc instead.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
      } catch (...) {
        break;
      }
    }
  }
  return 022;
}

Result<std::string> writeStageFile(const std::string& target, std::string_view bytes, mode_t mode) {
  const std::string dir = DirOf(target);
  std::string path;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = (dir == "/" ? std::string() : dir) + "/.patch-" + RandomNumber() + ".tmp";
    int err = files::CheckFault(files::Op::Create, path);
    if (err == 0) {
      // O_EXCL already refuses a link in the name's place; O_NOFOLLOW says so.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) break;
      err = errno;
    }
    if (err == EEXIST) continue;
    return std::unexpected(Error{std::string(kPermissionDenied),
                                 fmt::format("create temp file in {}: {}", dir,
                                             base::FromErrno(err, "open", path).text())});
  }
  if (fd < 0)
    return std::unexpected(Error{std::string(kPermissionDenied),
                                 fmt::format("create temp file in {}: {}", dir,
                                             base::FromErrno(EEXIST, "open", path).text())});
  Fd file(fd);
  auto failed = [&](const char* step, int err) {
    ::close(file.release());
    ::unlink(path.c_str());
    return std::unexpected(Error{std::string(kIOError),
                                 fmt::format("{} {}: {}", step, path, base::ErrnoText(err))});
  };
  int err = files::CheckFault(files::Op::Chmod, path);
  if (err == 0 && ::fchmod(file.get(), mode) != 0) err = errno;
  if (err != 0) return failed("chmod", err);

  err = files::CheckFault(files::Op::Write, path);
  for (std::size_t off = 0; err == 0 && off < bytes.size();) {
    ssize_t n = ::write(file.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  if (err != 0) return failed("write", err);

  err = files::CheckFault(files::Op::Sync, path);
  if (err == 0 && ::fsync(file.get()) != 0) err = errno;
  if (err != 0) return failed("sync", err);

  err = files::CheckFault(files::Op::Close, path);
  int rc = ::close(file.release());
  if (err == 0 && rc != 0 && errno != EINTR) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return std::unexpected(Error{std::string(kIOError),
                                 fmt::format("close {}: {}", path, base::ErrnoText(err))});
  }
  return path;
}

}  // namespace nuvra::patchengine::detail
