// The patch engine's before-rename hook backed by the workspace's language
// servers: for a move it warms the old file up in its server, then gathers
// and applies the servers' rename edits, and returns what it changed so a
// patch that fails later can put those files back.
#pragma once

#include "lsp/manager.h"
#include "patchengine/rename_hook.h"

namespace nuvra::lsp {

// The manager must outlive the hook.
patchengine::BeforeRenameHook lspBeforeRenameHook(Manager* manager);

}  // namespace nuvra::lsp
