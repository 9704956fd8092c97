// The one bounded reader of every package (the file tools, the patch
// engine): it never blocks on a FIFO or device and
// never holds more than a chosen number of bytes. A path is opened with
// O_NONBLOCK|O_NOCTTY (following links), the opened descriptor must be a
// regular file, and the bytes arrive in chunks. Every step passes the file
// layer's fault seam (CheckFault). Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "base/error.h"

namespace nuvra::base::files {

// Set on "read <path>: not a regular file" (a FIFO, socket or device).
inline constexpr ErrorKind kNotRegularFile{"not a regular file"};

// Called once the file is open, with the real path of the descriptor, before
// any byte is read; an error ends the read with that error. Callers use it to
// check that a link swapped in after the path was resolved leads nowhere
// outside the workspace.
using OpenedCheck = std::function<Status(const std::string& real_path)>;

// Receives each chunk in order; returning false stops the read early.
using ChunkSink = std::function<bool(std::string_view chunk)>;

inline constexpr std::size_t kReadChunkBytes = 64 * 1024;

// What a caller already knows of the path it reads, so the reader need not
// ask the kernel again.
struct KnownPath {
  // stat(2) of the path (links followed), taken earlier in the same call:
  // the look before opening is not repeated.
  const struct stat* looked = nullptr;
  // Where the caller judged the path to lead: absolute, with no empty, "."
  // or ".." component (else unused), every link resolved. It is opened first with no link allowed in any component (see
  // OpenNoLinks); when that succeeds the descriptor is at exactly this
  // place and the OpenedCheck gets it as the real path. Otherwise (a link
  // swapped in, the file moved, no such system call) the path itself is
  // opened and its descriptor's real path asked for, as without it.
  std::string_view real;
  // A descriptor the caller opened for reading at the path itself (clean and
  // absolute) with no link in any component (OpenNoLinks), of a regular
  // file whose fstat is *looked: read in place of opening the path again
  // (at its offsets, so it may be read more than once), its place given to
  // the OpenedCheck. The caller keeps and closes it. Needs `looked`.
  int fd = -1;
};

// Whether p is a path that lexical cleaning and making absolute give back
// unchanged: absolute, '/' only (no backslash), no empty, "." or ".."
// component, no trailing slash ("/" itself is one). The kernel walks such a
// path name by name to one entry.
bool IsCleanAbsPath(std::string_view p);

// open(2) of path, failing with ELOOP where any component is a link (openat2
// with RESOLVE_NO_SYMLINKS; ENOSYS on a kernel without it). A path with no
// "." or ".." component opened so is the place the descriptor names.
int OpenNoLinks(const char* path, int flags);

// Opens path and passes its bytes to `sink` in chunks of at most
// `chunk_bytes`. Errors: the open failure ("open <path>: ..."), "read <path>:
// is a directory", "read <path>: not a regular file", a read failure, or the
// OpenedCheck's error.
Status StreamFile(const std::string& path, const ChunkSink& sink,
                        const OpenedCheck& check = {},
                        std::size_t chunk_bytes = kReadChunkBytes);
// The same, setting *size to the size the opened file reports before the
// first chunk arrives (a reader sizing its buffer needs no stat of its own).
Status StreamFile(const std::string& path, const ChunkSink& sink, const OpenedCheck& check,
                  std::int64_t* size);
// The same, with what the caller knows of the path.
Status StreamFile(const std::string& path, const ChunkSink& sink, const OpenedCheck& check,
                  std::int64_t* size, const KnownPath& known);

struct BoundedRead {
  std::string bytes;        // the first max_bytes bytes at most
  bool truncated = false;   // the file held more than max_bytes
  std::int64_t size = 0;    // the size the file reported when opened
};
// Reads at most max_bytes bytes of path (errors as StreamFile) straight into
// the answer's string, no chunk copied over; memory stays within about
// max_bytes whatever the file's size (a file that reports its size, and has
// not grown, is read into a buffer of that size and one byte more).
Result<BoundedRead> ReadFileBounded(const std::string& path, std::size_t max_bytes,
                                          const OpenedCheck& check = {},
                                          const KnownPath& known = {});

// The path the kernel gives for an open descriptor (/proc/self/fd).
Result<std::string> DescriptorPath(int fd);

}  // namespace nuvra::base::files
