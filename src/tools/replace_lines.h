// The `lines` operation of the edit tool: one inclusive, 1-based line range
// of one workspace file replaced by new text, guarded by the safe-edit
// engine. The file is read once, the range and the agent's view of those
// lines are checked, and the engine's write step replaces the file only while
// it still holds exactly the bytes read and is still the same file. The
// writer works through a descriptor of the target's folder that was judged
// by the sandbox after it was opened, so a folder swapped for a link cannot
// receive the edit; the target changes only by its final rename.
//
// Callers hold workspaceMutationMu; this adds the target's path locks.
// Thread-safe otherwise: no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "editengine/report.h"
#include "tools/atomic_write.h"
#include "tools/deps.h"

namespace nuvra::tools {

inline constexpr std::string_view kReplaceLinesTempPrefix = ".replace-lines-";
inline constexpr std::string_view kReplaceLinesTempSuffix = ".tmp";
// A larger file is refused before it is read: the edit holds several copies.
inline constexpr std::int64_t kMaxLineEditBytes = 10485760;

// Replaces lines startLine..endLine of path with content. A report comes back
// whenever the safe-edit engine ran (successful or not); an error when the
// edit was not attempted (sandbox, missing or non-regular file, identity
// change, range, originalCode mismatch). fuzzyMatch only skips the
// originalCode comparison; no approximate matching takes place.
base::Result<editengine::EditReport> replaceWorkspaceFileLines(
    const Deps& deps, std::string_view path, std::int64_t startLine, std::int64_t endLine,
    std::string_view content, std::string_view originalCode, bool fuzzyMatch);

// Replaces path with next only while it still holds exactly `expected` and is
// still the same file, through a flushed ".replace-lines-*.tmp" beside it and
// one rename, keeping its nine permission bits. `check` judges the folder the
// writer opened (its real path joined with the target's name) before anything
// is read or created there.
base::Status writeWorkspaceFileAtomic(const std::string& path, std::string_view expected,
                                      std::string_view next, const PlacedCheck& check = {});

namespace detail {
// A file's lines: split at line feeds, each text without its line feed and
// without one carriage return before it; the piece after the last line feed
// is a line too.
struct LineSpan {
  std::size_t start = 0;
  std::size_t length = 0;
};
std::vector<LineSpan> SplitLineSpans(std::string_view bytes);

// Checks the range and originalCode against bytes and returns the spliced
// text: the bytes before line startLine, content unchanged, the bytes from
// the end of line endLine's text (its line ending stays).
base::Result<std::string> SpliceLines(std::string_view bytes, std::string_view written_path,
                                      std::int64_t startLine, std::int64_t endLine,
                                      std::string_view content, std::string_view originalCode,
                                      bool fuzzyMatch);
}  // namespace detail

}  // namespace nuvra::tools
