// The records exchanged with language servers, their JSON forms, and the
// conversions the tools share: paths to `file` URIs and back, LSP positions
// (UTF-16 code units) to byte offsets, language identifiers and the key under
// which diagnostics are stored. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace nuvra::lsp {

namespace bj = boost::json;

struct Position {
  std::int64_t line = 0;
  std::int64_t character = 0;  // UTF-16 code units
  bool operator==(const Position&) const = default;
};

struct Range {
  Position start;
  Position end;
  bool operator==(const Range&) const = default;
};

struct Location {
  std::string uri;
  Range range;
  bool operator==(const Location&) const = default;
};

struct TextEdit {
  Range range;
  std::string newText;
  bool operator==(const TextEdit&) const = default;
};

// One entry of `documentChanges`; a version sent with the document is not read.
struct VersionedTextEdits {
  std::string uri;  // textDocument.uri
  std::vector<TextEdit> edits;
};

struct WorkspaceEdit {
  std::map<std::string, std::vector<TextEdit>> changes;
  std::vector<VersionedTextEdits> documentChanges;
  bool empty() const { return changes.empty() && documentChanges.empty(); }
};

struct Diagnostic {
  Range range;
  std::int64_t severity = 0;  // 1 error, 2 warning, 3 information, 4 hint
  std::string message;
  std::string source;
};

// Carries both result forms of the symbol requests: the hierarchical document
// symbol (ranges, children) and the flat symbol information (location,
// containerName).
struct DocumentSymbol {
  std::string name;
  std::string detail;
  std::int64_t kind = 0;
  Range range;
  Range selectionRange;
  std::vector<DocumentSymbol> children;
  std::optional<Location> location;
  std::string containerName;
};

struct ServerCapabilities {
  bool hoverProvider = false;
  bool documentSymbolProvider = false;
  bool workspaceSymbolProvider = false;
  bj::value textDocumentSync;                 // kept as received
  std::optional<bj::value> willRename;        // workspace.fileOperations.willRename
  bool SupportsWillRename() const { return willRename.has_value() && !willRename->is_null(); }
};

// JSON forms. Decoders fail on a value of the wrong type; absent keys and
// nulls leave fields at their zero values; other keys are ignored.
bj::value ToJSON(const Position& p);
bj::value ToJSON(const Range& r);
bj::value ToJSON(const TextEdit& e);
bj::value ToJSON(const Diagnostic& d);
bj::value ToJSON(const DocumentSymbol& s);
bj::value ToJSON(const WorkspaceEdit& e);
base::Result<Range> DecodeRange(const bj::value& v);
base::Result<std::vector<Diagnostic>> DecodeDiagnostics(const bj::value& v);
base::Result<std::vector<DocumentSymbol>> DecodeDocumentSymbols(const bj::value& v);
base::Result<WorkspaceEdit> DecodeWorkspaceEdit(const bj::value& v);
ServerCapabilities DecodeCapabilities(const bj::value& v);

// A file path as a `file` URI: "\" read as "/", a leading "/" added when
// missing, the path percent-encoded (letters, digits and -_.~$&+,/:;=@ stay).
std::string pathToURI(std::string_view path);
// The percent-decoded path of a `file` URI (host ignored); any other text is
// returned unchanged.
std::string uriToPath(std::string_view uri);
inline std::string PathToURI(std::string_view path) { return pathToURI(path); }
inline std::string URIToPath(std::string_view uri) { return uriToPath(uri); }

// Index in UTF-16 code units of the first occurrence of needle in line, or -1;
// an empty needle gives 0. An invalid byte counts as one unit.
std::int64_t utf16IndexInLine(std::string_view line, std::string_view needle);
inline std::int64_t Utf16IndexInLine(std::string_view line, std::string_view needle) {
  return utf16IndexInLine(line, needle);
}

// Byte offset of an LSP position in text, or -1 when the position is not in
// the text (past the end of its line, inside a surrogate pair, ...).
std::int64_t positionToOffset(std::string_view text, const Position& pos);

// The extension of a path: from its last "." when no separator follows it.
std::string extensionOf(std::string_view path);
// The language identifier of a path ("plaintext" when unknown).
std::string languageIDFor(std::string_view path);
// The key of stored diagnostics: a "file:" URI becomes its path; the path is
// cleaned. Letter case is kept: two spellings differing in case are two files.
std::string canonicalKey(std::string_view pathOrURI);

}  // namespace nuvra::lsp
