// One glob over a tree, as a whole process: the glob service walks the root
// (nothing cached) for the pattern and prints how many files matched. Timed
// from outside beside `rg --files` by bench/glob.sh.
//   nuvra_bench_glob <root> <pattern>
#include <cstdio>
#include <string>

#include "tools/sandbox.h"
#include "tools/workspace_listing.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <root> <pattern>\n", argv[0]);
    return 2;
  }
  nuvra::tools::SandboxView view;
  view.has_config = true;
  view.workspace_root = argv[1];
  view.outside_access = "deny";
  auto r = nuvra::tools::globWorkspaceFiles(view, {argv[2]}, {}, 500, "");
  if (!r) {
    std::fprintf(stderr, "glob: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("%zu\n", r->files.size());
  return 0;
}
