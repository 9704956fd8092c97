// File helpers the engine needs beyond base::files (whose bounded reader it
// reads targets with): the byte comparison, the staged-file writer with one
// error per step, and lexical path helpers. Every system call passes the fault seam (files::CheckFault) so the
// tests can fail any step. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/paths.h"
#include "patchengine/patch.h"

namespace nuvra::patchengine::detail {

// Whether the file at path holds exactly `want`, reading at most one byte
// more than that.
base::Result<bool> HoldsBytes(const std::string& path, std::string_view want);

// The process's file-creation mask, read without changing it.
mode_t ProcessUmask();

// Creates ".patch-<random>.tmp" in target's folder with `mode`, writes,
// flushes and closes it; returns its path. PERMISSION_DENIED when it cannot
// be created, IO_ERROR for a later step (the staged file is then removed).
Result<std::string> writeStageFile(const std::string& target, std::string_view bytes, mode_t mode);

// The platform's path rules ('\' read as '/', lexical clean).
inline std::string CleanPath(std::string_view p) { return platform::Clean(p); }
inline std::string DirOf(const std::string& p) { return platform::Dir(p); }

}  // namespace nuvra::patchengine::detail
