#include "tools/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "base/bounded_read.h"
#include "base/files.h"
#include "base/strings.h"
#include "platform/paths.h"

namespace nuvra::tools {

namespace {

// Past this many components below the nearest folder already walked, one
// descriptor lookup (EvalSymlinks) costs less than a readlink for each.
constexpr int kMostComponentsWalked = 4;

using base::files::IsCleanAbsPath;

}  // namespace

const base::Result<std::string>& PathLookups::Real(std::string_view p) {
  for (const auto& a : reals_)
    if (a.path == p) return a.real;
  // A path that is, or is a folder of, a path walked with no link met is
  // its own real path.
  if (LinkFree(p)) {
    reals_.push_back({std::string(p), std::string(p)});
    return reals_.back().real;
  }
  std::string path(p);
  auto real = Walk(path);
  reals_.push_back({std::move(path), std::move(real)});
  return reals_.back().real;
}

bool PathLookups::LinkFree(std::string_view p) const {
  for (const auto& f : free_)
    if (f.size() >= p.size() && f.compare(0, p.size(), p) == 0 && (f.size() == p.size() || f[p.size()] == '/'))
      return p.size() > 1;
  return false;
}

std::size_t PathLookups::KnownFolder(std::string_view p) const {
  // The longest folder of p (a proper prefix ending before a '/' of p)
  // that is a folder of, or is, a path walked with no link met.
  std::size_t known = 0;
  for (const auto& f : free_) {
    const std::size_t most = std::min(f.size(), p.size() - 1);
    if (most <= known) continue;
    std::size_t i = 0;
    while (i < most && f[i] == p[i]) ++i;
    // Back to the last component boundary both share.
    while (i > 0 && !(p[i] == '/' && (i == f.size() || f[i] == '/'))) --i;
    if (i > known) known = i;
  }
  return known;
}

// A path none of whose components is a link is its own real path. The
// folders of one call's paths (the root, the data folder, the file) share
// most of their components, so each component is asked about once, starting
// below the longest folder already known: several by one lookup that may
// follow no link, a single one by a readlink (EINVAL: there and not a link).
// A link met on the way, or anything else unusual, leaves the path to
// EvalSymlinks whole.
base::Result<std::string> PathLookups::Walk(const std::string& p) {
  if (p.size() < 2 || !IsCleanAbsPath(p)) return platform::EvalSymlinks(p);
  // The length of the longest known folder ("/" counts as 0).
  const std::size_t known = KnownFolder(p);
  int components = 0;
  for (std::size_t i = known; i < p.size(); ++i) components += p[i] == '/';
  if (components > 1 && expect_read_ && ReadCandidate(p)) {
    expect_read_ = false;
    // A stat before the open spares a FIFO or a device an open for reading;
    // the opened descriptor's own type is what decides.
    const int fd = OpenForRead(p);
    if (fd >= 0) {
      free_.push_back(p);
      return p;
    }
    if (fd == -1) {
      // The same answers as the lookup below would give.
      if (errno == ENOENT || errno == ENOTDIR) return base::Fail(base::FromErrno(errno, "lstat", p));
      if (errno == ELOOP) return platform::EvalSymlinks(p);
    }
  }
  if (components > 1) {
    // One lookup that may follow no link answers for every component at
    // once (two system calls where a readlink each would be more): opened
    // so, no component is a link and the path is its own real path.
    const int fd = base::files::OpenNoLinks(p.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) {
      // Kept open for a stat of the same path, which most callers ask next.
      ReleaseHeld();
      held_path_ = p;
      held_fd_ = fd;
      free_.push_back(p);
      return p;
    }
    // The lookup stops at the first link (ELOOP), so a missing entry or
    // one below a file was reached with no link before it.
    if (errno == ENOENT || errno == ENOTDIR) return base::Fail(base::FromErrno(errno, "lstat", p));
    if (errno == ELOOP) return platform::EvalSymlinks(p);
    // Anything else (no such system call, a folder that cannot be
    // searched): asked component by component below.
  }
  if (components > kMostComponentsWalked) return platform::EvalSymlinks(p);
  char byte;
  // Each prefix is asked about in place: its end is cut off by a NUL.
  std::string prefixes = p;
  // The folders found to be no link are recorded however the walk ends.
  std::size_t walked = known;
  const auto record = [&] {
    if (walked > known) free_.push_back(p.substr(0, walked));
  };
  for (std::size_t end = p.find('/', known + 1);; end = p.find('/', end + 1)) {
    if (end != std::string::npos) prefixes[end] = '\0';
    const int looked = static_cast<int>(::readlink(prefixes.c_str(), &byte, 1));
    if (end != std::string::npos) prefixes[end] = '/';
    if (looked >= 0) {  // a link
      record();
      return platform::EvalSymlinks(p);
    }
    if (errno == ENOENT || errno == ENOTDIR) {
      // Missing, or below a file, with no link before it: realpath fails so.
      const int e = errno;
      record();
      return base::Fail(base::FromErrno(e, "lstat", p));
    }
    if (errno != EINVAL) {
      record();
      return platform::EvalSymlinks(p);
    }
    if (end == std::string::npos) {
      free_.push_back(p);
      return p;
    }
    walked = end;
  }
}

PathLookups::~PathLookups() {
  // Read-only descriptors: closed once the caller's answer is out.
  base::files::CloseSoon(held_fd_);
  base::files::CloseSoon(read_fd_);
}

void PathLookups::ExpectRead(const SandboxView& v) {
  read_roots_.clear();
  read_private_.clear();
  for (const auto r : RootsOf(v))
    if (IsCleanAbsPath(r)) read_roots_.push_back(r);
  for (const auto* list : {&v.private_dirs, &v.private_files})
    for (const auto& f : *list)
      if (!f.empty()) read_private_.push_back({f, IsCleanAbsPath(f)});
  expect_read_ = !read_roots_.empty();
}

namespace {

// containsRoot of two paths known to be clean and absolute.
bool ContainsClean(std::string_view root, std::string_view path) {
  if (root.size() == 1) return true;  // "/"
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace

// Judged as written: a private path not written clean, or one reached by a
// link, is refused later all the same, after an open that reads nothing.
// p is clean and absolute (the walk's), as are the roots kept.
bool PathLookups::ReadCandidate(const std::string& p) const {
  for (const auto& f : read_private_)
    if (f.clean ? ContainsClean(f.path, p) : containsRoot(f.path, p)) return false;
  for (const auto& r : read_roots_)
    if (ContainsClean(r, p)) return true;
  return false;
}

int PathLookups::OpenForRead(const std::string& p) {
  // The stat answer for p from now on is this one (an earlier one, if
  // any, is replaced): the file that is read is the file that is judged.
  StatAnswer* a = nullptr;
  for (auto& e : stats_) {
    if (e.path == p) {
      a = &e;
      break;
    }
  }
  if (!a) a = &stats_.emplace_back(StatAnswer{p, false, {}});
  a->ok = ::stat(p.c_str(), &a->st) == 0;
  if (!a->ok || !S_ISREG(a->st.st_mode)) return -2;
  const int fd = base::files::OpenNoLinks(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular || st.st_mode != 0) a->st = st;  // the opened file's answer wins
  if (!regular) {
    ::close(fd);
    return -2;
  }
  if (read_fd_ >= 0) ::close(read_fd_);  // one held at a time
  read_path_ = p;
  read_fd_ = fd;
  return fd;
}

int PathLookups::OpenedForRead(std::string_view p) const {
  return read_fd_ >= 0 && read_path_ == p ? read_fd_ : -1;
}

void PathLookups::ReleaseHeld() {
  if (held_fd_ < 0) return;
  ::close(held_fd_);
  held_fd_ = -1;
  held_path_.clear();
}

const struct stat* PathLookups::Stat(std::string_view p) {
  for (const auto& a : stats_)
    if (a.path == p) return a.ok ? &a.st : nullptr;
  StatAnswer a{std::string(p), false, {}};
  // The held descriptor was opened on this very path with no link in any
  // component, so it is the file a stat following links reaches.
  if (held_fd_ >= 0 && held_path_ == p) {
    a.ok = ::fstat(held_fd_, &a.st) == 0;
    ReleaseHeld();
  } else {
    a.ok = ::stat(a.path.c_str(), &a.st) == 0;
  }
  stats_.push_back(std::move(a));
  return stats_.back().ok ? &stats_.back().st : nullptr;
}

namespace {

bool ExistsFollowing(std::string_view p, PathLookups& look) { return look.Stat(p) != nullptr; }

// One component, as platform::Clean leaves it: not empty, "." or "..", and
// no separator (either slash).
bool PlainName(std::string_view p) {
  if (p.empty() || p == "." || p == "..") return false;
  for (const char c : p)
    if (c == '/' || c == '\\') return false;
  return true;
}

// platform::Join of a clean absolute root and a plain name.
std::string JoinName(std::string_view root, std::string_view name) {
  std::string joined;
  joined.reserve(root.size() + 1 + name.size());
  if (root.size() > 1) joined.append(root);
  joined += '/';
  joined.append(name);
  return joined;
}

std::string Quoted(std::string_view s) { return base::Quote(s); }

// The kernel gives up on a lookup after this many links; so does the walk.
constexpr int kMaxLinkHops = 40;

// Where the link at `link` points, made absolute against the link's folder
// with that folder's own links resolved. Empty when it cannot be read.
std::string LinkTarget(const std::string& link, PathLookups& look) {
  const auto& dir = look.Real(platform::Dir(link));
  if (!dir) return {};
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf[0] == '/' ? platform::Clean(buf) : platform::Join(*dir, buf);
}

// A path that exists only in part: resolve the nearest existing entry and
// join the missing rest back. When that entry is a link that does not
// resolve (its target is missing), realpath cannot say where it leads, yet
// a writer creating the path would follow it: its target is read and the
// walk starts again there, so the answer is where the link lands. Empty
// when nothing up to "/" resolves, or after too many links.
std::string ResolveExistingPrefix(std::string_view abs_path, PathLookups& look) {
  if (const auto& r = look.Real(abs_path)) return *r;
  std::string path(abs_path);
  for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
    if (hops > 0)
      if (const auto& r = look.Real(path)) return *r;
    std::vector<std::string> rest;
    std::string cur = path;
    struct stat st {};
    while (::lstat(cur.c_str(), &st) != 0) {
      std::string parent = platform::Dir(cur);
      if (parent == cur) return {};
      rest.push_back(platform::Base(cur));
      cur = parent;
    }
    std::string base;
    bool dangling = false;
    if (const auto& r = look.Real(cur)) {
      base = *r;
    } else if (S_ISLNK(st.st_mode)) {
      base = LinkTarget(cur, look);
      if (base.empty()) return {};
      dangling = true;
    } else {
      return {};
    }
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) base = platform::Join(base, *it);
    if (!dangling) return base;
    path = std::move(base);
  }
  return {};
}

}  // namespace

std::string outsideMode(std::string_view mode) {
  std::string m = base::AsciiLower(base::TrimSpace(mode));
  if (m == kModeDeny || m == kModeWrite) return m;
  return std::string(kModeRead);
}

RootViews RootsOf(const SandboxView& v) {
  RootViews roots;
  if (!v.has_config) return roots;
  if (!v.workspace_root.empty()) roots.push_back(v.workspace_root);
  for (const auto& w : v.workspaces) {
    if (w.empty()) continue;
    bool dup = false;
    for (const auto r : roots) dup = dup || r == w;
    if (!dup) roots.push_back(w);
  }
  return roots;
}

std::vector<std::string> Roots(const SandboxView& v) {
  const RootViews views = RootsOf(v);
  return {views.begin(), views.end()};
}

bool containsRoot(std::string_view root, std::string_view path) {
  if (IsCleanAbsPath(root) && IsCleanAbsPath(path)) {
    if (root.size() == 1) return true;  // "/"
    return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
  }
  auto rel = platform::Rel(root, path);
  if (!rel) return false;
  if (*rel == ".") return true;
  if (*rel == ".." || rel->starts_with("../")) return false;
  return true;
}

std::string RootForPath(const SandboxView& v, std::string_view path) {
  std::string_view best;
  for (const auto r : RootsOf(v)) {
    if (containsRoot(r, path) && r.size() > best.size()) best = r;
  }
  return std::string(best);
}

bool pathWithinRoot(std::string_view root, std::string_view path) {
  PathLookups look;
  return pathWithinRoot(root, path, look);
}

bool pathWithinRoot(std::string_view root, std::string_view path, PathLookups& look) {
  // Made absolute and clean only when not so already.
  std::string root_buf, path_buf;
  const bool root_clean = IsCleanAbsPath(root), path_clean = IsCleanAbsPath(path);
  if (!root_clean) {
    auto abs = platform::Abs(root);
    if (!abs) return false;
    root_buf = std::move(*abs);
    root = root_buf;
  }
  if (!path_clean) {
    auto abs = platform::Abs(path);
    if (!abs) return false;
    path_buf = std::move(*abs);
    path = path_buf;
  }
  if (!(root_clean && path_clean ? ContainsClean(root, path) : containsRoot(root, path))) return false;
  // The path first: walked whole, it leaves the root's answer known.
  std::string real_path = ResolveExistingPrefix(path, look);
  const auto& real_root = look.Real(root);
  if (!real_root) return true;  // a root that is gone: the lexical answer stands
  if (real_path.empty()) return false;
  // Both their own real paths: the lexical answer above.
  if (*real_root == root && real_path == path) return true;
  return containsRoot(*real_root, real_path);
}

base::Error missingRootError(std::string_view root) {
  return base::Errorf(
      "workspace root {} does not exist on disk (moved, renamed, or deleted) — update it in the "
      "control panel's 工作空间 page, or point the MCP client at another workspace endpoint",
      Quoted(root));
}

base::Result<Candidate> resolveCandidate(const SandboxView& v, std::string_view path) {
  PathLookups look;
  return resolveCandidate(v, path, look);
}

base::Result<Candidate> resolveCandidate(const SandboxView& v, std::string_view path, PathLookups& look) {
  // The system calls would read the path only up to the NUL: "a.txt\0.bak"
  // would act on "a.txt" while the caller is told about another name.
  if (path.find('\0') != std::string_view::npos)
    return base::Failf("path {} contains a NUL byte", Quoted(path));
  const auto roots = RootsOf(v);
  const std::string p = platform::ToSlash(path);
  if (platform::IsAbs(p)) {
    Candidate c{platform::Clean(p), false};
    if (roots.empty()) return c;
    bool inside = false;
    for (const auto& r : roots) {
      if (containsRoot(r, c.path) && pathWithinRoot(r, c.path, look)) {
        inside = true;
        break;
      }
    }
    c.outside = !inside;
    return c;
  }
  if (roots.empty()) return Candidate{platform::Clean(p), false};
  const bool plain = PlainName(p);
  for (const auto& r : roots) {
    std::string joined = plain && IsCleanAbsPath(r) ? JoinName(r, p) : platform::Join(r, p);
    if (pathWithinRoot(r, joined, look) && ExistsFollowing(joined, look)) return Candidate{joined, false};
  }
  if (!ExistsFollowing(roots.front(), look)) return base::Fail(missingRootError(roots.front()));
  std::string joined = platform::Join(roots.front(), p);
  return Candidate{joined, !pathWithinRoot(roots.front(), joined, look)};
}

namespace {

base::Error OutsideError(std::string_view path) {
  return base::Errorf("path {} is outside the workspace sandbox", Quoted(path));
}

base::Error ReadOnlyOutsideError(std::string_view path) {
  return base::Errorf(
      "write to {} refused: this workspace allows only read-only access outside its roots "
      "(outsideAccess=read); write scratch files to the system temp directory or inside the "
      "workspace roots, or set outsideAccess=write in the dashboard",
      Quoted(path));
}

std::string AbsClean(std::string_view p) {
  if (IsCleanAbsPath(p)) return std::string(p);
  if (auto abs = platform::Abs(p)) return *abs;
  return platform::Clean(p);
}

// AbsClean, in place when p is so already (then buf is unused).
std::string_view AbsCleanView(std::string_view p, std::string& buf) {
  if (IsCleanAbsPath(p)) return p;
  buf = AbsClean(p);
  return buf;
}

// Where an existing or partly existing path leads; the path itself when
// nothing of it resolves. In place when the path resolves whole (the
// lookups' answer) or not at all (abs itself); buf holds any other answer.
std::string_view RealOrSelf(std::string_view abs, PathLookups& look, std::string& buf) {
  if (const auto& r = look.Real(abs)) return *r;
  buf = ResolveExistingPrefix(abs, look);
  return buf.empty() ? abs : std::string_view(buf);
}

}  // namespace

std::optional<base::Error> privatePathError(const SandboxView& v, std::string_view path,
                                            std::string_view candidate) {
  PathLookups look;
  return privatePathError(v, path, candidate, look);
}

namespace {

// Where the program's own files are (the data folder's real path, which
// file the configuration and the key are) changes only when one of them is
// moved or replaced, yet asking costs a few system calls of every file
// tool's call. So the answers are shared by the calls of a moment. A kept
// answer only ever clears a path: one that would refuse it is asked afresh
// first (a file replaced may have left its inode number to a new one), so
// all a kept answer can miss is a change of the last kPrivateFactsFor.
constexpr std::chrono::milliseconds kPrivateFactsFor{50};

class PrivateFacts {
 public:
  struct Identity {
    dev_t dev;
    ino_t ino;
  };

