// A fixed tree for the file-system targets: a workspace root beside an
// "outside" folder, with links from the root that point out (to folders,
// files and missing places), stay in, form chains and loops. Built once per
// process under $TMPDIR (run-fuzz points it at /dev/shm where it can: each
// commit flushes its files) and removed at exit.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "base/files.h"
#include "fuzz/fuzz_util.h"

namespace nuvra::fuzz {

// Every entry below a folder: names, types, bytes, link targets and modes.
inline void Snapshot(const std::string& root, const std::string& rel,
                     std::map<std::string, std::string>& out) {
  DIR* d = ::opendir((rel.empty() ? root : root + "/" + rel).c_str());
  if (!d) return;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string r = rel.empty() ? n : rel + "/" + n;
    std::string full = root + "/" + r;
    struct stat st {};
    ::lstat(full.c_str(), &st);
    std::string what = std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t len = ::readlink(full.c_str(), buf, sizeof buf);
      what.append(buf, len > 0 ? static_cast<std::size_t>(len) : 0);
    } else if (S_ISDIR(st.st_mode)) {
      Snapshot(root, r, out);
    } else if (auto bytes = base::files::ReadFile(full)) {
      what += *bytes;
    }
    out[r] = what;
  }
  ::closedir(d);
}

inline std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  Snapshot(root, "", out);
  return out;
}

class Tree {
 public:
  Tree() {
    const char* t = std::getenv("TMPDIR");
    std::string parent = t && *t ? t : "/tmp";
    std::string tmpl = parent + "/nuvra-fuzz-XXXXXX";
    Check(::mkdtemp(tmpl.data()) != nullptr, "a scratch folder can be made", tmpl);
    base_ = tmpl;
    root_ = base_ + "/ws";
    outside_ = base_ + "/outside";
    Check(bool(base::files::MkdirAll(outside_ + "/sub")), "outside folder");
    Check(bool(base::files::WriteFile(outside_ + "/secret.txt", "secret\n")), "outside file");
    Check(bool(base::files::WriteFile(outside_ + "/sub/deep.txt", "deep\n")), "outside file");
    Reset();
    outside_before_ = Snapshot(outside_);
  }
  ~Tree() { (void)base::files::RemoveAll(base_); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Puts the workspace back as it was built.
  void Reset() {
    (void)base::files::RemoveAll(root_);
    Check(bool(base::files::MkdirAll(root_ + "/dir/nested")), "workspace folder");
    Check(bool(base::files::WriteFile(root_ + "/file.txt", "one\ntwo\nthree\n")), "workspace file");
    Check(bool(base::files::WriteFile(root_ + "/dir/a.txt", "a\n")), "workspace file");
    Check(bool(base::files::WriteFile(root_ + "/dir/nested/b.txt", "b\n")), "workspace file");
    const std::pair<const char*, std::string> links[] = {
        {"out_dir", "../outside"},
        {"out_abs", outside_ + "/sub"},
        {"out_file", "../outside/secret.txt"},
        {"dang_out", "../outside/missing"},
        {"dang_out_deep", "../outside/missing/deeper/x"},
        {"dang_abs", outside_ + "/gone"},
        {"chain", "chain2"},
        {"chain2", "dir/../dang_out"},
        {"in_dir", "dir"},
        {"in_file", "dir/a.txt"},
        {"dang_in", "dir/missing"},
        {"loop1", "loop2"},
        {"loop2", "loop1"},
        {"dir/up_out", "../../outside/sub"},
        {"dir/dang_up", "../../outside/new"},
    };
    for (const auto& [name, target] : links)
      Check(::symlink(target.c_str(), (root_ + "/" + name).c_str()) == 0, "workspace link", name);
  }

  // Aborts when anything outside the workspace changed, or appeared beside it.
  void CheckOutsideUntouched(std::string_view input) const {
    Check(Snapshot(outside_) == outside_before_, "nothing outside the workspace changes", input);
    DIR* d = ::opendir(base_.c_str());
    while (d) {
      auto* e = ::readdir(d);
      if (!e) break;
      std::string name = e->d_name;
      if (name != "." && name != ".." && name != "ws" && name != "outside")
        Violation("nothing appears beside the workspace", name);
    }
    if (d) ::closedir(d);
  }

  const std::string& base() const { return base_; }
  const std::string& root() const { return root_; }
  const std::string& outside() const { return outside_; }

 private:
  std::string base_, root_, outside_;
  std::map<std::string, std::string> outside_before_;
};

}  // namespace nuvra::fuzz
