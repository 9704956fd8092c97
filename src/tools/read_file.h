// Reading one workspace file for the read tools: as decoded text with a line
// range and a character limit (readWorkspaceFile), or as raw text with the
// whole file's content version (readOneFileForBatch, the read tool's files
// operation and the batch tool).
//
// Both stream the file through the shared bounded reader, so a FIFO or device
// is refused without blocking and memory stays within a few times the
// character limit whatever the file's size; the answers are those of reading
// the whole file at once. Character counts are Unicode code points. Paths are
// already resolved by the sandbox. Thread-safe: no state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/bounded_read.h"
#include "base/error.h"

namespace nuvra::tools {

inline constexpr std::int64_t kDefaultMaxCharacters = 100000;

struct ReadText {
  std::string text;
  bool truncated = false;
};

// Reads path and decodes it with decodeText's rules (encoding "" is UTF-8;
// exactly "base64" gives the standard base64 text of the bytes, no line
// range). Lines start_line..end_line (1-based, inclusive; 0 or less: absent)
// joined with "\n", cut to max_chars characters (at least 1). Errors: the
// read's, "Start line %d is out of range (1-%d)" and "End line %d is less
// than start line %d".
base::Result<ReadText> readWorkspaceFile(const std::string& path, std::string_view encoding,
                                         std::int64_t max_chars, std::int64_t start_line,
                                         std::int64_t end_line,
                                         const base::files::OpenedCheck& check = {},
                                         const base::files::KnownPath& known = {});

// One file of a files read. JSON keys in this order; next_start_line left out
// when absent, error when empty.
struct readFilesResult {
  std::string path;     // as the caller wrote it
  std::string content;  // the file's bytes; each byte that is not valid UTF-8 as U+FFFD
  std::string version;  // base::ContentVersion of the whole file
  bool truncated = false;
  bool has_more = false;
  std::optional<std::int64_t> next_start_line;
  std::string error;
};
boost::json::value toJson(const readFilesResult& r);

// Reads resolved (hashing every byte) and fills the result for `written`.
// Lines are counted in the raw bytes; a cut content asks for its cut line
// again next (or for the line after it when that line alone exceeds the
// limit), so paging never skips text nor repeats a request forever.
readFilesResult readOneFileForBatch(const std::string& resolved, std::string_view written,
                                    std::int64_t start_line, std::int64_t end_line,
                                    std::int64_t max_chars,
                                    const base::files::OpenedCheck& check = {},
                                    const base::files::KnownPath& known = {});

}  // namespace nuvra::tools
