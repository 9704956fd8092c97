// The patch text format and its parser, and the one error type of the patch
// engine. A patch changes several files all or nothing; its text is the only
// description of patches in the system. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::patchengine {

// Error codes, the values of Error::Code.
inline constexpr std::string_view kPatchTooLarge = "PATCH_TOO_LARGE";
inline constexpr std::string_view kInvalidPatch = "INVALID_PATCH";
inline constexpr std::string_view kTooManyFiles = "TOO_MANY_FILES";
inline constexpr std::string_view kTooManyOperations = "TOO_MANY_OPERATIONS";
inline constexpr std::string_view kPathOutsideWorkspace = "PATH_OUTSIDE_WORKSPACE";
inline constexpr std::string_view kFileAlreadyExists = "FILE_ALREADY_EXISTS";
inline constexpr std::string_view kIOError = "IO_ERROR";
inline constexpr std::string_view kFileNotFound = "FILE_NOT_FOUND";
inline constexpr std::string_view kNotAFile = "NOT_A_FILE";
inline constexpr std::string_view kPermissionDenied = "PERMISSION_DENIED";
inline constexpr std::string_view kStaleFile = "STALE_FILE";
inline constexpr std::string_view kFileTooLarge = "FILE_TOO_LARGE";
inline constexpr std::string_view kBinaryFile = "BINARY_FILE";
inline constexpr std::string_view kUnsupportedEncoding = "UNSUPPORTED_ENCODING";
inline constexpr std::string_view kPatchContextAmbiguous = "PATCH_CONTEXT_AMBIGUOUS";
inline constexpr std::string_view kPatchContextNotFound = "PATCH_CONTEXT_NOT_FOUND";
inline constexpr std::string_view kRollbackFailed = "ROLLBACK_FAILED";

// Every failure of the engine. Callers report Code and Message separately;
// text() is "<Code>: <Message>".
struct Error {
  std::string Code;
  std::string Message;
  std::string text() const { return Code + ": " + Message; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Limits of one patch.
inline constexpr std::size_t kMaxPatchBytes = 262144;
inline constexpr std::size_t kMaxPatchFiles = 20;
inline constexpr std::size_t kMaxPatchHunks = 50;

enum class OpKind { Add, Update, Delete };
// "add", "update" or "delete".
std::string_view ToString(OpKind k);

struct HunkLine {
  char Kind = ' ';  // ' ' context, '-' removal, '+' addition
  std::string Text;
  bool operator==(const HunkLine&) const = default;
};

struct Hunk {
  std::vector<HunkLine> Lines;
  bool operator==(const Hunk&) const = default;
};

// One file section. A move is an update with MoveTo set.
struct Op {
  OpKind Kind = OpKind::Add;
  std::string Path;    // as written, trimmed, backslashes kept
  std::string MoveTo;  // target of a move line, trimmed; empty otherwise
  std::vector<Hunk> Hunks;
  std::vector<std::string> AddLines;  // content of an add, without the '+'
  bool operator==(const Op&) const = default;
};

struct Patch {
  std::vector<Op> Ops;
};

// Parses a patch text. The first problem found is reported; codes are
// PATCH_TOO_LARGE, INVALID_PATCH, TOO_MANY_FILES or TOO_MANY_OPERATIONS.
Result<Patch> Parse(std::string_view text);

// Backslashes read as slashes: the form paths are compared and keyed in.
std::string normalizePath(std::string_view p);

}  // namespace nuvra::patchengine
