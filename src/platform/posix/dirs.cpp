// The parts of the path module that ask the system: the working directory,
// symbolic links and the user's folders.
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/paths.h"

namespace nuvra::platform {
namespace {

std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? std::string(v) : std::string();
}

// realpath asks readlink of every component of the path, each a lookup of
// its own from "/"; opening the path once (O_PATH: nothing is read, a FIFO
// does not block) and asking the kernel where that descriptor lives resolves
// every link in one lookup. Empty when the kernel's answer is unusable (no
// /proc, too long, the entry removed meanwhile): realpath answers then.
// A lookup error is returned as realpath would return it.
// The open, the lookup in /proc and the close cost about what realpath
// spends on four components, so shorter absolute paths go to realpath.
constexpr int kDescriptorLookupFrom = 4;

bool WorthDescriptorLookup(const std::string& path) {
  if (path.empty() || path[0] != '/') return true;  // realpath walks the working folder too
  int components = 0;
  for (std::size_t i = 0; i < path.size(); ++i)
    if (path[i] == '/' && i + 1 < path.size() && path[i + 1] != '/') ++components;
  return components >= kDescriptorLookupFrom;
}

std::string RealPathByDescriptor(const std::string& path, int& err) {
  err = 0;
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    switch (errno) {
      case ENOENT:
      case ENOTDIR:
      case ELOOP:
      case ENAMETOOLONG:
      case EACCES:
        err = errno;
        break;
      default:
        break;
    }
    return {};
  }
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string out(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
  ::close(fd);
  if (n <= 0 || static_cast<std::size_t>(n) >= out.size() || out[0] != '/') return {};
  out.resize(static_cast<std::size_t>(n));
  if (out.ends_with(" (deleted)")) return {};
  return out;
}

}  // namespace

base::Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  std::vector<char> buf(PATH_MAX);
  if (!getcwd(buf.data(), buf.size())) return base::Fail(base::FromErrno(errno, "getwd"));
  return Join(buf.data(), p);
}

base::Result<std::string> EvalSymlinks(std::string_view p) {
  const std::string path = ToSlash(p);
  int err = 0;
  if (!path.empty() && WorthDescriptorLookup(path)) {
    std::string fast = RealPathByDescriptor(path, err);
    if (!fast.empty()) return fast;
    if (err != 0) return base::Fail(base::FromErrno(err, "lstat", path));
  }
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return base::Fail(base::FromErrno(errno, "lstat", path));
  std::string out(resolved);
  free(resolved);
  return out;
}

std::string TempDir() {
  std::string t = Env("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

std::string HomeDir() {
  std::string h = Env("HOME");
  if (!h.empty()) return h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "";
}

std::string LocalDataDir() {
  std::string d = Env("XDG_DATA_HOME");
  if (!d.empty() && IsAbs(d)) return d;
  return Join(HomeDir(), ".local/share");
}

std::string ConfigDir() {
  std::string d = Env("XDG_CONFIG_HOME");
  if (!d.empty() && IsAbs(d)) return d;
  return Join(HomeDir(), ".config");
}

base::Result<std::string> ExecutablePath() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return base::Fail(base::FromErrno(errno, "readlink", "/proc/self/exe"));
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace nuvra::platform
