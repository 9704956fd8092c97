/*
 * Implements StagedFile, which writes a new file beside a target and then gives it the target's
 * name, doing every step through one descriptor of the target's folder. Calls must come in order:
 * Open takes that descriptor and can judge its real path, Stage creates, fills, flushes and closes
 * a uniquely named temporary file, and then either Replace renames it over the target or Link
 * gives it the target's name only when that name is free. tmp_name_ is non-empty exactly while a
 * temporary name this object created still exists, and the destructor unlinks that name and closes
 * the descriptor. Each system call is preceded by files::CheckFault, and a nonzero result from it
 * is reported as that errno.
 */
#include "tools/staged_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/hash.h"
#include "platform/paths.h"

namespace nuvra::tools {

namespace files = base::files;
using files::Op;

namespace {

constexpr std::string_view kTempSuffix = ".tmp";

// The path the kernel gives for an open descriptor.
base::Result<std::string> DescriptorRealPath(int fd) {
  // On Linux the /proc/self/fd entry is a symbolic link to the descriptor's current path; readlink
  // does not add a NUL, so the buffer is cut to the returned length.
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return base::Fail(base::FromErrno(errno, "readlink", link));
  buf.resize(static_cast<std::size_t>(n));
  // A folder removed since it was opened has no place left to be judged.
  if (buf.ends_with(" (deleted)") || buf.empty() || buf[0] != '/')
    return base::Failf("open folder {}: no longer reachable ({})", link, buf);
  return buf;
}

// Each of the 12 random bytes is reduced modulo 36 to pick a digit or lowercase letter, so the
// name is 12 characters long.
std::string RandomName() {
  static constexpr char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  for (unsigned char c : base::RandomBytes(12)) out += kChars[c % 36];
  return out;
}

}  // namespace

StagedFile::StagedFile(std::string path, std::string_view temp_prefix)
    : path_(std::move(path)), dir_(platform::Dir(path_)), name_(platform::Base(path_)), prefix_(temp_prefix) {}

StagedFile::~StagedFile() {
  // After a successful Link, tmp_name_ is still set and the temporary name is a second hard link
  // to the target, so unlinking it leaves the target in place.
  if (!tmp_name_.empty()) {
    // Nothing to report here: the first error has been returned already.
    if (files::CheckFault(Op::Remove, tmp_path_) == 0) ::unlinkat(dir_fd_, tmp_name_.c_str(), 0);
  }
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

base::Status StagedFile::Open(const PlacedCheck& check) {
  if (int e = files::CheckFault(Op::Open, dir_); e != 0) return base::Fail(base::FromErrno(e, "open", dir_));
  // O_DIRECTORY makes the open fail unless the path is a folder; every later create, rename and
  // link goes through this descriptor.
  dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) return base::Fail(base::FromErrno(errno, "open", dir_));
  if (!check) return base::Ok();
  // The path was judged before it was opened; what counts is the folder the
  // descriptor now holds.
  auto real = RealTarget();
  if (!real) return base::Fail(real.error());
  return check(*real);
}

// The real path is computed once and cached; it needs a descriptor from a successful Open.
base::Result<std::string> StagedFile::RealTarget() {
  if (real_target_.empty()) {
    auto real = DescriptorRealPath(dir_fd_);
    if (!real) return base::Fail(real.error());
    real_target_ = platform::Join(*real, name_);
  }
  return real_target_;
}

base::Status StagedFile::Stage(std::string_view content, mode_t mode) {
  int fd = -1;
  // O_EXCL with O_NOFOLLOW creates only a new regular file, never one that already exists or a
  // link; on a name clash a new random name is tried, up to 101 attempts in all.
  for (int attempt = 0; fd < 0; ++attempt) {
    std::string name = fmt::format("{}{}{}", prefix_, RandomName(), kTempSuffix);
    std::string tmp_path = platform::Join(dir_, name);
    if (int e = files::CheckFault(Op::Create, tmp_path); e != 0)
      return base::Fail(base::FromErrno(e, "open", tmp_path));
    fd = ::openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      return base::Fail(base::FromErrno(errno, "open", tmp_path));
    }
    // The temporary name is recorded only once the create has succeeded, so the destructor removes
    // only a file this object made.
    tmp_name_ = std::move(name);
    tmp_path_ = std::move(tmp_path);
  }
  // The temporary name stays recorded on these failures, so the destructor removes the partly
  // written file.
  auto fail = [&](int err, std::string_view op) {
    ::close(fd);
    return base::Fail(base::FromErrno(err, op, tmp_path_));
  };
  // fchmod, not the open's mode: the umask must not narrow the bits.
  if (int e = files::CheckFault(Op::Chmod, tmp_path_); e != 0) return fail(e, "chmod");
  // Masking with 0777 keeps only the permission bits and drops setuid, setgid and sticky.
  if (::fchmod(fd, mode & 0777) != 0) return fail(errno, "chmod");
  if (int e = files::CheckFault(Op::Write, tmp_path_); e != 0) return fail(e, "write");
  // write may take only part of the buffer or be interrupted, so the loop resumes from the offset
  // until every byte is written.
  for (std::size_t off = 0; off < content.size();) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write");
    }
    off += static_cast<std::size_t>(n);
  }
  if (int e = files::CheckFault(Op::Sync, tmp_path_); e != 0) return fail(e, "sync");
  if (::fsync(fd) != 0) return fail(errno, "sync");
  // The injected fault is read before the close, but close still runs, so the descriptor is
  // released in either case.
  int injected = files::CheckFault(Op::Close, tmp_path_);
  int rc = ::close(fd);
  if (injected != 0) return base::Fail(base::FromErrno(injected, "close", tmp_path_));
  // An EINTR from close is not reported and close is not called again.
  if (rc != 0 && errno != EINTR) return base::Fail(base::FromErrno(errno, "close", tmp_path_));
  return base::Ok();
}

