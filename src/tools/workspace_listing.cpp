/*
 * Lists and globs workspace folders through one descriptor-based tree walker. walkTree keeps a
 * stack of open folders, each frame holding its descriptor and the names read from it in sorted
 * order. It reports entries depth-first and opens each child through its parent's descriptor.
 * processDirectory wraps the walk with an entry limit and strict errors, and listWorkspaceFiles
 * runs it over the sandbox's roots or over one resolved path. globWorkspaceFiles compiles each
 * pattern, lets the pattern prune the walk through descend, and collects matching non-folders
 * across bases and patterns up to its limit. The Deps forms pass the configured data folder as
 * skip.
 */
#include "tools/workspace_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/manager.h"
#include "platform/paths.h"
#include "tools/deps.h"
#include "tools/glob_match.h"

namespace nuvra::tools {
namespace {

namespace files = base::files;

// An empty rel returns base untouched. A '/' is added only when base lacks one, so "/w/" plus "a"
// gives "/w/a".
std::string JoinAbs(std::string_view base, std::string_view rel) {
  std::string out(base);
  if (rel.empty()) return out;
  if (out.empty() || out.back() != '/') out += '/';
  out += rel;
  return out;
}

// A folder's entry names, each NUL-terminated in one block of text, sorted
// by name: one allocation or two per folder, not one per entry.
struct Names {
  // at is the name's offset in text, size its length without the NUL, and type the kernel's
  // d_type, which may be DT_UNKNOWN.
  struct Entry {
    std::uint32_t at;
    std::uint32_t size;
    unsigned char type;
  };
  std::string text;
  std::vector<Entry> entries;

