// Property: a patch, whatever its text, applied and committed on a workspace
// whose links point out of it (to folders, files and missing places) with
// the workspace sandbox as its resolver, never changes anything outside the
// workspace: the folder beside it stays byte-identical and nothing new
// appears next to it.
#include <cstdint>
#include <string>

#include "base/context.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/tree.h"
#include "patchengine/apply.h"
#include "tools/sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static nuvra::fuzz::Tree tree_;  // removed again at exit
  nuvra::fuzz::Tree* tree = &tree_;
  nuvra::fuzz::Input in(data, size);
  const std::uint8_t flags = in.Byte();
  const std::string text(in.Rest());

  nuvra::tools::SandboxView view;
  view.has_config = true;
  view.workspace_root = tree->root();
  // The mode the write tools use by default: no writes outside, except
  // scratch files in the temporary folder, which is not where the tree is.
  view.outside_access = (flags & 1) ? "deny" : "read";
  nuvra::patchengine::Resolver resolver = [&](const std::string& p) {
    return nuvra::tools::ResolveWrite(view, p);
  };
  (void)nuvra::patchengine::Apply(nuvra::base::Context::Background(), text, {}, (flags & 2) != 0,
                                  resolver, {});
  tree->CheckOutsideUntouched(text);
  tree->Reset();
  return 0;
}
