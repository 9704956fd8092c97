// The before-rename hook of a patch: what a patch asks of whoever keeps other
// files consistent with a move (today the language servers, which rewrite
// import paths that name the moved file).
//
// Contract for implementers:
// - The hook is called once for every move of a patch, in patch order, before
//   that move's own checks, with the absolute source and destination paths.
//   It runs on the thread that applies the patch, under the caller's locks.
// - It either applies all of its changes and returns one RenameHookChange per
//   file it replaced, in the order it replaced them, or it returns an error
//   having left no change behind (undoing what it had already written).
// - The changes it returns become part of the patch: when a later step of the
//   same patch fails, the patch engine puts `before` back into each changed
//   file, newest first, but only while the file still holds `after` (and, when
//   `identity` is known, is still the file the hook left there). A file that
//   changed again since is left as it is and named in the rollback error.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"

namespace nuvra::patchengine {

// The move a hook is asked about: absolute, cleaned paths.
struct RenamePair {
  std::string from;
  std::string to;
};

// One file that the hook replaced.
struct RenameHookChange {
  std::string path;    // absolute path of the changed file
  std::string before;  // its bytes before the hook changed it
  std::string after;   // the bytes the hook left in it
  mode_t mode = 0644;  // permission bits to give it back with
  // Identity of the file right after the hook replaced it; nullopt when the
  // hook could not look it up (the undo then checks the content alone).
  std::optional<base::files::Identity> identity;
};

using BeforeRenameHook = std::function<base::Result<std::vector<RenameHookChange>>(
    const base::Context& ctx, const RenamePair& move)>;

}  // namespace nuvra::patchengine
