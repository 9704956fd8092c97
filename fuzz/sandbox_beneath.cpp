// Property: every path the sandbox accepts for a workspace resolves inside
// it for the kernel too: openat2 with RESOLVE_BENEATH from the root, walking
// up past the parts that do not exist yet, never finds that it leaves. And
// a path the kernel resolves inside in full is accepted.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "fuzz/tree.h"
#include "platform/paths.h"
#include "tools/sandbox.h"

using nuvra::fuzz::Check;

namespace {

enum class Beneath { Inside, Escapes, Unresolved };

// Where rel (clean, relative) lands, as the kernel sees it from root_fd:
// the first prefix that exists decides, as a writer creating rel would
// stop there.
Beneath KernelVerdict(int root_fd, std::string rel, bool& whole_exists) {
  whole_exists = true;
  while (true) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    const char* p = rel.empty() ? "." : rel.c_str();
    long fd = ::syscall(SYS_openat2, root_fd, p, &how, sizeof how);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      return Beneath::Inside;
    }
    if (errno == EXDEV) return Beneath::Escapes;
    if (errno != ENOENT || rel.empty()) return Beneath::Unresolved;
    whole_exists = false;
    auto slash = rel.find_last_of('/');
    rel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static nuvra::fuzz::Tree tree_;  // removed again at exit
  nuvra::fuzz::Tree* tree = &tree_;
  static int root_fd = ::open(tree->root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (size > 512) return 0;
  std::string path(reinterpret_cast<const char*>(data), size);
  // "@" at the start stands for the folder holding the root and "outside",
  // so stored inputs can name absolute paths in a tree made afresh.
  if (path.starts_with("@")) path = tree->base() + path.substr(1);

  nuvra::tools::SandboxView view;
  view.has_config = true;
  view.workspace_root = tree->root();
  view.outside_access = "deny";
  auto read = nuvra::tools::Resolve(view, path);
  auto write = nuvra::tools::ResolveWrite(view, path);
  Check(bool(read) == bool(write), "in mode deny reading and writing agree", path);

  if (read) {
    const std::string& root = tree->root();
    Check(*read == root || read->starts_with(root + "/"), "an accepted path is below the root", *read);
    std::string rel = read->size() == root.size() ? "" : read->substr(root.size() + 1);
    bool whole = false;
    Check(KernelVerdict(root_fd, rel, whole) != Beneath::Escapes,
          "an accepted path stays beneath the root for the kernel", path);
  }

  // The other way: a relative path the kernel resolves inside in full.
  std::string slashed = nuvra::platform::ToSlash(path);
  if (path.find('\0') == std::string::npos && !nuvra::platform::IsAbs(slashed)) {
    std::string rel = nuvra::platform::Clean(slashed);
    if (rel == ".") rel.clear();
    if (rel != ".." && !rel.starts_with("../")) {
      bool whole = false;
      if (KernelVerdict(root_fd, rel, whole) == Beneath::Inside && whole)
        Check(bool(read), "a path the kernel finds inside is accepted", path);
    }
  }
  return 0;
}
