/*
 * Lexical path helpers and an exclusive whole-file lock that waits without a time limit. Clean,
 * Abs and Base first turn backslashes into slashes and then work only on the string, never on the
 * file system. Clean drops empty and "." elements and resolves ".." against earlier elements. Abs
 * puts the working folder in front of relative input before cleaning, and Base takes the last
 * element. FileLock::Acquire opens or creates the lock file and blocks until it holds an
 * open-file-description write lock, which the destructor drops by closing the descriptor.
 */
#include "workspace/detail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/files.h"

namespace nuvra::workspace::detail {

std::string Clean(std::string_view in) {
  std::string p(in);
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = p;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    // A ".." removes the previous element unless that element is itself an unresolved "..". With
    // nothing to remove, a relative path keeps the ".." and a rooted one drops it, so "a/../../b"
    // gives "../b" and "/../b" gives "/b".
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Input whose elements all cancel, such as "a/..", yields "." rather than an empty string; a
  // rooted path yields "/" instead.
  if (out.empty()) return ".";
  return out;
}

base::Result<std::string> Abs(std::string_view p) {
  std::string s(p);
  for (char& c : s)
    if (c == '\\') c = '/';
  if (!s.empty() && s.front() == '/') return Clean(s);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::Fail(base::FromErrno(errno, "getwd"));
  return Clean(std::string(buf) + "/" + s);
}

std::string Base(std::string_view p) {
  std::string s(p);
  for (char& c : s)
    if (c == '\\') c = '/';
  if (s.empty()) return ".";
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s == "/") return "/";
  auto pos = s.find_last_of('/');
  return pos == std::string::npos ? s : s.substr(pos + 1);
}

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
  // F_OFD_SETLKW blocks with no time limit. An interrupted wait is retried, and any other failure
  // closes the descriptor before the error is returned.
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
