// Test-only helpers of the patch engine tests: a scratch workspace with a
// resolver, a snapshot of a whole tree (names, bytes, modes, link targets)
// and readable forms of errors and parsed patches.
#pragma once

#include <dirent.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "patchengine/apply.h"
#include "patchengine/fs_detail.h"

namespace nuvra::patchengine::testing {

// "CODE: message" of a failed result, or "ok".
template <class T>
std::string Outcome(const Result<T>& r) {
  return r ? std::string("ok") : r.error().text();
}

// The text of a patch, opening and closing lines added.
inline std::string P(const std::string& body) {
  return "*** Begin Patch\n" + body + "*** End Patch\n";
}

struct Entry {
  char type = 'f';  // 'f' file, 'd' folder, 'l' symbolic link
  std::string bytes;  // content, or the link's target
  mode_t mode = 0;
  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

inline void PrintTo(const Entry& e, std::ostream* os) {
  *os << e.type << " " << std::oct << e.mode << std::dec << " \"" << e.bytes << "\"";
}

inline void Snap(const std::string& root, const std::string& rel, Tree& out) {
  DIR* d = opendir((rel.empty() ? root : root + "/" + rel).c_str());
  if (!d) return;
  while (auto* ent = readdir(d)) {
    std::string n = ent->d_name;
    if (n == "." || n == "..") continue;
    std::string r = rel.empty() ? n : rel + "/" + n;
    std::string full = root + "/" + r;
    struct stat st {};
    lstat(full.c_str(), &st);
    Entry e;
    e.mode = st.st_mode & 07777;
    if (S_ISLNK(st.st_mode)) {
      e.type = 'l';
      char buf[4096];
      ssize_t len = readlink(full.c_str(), buf, sizeof buf);
      e.bytes.assign(buf, len > 0 ? static_cast<std::size_t>(len) : 0);
      e.mode = 0;
    } else if (S_ISDIR(st.st_mode)) {
      e.type = 'd';
      Snap(root, r, out);
    } else {
      e.bytes = *base::files::ReadFile(full);
    }
    out[r] = e;
  }
  closedir(d);
}

// Staged files left anywhere under root.
inline std::vector<std::string> StagedLeft(const Tree& t) {
  std::vector<std::string> out;
  for (const auto& [name, e] : t) {
    auto slash = name.find_last_of('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (base.rfind(".patch-", 0) == 0) out.push_back(name);
  }
  return out;
}

// A folder in memory when the system has one (/dev/shm), for tests that
// run thousands of patches: every commit flushes its files, which costs
// milliseconds on a disk. Empty when there is none.
inline std::string MemoryFolder() {
  struct statfs fs {};
  if (::statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && ::access("/dev/shm", W_OK) == 0)
    return "/dev/shm";
  return "";
}

class Workspace {
 public:
  // A scratch folder under `parent`, or under $TMPDIR (else /tmp).
  explicit Workspace(std::string parent = "") {
    if (parent.empty()) {
      const char* t = std::getenv("TMPDIR");
      parent = t && *t ? t : "/tmp";
    }
    std::string tmpl = parent + "/nuvra-patch-XXXXXX";
    root_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    EXPECT_FALSE(root_.empty()) << parent;
  }
  ~Workspace() { (void)base::files::RemoveAll(root_); }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const std::string& root() const { return root_; }
  std::string Abs(const std::string& rel) const { return root_ + "/" + rel; }

  void Write(const std::string& rel, const std::string& bytes, mode_t mode = 0644) {
    std::string p = Abs(rel);
    ASSERT_TRUE(base::files::MkdirAll(detail::DirOf(p)));
    ASSERT_TRUE(base::files::WriteFile(p, bytes, mode));
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  std::string Read(const std::string& rel) const {
    auto r = base::files::ReadFile(Abs(rel));
    return r ? *r : std::string("<missing>");
  }
  mode_t Mode(const std::string& rel) const {
    auto st = base::files::Lstat(Abs(rel));
    return st ? (st->mode & 07777) : 0;
  }
  bool Exists(const std::string& rel) const { return base::files::Exists(Abs(rel)); }

  Tree Snapshot() const {
    Tree t;
    Snap(root(), "", t);
    return t;
  }

  // Relative paths resolve below the root; anything that leaves it is
  // refused, as the workspace sandbox does.
  Resolver resolver() const {
    std::string r = root();
    return [r](const std::string& p) -> base::Result<std::string> {
      std::string n = normalizePath(p);
      std::string abs = detail::CleanPath(n.size() && n[0] == '/' ? n : r + "/" + n);
      if (abs != r && abs.rfind(r + "/", 0) != 0)
        return base::Failf("path {} is outside the workspace sandbox", p);
      return abs;
    };
  }

  Result<ApplyResult> Apply(const std::string& text, const ExpectedVersions& expected = {},
                            bool fuzzy = false, const BeforeRenameHook& hook = {}) const {
    return patchengine::Apply(base::Context::Background(), text, expected, fuzzy, resolver(), hook);
  }

 private:
  std::string root_;
};

}  // namespace nuvra::patchengine::testing