  std::size_t size() const { return entries.size(); }
  std::string_view name(std::size_t i) const { return {text.data() + entries[i].at, entries[i].size}; }
  const char* c_name(std::size_t i) const { return text.data() + entries[i].at; }
  unsigned char type(std::size_t i) const { return entries[i].type; }
};

// Reads every entry of the open folder fd (which stays open), sorted by name.
// getdents64 straight into a reused buffer: no second descriptor and no DIR
// stream per folder, which is most of a walk's system calls.
base::Result<Names> ReadNames(int fd, const std::string& abs, std::vector<char>& buf) {
  // A non-zero answer from files::CheckFault fails the read as if the system call had returned
  // that errno.
  if (int e = files::CheckFault(files::Op::Read, abs)) return base::Fail(base::FromErrno(e, "readdirent", abs));
  // The buffer is shared by every folder of one walk; it is sized on first use and reused
  // afterwards.
  if (buf.empty()) buf.resize(32 * 1024);
  Names names;
  while (true) {
    // Each call returns as many records as fit. The loop repeats until it gets 0, so a folder
    // larger than the buffer is read in several passes.
    ssize_t n = getdents64(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::FromErrno(errno, "readdirent", abs));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* ent = reinterpret_cast<const dirent64*>(buf.data() + off);
      // Records have variable length, and d_reclen is the step to the next one.
      off += ent->d_reclen;
      std::string_view name = ent->d_name;
      // Dropping the dot entries keeps the walker from re-entering the folder or climbing to its
      // parent.
      if (name == "." || name == "..") continue;
      names.entries.push_back({static_cast<std::uint32_t>(names.text.size()),
                               static_cast<std::uint32_t>(name.size()), ent->d_type});
      names.text.append(name);
      names.text.push_back('\0');
    }
  }
  const std::string_view text = names.text;
  // Names are compared as bytes, so ".git" sorts before "docs" and "src" before "src_link". Only
  // the index is sorted; text stays in read order.
  std::sort(names.entries.begin(), names.entries.end(), [&](const Names::Entry& a, const Names::Entry& b) {
    return text.substr(a.at, a.size) < text.substr(b.at, b.size);
  });
  return names;
}

int OpenDirAt(int parent, const char* name, const std::string& abs) {
  if (int e = files::CheckFault(files::Op::Open, abs)) {
    errno = e;
    return -1;
  }
  // O_DIRECTORY refuses anything that is not a folder, and O_CLOEXEC keeps the descriptor out of
  // child processes.
  return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A known d_type is used as is. Only DT_UNKNOWN costs a fstatat, done without following links so
// that a link stays kLink. A failed fstatat gives kOther.
WalkEntry::Type TypeOf(int dirfd, const char* name, unsigned char type) {
  switch (type) {
    case DT_DIR: return WalkEntry::kDir;
    case DT_REG: return WalkEntry::kFile;
    case DT_LNK: return WalkEntry::kLink;
    case DT_UNKNOWN: break;
    default: return WalkEntry::kOther;
  }
  struct stat st {};
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return WalkEntry::kOther;
  if (S_ISDIR(st.st_mode)) return WalkEntry::kDir;
  if (S_ISREG(st.st_mode)) return WalkEntry::kFile;
  if (S_ISLNK(st.st_mode)) return WalkEntry::kLink;
  return WalkEntry::kOther;
}

// The check compares device and inode, so a folder is recognised under any name. A failed fstatat
// counts as not skipped.
bool Skipped(int dirfd, const char* name, const std::vector<files::Identity>& skip) {
  if (skip.empty()) return false;
  struct stat st {};
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  files::Identity id{st.st_dev, st.st_ino};
  return std::find(skip.begin(), skip.end(), id) != skip.end();
}

// The configured data folder, when it exists.
std::vector<files::Identity> DataFolderOf(const Deps& deps) {
  // The result is empty when there is no config manager, no loaded config, an empty DataDir, or a
  // data folder that cannot be identified.
  if (!deps.Cfg) return {};
  auto cfg = deps.Cfg->Get();
  if (!cfg || cfg->DataDir.empty()) return {};
  auto id = files::IdentityOf(cfg->DataDir);
  if (!id) return {};
  return {*id};
}

// Both separators are trimmed from both ends, so "\\src/" becomes "src".
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  return s;
}

std::string BackslashToSlash(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

boost::json::value toJson(const fileEntry& e) {
  boost::json::object o;
  o["path"] = e.path;
  o["type"] = e.type;
  return o;
}

boost::json::value toJson(const findFilesResult& r) {
  boost::json::object o;
  boost::json::array a;
  for (const auto& f : r.files) a.emplace_back(f);
  o["files"] = std::move(a);
  o["truncated"] = r.truncated;
  return o;
}

base::Status walkTree(const std::string& base, const WalkOptions& opts,
                      const std::function<bool(const WalkEntry&)>& visit) {
  struct Frame {
    int fd;
    std::string rel;
    Names names;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  // On any early return this closes every descriptor still on the stack. Frames popped in the loop
  // close their own descriptor before leaving, so none is closed twice.
  struct Closer {
    std::vector<Frame>& s;
    ~Closer() {
      for (auto& f : s) close(f.fd);
    }
  } closer{stack};

  std::vector<char> buf;
  const std::string root = platform::Clean(base);
  if (int e = files::CheckFault(files::Op::Open, root)) return base::Fail(base::FromErrno(e, "open", root));
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "open", root));
  stack.push_back({fd, "", {}});
  // Skipped on "." checks the root's own identity. A skipped root yields an empty, successful
  // walk.
  if (Skipped(fd, ".", opts.skip)) return base::Ok();
  auto names = ReadNames(fd, root, buf);
  if (!names) return base::Fail(names.error());
  stack.back().names = std::move(*names);

  // One entry whose path is rebuilt in place for each name: no allocation
  // per entry once it has grown to the deepest path.
  WalkEntry entry;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.names.size()) {
      close(top.fd);
      stack.pop_back();
      continue;
    }
    // The index advances before any continue below, so an entry that is skipped or cannot be
    // opened is never retried.
    const std::size_t at = top.next++;
    const char* name = top.names.c_name(at);
    entry.rel.assign(top.rel);
    if (!top.rel.empty()) entry.rel += '/';
    entry.rel += top.names.name(at);
    entry.type = TypeOf(top.fd, name, top.names.type(at));
    if (entry.type == WalkEntry::kDir && Skipped(top.fd, name, opts.skip)) continue;
    // visit sees a folder before its contents; that is what makes the order folders-first and
    // depth-first.
    if (!visit(entry)) return base::Ok();
    if (entry.type != WalkEntry::kDir) continue;
    if (opts.descend && !opts.descend(entry.rel)) continue;
    std::string abs = JoinAbs(root, entry.rel);
    int child = OpenDirAt(top.fd, name, abs);
    if (child < 0) {
      // A folder replaced by a link after it was read fails here (ELOOP or
      // ENOTDIR) and is never entered.
      if (opts.stop_on_error) return base::Fail(base::FromErrno(errno, "open", abs));
      continue;
    }
    // buf is reused here. This is safe because the parent's names were already copied into its
    // frame.
    auto child_names = ReadNames(child, abs, buf);
    if (!child_names) {
      close(child);
      if (opts.stop_on_error) return base::Fail(child_names.error());
      continue;
    }
    // The frame is pushed last: `name` and `top` point into the stack.
    stack.push_back({child, entry.rel, std::move(*child_names)});
  }
  return base::Ok();
}

