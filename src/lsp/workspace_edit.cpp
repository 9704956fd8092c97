/*
 * Applies LSP workspace edits to files so that no target changes until every new text is staged,
 * and undoes what it can when a commit fails. Edits are grouped per file under a symlink-resolved
 * key; each target is read through a descriptor for its folder, checked to stay the same regular
 * file, and its edits are turned into byte ranges to build the new text. That text is staged in a
 * temporary file beside the target, and commit renames the temporaries over the targets in path
 * order, each only if the target still holds the validated identity and bytes.
 */
#include "lsp/workspace_edit.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <boost/url/parse.hpp>

#include "base/hash.h"
#include "base/strings.h"
#include "platform/paths.h"

namespace nuvra::lsp {

namespace files = base::files;
using files::Op;

namespace detail {

// A folder descriptor, closed with its owner.
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(int fd) : fd_(fd) {}
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Moving leaves the source at -1, so exactly one object closes the descriptor.
  DirFd(DirFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // Swapping hands this object's previous descriptor to the source, which closes it when the
  // source is destroyed.
  DirFd& operator=(DirFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

base::Error sysErr(int e, std::string_view op, const std::string& path) { return base::FromErrno(e, op, path); }

// A nonzero value from files::CheckFault is reported as if open had failed with that errno, before
// any real call; the same pattern guards every file operation below. O_DIRECTORY makes a
// non-folder fail to open.
base::Result<DirFd> openDir(const std::string& dir) {
  if (int e = files::CheckFault(Op::Open, dir)) return base::Fail(sysErr(e, "open", dir));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysErr(errno, "open", dir));
  return DirFd(fd);
}

// The path the kernel holds for an open folder.
base::Result<std::string> dirPath(const DirFd& d) {
  // Reads the descriptor's /proc/self/fd link; readlink adds no terminator, so the string is built
  // from the returned length.
  std::string link = "/proc/self/fd/" + std::to_string(d.get());
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return base::Fail(sysErr(errno, "readlink", link));
  return std::string(buf, static_cast<std::size_t>(n));
}

// Only the base name is looked up, relative to the held folder, so the folder part of path serves
// just for messages; AT_SYMLINK_NOFOLLOW describes a link itself rather than its target.
base::Result<files::FileInfo> lstatAt(int dirfd, const std::string& path) {
  if (int e = files::CheckFault(Op::Stat, path)) return base::Fail(sysErr(e, "lstat", path));
  struct stat st {};
  std::string name = platform::Base(path);
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::Fail(sysErr(errno, "lstat", path));
  files::FileInfo fi;
  fi.id = files::Identity{st.st_dev, st.st_ino};
  fi.mode = st.st_mode;
  fi.size = st.st_size;
  fi.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return fi;
}

base::Result<std::string> readAt(int dirfd, const std::string& path) {
  if (int e = files::CheckFault(Op::Open, path)) return base::Fail(sysErr(e, "open", path));
  std::string name = platform::Base(path);
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysErr(errno, "open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    if (int e = files::CheckFault(Op::Read, path)) {
      ::close(fd);
      return base::Fail(sysErr(e, "read", path));
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(sysErr(e, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Status removeAt(int dirfd, const std::string& path) {
  if (int e = files::CheckFault(Op::Remove, path)) return base::Fail(sysErr(e, "remove", path));
  std::string name = platform::Base(path);
  // A name that is already gone counts as removed, so cleanup may run on temporaries that were
  // renamed away.
  if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return base::Fail(sysErr(errno, "remove", path));
  return base::Ok();
}

// Creates a new file named prefix + random number in the folder, writes data
// with the given permission bits, flushes and closes it. Returns its path; on
// failure nothing is left behind.
base::Result<std::string> stageAt(int dirfd, const std::string& dir, const std::string& prefix,
                                  const std::string& data, mode_t mode) {
  std::string path;
  int fd = -1;
  // Each name comes from four random bytes read big-endian, e.g. 01 00 00 02 gives prefix +
  // "16777218"; only an existing name (EEXIST) leads to another try, up to 100.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::string raw = base::RandomBytes(4);
    std::uint32_t n = 0;
    for (unsigned char c : raw) n = n * 256 + c;
    std::string name = prefix + std::to_string(n);
    path = platform::Join(dir, name);
    if (int e = files::CheckFault(Op::Create, path)) return base::Fail(sysErr(e, "open", path));
    fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return base::Fail(sysErr(errno, "open", path));
  }
  if (fd < 0) return base::Fail(sysErr(EEXIST, "open", path));
  auto fail = [&](int e, std::string_view op) -> std::unexpected<base::Error> {
    ::close(fd);
    (void)removeAt(dirfd, path);
    return base::Fail(sysErr(e, op, path));
  };
  if (int e = files::CheckFault(Op::Chmod, path)) return fail(e, "chmod");
  // fchmod sets exactly the requested bits, which the creation mode 0600 could not, since open
  // applies the umask.
  if (::fchmod(fd, mode) != 0) return fail(errno, "chmod");
  std::size_t off = 0;
  while (off < data.size()) {
    if (int e = files::CheckFault(Op::Write, path)) return fail(e, "write");
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write");
    }
    off += static_cast<std::size_t>(n);
  }
  if (int e = files::CheckFault(Op::Sync, path)) return fail(e, "sync");
  // The data is flushed before close so it is on disk before any rename publishes it.
  if (::fsync(fd) != 0) return fail(errno, "sync");
  if (int e = files::CheckFault(Op::Close, path)) return fail(e, "close");
  if (::close(fd) != 0) {
    int e = errno;
    (void)removeAt(dirfd, path);
    return base::Fail(sysErr(e, "close", path));
  }
  return path;
}

// Both names resolve in the same held folder, so this is a rename within one directory, which
// replaces an existing target in a single step.
base::Status renameAt(int dirfd, const std::string& from, const std::string& to) {
  if (int e = files::CheckFault(Op::Rename, to)) return base::Fail(sysErr(e, "rename", from + " " + to));
  std::string a = platform::Base(from), b = platform::Base(to);
  if (::renameat(dirfd, a.c_str(), dirfd, b.c_str()) != 0) return base::Fail(sysErr(errno, "rename", from + " " + to));
  return base::Ok();
}

}  // namespace detail

namespace {

// A byte range [start, end) of the old text and its replacement.
struct offsetEdit {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string text;
};

struct Group {
  std::string path;
  std::vector<TextEdit> edits;
};

// One validated target: the shared folder descriptor stays open through staging, commit and
// rollback; before and info are the content and identity seen at validation.
struct pendingFileEdit {
  std::string path;
  std::shared_ptr<detail::DirFd> dir;
  std::string before;
  mode_t mode = 0;
  files::Identity info;
  std::string after;
};

struct stagedFile {
  pendingFileEdit file;
  std::string temp;
  // Set only once the rename succeeded and the result was confirmed as a regular file; rollback
  // touches nothing without it.
  std::optional<files::Identity> committedInfo;
};

bool isRegular(const files::FileInfo& fi) { return S_ISREG(fi.mode); }

// Puts the bytes before the edit back into one committed file, provided it is
// still the file and the content the commit left there.
base::Status restoreLSPFileAtomically(const stagedFile& s) {
  int dirfd = s.file.dir->get();
  auto temp = detail::stageAt(dirfd, platform::Dir(s.file.path), ".lsp-restore-", s.file.before, s.file.mode);
  if (!temp) return base::Fail(temp.error());
  bool replaced = false;
  // Removes the temporary unless the rename consumed it; the temp path and flag it refers to are
  // declared earlier, so they outlive it.
  struct Cleanup {
    int dirfd;
    const std::string& path;
    const bool& replaced;
    ~Cleanup() {
      if (!replaced) (void)detail::removeAt(dirfd, path);
    }
  } cleanup{dirfd, *temp, replaced};
  auto info = detail::lstatAt(dirfd, s.file.path);
  if (!info) return base::Fail(base::Wrap(info.error(), "recheck rollback target"));
  // The target must still be the file the commit produced and still hold the edited text.
  if (!isRegular(*info) || !s.committedInfo || info->id != *s.committedInfo) {
    return base::Failf("rollback target identity changed; left untouched");
  }
  auto now = detail::readAt(dirfd, s.file.path);
  if (!now) return base::Fail(base::Wrap(now.error(), "recheck rollback content"));
  if (*now != s.file.after) return base::Failf("rollback target content changed; left untouched");
  if (auto r = detail::renameAt(dirfd, *temp, s.file.path); !r) return r;
  replaced = true;
  return base::Ok();
}

using CheckedPaths = std::map<std::string, std::string>;  // URI -> checked path

base::Result<std::vector<AppliedFileEdit>> applyEdit(const WorkspaceEdit* edit, const CommitRename& rename,
                                                     const CheckedPaths* checked) {
  if (edit == nullptr) return base::Failf("apply workspace edit: edit is nil");
  if (!rename) return base::Failf("apply workspace edit: rename function is nil");

  // Grouping.
  std::map<std::string, Group> groups;
  std::vector<std::string> order;
  auto add = [&](const std::string& uri, const std::vector<TextEdit>& edits) -> base::Status {
    std::string path;
    if (checked != nullptr) {
      // Each URI must have an entry; applyWorkspaceEditWithinRoot fills one for every URI in both
      // lists before calling, and at() would throw for a missing one.
      path = checked->at(uri);
    } else {
      auto p = workspaceEditURIToPath(uri);
      if (!p) return base::Fail(p.error());
      path = *p;
    }
    std::string key = workspaceEditPathKey(path);
    // Keys resolve folder links, so two URIs reaching one file through different spellings share a
    // group; order keeps first-seen order, changes entries before documentChanges ones.
    auto [it, fresh] = groups.try_emplace(key, Group{path, {}});
    if (fresh) order.push_back(key);
    it->second.edits.insert(it->second.edits.end(), edits.begin(), edits.end());
    return base::Ok();
  };
  for (const auto& [uri, edits] : edit->changes) {
    if (auto s = add(uri, edits); !s) return base::Fail(s.error());
  }
  for (const auto& dc : edit->documentChanges) {
    if (auto s = add(dc.uri, dc.edits); !s) return base::Fail(s.error());
  }

  // Validation: nothing is written yet.
  std::vector<pendingFileEdit> pending;
  for (const std::string& key : order) {
    const Group& g = groups[key];
    // A file named only with an empty edit list is neither opened nor written.
    if (g.edits.empty()) continue;
    const std::string& path = g.path;
    std::string dir = platform::Dir(path);
    auto dfd = detail::openDir(dir);
    if (!dfd) return base::Fail(base::Wrap(dfd.error(), "inspect workspace edit target {}", path));
    if (checked != nullptr) {
      // The folder must still be the one whose place was checked.
      auto held = detail::dirPath(*dfd);
      // The checked path was built from the resolved parent, so this compares it with the place
      // the kernel now reports for the opened folder.
      if (!held || *held != dir) return base::Failf("workspace edit target {} changed while being read", path);
    }
    auto dir_ptr = std::make_shared<detail::DirFd>(std::move(*dfd));
    int dirfd = dir_ptr->get();
    auto first = detail::lstatAt(dirfd, path);
    if (!first) return base::Fail(base::Wrap(first.error(), "inspect workspace edit target {}", path));
    if (!isRegular(*first)) return base::Failf("workspace edit target {} is not a regular file", path);
    auto bytes = detail::readAt(dirfd, path);
    if (!bytes) return base::Fail(base::Wrap(bytes.error(), "read workspace edit target {}", path));
    auto second = detail::lstatAt(dirfd, path);
    if (!second) return base::Fail(base::Wrap(second.error(), "stat workspace edit target {}", path));
    // Matching identities before and after the read, both regular files, show the bytes came from
    // the one file validated, not one swapped in meanwhile.
    if (!isRegular(*second) || second->id != first->id) {
      return base::Failf("workspace edit target {} changed while being read", path);
    }
    const std::string& text = *bytes;
    std::vector<offsetEdit> offs;
    for (const TextEdit& te : g.edits) {
      std::int64_t s = positionToOffset(text, te.range.start);
      std::int64_t e = positionToOffset(text, te.range.end);
      // positionToOffset gives -1 for positions it cannot place, so s < 0 catches a bad start and
      // e < s a bad end or a reversed range; on "abc", 0:1 to 0:2 gives [1, 2).
      if (s < 0 || e < s || e > static_cast<std::int64_t>(text.size())) {
        return base::Failf("invalid workspace edit range for {}: [{},{})", path, s, e);
      }
      offs.push_back(offsetEdit{s, e, te.newText});
    }
    std::stable_sort(offs.begin(), offs.end(), [](const offsetEdit& a, const offsetEdit& b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    for (std::size_t i = 1; i < offs.size(); ++i) {
      // An edit starting before the previous one ends overlaps it, and two edits at one start are
      // refused too, even two insertions; [1,2) then [2,3) is allowed.
      if (offs[i].start < offs[i - 1].end || offs[i].start == offs[i - 1].start) {
        return base::Failf("overlapping workspace edits for {}", path);
      }
    }
    std::string after = text;
    // Replacing from the back keeps earlier offsets valid: on "abc", [2,3)->"Z" then [0,1)->"XY"
    // gives "abZ" and then "XYbZ".
    for (auto it = offs.rbegin(); it != offs.rend(); ++it) {
      after.replace(static_cast<std::size_t>(it->start), static_cast<std::size_t>(it->end - it->start), it->text);
    }
    // The mask 07777 keeps permission, setuid, setgid and sticky bits and drops the file-type
    // bits.
    pending.push_back(pendingFileEdit{path, dir_ptr, text, static_cast<mode_t>(first->mode & 07777), first->id,
                                      std::move(after)});
  }
  std::sort(pending.begin(), pending.end(),
            [](const pendingFileEdit& a, const pendingFileEdit& b) { return a.path < b.path; });

  // Staging: still no target has changed.
  std::vector<stagedFile> staged;
  auto removeStaged = [&] {
    for (const auto& s : staged) (void)detail::removeAt(s.file.dir->get(), s.temp);
  };
  // Every new text is staged before any target is replaced, so a staging failure leaves all
  // targets as they were.
  for (auto& p : pending) {
    auto temp = detail::stageAt(p.dir->get(), platform::Dir(p.path), ".lsp-edit-", p.after, p.mode);
    if (!temp) {
      removeStaged();
      return base::Fail(base::Wrap(temp.error(), "stage workspace edit for {}", p.path));
    }
    staged.push_back(stagedFile{p, *temp, std::nullopt});
  }

  // Commit, one target at a time.
  std::vector<stagedFile*> committed;
  std::optional<base::Error> failure;
  std::string failedPath;
  for (auto& s : staged) {
    int dirfd = s.file.dir->get();
    const std::string& path = s.file.path;
    failedPath = path;
    auto info = detail::lstatAt(dirfd, path);
    if (!info) {
      failure = base::Wrap(info.error(), "recheck workspace edit target {}", path);
      break;
    }
    if (!isRegular(*info) || info->id != s.file.info) {
      failure = base::Errorf("workspace edit target {} changed identity after validation; refusing to replace it", path);
      break;
    }
    auto now = detail::readAt(dirfd, path);
    if (!now) {
      failure = base::Wrap(now.error(), "recheck workspace edit target {}", path);
      break;
    }
    // The target changed since validation, so it is not overwritten.
    if (*now != s.file.before) {
      failure = base::Errorf("workspace edit target {} changed after validation; refusing to overwrite external changes",
                             path);
      break;
    }
    if (auto r = rename(dirfd, s.temp, path); !r) {
      failure = r.error();
      break;
    }
    // The target counts as committed once renamed, so a failure in the next lstat still lists it
    // for rollback, which then leaves it untouched with a note since committedInfo is unset.
    committed.push_back(&s);
    auto after = detail::lstatAt(dirfd, path);
    if (!after) {
      failure = after.error();
      break;
    }
    if (!isRegular(*after)) {
      failure = base::Errorf("workspace edit target {} is not a regular file after commit", path);
      break;
    }
    s.committedInfo = after->id;
  }

  if (!failure) {
    std::vector<AppliedFileEdit> out;
    // The result lists every staged file in path order, each with its old and new text, mode and
    // identity after commit.
    for (const auto& s : staged) {
      out.push_back(AppliedFileEdit{s.file.path, s.file.before, s.file.after, s.file.mode, s.committedInfo});
    }
    return out;
  }

  removeStaged();
  std::vector<std::string> notes;
  // Rollback runs newest first and restores a file only when it is still the committed file with
  // the committed text; otherwise a note records why.
  for (auto it = committed.rbegin(); it != committed.rend(); ++it) {
    const stagedFile& s = **it;
    int dirfd = s.file.dir->get();
    const std::string& path = s.file.path;
    auto info = detail::lstatAt(dirfd, path);
    if (!info) {
      notes.push_back(fmt::format("{}: cannot inspect current file identity: {}", path, info.error().message()));
      continue;
    }
    if (!isRegular(*info) || !s.committedInfo || info->id != *s.committedInfo) {
      notes.push_back(fmt::format("{}: file identity changed after commit; left untouched", path));
      continue;
    }
    auto now = detail::readAt(dirfd, path);
    if (!now) {
      notes.push_back(fmt::format("{}: cannot inspect current content: {}", path, now.error().message()));
      continue;
    }
    if (*now != s.file.after) {
      notes.push_back(fmt::format("{}: content changed after commit; left untouched", path));
      continue;
    }
    if (auto r = restoreLSPFileAtomically(s); !r) notes.push_back(fmt::format("{}: {}", path, r.error().message()));
  }
  // With every committed file restored, the error is just the commit failure in context.
  if (notes.empty()) return base::Fail(base::Wrap(*failure, "commit workspace edit for {}", failedPath));
  // The notes follow the failure's own text; the failure's kind stays findable.
  base::Error inner(failure->message() + "; rollback incomplete: " + base::Join(notes, "; "));
  if (failure->kind() != nullptr) inner = inner.WithKind(*failure->kind());
  if (failure->sys_errno() != 0) inner = inner.WithErrno(failure->sys_errno());
  return base::Fail(base::Wrap(inner, "commit workspace edit for {}", failedPath));
}

}  // namespace

CommitRename replacingRename() {
  return [](int dirfd, const std::string& staged, const std::string& target) {
    return detail::renameAt(dirfd, staged, target);
  };
}

WorkspaceEdit combineWorkspaceEdits(const std::vector<WorkspaceEdit>& edits) {
  WorkspaceEdit out;
  for (const auto& e : edits) {
    // Lists for one URI are concatenated in input order without removing duplicates; a repeated
    // edit later fails the overlap check, since both copies share a start.
    for (const auto& [uri, list] : e.changes) {
      auto& slot = out.changes[uri];
      slot.insert(slot.end(), list.begin(), list.end());
    }
    out.documentChanges.insert(out.documentChanges.end(), e.documentChanges.begin(), e.documentChanges.end());
  }
  return out;
}

base::Result<std::string> workspaceEditURIToPath(const std::string& uri) {
  auto u = boost::urls::parse_uri_reference(uri);
  if (!u) return base::Failf("invalid workspace edit URI {}: {}", base::Quote(uri), u.error().message());
  std::string host = u->has_authority() ? std::string(u->encoded_host_and_port()) : std::string();
  bool opaque = u->has_scheme() && !u->has_authority() && !base::StartsWith(u->encoded_path(), "/");
  if (!base::EqualFoldAscii(u->scheme(), "file") || opaque || !(host.empty() || base::EqualFoldAscii(host, "localhost")) ||
      u->has_query() || u->has_fragment() || u->encoded_path().empty()) {
    return base::Failf("unsupported workspace edit URI {}: expected an absolute local file URI", base::Quote(uri));
  }
  std::string path = uriToPath(uri);
  if (!platform::IsAbs(path)) return base::Failf("unsupported workspace edit URI {}: path is not absolute", base::Quote(uri));
  return platform::Clean(path);
}

std::string workspaceEditPathKey(const std::string& path) {
  std::string clean = platform::Clean(path);
  std::string dir = platform::Dir(clean);
  std::string base = platform::Base(clean);
  // Walks up to the nearest ancestor folder EvalSymlinks resolves and appends the unresolved
  // remainder and base name; the base name is never resolved, and with no ancestor resolved the
  // cleaned path is the key.
  std::string ancestor = dir;
  for (;;) {
    auto resolved = platform::EvalSymlinks(ancestor);
    if (resolved) {
      // For example, ancestor /w/l resolving to /r with folder /w/l/new gives rest new and key
      // /r/new/a.ts.
      auto rest = platform::Rel(ancestor, dir);
      if (!rest) return clean;
      return platform::Join({*resolved, *rest, base});
    }
    std::string up = platform::Dir(ancestor);
    if (up == ancestor) return clean;
    ancestor = up;
  }
}

base::Result<std::vector<AppliedFileEdit>> applyWorkspaceEditWithRename(const WorkspaceEdit* edit,
                                                                        const CommitRename& rename) {
  return applyEdit(edit, rename, nullptr);
}

base::Result<std::vector<AppliedFileEdit>> applyWorkspaceEdit(const WorkspaceEdit* edit) {
  return applyWorkspaceEditWithRename(edit, replacingRename());
}

base::Result<std::vector<AppliedFileEdit>> applyWorkspaceEditWithinRoot(const WorkspaceEdit* edit,
                                                                        const std::string& root) {
  if (edit == nullptr) return base::Failf("apply workspace edit: edit is nil");
  if (base::TrimSpace(root).empty()) return base::Failf("apply workspace edit: workspace root is empty");
  auto abs = platform::Abs(root);
  if (!abs) return base::Fail(base::Wrap(abs.error(), "resolve workspace root"));
  auto resolved = platform::EvalSymlinks(*abs);
  if (!resolved) return base::Fail(base::Wrap(resolved.error(), "resolve workspace root {}", *abs));
  auto canon = platform::Abs(*resolved);
  if (!canon) return base::Fail(base::Wrap(canon.error(), "resolve canonical workspace root"));

  CheckedPaths checked;
  auto check = [&](const std::string& uri) -> base::Status {
    auto path = workspaceEditURIToPath(uri);
    if (!path) return base::Fail(path.error());
    // Only the parent folder is resolved; the last component is joined unresolved, so a link as
    // the target itself is not followed.
    auto parent = platform::EvalSymlinks(platform::Dir(*path));
    if (!parent) return base::Fail(base::Wrap(parent.error(), "resolve workspace edit parent for {}", *path));
    auto target = platform::Abs(platform::Join(*parent, platform::Base(*path)));
    if (!target) return base::Fail(base::Wrap(target.error(), "resolve workspace edit path {}", *path));
    auto rel = platform::Rel(*canon, *target);
    if (!rel) return base::Fail(base::Wrap(rel.error(), "check workspace edit path {}", *path));
    if (*rel == ".." || *rel == "./.." || base::StartsWith(*rel, "../")) {
      return base::Failf("workspace edit target {} is outside workspace root {}", *path, *canon);
    }
    // The edit is applied to the path checked here, not to the spelling the
    // server sent, so a link created since cannot redirect it.
    checked[uri] = *target;
    return base::Ok();
  };
  for (const auto& [uri, edits] : edit->changes) {
    if (auto s = check(uri); !s) return base::Fail(s.error());
  }
  for (const auto& dc : edit->documentChanges) {
    if (auto s = check(dc.uri); !s) return base::Fail(s.error());
  }
  return applyEdit(edit, replacingRename(), &checked);
}

}  // namespace nuvra::lsp