  // RealOrSelf of a private path; `fresh`: asked now, not taken from what
  // is kept (and kept from now on).
  std::string Real(std::string_view p, PathLookups& look, bool fresh = false) {
    const auto now = Clock::now();
    if (!fresh) {
      std::lock_guard lock(mu_);
      if (const Entry* e = Find(p, false, now)) return e->real;
    }
    std::string buf;
    std::string real(RealOrSelf(p, look, buf));
    Put(Entry{std::string(p), false, now, real, std::nullopt});
    return real;
  }

  // The identity of the file a private path names (links followed); none
  // when there is no such file.
  std::optional<Identity> Of(std::string_view p, PathLookups& look, bool fresh = false) {
    const auto now = Clock::now();
    if (!fresh) {
      std::lock_guard lock(mu_);
      if (const Entry* e = Find(p, true, now)) return e->id;
    }
    std::optional<Identity> id;
    if (const struct stat* st = look.Stat(p)) id = Identity{st->st_dev, st->st_ino};
    Put(Entry{std::string(p), true, now, {}, id});
    return id;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string path;
    bool identity;  // an answer of Of, else of Real
    Clock::time_point taken;
    std::string real;
    std::optional<Identity> id;
  };

  // With mu_ held.
  const Entry* Find(std::string_view p, bool identity, Clock::time_point now) const {
    for (const auto& e : entries_)
      if (e.identity == identity && e.path == p && now - e.taken < kPrivateFactsFor) return &e;
    return nullptr;
  }

