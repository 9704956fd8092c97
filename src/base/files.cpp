/*
 * Wraps POSIX file calls behind Status and Result returns whose errors come from FromErrno,
 * consulting a process-wide fault hook before each primitive step so tests can inject an errno or
 * act between steps. Writers open, write fully through WriteAll, optionally fsync, then close;
 * WriteAtomic chains OpenTemp, WriteAll, SyncFd, CloseFd, Rename and SyncDir, removing the
 * temporary file on any failure before the rename. The hook lives in a global guarded by a shared
 * mutex and is swapped by ScopedFaultHook. Descriptor closes can be deferred to a per-thread stack
 * of DeferredCloses scopes fed by CloseSoon.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/hash.h"

namespace nuvra::base::files {

namespace {

// CheckFault takes it shared; ScopedFaultHook takes it exclusively to swap the hook.
std::shared_mutex g_hook_mu;
FaultHook g_hook;  // guarded by g_hook_mu

// Folder part of a path: "a" gives ".", "/a" gives "/", "a/b/c" gives "a/b". A trailing slash is
// not stripped, so "a/" gives "a".
std::string DirOf(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

// Last path segment: "a/b" gives "b", a name with no slash is returned whole, and "a/" gives an
// empty string.
std::string BaseOf(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Runs the hook, then the call; errno of either becomes the error.
#define NUVRA_FAULT(op, path, opname)                                   \
  do {                                                                  \
    if (int injected_ = CheckFault(op, path); injected_ != 0)           \
      return Fail(FromErrno(injected_, opname, path));                  \
  } while (0)

// Ten random bytes, each reduced modulo 36 to a digit or lowercase letter; for example byte 200
// gives 200 % 36 = 20, the letter 'k'.
std::string RandomSuffix() {
  static constexpr char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string bytes = RandomBytes(10);
  std::string out;
  for (unsigned char c : bytes) out += kChars[c % 36];
  return out;
}

// Loops because write may accept fewer bytes than asked; EINTR retries at the same offset. The
// hook is consulted once per call, not once per chunk.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  NUVRA_FAULT(Op::Write, path, "write");
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FromErrno(errno, "write", path));
    }
    off += static_cast<std::size_t>(n);
  }
  return Ok();
}

Status SyncFd(int fd, const std::string& path) {
  NUVRA_FAULT(Op::Sync, path, "sync");
  if (::fsync(fd) != 0) return Fail(FromErrno(errno, "sync", path));
  return Ok();
}

// The descriptor is closed even when the hook injects a failure, so an injected close error never
// leaves it open. EINTR from close is not reported as a failure.
Status CloseFd(int fd, const std::string& path) {
  int injected = CheckFault(Op::Close, path);
  int rc = ::close(fd);
  if (injected) return Fail(FromErrno(injected, "close", path));
  if (rc != 0 && errno != EINTR) return Fail(FromErrno(errno, "close", path));
  return Ok();
}

// Converts the modification time to nanoseconds: 2 s and 5 ns become 2000000005.
FileInfo FromStat(const struct stat& st) {
  FileInfo fi;
  fi.id = Identity{st.st_dev, st.st_ino};
  fi.mode = st.st_mode;
  fi.size = st.st_size;
  fi.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return fi;
}

// Creates dir/prefix<random>suffix exclusively.
Result<std::pair<int, std::string>> OpenTemp(const std::string& dir, std::string_view prefix,
                                             std::string_view suffix, mode_t mode) {
  // Each attempt draws a fresh name; only EEXIST retries, while any other open error or an
  // injected fault ends at once. After 100 collisions the result is kExist. An empty dir means the
  // current folder.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = (dir.empty() ? std::string(".") : dir);
    if (path.back() != '/') path += '/';
    path += prefix;
    path += RandomSuffix();
    path += suffix;
    if (int injected = CheckFault(Op::Create, path); injected != 0)
      return Fail(FromErrno(injected, "open", path));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(FromErrno(errno, "open", path));
    }
    // The umask must not narrow the mode the caller asked for.
    ::fchmod(fd, mode);
    return std::make_pair(fd, path);
  }
  return Failf(kExist, "create temp file in {}: too many attempts", dir);
}

}  // namespace

// Text form of an Op; "?" for any value outside the listed cases.
const char* OpName(Op op) {
  switch (op) {
    case Op::Open: return "open";
    case Op::Create: return "create";
    case Op::Read: return "read";
    case Op::Write: return "write";
    case Op::Sync: return "sync";
    case Op::Close: return "close";
    case Op::Rename: return "rename";
    case Op::RenameNoReplace: return "rename-noreplace";
    case Op::Remove: return "remove";
    case Op::Mkdir: return "mkdir";
    case Op::Stat: return "stat";
    case Op::Chmod: return "chmod";
    case Op::Link: return "link";
  }
  return "?";
}

// Saves the current hook so that a nested scope restores the outer one when it ends; this holds
// only if scopes end in reverse order of creation.
ScopedFaultHook::ScopedFaultHook(FaultHook hook) {
  std::unique_lock lock(g_hook_mu);
  previous_ = std::move(g_hook);
  g_hook = std::move(hook);
}

ScopedFaultHook::~ScopedFaultHook() {
  std::unique_lock lock(g_hook_mu);
  g_hook = std::move(previous_);
}

// The lock is released before the hook runs, so a hook that calls back into this layer takes the
// shared lock again without blocking on itself, and a hook swap can proceed meanwhile.
int CheckFault(Op op, const std::string& path) {
  FaultHook hook;
  {
    std::shared_lock lock(g_hook_mu);
    if (!g_hook) return 0;
    hook = g_hook;  // a copy: the hook may itself write files through this layer
  }
  return hook(op, path);
}

bool FileInfo::is_dir() const { return S_ISDIR(mode); }
bool FileInfo::is_regular() const { return S_ISREG(mode); }
bool FileInfo::is_symlink() const { return S_ISLNK(mode); }

// The fstat result is used only to refuse folders and to size the buffer; reading continues until
// read returns 0, so the size is just a hint. Each error path after open closes the descriptor
// before returning.
Result<std::string> ReadFile(const std::string& path) {
  NUVRA_FAULT(Op::Open, path, "open");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(FromErrno(errno, "open", path));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail(FromErrno(EISDIR, "read", path));
  }
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  if (int injected = CheckFault(Op::Read, path); injected != 0) {
    ::close(fd);
    return Fail(FromErrno(injected, "read", path));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(FromErrno(e, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<FileInfo> Stat(const std::string& path) {
  NUVRA_FAULT(Op::Stat, path, "stat");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(FromErrno(errno, "stat", path));
  return FromStat(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  NUVRA_FAULT(Op::Stat, path, "lstat");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(FromErrno(errno, "lstat", path));
  return FromStat(st);
}

// Follows symbolic links, since it goes through Stat.
Result<Identity> IdentityOf(const std::string& path) {
  auto st = Stat(path);
  if (!st) return Fail(st.error());
  return st->id;
}

// Uses lstat, so a dangling symbolic link counts as existing; skips the fault hook and turns every
// error, not only ENOENT, into false.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// For "c.json" the temporary name is ".c.json.tmp-" plus ten random characters plus ".tmp"; a
// custom temp_prefix replaces the default prefix whole, and the suffix is appended either way. The
// temporary file is made in the target's own folder.
Status WriteAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts) {
  const std::string dir = DirOf(path);
  // fmt rather than operator+: GCC 12 warns falsely (-Wrestrict) on the latter.
  const std::string prefix =
      opts.temp_prefix.empty() ? fmt::format(".{}.tmp-", BaseOf(path)) : opts.temp_prefix;
  auto tmp = OpenTemp(dir, prefix, opts.temp_suffix, opts.mode);
  if (!tmp) return Fail(tmp.error());
  auto [fd, tmp_path] = *tmp;
  // Captures its own copy of the temporary path; every failure before the rename returns through
  // it, so the temporary file is unlinked.
  auto fail = [&, tmp_path = tmp_path](Error e) -> Status {
    ::unlink(tmp_path.c_str());
    return Fail(std::move(e));
  };
  // The descriptor is closed by hand here because WriteAll and SyncFd leave it open, whereas
  // CloseFd closes it itself even on failure.
  if (auto st = WriteAll(fd, data, tmp_path); !st) {
    ::close(fd);
    return fail(st.error());
  }
  if (opts.sync) {
    if (auto st = SyncFd(fd, tmp_path); !st) {
      ::close(fd);
      return fail(st.error());
    }
  }
  if (auto st = CloseFd(fd, tmp_path); !st) return fail(st.error());
  // A failed rename leaves the target as it was; the temporary file is still unlinked.
  if (auto st = Rename(tmp_path, path); !st) return fail(st.error());
  // The rename is only durable once the folder is flushed. By now the new
  // content is in place, so a failed flush must not be reported as a failed
  // write: a caller would "undo" a write that happened.
  if (opts.sync) (void)SyncDir(dir);
  return Ok();
}

// No temporary file: a failure after open leaves a truncated or partly written file at path.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  NUVRA_FAULT(Op::Create, path, "open");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(FromErrno(errno, "open", path));
  if (auto st = WriteAll(fd, data, path); !st) {
    ::close(fd);
    return st;
  }
  return CloseFd(fd, path);
}

// O_APPEND makes each write land at the current end of the file; WriteAll issues one write call
// unless the kernel accepts fewer bytes.
Status AppendFile(const std::string& path, std::string_view data, mode_t mode) {
  NUVRA_FAULT(Op::Open, path, "open");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Fail(FromErrno(errno, "open", path));
  if (auto st = WriteAll(fd, data, path); !st) {
    ::close(fd);
    return st;
  }
  return CloseFd(fd, path);
}

// A failure after creation unlinks the new file so the name is free again; when the path already
// exists, open fails with EEXIST and nothing is removed.
Status CreateExclusive(const std::string& path, std::string_view data, mode_t mode) {
  NUVRA_FAULT(Op::Create, path, "open");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(FromErrno(errno, "open", path));
  auto st = WriteAll(fd, data, path);
  if (st) st = CloseFd(fd, path);
  else ::close(fd);
  if (!st) {
    ::unlink(path.c_str());
    return st;
  }
  return Ok();
}

// When sync is set the fsync runs before close; any failure unlinks the file, so a path is
// returned only for a fully written file.
Result<std::string> CreateTemp(const std::string& dir, std::string_view prefix,
                               std::string_view suffix, std::string_view data, mode_t mode,
                               bool sync) {
  auto tmp = OpenTemp(dir, prefix, suffix, mode);
  if (!tmp) return Fail(tmp.error());
  auto [fd, path] = *tmp;
  Status st = WriteAll(fd, data, path);
  if (st && sync) st = SyncFd(fd, path);
  if (st) {
    st = CloseFd(fd, path);
  } else {
    ::close(fd);
  }
  if (!st) {
    ::unlink(path.c_str());
    return Fail(st.error());
  }
  return path;
}

// The hook sees only the source path; the error text names both paths separated by a space.
Status Rename(const std::string& from, const std::string& to) {
  if (int injected = CheckFault(Op::Rename, from); injected != 0)
    return Fail(FromErrno(injected, "rename", from + " " + to));
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Fail(FromErrno(errno, "rename", from + " " + to));
  return Ok();
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (int injected = CheckFault(Op::RenameNoReplace, from); injected != 0)
    return Fail(FromErrno(injected, "rename", from + " " + to));
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return Ok();
  int err = errno;
  // Only EINVAL and ENOSYS lead to the fallback; any other error, including EEXIST, is final.
  if (err != EINVAL && err != ENOSYS) return Fail(FromErrno(err, "rename", from + " " + to));
  // The file system does not know the flag. A hard link never replaces its
  // target, so link + unlink keeps the promise for files; a folder is renamed
  // over an empty folder made for it.
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return Fail(FromErrno(errno, "rename", from + " " + to));
  if (!S_ISDIR(st.st_mode)) {
    if (::link(from.c_str(), to.c_str()) != 0)
      return Fail(FromErrno(errno, "rename", from + " " + to));
    // If the source cannot be unlinked, the link just made is removed, so the target name is free
    // again and the source stays where it was.
    if (::unlink(from.c_str()) != 0) {
      int e = errno;
      ::unlink(to.c_str());
      return Fail(FromErrno(e, "rename", from + " " + to));
    }
    return Ok();
  }
  return detail::RenameFolderNoReplace(from, to);
}

namespace detail {

Status RenameFolderNoReplace(const std::string& from, const std::string& to) {
  // rename(2) replaces an empty folder and nothing else. Making the target
  // exclusively first claims the name (mkdir fails when anything is there),
  // so the rename can only replace the empty folder made here; anything put
  // inside it meanwhile makes the rename fail instead.
  if (::mkdir(to.c_str(), 0700) != 0) return Fail(FromErrno(errno, "rename", from + " " + to));
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int e = errno;
    ::rmdir(to.c_str());
    // ENOTEMPTY means something was put into the claimed folder; it is reported as EEXIST so
    // callers see kExist. rmdir removes the claimed folder only while it is still empty.
    return Fail(FromErrno(e == ENOTEMPTY ? EEXIST : e, "rename", from + " " + to));
  }
  return Ok();
}

}  // namespace detail

// unlink on a folder fails with EISDIR or EPERM, so rmdir is tried next; if rmdir answers ENOTDIR
// the path was no folder and the unlink error is reported instead.
Status Remove(const std::string& path) {
  NUVRA_FAULT(Op::Remove, path, "remove");
  if (::unlink(path.c_str()) == 0) return Ok();
  int err = errno;
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0) return Ok();
    if (errno != ENOTDIR) err = errno;
  }
  return Fail(FromErrno(err, "remove", path));
}

// Uses lstat, so a symbolic link is removed itself, not followed. Names are collected and the
// stream closed before recursing, so no directory stream stays open while children are removed.
// ENOENT at any step counts as already removed, and the hook is consulted at every level.
Status RemoveAll(const std::string& path) {
  NUVRA_FAULT(Op::Remove, path, "remove");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(FromErrno(errno, "remove", path));
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return Fail(FromErrno(errno, "open", path));
    std::vector<std::string> names;
    while (auto* ent = ::readdir(d)) {
      std::string_view n = ent->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) {
      if (auto s = RemoveAll(path + "/" + n); !s) return s;
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Fail(FromErrno(errno, "remove", path));
    return Ok();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(FromErrno(errno, "remove", path));
  return Ok();
}

// Recurses up to the first existing ancestor, stopping at "." or "/": for "a/b/c" with none
// present it creates a, then a/b, then a/b/c. An existing non-folder yields ENOTDIR. The hook is
// consulted for each level only after its parents exist.
Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(FromErrno(ENOTDIR, "mkdir", path));
  }
  std::string parent = DirOf(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  NUVRA_FAULT(Op::Mkdir, path, "mkdir");
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // EEXIST from a concurrent creator is accepted when what appeared is a folder.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(FromErrno(err, "mkdir", path));
  }
  // Each created level gets exactly `mode`, whatever the umask.
  ::chmod(path.c_str(), mode);
  return Ok();
}

Status Chmod(const std::string& path, mode_t mode) {
  NUVRA_FAULT(Op::Chmod, path, "chmod");
  if (::chmod(path.c_str(), mode) != 0) return Fail(FromErrno(errno, "chmod", path));
  return Ok();
}

// errno is saved before close, which could overwrite it.
Status SyncDir(const std::string& dir) {
  NUVRA_FAULT(Op::Sync, dir, "sync");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(FromErrno(errno, "open", dir));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot flush a folder; that is not a failed write.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return Fail(FromErrno(err, "sync", dir));
  return Ok();
}

// A released UniqueFd holds -1 and closes nothing.
UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
// Innermost live DeferredCloses on this thread; each scope keeps the one it replaced in outer_,
// forming a stack.
thread_local DeferredCloses* t_deferred = nullptr;
}  // namespace

DeferredCloses::DeferredCloses() : outer_(t_deferred) { t_deferred = this; }

// Closes what is still queued, then makes the outer scope current again; scopes must be destroyed
// in reverse order of construction.
DeferredCloses::~DeferredCloses() {
  CloseAll();
  t_deferred = outer_;
}

// Clearing open_ makes later CloseSoon calls in this scope close at once.
void DeferredCloses::CloseAll() {
  open_ = false;
  CloseHeld();
}

void DeferredCloses::CloseHeld() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

// Closes the innermost scope's queue but leaves the scope open, so later calls still defer.
void CloseQueued() {
  if (DeferredCloses* d = t_deferred) d->CloseHeld();
}

// Only the innermost scope queues; with no scope, a closed scope, or kMostQueued already held, the
// descriptor is closed at once. Negative descriptors are ignored.
void CloseSoon(int fd) {
  if (fd < 0) return;
  DeferredCloses* d = t_deferred;
  if (d == nullptr || !d->open_ || d->fds_.size() >= DeferredCloses::kMostQueued) {
    ::close(fd);
    return;
  }
  d->fds_.push_back(fd);
}

}  // namespace nuvra::base::files
