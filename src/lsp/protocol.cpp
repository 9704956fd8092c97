/*
 * Converts between the JSON of the Language Server Protocol and the records in protocol.h. It also
 * maps paths to file URIs and back, and LSP positions in UTF-16 units to byte offsets. The
 * decoders share small helpers that treat a null value as absent and fail with "json: cannot
 * decode KEY into TYPE" when a value has the wrong type. Nested decoders pass such errors up
 * unchanged, except that workspace edit errors get a "decode workspace edit" prefix. The encoders
 * leave out optional fields that are empty or zero. The only state is constant tables.
 */
#include "lsp/protocol.h"

#include <algorithm>
#include <unordered_map>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "platform/paths.h"

namespace nuvra::lsp {

namespace {

// The key is a JSON key or a label for the value, e.g. "json: cannot decode line into integer".
base::Error typeError(std::string_view key, std::string_view want) {
  return base::Errorf("json: cannot decode {} into {}", key, want);
}

// A null value counts as missing, so callers leave the target field at its default.
const bj::value* field(const bj::object& o, std::string_view key) {
  const bj::value* v = base::json::FindKey(o, key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

// Accepts an int64, a uint64 up to INT64_MAX, or a double with no fraction (3.0 gives 3). A value
// such as 3.5 or "3" fails. An absent or null key leaves out untouched.
base::Status getInt(const bj::object& o, std::string_view key, std::int64_t& out) {
  const bj::value* v = field(o, key);
  if (v == nullptr) return base::Ok();
  if (v->is_int64()) {
    out = v->as_int64();
  } else if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v->as_uint64());
  } else if (v->is_double() && v->as_double() == static_cast<double>(static_cast<std::int64_t>(v->as_double()))) {
    out = static_cast<std::int64_t>(v->as_double());
  } else {
    return base::Fail(typeError(key, "integer"));
  }
  return base::Ok();
}

// An absent or null key leaves out untouched; any value that is not a string fails.
base::Status getString(const bj::object& o, std::string_view key, std::string& out) {
  const bj::value* v = field(o, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_string()) return base::Fail(typeError(key, "string"));
  out = std::string(v->as_string());
  return base::Ok();
}

// The pointer refers into v and is valid only as long as v is.
base::Result<const bj::object*> asObject(const bj::value& v, std::string_view what) {
  if (!v.is_object()) return base::Fail(typeError(what, "object"));
  return &v.as_object();
}

// A missing line or character stays 0.
base::Result<Position> decodePosition(const bj::value& v) {
  auto o = asObject(v, "position");
  if (!o) return base::Fail(o.error());
  Position p;
  if (auto s = getInt(**o, "line", p.line); !s) return base::Fail(s.error());
  if (auto s = getInt(**o, "character", p.character); !s) return base::Fail(s.error());
  return p;
}

base::Status decodeRangeField(const bj::object& o, std::string_view key, Range& out) {
  const bj::value* v = field(o, key);
  if (v == nullptr) return base::Ok();
  auto r = DecodeRange(*v);
  if (!r) return base::Fail(r.error());
  out = *r;
  return base::Ok();
}

// A null pointer gives an empty list. A null element becomes a default TextEdit (zero range, empty
// text), so the elements keep their positions.
base::Result<std::vector<TextEdit>> decodeTextEdits(const bj::value* v) {
  std::vector<TextEdit> out;
  if (v == nullptr) return out;
  if (!v->is_array()) return base::Fail(typeError("edits", "array"));
  for (const bj::value& e : v->as_array()) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    auto o = asObject(e, "edit");
    if (!o) return base::Fail(o.error());
    TextEdit te;
    if (auto s = decodeRangeField(**o, "range", te.range); !s) return base::Fail(s.error());
    if (auto s = getString(**o, "newText", te.newText); !s) return base::Fail(s.error());
    out.push_back(std::move(te));
  }
  return out;
}

// Decodes both symbol shapes into one record. A null entry gives a default symbol, children are
// decoded recursively, and location is set only when present and not null.
base::Result<DocumentSymbol> decodeSymbol(const bj::value& v) {
  DocumentSymbol s;
  if (v.is_null()) return s;
  auto o = asObject(v, "symbol");
  if (!o) return base::Fail(o.error());
  const bj::object& obj = **o;
  if (auto r = getString(obj, "name", s.name); !r) return base::Fail(r.error());
  if (auto r = getString(obj, "detail", s.detail); !r) return base::Fail(r.error());
  if (auto r = getInt(obj, "kind", s.kind); !r) return base::Fail(r.error());
  if (auto r = decodeRangeField(obj, "range", s.range); !r) return base::Fail(r.error());
  if (auto r = decodeRangeField(obj, "selectionRange", s.selectionRange); !r) return base::Fail(r.error());
  if (const bj::value* c = field(obj, "children")) {
    auto kids = DecodeDocumentSymbols(*c);
    if (!kids) return base::Fail(kids.error());
    s.children = std::move(*kids);
  }
  if (const bj::value* l = field(obj, "location")) {
    auto lo = asObject(*l, "location");
    if (!lo) return base::Fail(lo.error());
    Location loc;
    if (auto r = getString(**lo, "uri", loc.uri); !r) return base::Fail(r.error());
    if (auto r = decodeRangeField(**lo, "range", loc.range); !r) return base::Fail(r.error());
    s.location = loc;
  }
  if (auto r = getString(obj, "containerName", s.containerName); !r) return base::Fail(r.error());
  return s;
}

// True for true or for an options object; false, null, a missing key or any other value give
// false.
bool providerFlag(const bj::object& o, std::string_view key) {
  const bj::value* v = base::json::FindKey(o, key);
  if (v == nullptr) return false;
  return (v->is_bool() && v->as_bool()) || v->is_object();
}

// Letters, digits and the listed marks stay as they are. Any other byte, including "%", space and
// each byte of a multibyte character, is percent-encoded.
bool keepsByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ',':
    case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// UTF-16 code units of a text; an invalid byte is one unit (U+FFFD).
std::vector<char16_t> utf16Units(std::string_view s) {
  std::vector<char16_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // DecodeRune sets n to the byte length it consumed; starting at 1 keeps the loop moving.
    std::size_t n = 1;
    char32_t r = base::DecodeRune(s, i, &n);
    // Characters above U+FFFF become a surrogate pair; U+1F600 gives 0xD83D then 0xDE00.
    if (r > 0xFFFF) {
      r -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
    i += n;
  }
  return out;
}

}  // namespace