base::Result<std::vector<fileEntry>> processDirectory(const std::string& folder, bool recursive,
                                                      std::size_t limit, const std::vector<files::Identity>& skip) {
  std::vector<fileEntry> out;
  bool over = false;
  WalkOptions opts;
  opts.skip = skip;
  opts.stop_on_error = true;
  // With recursive false no folder is entered, so only the folder's own entries are listed.
  opts.descend = [recursive](std::string_view) { return recursive; };
  auto st = walkTree(folder, opts, [&](const WalkEntry& e) {
    // The check fires when one more entry arrives after out is already full. So exactly limit
    // entries succeed and limit + 1 fail, and a flat listing is never limited.
    if (recursive && out.size() >= limit) {
      over = true;
      return false;
    }
    // Every type other than a folder is reported as "file", including links and FIFOs.
    out.push_back({e.rel, e.type == WalkEntry::kDir ? "directory" : "file"});
    return true;
  });
  if (!st) return base::Fail(st.error());
  if (over) return base::Failf(kListingTooLarge, "listing {} has more than {} entries", folder, limit);
  return out;
}

base::Result<std::vector<fileEntry>> listWorkspaceFiles(const SandboxView& view, std::string_view path,
                                                        bool recursive, const std::vector<files::Identity>& skip) {
  auto roots = Roots(view);
  if (roots.empty()) return base::Failf("No workspace folder is open");
  // This replaces the per-folder limit message with one naming the caller's path ("." when empty)
  // and kListingLimit. Other errors pass through unchanged.
  auto too_large = [&](const base::Error& err) -> base::Error {
    if (!err.Is(kListingTooLarge)) return err;
    std::string_view shown = path.empty() ? std::string_view(".") : path;
    return base::Errorf(kListingTooLarge, "listing {} has more than {} entries; list a subfolder or use find_files",
                        shown, kListingLimit);
  };
  if (path.empty() || path == "." || path == "./") {
    std::vector<fileEntry> all;
    // Each root is stat'd first, so a vanished root reports missingRootError rather than an open
    // failure.
    for (const auto& root : roots) {
      auto info = files::Stat(root);
      if (!info) return base::Fail(missingRootError(root));
      // The budget is shared across roots: after the first root gives 30000 entries, the second
      // may give 20000. min keeps the subtraction from going below zero.
      std::size_t left = kListingLimit - std::min(all.size(), kListingLimit);
      auto entries = processDirectory(root, recursive, left, skip);
      if (!entries) return base::Fail(too_large(entries.error()));
      all.insert(all.end(), std::make_move_iterator(entries->begin()), std::make_move_iterator(entries->end()));
    }
    return all;
  }
  auto resolved = Resolve(view, path);
  if (!resolved) return base::Fail(resolved.error());
  auto info = files::Stat(*resolved);
  if (!info) return base::Fail(info.error());
  if (!info->is_dir()) return base::Failf("not a directory: {}", path);
  auto entries = processDirectory(*resolved, recursive, kListingLimit, skip);
  if (!entries) return base::Fail(too_large(entries.error()));
  return entries;
}

base::Result<std::vector<fileEntry>> listWorkspaceFiles(const Deps& deps, std::string_view path, bool recursive) {
  return listWorkspaceFiles(deps.View(), path, recursive, DataFolderOf(deps));
}

