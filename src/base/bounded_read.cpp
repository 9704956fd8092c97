#include "base/bounded_read.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "base/files.h"

namespace nuvra::base::files {
namespace {

Error NotRegular(const std::string& path) {
  return Errorf(kNotRegularFile, "read {}: not a regular file", path);
}

using Fd = UniqueFd;

Status Stream(const std::string& path, const ChunkSink& sink, const OpenedCheck& check,
                    std::size_t chunk_bytes, std::int64_t* size_out, const KnownPath& known);

}  // namespace

bool IsCleanAbsPath(std::string_view p) {
  // The sandbox asks this of every root and path it compares, many times a
  // call: one pass, each '/' starting a component that must not be empty,
  // "." or "..".
  const std::size_t n = p.size();
  if (n == 0 || p[0] != '/') return false;
  if (n == 1) return true;
  if (p[n - 1] == '/') return false;
  const char* s = p.data();
  // Past the end reads as '/': a last "." or ".." component ends there.
  const auto at = [&](std::size_t i) { return i < n ? s[i] : '/'; };
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[i];
    if (c == '\\') return false;
    if (c != '/') continue;
    const char a = s[i + 1];  // within p: its last byte is no '/'
    if (a == '/') return false;
    if (a == '.' && (at(i + 2) == '/' || (at(i + 2) == '.' && at(i + 3) == '/'))) return false;
  }
  return true;
}

int OpenNoLinks(const char* path, int flags) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

Result<std::string> DescriptorPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // Most answers fit a buffer on the stack: no zeroed 4 KB string per call.
  char small[4096];
  const ssize_t first = ::readlink(link.c_str(), small, sizeof small);
  if (first < 0) return Fail(FromErrno(errno, "readlink", link));
  if (static_cast<std::size_t>(first) < sizeof small) return std::string(small, static_cast<std::size_t>(first));
  std::string out(2 * sizeof small, '\0');
  while (true) {
    ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
    if (n < 0) return Fail(FromErrno(errno, "readlink", link));
    if (static_cast<std::size_t>(n) < out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    out.resize(out.size() * 2);
  }
}

Status StreamFile(const std::string& path, const ChunkSink& sink,
                        const OpenedCheck& check, std::size_t chunk_bytes) {
  return Stream(path, sink, check, chunk_bytes, nullptr, {});
}

Status StreamFile(const std::string& path, const ChunkSink& sink, const OpenedCheck& check,
                  std::int64_t* size) {
  return Stream(path, sink, check, kReadChunkBytes, size, {});
}

Status StreamFile(const std::string& path, const ChunkSink& sink, const OpenedCheck& check,
                  std::int64_t* size, const KnownPath& known) {
  return Stream(path, sink, check, kReadChunkBytes, size, known);
}

