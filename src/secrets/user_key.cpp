#include "secrets/user_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/files.h"
#include "base/hash.h"
#include "platform/paths.h"

namespace nuvra::secrets {

namespace files = base::files;

std::string UserKeyPath() {
  // Asked by every file tool call (the key is one of the program's own
  // files): the joined path is kept per thread for the environment values
  // it came from, and made again whenever either of them changes.
  struct Memo {
    bool set = false;
    std::string xdg, home, path;
  };
  thread_local Memo memo;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  const std::string_view x = xdg ? xdg : "", h = home ? home : "";
  if (memo.set && memo.xdg == x && memo.home == h) return memo.path;
  std::string path = platform::Join(platform::ConfigDir(), "riverave/protect.key");
  // With neither value usable the folder comes from the user database, which
  // may change under the same environment: not kept.
  if (!(platform::IsAbs(x) || !h.empty())) return path;
  memo.set = true;
  memo.xdg.assign(x);
  memo.home.assign(h);
  memo.path = path;
  return path;
}

base::Result<std::string> ReadUserKey(const std::string& path) {
  if (int injected = files::CheckFault(files::Op::Open, path); injected != 0)
    return base::Fail(base::FromErrno(injected, "open", path));
  // O_NOFOLLOW: a link planted in place of the key must not be read as one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "open", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::FromErrno(e, "stat", path));
  }
  auto refuse = [&](base::Error e) -> base::Result<std::string> {
    ::close(fd);
    return base::Fail(std::move(e));
  };
  if (!S_ISREG(st.st_mode)) return refuse(base::Errorf("key file {} is not a regular file", path));
  if (st.st_uid != ::geteuid())
    return refuse(base::Errorf("key file {} belongs to uid {}, not to the current user (uid {})",
                               path, st.st_uid, ::geteuid()));
  if ((st.st_mode & 077) != 0)
    return refuse(base::Errorf("key file {} has mode {:04o}; only its owner may have access", path,
                               st.st_mode & 07777));
  if (st.st_size != static_cast<off_t>(kUserKeySize))
    return refuse(
        base::Errorf("key file {} holds {} bytes, not {}", path, st.st_size, kUserKeySize));
  std::string key(kUserKeySize, '\0');
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return base::Fail(base::FromErrno(e, "read", path));
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return key;
}

base::Result<std::string> LoadOrCreateUserKey(const std::string& path) {
  auto key = ReadUserKey(path);
  if (key || !key.error().Is(base::kNotExist)) return key;

  const std::string dir = platform::Dir(path);
  if (auto st = files::MkdirAll(dir, 0700); !st) return base::Fail(st.error());
  std::string fresh = base::RandomBytes(kUserKeySize);
  auto tmp = files::CreateTemp(dir, ".protect-", ".key.tmp", fresh, 0600, /*sync=*/true);
  if (!tmp) return base::Fail(tmp.error());
  auto moved = files::RenameNoReplace(*tmp, path);
  if (!moved) {
    (void)files::Remove(*tmp);
    // Another process created the key meanwhile: use that one.
    if (moved.error().Is(base::kExist)) return ReadUserKey(path);
    return base::Fail(moved.error());
  }
  (void)files::SyncDir(dir);
  return fresh;
}

}  // namespace nuvra::secrets