bj::value ToJSON(const Position& p) { return bj::object{{"line", p.line}, {"character", p.character}}; }

bj::value ToJSON(const Range& r) { return bj::object{{"start", ToJSON(r.start)}, {"end", ToJSON(r.end)}}; }

bj::value ToJSON(const TextEdit& e) { return bj::object{{"range", ToJSON(e.range)}, {"newText", e.newText}}; }

// Severity 0 and an empty source are left out; message is always written, even when empty.
bj::value ToJSON(const Diagnostic& d) {
  bj::object o;
  o["range"] = ToJSON(d.range);
  if (d.severity != 0) o["severity"] = d.severity;
  o["message"] = d.message;
  if (!d.source.empty()) o["source"] = d.source;
  return o;
}

// name, kind, range and selectionRange are always written; children, location and containerName
// only when set.
bj::value ToJSON(const DocumentSymbol& s) {
  bj::object o;
  o["name"] = s.name;
  if (!s.detail.empty()) o["detail"] = s.detail;
  o["kind"] = s.kind;
  o["range"] = ToJSON(s.range);
  o["selectionRange"] = ToJSON(s.selectionRange);
  if (!s.children.empty()) {
    bj::array kids;
    for (const auto& c : s.children) kids.push_back(ToJSON(c));
    o["children"] = std::move(kids);
  }
  if (s.location) o["location"] = bj::object{{"uri", s.location->uri}, {"range", ToJSON(s.location->range)}};
  if (!s.containerName.empty()) o["containerName"] = s.containerName;
  return o;
}

// Each form is written only when non-empty, so an empty edit encodes as {}. documentChanges
// entries carry no version.
bj::value ToJSON(const WorkspaceEdit& e) {
  bj::object o;
  if (!e.changes.empty()) {
    bj::object ch;
    for (const auto& [uri, edits] : e.changes) {
      bj::array a;
      for (const auto& te : edits) a.push_back(ToJSON(te));
      ch[uri] = std::move(a);
    }
    o["changes"] = std::move(ch);
  }
  if (!e.documentChanges.empty()) {
    bj::array dc;
    for (const auto& d : e.documentChanges) {
      bj::array a;
      for (const auto& te : d.edits) a.push_back(ToJSON(te));
      dc.push_back(bj::object{{"textDocument", bj::object{{"uri", d.uri}}}, {"edits", std::move(a)}});
    }
    o["documentChanges"] = std::move(dc);
  }
  return o;
}

base::Result<Range> DecodeRange(const bj::value& v) {
  Range r;
  if (v.is_null()) return r;
  auto o = asObject(v, "range");
  if (!o) return base::Fail(o.error());
  if (const bj::value* s = field(**o, "start")) {
    auto p = decodePosition(*s);
    if (!p) return base::Fail(p.error());
    r.start = *p;
  }
  if (const bj::value* e = field(**o, "end")) {
    auto p = decodePosition(*e);
    if (!p) return base::Fail(p.error());
    r.end = *p;
  }
  return r;
}