namespace {

// Reads the opened regular file `fd` to its end or until the sink stops,
// the OpenedCheck (when given) first told that the file is at `real`.
Status ReadAll(int fd, const struct stat& st, const std::string& path, const ChunkSink& sink,
               std::size_t chunk_bytes, const OpenedCheck* check, const std::string& real) {
  if (check)
    if (auto s = (*check)(real); !s) return s;
  chunk_bytes = std::max<std::size_t>(chunk_bytes, 1);
  // Not zeroed: pread() fills what is used, and clearing a chunk per call
  // costs more than reading a small file.
  auto buf = std::make_unique_for_overwrite<char[]>(chunk_bytes);
  bool cleared_nonblock = false;
  std::int64_t total = 0;
  while (true) {
    if (int e = CheckFault(Op::Read, path); e != 0)
      return Fail(FromErrno(e, "read", path));
    ssize_t n = ::pread(fd, buf.get(), chunk_bytes, total);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The flag only guarded the open: reads of a regular file ignore it
      // (two fcntl calls a read spared). A file system that answers EAGAIN
      // all the same is read with the flag cleared.
      if (errno == EAGAIN && !cleared_nonblock) {
        cleared_nonblock = true;
        if (int flags = ::fcntl(fd, F_GETFL);
            flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
          continue;
        errno = EAGAIN;
      }
      return Fail(FromErrno(errno, "read", path));
    }
    if (n == 0) return Ok();
    if (!sink(std::string_view(buf.get(), static_cast<std::size_t>(n)))) return Ok();
    // A read that gave less than asked and brought the file to the size it
    // reported has met the end: no read of nothing to be told so.
    total += n;
    if (static_cast<std::size_t>(n) < chunk_bytes && total == st.st_size) return Ok();
  }
}

Status Stream(const std::string& path, const ChunkSink& sink, const OpenedCheck& check,
                    std::size_t chunk_bytes, std::int64_t* size_out, const KnownPath& known) {
  // A look before opening spares a device the side effects of an open; the
  // descriptor's own type below is what decides.
  if (int e = CheckFault(Op::Stat, path); e != 0)
    return Fail(FromErrno(e, "stat", path));
  // The caller's own descriptor, already opened on the place it judged.
  const bool given = known.fd >= 0 && known.looked && S_ISREG(known.looked->st_mode);
  struct stat pre {};
  const bool looked = known.looked ? (pre = *known.looked, true) : ::stat(path.c_str(), &pre) == 0;
  if (looked && !S_ISREG(pre.st_mode) && !S_ISDIR(pre.st_mode)) return Fail(NotRegular(path));

  if (int e = CheckFault(Op::Open, path); e != 0)
    return Fail(FromErrno(e, "open", path));
  if (given) {
    if (size_out) *size_out = pre.st_size;
    return ReadAll(known.fd, pre, path, sink, chunk_bytes, check ? &check : nullptr, path);
  }
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // The judged place opened with no link in any component is where the
  // descriptor is: the kernel met no link on the way, and a clean absolute
  // path names one entry. So the after-open check can be given that place
  // without a readlink of /proc/self/fd. Comparing the opened file's
  // identity with a stat taken while judging would not do: a parent folder
  // swapped for a link after the judgement's walk makes both that stat and
  // the open reach the same file outside. Here such a link makes this open
  // fail (ELOOP), and the path is then opened and checked as usual.
  int raw = -1;
  if (check && known.real.size() > 1 && IsCleanAbsPath(known.real))
    raw = OpenNoLinks(std::string(known.real).c_str(), kFlags);
  const bool at_real = raw >= 0;
  if (!at_real) raw = ::open(path.c_str(), kFlags);
  Fd fd(raw);
  if (fd.get() < 0) return Fail(FromErrno(errno, "open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(FromErrno(errno, "read", path));
  if (S_ISDIR(st.st_mode)) return Fail(FromErrno(EISDIR, "read", path));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path));
  if (size_out) *size_out = st.st_size;

  if (check) {
    if (at_real) {
      if (auto s = check(std::string(known.real)); !s) return s;
    } else {
      auto real = DescriptorPath(fd.get());
      if (!real) return Fail(Wrap(real.error(), "read {}", path));
      if (auto s = check(*real); !s) return s;
    }
  }

  return ReadAll(fd.get(), st, path, sink, chunk_bytes, nullptr, {});
}

}  // namespace

Result<BoundedRead> ReadFileBounded(const std::string& path, std::size_t max_bytes,
                                          const OpenedCheck& check, const KnownPath& known) {
  BoundedRead out;
  const auto sink = [&](std::string_view chunk) {
    const std::size_t room = max_bytes - out.bytes.size();
    if (chunk.size() > room) {
      out.bytes.append(chunk.substr(0, room));
      out.truncated = true;
      return false;
    }
    // The reported size is trusted for the buffer only up to the cap (a 10 GB
    // sparse file must not reserve 10 GB): a file read whole is then copied
    // once, not again at each growth.
    if (out.bytes.empty() && out.size > 0)
      out.bytes.reserve(std::min(static_cast<std::size_t>(out.size), max_bytes));
    out.bytes.append(chunk);
    return true;
  };
  // One byte past the cap is enough to tell that more follows.
  const std::size_t chunk = max_bytes >= kReadChunkBytes ? kReadChunkBytes : max_bytes + 1;
  if (auto s = Stream(path, sink, check, chunk, &out.size, known); !s) return Fail(s.error());
  return out;
}

}  // namespace nuvra::base::files
