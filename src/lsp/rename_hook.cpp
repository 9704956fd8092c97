/*
 * Adapts the manager into the patch engine's before-rename hook: the closure warms up the source
 * file, has the manager apply its willRename edits, and converts each applied file edit into a
 * RenameHookChange, passing failures through.
 */
#include "lsp/rename_hook.h"

namespace nuvra::lsp {

patchengine::BeforeRenameHook lspBeforeRenameHook(Manager* manager) {
  return [manager](const base::Context& ctx,
                   const patchengine::RenamePair& move) -> base::Result<std::vector<patchengine::RenameHookChange>> {
    manager->WarmupForFile(move.from);
    auto applied = manager->WillRename(ctx, move.from, move.to);
    if (!applied) return base::Fail(applied.error());
    std::vector<patchengine::RenameHookChange> out;
    out.reserve(applied->size());
    for (auto& a : *applied) {
      out.push_back(patchengine::RenameHookChange{std::move(a.path), std::move(a.before), std::move(a.after), a.mode,
                                                  a.identity});
    }
    return out;
  };
}

}  // namespace nuvra::lsp
