// The file layer every package writes through, with one seam for tests:
// a fault hook consulted before each primitive step, so "permission denied",
// "disk full" or "the file changed between two steps" can be produced while
// the tests run as root. Thread-safe; the hook is process-wide.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nuvra::base::files {

// The primitive steps the hook sees.
enum class Op {
  Open,     // opening an existing file (read or write)
  Create,   // creating a file (temporary, exclusive or truncating)
  Read,
  Write,
  Sync,     // fsync of a file or folder
  Close,
  Rename,   // rename that replaces its target
  RenameNoReplace,
  Remove,
  Mkdir,
  Stat,
  Chmod,
  Link,
};
const char* OpName(Op op);

// Returns an errno to make the step fail, or 0 to let it run. The hook may
// also act (e.g. change the file) to simulate a concurrent writer.
using FaultHook = std::function<int(Op op, const std::string& path)>;

// Test-only: installs a hook for the lifetime of the object.
class ScopedFaultHook {
 public:
  explicit ScopedFaultHook(FaultHook hook);
  ~ScopedFaultHook();
  ScopedFaultHook(const ScopedFaultHook&) = delete;
  ScopedFaultHook& operator=(const ScopedFaultHook&) = delete;

 private:
  FaultHook previous_;
};

// Consults the hook; callers doing their own system calls (outside this
// module) use it so they share the seam. Returns the injected errno or 0.
int CheckFault(Op op, const std::string& path);

// Device + inode: the identity of a file, stable across renames.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

struct FileInfo {
  Identity id;
  mode_t mode = 0;        // full st_mode
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool is_dir() const;
  bool is_regular() const;
  bool is_symlink() const;
};

// Errors are FromErrno texts ("open /a/b: no such file or directory") with
// their kinds set.
Result<std::string> ReadFile(const std::string& path);
Result<FileInfo> Stat(const std::string& path);    // follows symbolic links
Result<FileInfo> Lstat(const std::string& path);   // does not
Result<Identity> IdentityOf(const std::string& path);
bool Exists(const std::string& path);

// Writes data to path atomically: a uniquely named temporary file in the same
// folder (".<base>.tmp-XXXXXX" unless a pattern is given), write, fsync,
// close, rename over the target, fsync of the folder. On any failure the
// temporary file is removed and the target is untouched; once the rename has
// happened the write counts as done (a failed folder flush is not reported).
struct AtomicWriteOptions {
  mode_t mode = 0644;       // mode of the new file (umask not applied)
  // Temporary name pattern: a prefix placed in the target's folder, to which
  // random characters are appended (e.g. ".patch-"), and a suffix (".tmp").
  std::string temp_prefix;
  std::string temp_suffix = ".tmp";
  bool sync = true;         // fsync file and folder
};
Status WriteAtomic(const std::string& path, std::string_view data,
                   const AtomicWriteOptions& opts = {});

// Writes data to path in place (create or truncate), as for files that are
// rewritten wholesale and may be partially written on failure.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);
// Appends data with one write (O_APPEND), creating the file when missing.
Status AppendFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Creates path exclusively (O_CREAT|O_EXCL) with data; kExist when it exists.
Status CreateExclusive(const std::string& path, std::string_view data, mode_t mode = 0644);

// Creates a uniquely named file in dir as prefix + random + suffix, opened
// exclusively; returns its path. The caller owns (and removes) it.
Result<std::string> CreateTemp(const std::string& dir, std::string_view prefix,
                               std::string_view suffix, std::string_view data,
                               mode_t mode = 0600, bool sync = false);

// rename(2): replaces the target.
Status Rename(const std::string& from, const std::string& to);
// Renames without replacing: kExist when the target exists. Uses
// renameat2(RENAME_NOREPLACE); where the file system refuses that flag, falls
// back to link + unlink (which also never replaces), and for folders to a
// rename over an empty folder it has just made exclusively.
Status RenameNoReplace(const std::string& from, const std::string& to);
namespace detail {
// The folder case of that fallback; kExist when anything holds the name.
Status RenameFolderNoReplace(const std::string& from, const std::string& to);
}  // namespace detail

Status Remove(const std::string& path);          // a file or an empty folder
Status RemoveAll(const std::string& path);       // recursive, no error if missing
// mkdir -p: creates every missing level with `mode`; an existing folder is fine.
Status MkdirAll(const std::string& path, mode_t mode = 0755);
Status Chmod(const std::string& path, mode_t mode);
// fsync of a folder, making a rename inside it durable.
Status SyncDir(const std::string& dir);

// Owns an open descriptor and closes it when it goes out of scope; release
// hands it back to a caller that closes it itself (and checks the result).
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// A descriptor opened only for reading, closed when nothing waits on it:
// at once, or, while a DeferredCloses lives on this thread, when that scope
// ends or CloseQueued is called. The HTTP server keeps one around each
// handler and closes what it queued each time it has sent part of an
// answer, so a handler's last closes cost its client no time.
void CloseSoon(int fd);
// Closes what CloseSoon queued on this thread so far.
void CloseQueued();

class DeferredCloses {
 public:
  DeferredCloses();
  // Closes what is still queued.
  ~DeferredCloses();
  DeferredCloses(const DeferredCloses&) = delete;
  DeferredCloses& operator=(const DeferredCloses&) = delete;
  // Closes what was queued so far, and closes at once from now on.
  void CloseAll();

 private:
  friend void CloseSoon(int fd);
  friend void CloseQueued();
  // Past this many the rest are closed at once: a long handler that reads
  // many files holds no more than these open.
  static constexpr std::size_t kMostQueued = 16;
  void CloseHeld();
  std::vector<int> fds_;
  DeferredCloses* outer_;
  bool open_ = true;
};

}  // namespace nuvra::base::files
