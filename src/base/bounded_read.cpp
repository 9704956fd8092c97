#include "base/bounded_read.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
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

namespace {

// IsCleanAbsPath past its first tests, byte by byte: each '/' starts a
// component that must not be empty, "." or "..".
bool CleanComponents(std::string_view p) {
  const std::size_t n = p.size();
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

}  // namespace

bool IsCleanAbsPath(std::string_view p) {
  // The sandbox asks this of every root and path it compares, many times a
  // call: eight bytes at a time, a word with no backslash and no '/' followed
  // by a '/' or a '.' is clean; the rare word with a '/' before a '.' (a
  // hidden name, or a "." or ".." component) is judged byte by byte.
  const std::size_t n = p.size();
  if (n == 0 || p[0] != '/') return false;
  if (n == 1) return true;
  if (p[n - 1] == '/') return false;
  if constexpr (std::endian::native != std::endian::little) {
    return CleanComponents(p);
  } else {
    if (n < 8) return CleanComponents(p);
    const char* s = p.data();
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    // Bit 7 of each byte of x that is zero (exact: no borrow between bytes).
    const auto zeros = [](std::uint64_t x) { return ~(((x & kLow7) + kLow7) | x | kLow7); };
    std::uint64_t carry = 0;  // the previous word ended with a '/': its mark on byte 0
    for (std::size_t i = 0; i < n; i += 8) {
      std::uint64_t w;
      if (i + 8 <= n) {
        std::memcpy(&w, s + i, 8);
      } else {
        // The last bytes: the word ending at the end, the bytes already
        // looked at shifted out (zeros are none of the bytes looked for).
        std::memcpy(&w, s + n - 8, 8);
        w >>= 8 * (i + 8 - n);
      }
      if (zeros(w ^ (kOnes * '\\'))) return false;
      const std::uint64_t slash = zeros(w ^ (kOnes * '/'));
      const std::uint64_t dot = zeros(w ^ (kOnes * '.'));
      if (((slash << 8) | carry) & (slash | dot)) return CleanComponents(p);
      carry = slash >> 56;
    }
    return true;
  }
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

// A read that failed: EINTR is asked again (true); EAGAIN once more with
// O_NONBLOCK cleared (true). The flag only guarded the open: reads of a
// regular file ignore it (two fcntl calls a read spared), but a file system
// that answers EAGAIN all the same is read with the flag cleared. Else false,
// errno kept.
bool RetryRead(int fd, bool& cleared_nonblock) {
  if (errno == EINTR) return true;
  if (errno == EAGAIN && !cleared_nonblock) {
    cleared_nonblock = true;
    if (int flags = ::fcntl(fd, F_GETFL); flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
      return true;
    errno = EAGAIN;
  }
  return false;
}

// Reads the opened regular file `fd` to its end or until the sink stops.
Status ReadAll(int fd, const struct stat& st, const std::string& path, const ChunkSink& sink,
               std::size_t chunk_bytes) {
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
      if (RetryRead(fd, cleared_nonblock)) continue;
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

// Reads the first max_bytes bytes of the opened regular file `fd` straight
// into `out` (no chunk copied over), setting *truncated when more follow.
// The reported size and one byte more are asked for at once, so a file that
// has not changed is read by one pread that also meets its end; past that
// the room grows by at least a chunk.
Status ReadInto(int fd, const struct stat& st, const std::string& path, std::string& out,
                std::size_t max_bytes, std::size_t chunk_bytes, bool* truncated) {
  chunk_bytes = std::max<std::size_t>(chunk_bytes, 1);
  // One byte past the cap is enough to tell that more follows.
  const std::size_t cap = max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes;
  const std::size_t reported = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  bool cleared_nonblock = false;
  std::size_t total = 0;
  out.clear();
  while (true) {
    if (int e = CheckFault(Op::Read, path); e != 0)
      return Fail(FromErrno(e, "read", path));
    std::size_t want = reported > 0 && total <= reported ? reported + 1 - total : std::max(chunk_bytes, total);
    want = std::min(want, cap - total);
    ssize_t n = 0;
    out.resize_and_overwrite(total + want, [&](char* p, std::size_t) {
      n = ::pread(fd, p + total, want, static_cast<off_t>(total));
      return total + (n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    if (n < 0) {
      if (RetryRead(fd, cleared_nonblock)) continue;
      return Fail(FromErrno(errno, "read", path));
    }
    if (n == 0) return Ok();
    total += static_cast<std::size_t>(n);
    if (total == cap && cap > max_bytes) {
      out.resize(max_bytes);
      *truncated = true;
      return Ok();
    }
    if (static_cast<std::size_t>(n) < want && total == reported) return Ok();
  }
}

// Opens path (or takes the caller's descriptor), makes sure it is a regular
// file, runs the OpenedCheck, then hands the file to body(fd, stat).
template <class Body>
Status Open(const std::string& path, const OpenedCheck& check, std::int64_t* size_out,
            const KnownPath& known, const Body& body) {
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
    if (check)
      if (auto s = check(path); !s) return s;
    return body(known.fd, pre);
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

  return body(fd.get(), st);
}

Status Stream(const std::string& path, const ChunkSink& sink, const OpenedCheck& check,
                    std::size_t chunk_bytes, std::int64_t* size_out, const KnownPath& known) {
  return Open(path, check, size_out, known, [&](int fd, const struct stat& st) {
    return ReadAll(fd, st, path, sink, chunk_bytes);
  });
}

}  // namespace

Result<BoundedRead> ReadFileBounded(const std::string& path, std::size_t max_bytes,
                                          const OpenedCheck& check, const KnownPath& known) {
  BoundedRead out;
  // The bytes land in out.bytes as read: a file read whole is never copied.
  const auto body = [&](int fd, const struct stat& st) {
    return ReadInto(fd, st, path, out.bytes, max_bytes, kReadChunkBytes, &out.truncated);
  };
  if (auto s = Open(path, check, &out.size, known, body); !s) return Fail(s.error());
  return out;
}

}  // namespace nuvra::base::files
