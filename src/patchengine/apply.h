// Applying a patch: every named file is read and checked, every new content
// is computed in memory, and only then are the results committed all or
// nothing (commit.cpp) and rendered as one diff text (diff.cpp).
//
// Thread contract: Apply keeps no state between calls and takes no lock; its
// caller keeps other writers of the workspace away from every section path
// and move target for the whole call. Changes by other programs are detected
// by the identity and content re-checks, never locked out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "patchengine/patch.h"
#include "patchengine/rename_hook.h"

namespace nuvra::patchengine {

// A file larger than this is refused before it is read.
inline constexpr std::int64_t kMaxFileBytes = 10485760;
// NUL bytes are only looked for this far.
inline constexpr std::size_t kBinaryProbeBytes = 8192;
// The diff text is cut to this many bytes.
inline constexpr std::size_t kMaxDiffBytes = 65536;

// One applied hunk, in the lines of the file before the patch.
struct hunkSpan {
  long origStart = 0;  // 0-based line where the anchor lines began
  long origLen = 0;    // lines replaced
  long newLen = 0;     // lines that replaced them
};

// The result of one section, in patch order. The first seven fields are what
// the caller reports; the rest feeds the commit and the diff.
struct FileResult {
  OpKind Action = OpKind::Add;
  std::string Path;        // as written in the patch
  std::string DestPath;    // move target as written; empty when none
  std::string OldVersion;  // empty for an add
  std::string NewVersion;  // empty for a delete
  int Additions = 0;
  int Deletions = 0;

  std::string abs;      // resolved Path
  std::string absDest;  // resolved move target, or abs when it names the file itself
  std::string origBytes;
  std::string newBytes;  // unused for a delete
  bool isNew = false;    // an add
  std::vector<std::string> origLines;
  std::vector<std::string> newLines;
  std::vector<hunkSpan> hunks;
};

// Path as written -> absolute path to read and write, or an error when the
// path lies outside what may be written (any error refuses the section).
using Resolver = std::function<base::Result<std::string>(const std::string& path)>;

// Path with backslashes read as slashes -> content version the caller read.
using ExpectedVersions = std::map<std::string, std::string, std::less<>>;

struct ApplyResult {
  std::vector<FileResult> Files;
  std::string Diff;
  bool DiffTruncated = false;
};

// Parses, applies in memory, commits and renders the diff. `hook` may be
// empty; it is called once per move during the commit.
Result<ApplyResult> Apply(const base::Context& ctx, std::string_view patchText,
                          const ExpectedVersions& expected, bool fuzzy, const Resolver& resolver,
                          const BeforeRenameHook& hook);

// Content version of bytes: "sha256:" and 64 lowercase hex digits.
std::string hashVersion(std::string_view bytes);

// The steps of Apply, exposed for their tests.

// Writes the results all or nothing; on failure the completed steps are
// undone newest first.
Status commit(const base::Context& ctx, std::vector<FileResult>& results,
              const BeforeRenameHook& hook);

struct DiffText {
  std::string text;
  bool truncated = false;
};
DiffText buildDiff(const std::vector<FileResult>& results);

// The text of a file as lines: byte-order mark dropped, CR LF (and then lone
// carriage returns) read as line feeds when the file has any CR LF, the empty
// piece after a final line end dropped.
struct SplitText {
  std::vector<std::string> lines;
  bool bom = false;
  bool crlf = false;
};
SplitText splitAndCount(std::string_view bytes);

}  // namespace nuvra::patchengine