base::Result<findFilesResult> globWorkspaceFiles(const SandboxView& view, const std::vector<std::string>& patterns,
                                                 const std::vector<std::string>& exclude, int max_count,
                                                 std::string_view path, const std::vector<files::Identity>& skip) {
  auto roots = Roots(view);
  if (roots.empty()) return base::Failf("No workspace folder is open");

  std::vector<std::string> bases;
  std::string prefix;
  if (path.empty()) {
    bases = roots;
  } else {
    auto resolved = Resolve(view, path);
    if (!resolved) return base::Fail(resolved.error());
    std::string root = RootForPath(view, *resolved);
    if (!root.empty()) {
      std::string clean_root = platform::Clean(root);
      std::string clean_path = platform::Clean(*resolved);
      std::string_view cut = clean_path;
      if (cut.starts_with(clean_root)) cut.remove_prefix(clean_root.size());
      prefix = std::string(TrimSlashes(BackslashToSlash(cut)));
      bases = {root};
    } else {
      bases = {*resolved};
    }
  }

  // For example, max_count 600 gives 500, 50 gives 50, and -5 gives 100.
  std::size_t limit = max_count <= 0 ? 100 : std::min(max_count, 500);
  std::vector<glob::Pattern> excludes;
  for (const auto& x : exclude)
    if (auto p = glob::Pattern::Compile(BackslashToSlash(x))) excludes.push_back(std::move(*p));

  findFilesResult out;
  std::unordered_set<std::string> seen;
  for (const auto& base : bases) {
    for (const auto& raw : patterns) {
      // This check runs only between patterns; the visit callback below ends a walk once the limit
      // is reached.
      if (out.files.size() >= limit) break;
      std::string text = BackslashToSlash(raw);
      if (!prefix.empty()) text = prefix + "/" + text;
      auto pattern = glob::Pattern::Compile(text);
      if (!pattern) continue;
      WalkOptions opts;
      opts.stop_on_error = false;
      opts.skip = skip;
      opts.descend = [&](std::string_view rel) { return pattern->CouldMatchBelow(rel); };
      auto st = walkTree(base, opts, [&](const WalkEntry& e) {
        if (e.type == WalkEntry::kDir || !pattern->Match(e.rel)) return true;
        if (e.type != WalkEntry::kFile) {
          // Non-regular entries are stat'd with links followed. A link to a file or a FIFO
          // therefore counts as a file, while a link to a folder is dropped.
          auto info = files::Stat(JoinAbs(base, e.rel));
          if (!info || info->is_dir()) return true;
        }
        if (!excludes.empty()) {
          std::string_view rel = e.rel;
          if (!prefix.empty() && rel.starts_with(prefix) && rel.size() > prefix.size() && rel[prefix.size()] == '/')
            rel.remove_prefix(prefix.size() + 1);
          for (const auto& x : excludes)
            if (x.Match(e.rel) || x.Match(rel)) return true;
        }
        // seen drops duplicates across patterns and bases and keeps first-seen order.
        if (seen.insert(e.rel).second) out.files.push_back(e.rel);
        return out.files.size() < limit;
      });
      // A base that cannot be walked yields nothing, like a pattern that
      // matches nothing.
      (void)st;
    }
  }
  // Reaching the limit counts as truncated even when no further match exists, so exactly limit
  // matches report true.
  out.truncated = out.files.size() >= limit;
  return out;
}

base::Result<findFilesResult> globWorkspaceFiles(const Deps& deps, const std::vector<std::string>& patterns,
                                                 const std::vector<std::string>& exclude, int max_count,
                                                 std::string_view path) {
  return globWorkspaceFiles(deps.View(), patterns, exclude, max_count, path, DataFolderOf(deps));
}

std::string firstLineOf(std::string_view text) {
  std::size_t nl = text.find('\n');
  // Only '\n' ends the line; a '\r' before it is left for TrimSpace to remove.
  if (nl != std::string_view::npos) text = text.substr(0, nl);
  return std::string(base::TrimSpace(text));
}

}  // namespace nuvra::tools