// Null gives an empty list. A null element becomes a default diagnostic rather than being dropped.
base::Result<std::vector<Diagnostic>> DecodeDiagnostics(const bj::value& v) {
  std::vector<Diagnostic> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return base::Fail(typeError("diagnostics", "array"));
  for (const bj::value& e : v.as_array()) {
    Diagnostic d;
    if (!e.is_null()) {
      auto o = asObject(e, "diagnostic");
      if (!o) return base::Fail(o.error());
      if (auto s = decodeRangeField(**o, "range", d.range); !s) return base::Fail(s.error());
      if (auto s = getInt(**o, "severity", d.severity); !s) return base::Fail(s.error());
      if (auto s = getString(**o, "message", d.message); !s) return base::Fail(s.error());
      if (auto s = getString(**o, "source", d.source); !s) return base::Fail(s.error());
    }
    out.push_back(std::move(d));
  }
  return out;
}

// The first element that fails to decode fails the whole list.
base::Result<std::vector<DocumentSymbol>> DecodeDocumentSymbols(const bj::value& v) {
  std::vector<DocumentSymbol> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return base::Fail(typeError("symbols", "array"));
  for (const bj::value& e : v.as_array()) {
    auto s = decodeSymbol(e);
    if (!s) return base::Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

base::Result<WorkspaceEdit> DecodeWorkspaceEdit(const bj::value& v) {
  WorkspaceEdit out;
  if (v.is_null()) return out;
  auto o = asObject(v, "workspace edit");
  if (!o) return base::Fail(base::Wrap(o.error(), "decode workspace edit"));
  if (const bj::value* ch = field(**o, "changes")) {
    if (!ch->is_object()) return base::Fail(base::Wrap(typeError("changes", "object"), "decode workspace edit"));
    for (const auto& kv : ch->as_object()) {
      // A null list under a URI still creates that URI's key in changes, holding no edits.
      auto edits = decodeTextEdits(kv.value().is_null() ? nullptr : &kv.value());
      if (!edits) return base::Fail(base::Wrap(edits.error(), "decode workspace edit"));
      auto& slot = out.changes[std::string(kv.key())];
      slot.insert(slot.end(), edits->begin(), edits->end());
    }
  }
  if (const bj::value* dc = field(**o, "documentChanges")) {
    if (!dc->is_array()) return base::Fail(base::Wrap(typeError("documentChanges", "array"), "decode workspace edit"));
    for (const bj::value& e : dc->as_array()) {
      VersionedTextEdits vte;
      // A null entry, or one without textDocument or edits, is still appended with an empty uri or
      // edit list. This covers entries of other kinds as well.
      if (!e.is_null()) {
        auto eo = asObject(e, "documentChanges entry");
        if (!eo) return base::Fail(base::Wrap(eo.error(), "decode workspace edit"));
        if (const bj::value* td = field(**eo, "textDocument")) {
          auto tdo = asObject(*td, "textDocument");
          if (!tdo) return base::Fail(base::Wrap(tdo.error(), "decode workspace edit"));
          if (auto s = getString(**tdo, "uri", vte.uri); !s) return base::Fail(base::Wrap(s.error(), "decode workspace edit"));
        }
        auto edits = decodeTextEdits(field(**eo, "edits"));
        if (!edits) return base::Fail(base::Wrap(edits.error(), "decode workspace edit"));
        vte.edits = std::move(*edits);
      }
      out.documentChanges.push_back(std::move(vte));
    }
  }
  return out;
}

// A value that is not an object gives all defaults. textDocumentSync is copied even when null,
// because it is looked up without the null filter. willRename is set only when its value is
// present and not null inside workspace.fileOperations.
ServerCapabilities DecodeCapabilities(const bj::value& v) {
  ServerCapabilities c;
  if (!v.is_object()) return c;
  const bj::object& o = v.as_object();
  c.hoverProvider = providerFlag(o, "hoverProvider");
  c.documentSymbolProvider = providerFlag(o, "documentSymbolProvider");
  c.workspaceSymbolProvider = providerFlag(o, "workspaceSymbolProvider");
  if (const bj::value* s = base::json::FindKey(o, "textDocumentSync")) c.textDocumentSync = *s;
  if (const bj::value* w = field(o, "workspace"); w && w->is_object()) {
    if (const bj::value* f = field(w->as_object(), "fileOperations"); f && f->is_object()) {
      if (const bj::value* r = field(f->as_object(), "willRename")) c.willRename = *r;
    }
  }
  return c;
}

std::string pathToURI(std::string_view path) {
  std::string p = platform::ToSlash(path);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  out.reserve(out.size() + p.size());
  for (unsigned char c : p) {
    if (keepsByte(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string uriToPath(std::string_view uri) {
  auto u = boost::urls::parse_uri(uri);
  // The scheme is compared without regard to case. Text that does not parse as a URI, or that uses
  // another scheme, comes back unchanged.
  if (!u || !base::EqualFoldAscii(u->scheme(), "file")) return std::string(uri);
  // On this platform a file URI's path is the absolute path itself, leading
  // "/" included; a host part is ignored.
  return std::string(u->path());
}

// Both texts are compared as UTF-16 units; in "😀x" the needle "x" is at index 2, because the emoji
// takes two units.
std::int64_t utf16IndexInLine(std::string_view line, std::string_view needle) {
  if (needle.empty()) return 0;
  auto l = utf16Units(line);
  auto n = utf16Units(needle);
  auto it = std::search(l.begin(), l.end(), n.begin(), n.end());
  if (it == l.end()) return -1;
  return it - l.begin();
}

std::int64_t positionToOffset(std::string_view text, const Position& pos) {
  // A negative line or character is never in the text.
  if (pos.line < 0 || pos.character < 0) return -1;
  std::size_t start = 0;
  for (std::int64_t i = 0; i < pos.line; ++i) {
    std::size_t nl = text.find('\n', start);
    // The text has fewer lines than pos.line + 1.
    if (nl == std::string_view::npos) return -1;
    start = nl + 1;
  }
  // A trailing "\r" is not part of the line, so the end of a CRLF line maps to the byte before
  // "\r".
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) {
    end = text.size();
  } else if (end > start && text[end - 1] == '\r') {
    --end;
  }
  std::string_view line = text.substr(start, end - start);
  std::int64_t units = 0;
  std::size_t i = 0;
  // Walks the line one character at a time, counting units. For "ab\ncd" and {1, 1}, start is 3,
  // "c" brings units to 1 at i = 1, and the result is 4.
  while (i < line.size()) {
    if (units == pos.character) return static_cast<std::int64_t>(start + i);
    std::size_t n = 1;
    char32_t r = base::DecodeRune(line, i, &n);
    std::int64_t w = r > 0xFFFF ? 2 : 1;
    // The position falls between the two units of a surrogate pair.
    if (pos.character > units && pos.character < units + w) return -1;
    units += w;
    i += n;
  }
  // A character equal to the line's length in units maps to the end of the line; anything greater
  // gives -1.
  if (units == pos.character) return static_cast<std::int64_t>(start + line.size());
  return -1;
}

// The case is kept: "x.FK" gives ".FK". "/w/a.b/file" and "Makefile" give "". A dotfile such as
// ".bashrc" is its own extension.
std::string extensionOf(std::string_view path) {
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  if (path.find_first_of("/\\", dot) != std::string_view::npos) return "";
  return std::string(path.substr(dot));
}

std::string languageIDFor(std::string_view path) {
  static const std::unordered_map<std::string, std::string> kIDs = {
      {".ts", "typescript"},   {".tsx", "typescriptreact"}, {".js", "javascript"},
      {".mjs", "javascript"},  {".cjs", "javascript"},      {".jsx", "javascriptreact"},
      {".py", "python"},       {".go", "go"},               {".rs", "rust"},
      {".java", "java"},       {".c", "c"},                 {".h", "c"},
      {".cpp", "cpp"},         {".hpp", "cpp"},             {".cc", "cpp"},
      {".cs", "csharp"},       {".rb", "ruby"},             {".php", "php"},
      {".vue", "vue"},         {".html", "html"},           {".css", "css"},
      {".scss", "scss"},       {".json", "json"},           {".yaml", "yaml"},
      {".yml", "yaml"},        {".md", "markdown"},         {".sh", "shellscript"},
  };
  // The lookup is made on the lowercased extension, so "X.TS" gives "typescript".
  auto it = kIDs.find(base::AsciiLower(extensionOf(path)));
  return it == kIDs.end() ? "plaintext" : it->second;
}

std::string canonicalKey(std::string_view pathOrURI) {
  // Only the lowercase "file:" prefix is decoded as a URI; any other text is treated as a path and
  // then cleaned.
  std::string p = base::StartsWith(pathOrURI, "file:") ? uriToPath(pathOrURI) : std::string(pathOrURI);
  return platform::Clean(p);
}

}  // namespace nuvra::lsp