  void Put(Entry e) {
    std::lock_guard lock(mu_);
    // Only the answers of the moment are kept, so the list stays as short
    // as the private paths in use.
    std::erase_if(entries_, [&](const Entry& old) {
      return (old.identity == e.identity && old.path == e.path) || e.taken - old.taken >= kPrivateFactsFor;
    });
    entries_.push_back(std::move(e));
  }

  std::mutex mu_;
  std::vector<Entry> entries_;
};

PrivateFacts& Facts() {
  static PrivateFacts* facts = new PrivateFacts;  // used until the process ends
  return *facts;
}

}  // namespace

std::optional<base::Error> privatePathError(const SandboxView& v, std::string_view path,
                                            std::string_view candidate, PathLookups& look) {
  if (v.private_dirs.empty() && v.private_files.empty()) return std::nullopt;
  std::string abs_buf, real_buf;
  const std::string_view abs = AbsCleanView(candidate, abs_buf);
  // Judged both as written and with links resolved: a link inside a root
  // that leads into the data folder is refused like the folder itself.
  const std::string_view real = RealOrSelf(abs, look, real_buf);
  auto refused = [&] {
    return base::Errorf("path {} is inside the server's data folder", Quoted(path));
  };
  PrivateFacts& facts = Facts();
  for (const auto& d : v.private_dirs) {
    if (d.empty()) continue;
    std::string dir_buf;
    const std::string_view dir = AbsCleanView(d, dir_buf);
    if (containsRoot(dir, abs)) return refused();
    if (containsRoot(facts.Real(dir, look), real) && containsRoot(facts.Real(dir, look, true), real))
      return refused();
  }
  const struct stat* target = look.Stat(abs);
  for (const auto& f : v.private_files) {
    if (f.empty()) continue;
    std::string file_buf;
    const std::string_view file = AbsCleanView(f, file_buf);
    if (abs == file) return refused();
    if (target) {
      // An existing candidate is the file exactly when it has the file's
      // identity, whatever its names (a link, a hard link): two existing
      // paths with one real path are one file, and a missing file resolves
      // to a place that does not exist, never to the candidate's.
      const auto same = [&](const std::optional<PrivateFacts::Identity>& id) {
        return id && id->dev == target->st_dev && id->ino == target->st_ino;
      };
      if (same(facts.Of(file, look)) && same(facts.Of(file, look, true))) return refused();
      continue;
    }
    // A new file: refused where the private file is or would be created.
    if (real == facts.Real(file, look) && real == facts.Real(file, look, true)) return refused();
  }
  return std::nullopt;
}

base::Result<std::string> Resolve(const SandboxView& v, std::string_view path) {
  PathLookups look;
  return Resolve(v, path, look);
}

base::Result<std::string> Resolve(const SandboxView& v, std::string_view path, PathLookups& look) {
  auto c = resolveCandidate(v, path, look);
  if (!c) return base::Fail(c.error());
  if (auto e = privatePathError(v, path, c->path, look)) return base::Fail(*e);
  if (c->outside && outsideMode(v.outside_access) == kModeDeny)
    return base::Fail(OutsideError(path));
  return c->path;
}

std::string tempTarget(std::string_view candidate) {
  std::string abs = platform::Clean(candidate);
  PathLookups look;
  std::string resolved = ResolveExistingPrefix(abs, look);
  return resolved.empty() ? abs : resolved;
}

bool isTempPath(const SandboxView& v, std::string_view target) {
  std::string tmp = platform::Clean(platform::TempDir());
  if (tmp.empty() || tmp == ".") return false;
  if (auto real = platform::EvalSymlinks(tmp)) tmp = *real;
  // A temporary folder that is "/", the home folder, or one that holds a
  // workspace root would turn the scratch exception into write access to
  // everything there.
  if (tmp == "/") return false;
  std::string home = platform::HomeDir();
  if (!home.empty()) {
    std::string h = platform::Clean(home);
    if (auto real = platform::EvalSymlinks(h)) h = *real;
    if (tmp == h) return false;
  }
  for (const auto& r : Roots(v)) {
    auto abs = platform::Abs(r);
    if (!abs) continue;
    std::string rr = *abs;
    if (auto real = platform::EvalSymlinks(rr)) rr = *real;
    if (containsRoot(tmp, rr)) return false;
  }
  std::string t = platform::Clean(target);
  return t == tmp || t.starts_with(tmp + "/");
}

base::Result<std::string> ResolveWrite(const SandboxView& v, std::string_view path) {
  PathLookups look;
  return ResolveWrite(v, path, look);
}

base::Result<std::string> ResolveWrite(const SandboxView& v, std::string_view path, PathLookups& look) {
  auto c = resolveCandidate(v, path, look);
  if (!c) return base::Fail(c.error());
  if (auto e = privatePathError(v, path, c->path, look)) return base::Fail(*e);
  if (!c->outside) return c->path;
  const std::string mode = outsideMode(v.outside_access);
  if (mode == kModeWrite) return c->path;
  if (mode == kModeDeny) return base::Fail(OutsideError(path));
  if (isTempPath(v, tempTarget(c->path))) return c->path;
  return base::Fail(ReadOnlyOutsideError(path));
}

base::Status checkOpenedWritePath(const SandboxView& v, std::string_view path,
                                  std::string_view real_path) {
  PathLookups look;
  if (auto e = privatePathError(v, path, real_path, look)) return base::Fail(*e);
  const auto roots = RootsOf(v);
  if (roots.empty()) return base::Ok();
  const std::string real = platform::Clean(real_path);
  for (const auto& r : roots) {
    const std::string root = AbsClean(r);
    const auto& real_root = look.Real(root);
    if (containsRoot(real_root ? *real_root : root, real)) return base::Ok();
  }
  const std::string mode = outsideMode(v.outside_access);
  if (mode == kModeWrite) return base::Ok();
  if (mode == kModeDeny) return base::Fail(OutsideError(path));
  if (isTempPath(v, real)) return base::Ok();
  return base::Fail(ReadOnlyOutsideError(path));
}

}  // namespace nuvra::tools
