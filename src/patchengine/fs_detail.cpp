/*
 * Carries out the file steps of a patch on a POSIX system: comparing a target with expected bytes
 * through the shared streaming reader, reading the umask without changing it, and writing content
 * into a uniquely named staging file beside its target. In writeStageFile, files::CheckFault runs
 * before each system call, and any nonzero result it returns is handled as that call's errno.
 */
#include "patchengine/fs_detail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "base/bounded_read.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/strings.h"

namespace nuvra::patchengine::detail {

namespace files = base::files;

namespace {

using Fd = files::UniqueFd;

// Eight random bytes are read big-endian into one 64-bit value, then reduced to at most ten
// decimal digits.
std::string RandomNumber() {
  std::string b = base::RandomBytes(8);
  std::uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return std::to_string(v % 10000000000ULL);
}

}  // namespace

base::Result<bool> HoldsBytes(const std::string& path, std::string_view want) {
  // Compared chunk by chunk through the shared reader: the file is never held
  // in memory, and a FIFO put in the file's place cannot stall the patch.
  std::size_t off = 0;
  bool same = true;
  auto s = files::StreamFile(path, [&](std::string_view chunk) {
    // off only advances by chunks that fit, so want.size() - off never wraps; a longer file fails
    // here at its first surplus chunk, and returning false asks the reader to stop.
    if (chunk.size() > want.size() - off || chunk != want.substr(off, chunk.size())) {
      same = false;
      return false;
    }
    off += chunk.size();
    return true;
  });
  if (!s) return base::Fail(s.error());
  // A file shorter than want passes every chunk, so the final length check catches it.
  return same && off == want.size();
}

mode_t ProcessUmask() {
  // umask(2) can only be read by setting it, which would race with other
  // threads creating files; the kernel reports it in /proc instead.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        // The value after "Umask:" is octal; stoul skips the whitespace before it.
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
      } catch (...) {
        break;
      }
    }
  }
  // Used when the file cannot be read, has no Umask line, or its value does not parse.
  return 022;
}

Result<std::string> writeStageFile(const std::string& target, std::string_view bytes, mode_t mode) {
  const std::string dir = DirOf(target);
  std::string path;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The root folder becomes an empty prefix so the name does not start with "//".
    path = (dir == "/" ? std::string() : dir) + "/.patch-" + RandomNumber() + ".tmp";
    int err = files::CheckFault(files::Op::Create, path);
    if (err == 0) {
      // O_EXCL already refuses a link in the name's place; O_NOFOLLOW says so.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) break;
      err = errno;
    }
    // Only a name collision retries, with a fresh number; any other creation error ends at once as
    // permission denied. After 100 collisions the check below reports EEXIST.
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
  // open fixes the mode at 0600 and the umask masks it, so fchmod is what sets the requested mode
  // exactly.
  if (err == 0 && ::fchmod(file.get(), mode) != 0) err = errno;
  if (err != 0) return failed("chmod", err);

  err = files::CheckFault(files::Op::Write, path);
  // write may store fewer bytes than asked, so the loop resumes from off; an interrupted call is
  // retried.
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
  // release hands the descriptor to close so its owner does not close it again; an interrupted
  // close still counts as success.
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
