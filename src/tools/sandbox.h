// The workspace path sandbox: every path an agent gives a tool passes through
// here. It turns the path into a path on disk, decides whether it lies inside
// the workspace's roots (with symbolic links resolved) and refuses or allows
// a path outside them according to the outside-access mode.
//
// Linux rules: comparisons are exact (case-sensitive: folding case would let
// /w/proj/secret pass as inside a root /w/Proj); a '\' is read as '/'; every
// path starting with '/' is absolute; results are cleaned, never resolved.
//
// Pure functions over a snapshot of the roots and the mode; they ask the file
// system afresh at each call (the overloads taking a PathLookups share its
// answers within one call). Only where the program's own files are is kept
// for a moment across calls (see privatePathError). Thread-safe.
#pragma once

#include <sys/stat.h>

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "base/error.h"

namespace nuvra::tools {

inline constexpr std::string_view kModeDeny = "deny";
inline constexpr std::string_view kModeRead = "read";
inline constexpr std::string_view kModeWrite = "write";

// The configured roots as the sandbox sees them at one moment.
struct SandboxView {
  bool has_config = false;
  std::string workspace_root;             // the configuration's workspaceRoot
  std::vector<std::string> workspaces;    // the configuration's workspaces list
  std::string outside_access;             // the server's outside-access mode
  // The program's own files, never reachable through the tools whatever the
  // mode or the roots: every path inside these folders (the data folder) and
  // these files (the configuration file, the protected-value key file).
  std::vector<std::string> private_dirs;
  std::vector<std::string> private_files;
};

// The file system's answers about paths within one call, each asked once:
// the checks of one call (the candidate, the roots, the program's own files,
// the check after opening) look up the same few paths again and again, and
// each real path is a walk of the whole path. Made for one call and dropped
// with it: an answer kept across calls would miss a folder renamed between
// them. Not thread-safe.
class PathLookups {
 public:
  PathLookups() = default;
  PathLookups(const PathLookups&) = delete;
  PathLookups& operator=(const PathLookups&) = delete;
  ~PathLookups();

  // platform::EvalSymlinks of p.
  const base::Result<std::string>& Real(std::string_view p);
  // stat(2) of p, following links; nullptr when it fails.
  const struct stat* Stat(std::string_view p);

  // The caller reads the file the sandbox judges next (v outlives this
  // object): the first path
  // walked whole that lies (as written) inside one of v's roots and outside
  // the program's own files is, when a stat calls it a regular file, opened
  // for reading by the walk itself, with no link allowed in any component.
  // The reader then reads the very file that was judged, and the walk's
  // open is not repeated. Nothing but a regular file is ever opened so.
  void ExpectRead(const SandboxView& v);
  // That descriptor when the walk opened p so, else -1: its fstat is
  // Stat(p), and p (clean, absolute, with no link) is where it is. Owned
  // here, open until this object is dropped or the walk opens another.
  int OpenedForRead(std::string_view p) const;

