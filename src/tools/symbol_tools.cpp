/*
 * Provides four MCP tools over language servers: a combined "lsp" tool that answers with JSON
 * objects, and search_symbols, get_symbol_definition and get_document_symbols, which answer in
 * text. A request goes from a tool handler through Deps, for path resolution, the LSP manager and
 * the config, to an lsp::Client. Files are read with a 10 MiB bound and CRLF is normalised; for
 * position requests, 1-based line and column are turned into a 0-based line and a UTF-16 offset.
 * When the server cannot answer, the lsp tool does not fail: it reports provider_state
 * "unavailable" and marks a "ready" answer with zero results as inconclusive, while bad arguments
 * fail the call. Server replies in either the Location or the LocationLink shape are flattened to
 * a path and a range.
 */
#include "tools/symbol_tools.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/bounded_read.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/manager.h"
#include "logging/logging.h"
#include "lsp/manager.h"
#include "platform/paths.h"
#include "tools/registration.h"
#include "tools/result.h"

namespace nuvra::tools {

namespace bj = boost::json;

namespace {

// 10 << 20 is 10485760 bytes, 10 MiB.
constexpr std::size_t kMaxSymbolFileBytes = 10u << 20;

constexpr std::string_view kLSPDescription =
    "Navigate code semantically through the language services already active for the workspace. One tool for: "
    "workspace_symbols (search symbols by query), document_symbols (outline of one file), definition, references, "
    "implementation, and hover (type info/docs). Prefer this over text search for symbol questions; empty results "
    "may mean the language server is still warming up (see provider_state / semantic_result_inconclusive), not "
    "that the symbol does not exist.";
constexpr std::string_view kInconclusive =
    "Empty semantic results are inconclusive: the language server may still be warming up. This does not prove "
    "the symbol is absent.";
constexpr std::string_view kNotConfigured =
    "No language server is configured for this file type; results are not evidence the symbol is absent.";

// A read cut short at the bound is treated as a failure, so callers never work on part of a file.
base::Result<std::string> readText(const std::string& path) {
  auto r = base::files::ReadFileBounded(path, kMaxSymbolFileBytes);
  if (!r) return base::Fail(r.error());
  if (r->truncated) return base::Failf("{} is larger than {} bytes", path, kMaxSymbolFileBytes);
  return std::move(r->bytes);
}

// Only the '\r' of a "\r\n" pair is dropped and a lone '\r' is kept: "a\r\nb" becomes "a\nb" and
// splits into {"a", "b"}.
std::vector<std::string> splitLines(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return base::Split(out, "\n");
}

// Sends the disk text unless the server already holds the document: some
// servers refuse requests about documents they were never sent.
base::Status ensureOpen(lsp::Client& c, const std::string& path) {
  if (c.OpenText(lsp::PathToURI(path))) return base::Ok();
  auto text = readText(path);
  if (!text) return base::Fail(text.error());
  return c.OpenDocument(path, *text);
}

// error is present only when a message is given, and note only for the not-configured case;
// results is always empty and total_results is 0.
bj::object unavailable(const std::string& op, std::optional<std::string> error, bool configNote) {
  bj::object o;
  if (error) o["error"] = *error;
  if (configNote) o["note"] = kNotConfigured;
  o["operation"] = op;
  o["provider_state"] = "unavailable";
  o["results"] = bj::array{};
  o["total_results"] = 0;
  return o;
}

// A document symbol's file is already known to the caller, so its path is added only for workspace
// symbols that carry a location.
bj::object symbolItem(const lsp::DocumentSymbol& s, bool withPath) {
  bj::object o;
  o["kind"] = symbolKindToString(s.kind);
  o["name"] = s.name;
  if (withPath && s.location) o["path"] = lsp::URIToPath(s.location->uri);
  o["range"] = formatRange(s.range.start, s.range.end);
  return o;
}

// Zero or a negative value means the default of 100, and larger requests are clamped: 0 gives 100,
// 42 gives 42, 800 gives 500.
std::size_t limitOf(std::int64_t max) {
  if (max < 1) return 100;
  return static_cast<std::size_t>(std::min<std::int64_t>(max, 500));
}

mcp::CallToolResult answer(const bj::object& o) { return TextResult(JSONText(bj::value(o))); }

// The first root the path lies under gives the shown form; a relative path of ".." or one starting
// "../" lies outside that root and is skipped. For root /w and path /w/src/a.cc the result is
// "src/a.cc"; backslashes are always turned into slashes.
std::string displayPath(const Deps& deps, const std::string& path) {
  std::string out = path;
  for (const auto& root : deps.Roots()) {
    auto rel = platform::Rel(root, path);
    if (!rel || *rel == ".." || base::StartsWith(*rel, "../")) continue;
    out = *rel;
    break;
  }
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// An unknown operation or a bad argument fails the call, while a server that is missing, fails to
// start or fails a request gives an "unavailable" answer instead.
base::Result<mcp::CallToolResult> RunLSP(const base::Context& ctx, const Deps& deps, const lspToolArgs& in) {
  static const std::vector<std::string> ops{"workspace_symbols", "document_symbols", "definition",
                                            "references",        "implementation",   "hover"};
  const std::string& op = in.operation;
  if (std::find(ops.begin(), ops.end(), op) == ops.end())
    return base::Failf(
        "Unsupported lsp operation: {} (use workspace_symbols, document_symbols, definition, references, "
        "implementation or hover)",
        op);
  // The limit caps only the listed items, and total_results keeps the server's full count: 250
  // symbols with max_results 100 list 100 items and report 250.
  const std::size_t limit = limitOf(in.max_results);
  if (op == "workspace_symbols") {
    if (base::TrimSpace(in.query).empty()) return base::Failf("workspace_symbols requires a non-empty query");
    auto client = workspaceSymbolClient(deps);
    if (!client) {
      // A configured server that failed to start says why.
      if (client.error().kind() == &kNoLSP) return answer(unavailable(op, std::nullopt, true));
      return answer(unavailable(op, client.error().message(), false));
    }
    auto syms = (*client)->WorkspaceSymbols(ctx, in.query);
    if (!syms) return answer(unavailable(op, syms.error().message(), false));
    bj::array items;
    for (std::size_t i = 0; i < syms->size() && i < limit; ++i) items.push_back(symbolItem((*syms)[i], true));
    return answer(lspResultJSON(op, "ready", std::move(items), static_cast<std::int64_t>(syms->size())));
  }
  // Every operation except workspace_symbols needs a file, which also chooses the language server.
  if (base::TrimSpace(in.path).empty()) return base::Failf("path is required for {}", op);
  auto resolved = deps.Resolve(in.path);
  if (!resolved) return base::Fail(resolved.error());
  // No LSP manager is reported the same way as no server configured for the file type.
  if (!deps.LSP) return answer(unavailable(op, std::nullopt, true));
  auto client = deps.LSP->ForFile(*resolved);
  if (!client) {
    if (lsp::IsNoLanguageServer(client.error())) return answer(unavailable(op, std::nullopt, true));
    return answer(unavailable(op, client.error().message(), false));
  }
  lsp::Client& c = **client;
  if (op == "document_symbols") {
    if (auto s = ensureOpen(c, *resolved); !s) return answer(unavailable(op, s.error().message(), false));
    auto syms = c.DocumentSymbols(ctx, *resolved);
    if (!syms) return answer(unavailable(op, syms.error().message(), false));
    bj::array items;
    for (std::size_t i = 0; i < syms->size() && i < limit; ++i) items.push_back(symbolItem((*syms)[i], false));
    return answer(lspResultJSON(op, "ready", std::move(items), static_cast<std::int64_t>(syms->size())));
  }
  // Line and column are checked only here, since document_symbols has already returned without
  // them.
  if (in.line < 1) return base::Failf("line must be a 1-based integer >= 1");
  if (in.column < 1) return base::Failf("column must be a 1-based integer >= 1");
  // The column is turned into the UTF-16 offset the server expects, using the file as it is on
  // disk.
  auto pos = resolvePosition(*resolved, in.line, in.column);
  if (!pos) return base::Fail(pos.error());
  if (auto s = ensureOpen(c, *resolved); !s) return answer(unavailable(op, s.error().message(), false));
  std::string method = "textDocument/" + op;
  bj::object extra;
  if (op == "references") extra["context"] = bj::object{{"includeDeclaration", in.include_declaration.value_or(false)}};
  auto raw = c.PositionRequest(ctx, method, *resolved, pos->line, pos->character, extra);
  if (!raw) return answer(unavailable(op, raw.error().message(), false));
  if (op == "hover") {
    // An empty or null hover is a ready answer with no results, which lspResultJSON marks
    // inconclusive.
    if (raw->empty() || *raw == "null") return answer(lspResultJSON(op, "ready", {}, 0));
    auto v = base::json::Parse(*raw);
    bj::array items;
    // A parsed object is passed through whole; any other reply, parsed or not, becomes a single
    // null item that still counts as one result.
    items.push_back(v && v->is_object() ? *v : bj::value(nullptr));
    return answer(lspResultJSON(op, "ready", std::move(items), 1));
  }
  auto locs = flattenLocations(*raw);
  bj::array items;
  for (std::size_t i = 0; i < locs.size() && i < limit; ++i)
    items.push_back(bj::object{{"path", lsp::URIToPath(locs[i].uri)},
                               {"range", formatRange(locs[i].range.start, locs[i].range.end)}});
  return answer(lspResultJSON(op, "ready", std::move(items), static_cast<std::int64_t>(locs.size())));
}

// Returns a Location only when the object has a non-empty string uri and a range that decodes.
std::optional<lsp::Location> decodeLocation(const bj::value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  auto* uri = o.if_contains("uri");
  auto* range = o.if_contains("range");
  if (!uri || !uri->is_string() || uri->as_string().empty() || !range) return std::nullopt;
  auto r = lsp::DecodeRange(*range);
  if (!r) return std::nullopt;
  return lsp::Location{std::string(uri->as_string()), *r};
}

std::optional<lsp::Location> decodeLink(const bj::value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  auto* uri = o.if_contains("targetUri");
  auto* tr = o.if_contains("targetRange");
  auto* ts = o.if_contains("targetSelectionRange");
  if (!uri || !uri->is_string() || !tr || !ts) return std::nullopt;
  auto target = lsp::DecodeRange(*tr);
  auto sel = lsp::DecodeRange(*ts);
  if (!target || !sel) return std::nullopt;
  const bool blank = sel->start.line == 0 && sel->start.character == 0 && sel->end.line == 0;
  return lsp::Location{std::string(uri->as_string()), blank ? *target : *sel};
}

}  // namespace

base::Error errNoLSP() { return base::Error(kNoLSP, "no language server configured"); }

// Supplies the schema text for each argument; an unknown member gets an empty description.
std::string_view lspToolArgs::json_description(std::string_view m) {
  if (m == "operation") return "One of: workspace_symbols, document_symbols, definition, references, implementation, hover";
  if (m == "path") return "Workspace-relative file path (required for all operations except workspace_symbols)";
  if (m == "line") return "1-based line at the symbol position (required for definition/references/implementation/hover)";
  if (m == "column") return "1-based column at the symbol position";
  if (m == "query") return "Symbol query for workspace_symbols";
  if (m == "include_declaration") return "Include the declaration among references (default true)";
  if (m == "max_results") return "Maximum results to return (default 100, max 500)";
  return {};
}

// Both line and character are shifted from 0-based to 1-based: 4:0 to 4:7 prints "5:1-5:8".
std::string formatRange(const lsp::Position& start, const lsp::Position& end) {
  return fmt::format("{}:{}-{}:{}", start.line + 1, start.character + 1, end.line + 1, end.character + 1);
}

// The column counts bytes, from 1 up to the line length + 1 for the end of the line, and the loop
// turns the byte offset into UTF-16 units. In the line "é=1", where é is 2 bytes, column 3 gives 1
// unit, and column 2, which falls inside é, gives 0.
base::Result<resolvedPosition> resolvePosition(const std::string& path, std::int64_t line, std::int64_t column) {
  auto text = readText(path);
  if (!text) return base::Failf("cannot read {}: {}", path, text.error().message());
  const auto lines = splitLines(std::move(*text));
  const auto count = static_cast<std::int64_t>(lines.size());
  // The line count comes from splitLines, so a line number outside it is an argument error, not an
  // unavailable answer.
  if (line < 1 || line > count) return base::Failf("line {} is outside {} (line count: {})", line, path, count);
  const std::string& l = lines[static_cast<std::size_t>(line - 1)];
  const auto len = static_cast<std::int64_t>(l.size());
  if (column < 1 || column > len + 1)
    return base::Failf("column {} is outside {}:{} (line length: {})", column, path, line, len);
  const std::size_t bytes = static_cast<std::size_t>(column - 1);
  std::int64_t units = 0;
  for (std::size_t i = 0; i < bytes;) {
    const auto b = static_cast<unsigned char>(l[i]);
    // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
    // 11110xxx is 4; any other byte, such as a stray continuation byte, counts as a single byte.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    bool valid = i + n <= l.size();
    // A sequence cut off by the end of the line or with a bad continuation byte is counted as one
    // byte and one unit.
    for (std::size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(l[i + k]) & 0xC0) == 0x80;
    if (!valid) n = 1;
    if (i + n > bytes) break;  // the column falls inside this character: its start
    // Only 4-byte sequences lie outside the Basic Multilingual Plane and need a UTF-16 surrogate
    // pair, so they count 2 units and all others count 1.
    units += n == 4 ? 2 : 1;
    i += n;
  }
  return resolvedPosition{line - 1, units};
}

// A single object must be a Location. An array is read first as Locations; if any element is not
// one, the whole array is read again as LocationLinks, and if any element fails that too, the
// result is empty. Empty, null or unparsable replies also give an empty result.
std::vector<lsp::Location> flattenLocations(std::string_view raw) {
  if (raw.empty() || raw == "null") return {};
  auto v = base::json::Parse(raw);
  if (!v) return {};
  if (v->is_object()) {
    if (auto l = decodeLocation(*v)) return {*l};
    return {};
  }
  if (!v->is_array()) return {};
  std::vector<lsp::Location> out;
  bool all = true;
  for (const auto& e : v->as_array()) {
    auto l = decodeLocation(e);
    if (!l) {
      all = false;
      break;
    }
    out.push_back(*l);
  }
  if (all) return out;
  out.clear();
  for (const auto& e : v->as_array()) {
    auto l = decodeLink(e);
    if (!l) return {};
    out.push_back(*l);
  }
  return out;
}

// The answer is inconclusive only in the "ready" state with zero total results; the note key is
// always present, as an empty string when the answer is conclusive.
bj::object lspResultJSON(const std::string& operation, const std::string& state, bj::array results,
                         std::int64_t total) {
  const bool inconclusive = state == "ready" && total == 0;
  bj::object o;
  o["note"] = inconclusive ? kInconclusive : std::string_view();
  o["operation"] = operation;
  o["provider_state"] = state;
  o["results"] = std::move(results);
  o["semantic_result_inconclusive"] = inconclusive;
  o["total_results"] = total;
  return o;
}

// The LSP SymbolKind numbers start at 1 and map to names[kind - 1], so 5 is "Class" and 12 is
// "Function"; values outside 1..26 give "Unknown".
std::string symbolKindToString(std::int64_t kind) {
  static const char* names[] = {"File",     "Module",      "Namespace", "Package",    "Class",    "Method",
                                "Property", "Field",       "Constructor", "Enum",     "Interface", "Function",
                                "Variable", "Constant",    "String",    "Number",     "Boolean",  "Array",
                                "Object",   "Key",         "Null",      "EnumMember", "Struct",   "Event",
                                "Operator", "TypeParameter"};
  if (kind < 1 || kind > 26) return "Unknown";
  return names[kind - 1];
}

// A running client that advertises workspace symbols is preferred, in the order RunningLanguages
// gives. Otherwise the first configured server by name is used: its existing client is reused
// without a capability check, or the server is started. An error from the start is passed on as it
// is and is not kNoLSP.
base::Result<std::shared_ptr<lsp::Client>> workspaceSymbolClient(const Deps& deps) {
  if (!deps.LSP) return base::Fail(errNoLSP());
  for (const auto& name : deps.LSP->RunningLanguages()) {
    auto c = deps.LSP->ClientForLanguage(name);
    if (c && c->Caps().workspaceSymbolProvider) return c;
  }
  if (!deps.Cfg) return base::Fail(errNoLSP());
  auto cfg = deps.Cfg->Get();
  if (!cfg || cfg->LSP.Servers.empty()) return base::Fail(errNoLSP());
  const auto& [name, s] = *cfg->LSP.Servers.begin();  // std::map: the first name in byte order
  if (auto c = deps.LSP->ClientForLanguage(name)) return c;
  return deps.LSP->StartForLanguage(name, lsp::LSPServerConfig{s.Command, s.Args, s.Extensions});
}

// line is 0-based here; a read failure or a line out of range gives an empty preview, and the line
// is returned trimmed.
std::string fileLinePreview(const std::string& path, std::int64_t line) {
  auto text = readText(path);
  if (!text || line < 0) return {};
  auto lines = splitLines(std::move(*text));
  if (line >= static_cast<std::int64_t>(lines.size())) return {};
  return std::string(base::TrimSpace(lines[static_cast<std::size_t>(line)]));
}

// At most one result is returned. A range that is present but fails to decode drops the result
// entirely. contents may be a string, an object with a "value" string, or an array of these;
// object values that are empty are skipped, but a bare string is kept even when empty. An object
// with neither range nor contents still gives one result with empty fields.
std::vector<hoverResult> parseHoverResults(std::string_view raw, const std::string& path) {
  if (raw.empty() || raw == "null") return {};
  auto v = base::json::Parse(raw);
  if (!v || !v->is_object()) return {};
  const auto& o = v->as_object();
  hoverResult h;
  if (auto* r = o.if_contains("range"); r && !r->is_null()) {
    auto rng = lsp::DecodeRange(*r);
    if (!rng) return {};
    h.rng = *rng;
    h.preview = fileLinePreview(path, rng->start.line);
  }
  auto add = [&](const bj::value& item) {
    if (item.is_string()) {
      h.contents.emplace_back(item.as_string());
    } else if (item.is_object()) {
      if (auto* val = item.as_object().if_contains("value"); val && val->is_string() && !val->as_string().empty())
        h.contents.emplace_back(val->as_string());
    }
  };
  if (auto* c = o.if_contains("contents")) {
    if (c->is_array()) {
      for (const auto& e : c->as_array()) add(e);
    } else {
      add(*c);
    }
  }
  return {h};
}

// The handler keeps a reference to deps, so deps must outlive every call the server makes to the
// tool.
void registerLSPTool(mcp::Server& server, Deps& deps) {
  mcp::Tool tool;
  tool.name = "lsp";
  tool.description = std::string(kLSPDescription);
  AddTool<lspToolArgs>(server, std::move(tool),
                       [&deps](const base::Context& ctx, const mcp::CallToolRequest&, const lspToolArgs& in) {
                         return RunLSP(ctx, deps, in);
                       });
}

namespace {

// A maxResults of zero or less means 10 in RunSearch, and json_omitempty marks it for omission
// when empty.
struct searchSymbolsArgs {
  std::string query;
  std::int64_t maxResults = 0;
  static std::string_view json_description(std::string_view m) {
    if (m == "query") return "The search query for symbol names";
    if (m == "maxResults") return "Maximum number of results to return (default: 10)";
    return {};
  }
  static bool json_omitempty(std::string_view m) { return m == "maxResults"; }
};
BOOST_DESCRIBE_STRUCT(searchSymbolsArgs, (), (query, maxResults))

struct symbolDefinitionArgs {
  std::string path;
  std::int64_t line = 0;
  std::string symbol;
  static std::string_view json_description(std::string_view m) {
    if (m == "path") return "The path to the file containing the symbol";
    if (m == "line") return "The line number of the symbol (1-based)";
    if (m == "symbol") return "The symbol name to look for on the specified line";
    return {};
  }
};
BOOST_DESCRIBE_STRUCT(symbolDefinitionArgs, (), (path, line, symbol))

struct documentSymbolsArgs {
  std::string path;
  // Absent means no depth limit; top-level symbols are at depth 0.
  std::optional<std::int64_t> maxDepth;
  static std::string_view json_description(std::string_view m) {
    if (m == "path") return "The path to the file to analyze (relative to workspace)";
    if (m == "maxDepth") return "Maximum nesting depth to display (optional)";
    return {};
  }
  static bool json_omitempty(std::string_view m) { return m == "maxDepth"; }
};
BOOST_DESCRIBE_STRUCT(documentSymbolsArgs, (), (path, maxDepth))

constexpr std::string_view kSearchDescription =
    "Searches for symbols (functions, classes, variables) across workspace using fuzzy matching.\n"
    "\n"
    "        WHEN TO USE: Finding definitions, exploring code structure, locating specific elements.\n"
    "        Supports partial terms: 'createW' matches 'createWorkspaceFile'. Returns location and container "
    "information.\n"
    "        Raise maxResults only when needed.";
constexpr std::string_view kDefinitionDescription =
    "Gets definition information for a symbol using hover data (type, docs, source).\n"
    "\n"
    "        WHEN TO USE: Understanding what a symbol represents, checking signatures, quick API reference.\n"
    "        To find symbols by name, use search_symbols.\n"
    "        Requires the exact symbol name and line number; a clear message comes back when the symbol is not on "
    "the line.";
constexpr std::string_view kOutlineDescription =
    "Gets complete symbol outline for a file showing hierarchical structure and line numbers.\n"
    "\n"
    "        WHEN TO USE: Understanding file structure, getting an overview, finding symbol positions; prefer it "
    "over read when only an outline is needed.\n"
    "        To find symbols by name, use search_symbols.\n"
    "        Shows classes, functions, methods and variables with line ranges; maxDepth limits nesting for large "
    "files.";

// Unlike the lsp tool, a failure other than no server configured fails the call here. The limit
// counts the symbols looked at, including those skipped for having no location: with a limit of
// 10, if 3 of the first 10 lack a location, 7 are shown. The header always reports the server's
// full count.
base::Result<mcp::CallToolResult> RunSearch(const base::Context& ctx, const Deps& deps, const searchSymbolsArgs& in) {
  const std::string none = fmt::format("No symbols found matching query {}.", base::Quote(in.query));
  auto client = workspaceSymbolClient(deps);
  if (!client) {
    if (client.error().kind() == &kNoLSP)
      return TextResult(none + " No language server is configured (configure lsp.servers in the config file).");
    return base::Fail(client.error());
  }
  auto syms = (*client)->WorkspaceSymbols(ctx, in.query);
  if (!syms) {
    logging::Error("[search_symbols] {}", syms.error().message());
    return base::Fail(syms.error());
  }
  const std::size_t limit = in.maxResults <= 0 ? 10 : static_cast<std::size_t>(in.maxResults);
  std::string body;
  std::size_t shown = 0;
  for (std::size_t i = 0; i < syms->size() && i < limit; ++i) {
    const auto& s = (*syms)[i];
    if (!s.location) continue;
    ++shown;
    body += fmt::format("{} ({})", s.name, symbolKindToString(s.kind));
    if (!s.containerName.empty()) body += fmt::format(" in {}", s.containerName);
    // The line is printed 1-based and the character exactly as the server sent it.
    body += fmt::format("\nLocation: {}:{}:{}\n\n", displayPath(deps, lsp::URIToPath(s.location->uri)),
                        s.location->range.start.line + 1, s.location->range.start.character);
  }
  // If every symbol looked at lacked a location, the "none" text is returned even though the
  // server found some.
  if (shown == 0) return TextResult(none);
  std::string out = fmt::format("Found {} symbols matching query {}", syms->size(), base::Quote(in.query));
  if (syms->size() > limit) out += fmt::format(" (showing first {})", limit);
  return TextResult(out + ":\n\n" + body);
}

// Fails when no workspace folder is open or the resolved path cannot be stat'ed.
base::Result<std::string> resolveExisting(const Deps& deps, const std::string& path) {
  if (deps.WorkspaceRoot().empty()) return base::Failf("No workspace folder open");
  auto r = deps.Resolve(path);
  if (!r) return base::Fail(r.error());
  if (!base::files::Stat(*r)) return base::Failf("File not found: {}", path);
  return *r;
}

// Every error, no language server included, collapses to nullptr, so callers answer with their
// "none" text instead of failing.
std::shared_ptr<lsp::Client> clientFor(const Deps& deps, const std::string& path) {
  if (!deps.LSP) return nullptr;
  auto c = deps.LSP->ForFile(path);
  return c ? *c : nullptr;
}

base::Result<mcp::CallToolResult> RunDefinition(const base::Context& ctx, const Deps& deps,
                                                const symbolDefinitionArgs& in) {
  auto path = resolveExisting(deps, in.path);
  if (!path) return base::Fail(path.error());
  auto text = readText(*path);
  if (!text) return base::Fail(text.error());
  auto lines = splitLines(*text);
  if (in.line < 1 || in.line > static_cast<std::int64_t>(lines.size()))
    return base::Failf("Line {} not found in file: {}", in.line, in.path);
  // The column is the UTF-16 offset of the symbol's occurrence on the line; a negative value means
  // it is not there, which is reported as text rather than as a failure.
  const auto col = lsp::Utf16IndexInLine(lines[static_cast<std::size_t>(in.line - 1)], in.symbol);
  if (col < 0)
    return TextResult(
        fmt::format("Symbol {} not found on line {} in file: {}", base::Quote(in.symbol), in.line, in.path));
  const std::string none = fmt::format("No definition information found for symbol {} at {}:{}:{}.",
                                       base::Quote(in.symbol), in.path, in.line, col);
  auto client = clientFor(deps, *path);
  if (!client) return TextResult(none);
  // The disk text is always sent here, unlike ensureOpen, which skips documents the server already
  // holds.
  if (auto s = client->OpenDocument(*path, *text); !s) return base::Fail(s.error());
  // Hover takes the 0-based line, so the 1-based argument is lowered by one.
  auto raw = client->Hover(ctx, *path, in.line - 1, col);
  if (!raw) return base::Fail(raw.error());
  auto results = parseHoverResults(*raw, *path);
  if (results.empty()) return TextResult(none);
  const auto& h = results.front();
  std::string out =
      fmt::format("Definition information for symbol {} at {}:{}:{}:\n\n", base::Quote(in.symbol), in.path, in.line, col);
  if (!h.preview.empty()) out += fmt::format("Code context: `{}`\n\n", h.preview);
  for (const auto& c : h.contents) out += c + "\n\n";
  // The range is printed 0-based, just as the server sent it.
  if (h.rng)
    out += fmt::format("Symbol range: [{}:{}] to [{}:{}]\n\n", h.rng->start.line, h.rng->start.character,
                       h.rng->end.line, h.rng->end.character);
  return TextResult(out);
}

// sym points into the symbol vector owned by RunOutline and is valid only while that vector lives.
struct flatSymbol {
  const lsp::DocumentSymbol* sym;
  std::int64_t depth;
};

base::Result<mcp::CallToolResult> RunOutline(const base::Context& ctx, const Deps& deps,
                                             const documentSymbolsArgs& in) {
  auto path = resolveExisting(deps, in.path);
  if (!path) return base::Fail(path.error());
  const std::string none = fmt::format("No symbols found in file: {}", in.path);
  auto client = clientFor(deps, *path);
  if (!client) return TextResult(none);
  auto text = readText(*path);
  if (!text) return base::Fail(text.error());
  if (auto s = client->OpenDocument(*path, *text); !s) return base::Fail(s.error());
  auto syms = client->DocumentSymbols(ctx, *path);
  if (!syms) return base::Fail(syms.error());
  std::vector<flatSymbol> flat;
  std::map<std::string, int> kinds;
  // Depth first without recursion: a deep outline cannot exhaust the stack.
  std::vector<flatSymbol> todo;
  // Roots and then children are pushed in reverse, so popping gives pre-order in the original
  // order: roots A and B, where A has children a1 and a2, come out as A, a1, a2, B.
  for (auto it = syms->rbegin(); it != syms->rend(); ++it) todo.push_back({&*it, 0});
  while (!todo.empty()) {
    auto f = todo.back();
    todo.pop_back();
    // A symbol deeper than maxDepth is dropped before its children are pushed, so its whole
    // subtree goes; maxDepth 0 keeps only top-level symbols.
    if (in.maxDepth && *in.maxDepth < f.depth) continue;
    flat.push_back(f);
    // The map is ordered by kind name, so the summary lists kinds alphabetically, for example "1
    // Class, 3 Functions".
    kinds[symbolKindToString(f.sym->kind)]++;
    for (auto it = f.sym->children.rbegin(); it != f.sym->children.rend(); ++it) todo.push_back({&*it, f.depth + 1});
  }
  if (flat.empty()) return TextResult(none);
  std::string summary;
  for (const auto& [k, n] : kinds) summary += fmt::format("{}{} {}{}", summary.empty() ? "" : ", ", n, k, n == 1 ? "" : "s");
  std::string out = fmt::format("Document symbols for {} ({} total symbols):\n\nSummary: {}\n\n", in.path, flat.size(),
                                summary);
  for (const auto& f : flat) {
    const std::string indent(static_cast<std::size_t>(f.depth) * 2, ' ');
    const auto& s = *f.sym;
    out += fmt::format("{}{} ({})", indent, s.name, symbolKindToString(s.kind));
    if (!s.detail.empty()) out += fmt::format(" - {}", s.detail);
    // The line is shown 1-based and the character 0-based, as the server sent it.
    out += fmt::format("\n{}  Range: {}:{}-{}:{}", indent, s.range.start.line + 1, s.range.start.character,
                       s.range.end.line + 1, s.range.end.character);
    // The child count is the full number of children, including those hidden by maxDepth.
    if (!s.children.empty()) out += fmt::format(" | Children: {}", s.children.size());
    out += "\n\n";
  }
  return TextResult(out);
}

}  // namespace

// All four tools share deps by reference and must not be called after it is destroyed.
void RegisterSymbolTools(mcp::Server& server, Deps& deps) {
  registerLSPTool(server, deps);
  {
    mcp::Tool t;
    t.name = "search_symbols";
    t.description = std::string(kSearchDescription);
    AddTool<searchSymbolsArgs>(server, std::move(t),
                               [&deps](const base::Context& ctx, const mcp::CallToolRequest&,
                                       const searchSymbolsArgs& in) { return RunSearch(ctx, deps, in); });
  }
  {
    mcp::Tool t;
    t.name = "get_symbol_definition";
    t.description = std::string(kDefinitionDescription);
    AddTool<symbolDefinitionArgs>(server, std::move(t),
                                  [&deps](const base::Context& ctx, const mcp::CallToolRequest&,
                                          const symbolDefinitionArgs& in) { return RunDefinition(ctx, deps, in); });
  }
  {
    mcp::Tool t;
    t.name = "get_document_symbols";
    t.description = std::string(kOutlineDescription);
    AddTool<documentSymbolsArgs>(server, std::move(t),
                                 [&deps](const base::Context& ctx, const mcp::CallToolRequest&,
                                         const documentSymbolsArgs& in) { return RunOutline(ctx, deps, in); });
  }
}

}  // namespace nuvra::tools