base::Status StagedFile::Replace() {
  const std::string what = tmp_path_ + " " + path_;
  if (int e = files::CheckFault(Op::Rename, tmp_path_); e != 0) return base::Fail(base::FromErrno(e, "rename", what));
  // Both sides use the same folder descriptor, so the file stays in the folder that was opened
  // even if the path has changed since.
  if (::renameat(dir_fd_, tmp_name_.c_str(), dir_fd_, name_.c_str()) != 0)
    return base::Fail(base::FromErrno(errno, "rename", what));
  // After the rename the temporary name is gone, so it is cleared and the destructor does not
  // unlink the name that now belongs to the target.
  tmp_name_.clear();
  SyncDir();
  return base::Ok();
}

base::Status StagedFile::Link() {
  const std::string what = tmp_path_ + " " + path_;
  int err = files::CheckFault(Op::Link, tmp_path_);
  // linkat fails with EEXIST when the target name already exists, and that error is returned as
  // is.
  if (err == 0 && ::linkat(dir_fd_, tmp_name_.c_str(), dir_fd_, name_.c_str(), 0) != 0) err = errno;
  if (err == 0) {
    SyncDir();
    return base::Ok();  // the destructor drops the temporary name
  }
  if (err != EPERM && err != EOPNOTSUPP) return base::Fail(base::FromErrno(err, "link", what));
  // Some file systems refuse hard links; a rename that never replaces keeps
  // the same promise.
  if (int e = files::CheckFault(Op::RenameNoReplace, tmp_path_); e != 0)
    return base::Fail(base::FromErrno(e, "rename", what));
  // RENAME_NOREPLACE also fails when the target exists; unlike a link, it moves the name, so
  // tmp_name_ is cleared.
  if (::syscall(SYS_renameat2, dir_fd_, tmp_name_.c_str(), dir_fd_, name_.c_str(), RENAME_NOREPLACE) != 0)
    return base::Fail(base::FromErrno(errno, "rename", what));
  tmp_name_.clear();
  SyncDir();
  return base::Ok();
}

void StagedFile::SyncDir() {
  if (files::CheckFault(Op::Sync, dir_) == 0) (void)::fsync(dir_fd_);
}

}  // namespace nuvra::tools