 private:
  struct RealAnswer {
    std::string path;
    base::Result<std::string> real;
  };
  struct StatAnswer {
    std::string path;
    bool ok;
    struct stat st;
  };
  // Deques: an answer handed out stays where it is while more are added.
  base::Result<std::string> Walk(const std::string& p);
  std::deque<RealAnswer> reals_;
  // Clean absolute paths walked with no link met: each, and each of its
  // folders, is its own real path (answered by Real without a walk).
  std::vector<std::string> free_;
  bool LinkFree(std::string_view p) const;
  std::size_t KnownFolder(std::string_view p) const;
  std::deque<StatAnswer> stats_;
  // The last path the walk opened whole without meeting a link, still open
  // (O_PATH): a stat of that path asked next is an fstat of it, sparing the
  // kernel a second walk of every component. Closed when asked or dropped.
  std::string held_path_;
  int held_fd_ = -1;
  void ReleaseHeld();
  // ExpectRead's state: still to come, where (views into the view given,
  // which outlives this object), and the descriptor once open.
  bool expect_read_ = false;
  struct PrivatePath {
    std::string_view path;
    bool clean;  // base::files::IsCleanAbsPath
  };
  boost::container::small_vector<std::string_view, 4> read_roots_;
  boost::container::small_vector<PrivatePath, 4> read_private_;
  std::string read_path_;
  int read_fd_ = -1;
  bool ReadCandidate(const std::string& p) const;
  // The walk's open for reading of p: the descriptor; -1 with errno set
  // when the open failed; -2 when p is no regular file.
  int OpenForRead(const std::string& p);
};

// "deny" or "write" (after trimming, ignoring case), else "read".
std::string outsideMode(std::string_view mode);

// The ordered roots: workspaceRoot first, then the workspaces entries as
// written, skipping empty ones and exact duplicates.
std::vector<std::string> Roots(const SandboxView& v);
// The same as views into v, which must outlive them: no allocation for the
// usual few roots, for the checks every call makes.
using RootViews = boost::container::small_vector<std::string_view, 4>;
RootViews RootsOf(const SandboxView& v);

// The longest root (in bytes) that lexically contains path; the first of equal
// length; "" when none does. No link is resolved.
std::string RootForPath(const SandboxView& v, std::string_view path);

// Lexical containment of path in root (both cleaned).
bool containsRoot(std::string_view root, std::string_view path);
// Containment with symbolic links resolved (the nearest existing ancestor of
// a missing path is resolved and the rest joined back; a link whose target is
// missing is judged by where it points, up to 40 links deep).
bool pathWithinRoot(std::string_view root, std::string_view path);
bool pathWithinRoot(std::string_view root, std::string_view path, PathLookups& look);

struct Candidate {
  std::string path;
  bool outside = false;
};
base::Result<Candidate> resolveCandidate(const SandboxView& v, std::string_view path);
base::Result<Candidate> resolveCandidate(const SandboxView& v, std::string_view path, PathLookups& look);

// A path holding a NUL byte is refused by both before any system call; one
// inside the program's own files (SandboxView::private_*) is refused by both
// in every mode with "path %q is inside the server's data folder".
// For reading: a path outside every root is refused only in mode deny.
base::Result<std::string> Resolve(const SandboxView& v, std::string_view path);
base::Result<std::string> Resolve(const SandboxView& v, std::string_view path, PathLookups& look);
// For writing: outside paths need mode write, or mode read with a target in
// the system temporary folder.
base::Result<std::string> ResolveWrite(const SandboxView& v, std::string_view path);
base::Result<std::string> ResolveWrite(const SandboxView& v, std::string_view path, PathLookups& look);

// The check after a writer opened the target's folder: real_path is where the
// target lands, with every link resolved by the kernel. The verdict of
// ResolveWrite applied to that place, refusals naming the caller's path, so a
// link swapped in after resolution cannot make the write land outside.
base::Status checkOpenedWritePath(const SandboxView& v, std::string_view path,
                                  std::string_view real_path);

// The refusal for a path inside the program's own files, or none. Where those
// files are (the data folder's real path, the identity of each file) is
// shared by the calls of 50 ms, and asked afresh before it refuses a path: a
// file moved or replaced may go unnoticed for that long, and no other path
// is refused for it.
std::optional<base::Error> privatePathError(const SandboxView& v, std::string_view path,
                                            std::string_view candidate);
std::optional<base::Error> privatePathError(const SandboxView& v, std::string_view path,
                                            std::string_view candidate, PathLookups& look);

// The error for a first root that is gone from disk.
base::Error missingRootError(std::string_view root);

// The temporary-folder test of mode read: the target (with links resolved as
// far as the path exists) lies in the system temporary folder. The exception
// never applies when that folder is "/", the home folder, or holds a root.
bool isTempPath(const SandboxView& v, std::string_view target);
std::string tempTarget(std::string_view candidate);

}  // namespace nuvra::tools
