// The language-server query tools: `lsp` (six queries answered as one JSON
// object saying whether a server answered) and the plain-text tools
// search_symbols, get_symbol_definition and get_document_symbols.
// Thread-safe: handlers keep no state; the clients guard their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "lsp/client.h"
#include "lsp/protocol.h"
#include "mcp/server.h"
#include "tools/deps.h"

namespace nuvra::tools {

struct lspToolArgs {
  std::string operation;
  std::string path;
  std::int64_t line = 0;
  std::int64_t column = 0;
  std::string query;
  std::optional<bool> include_declaration;
  std::int64_t max_results = 0;
  static std::string_view json_description(std::string_view m);
  static bool json_omitempty(std::string_view m) { return m != "operation"; }
};
BOOST_DESCRIBE_STRUCT(lspToolArgs, (), (operation, path, line, column, query, include_declaration, max_results))

// "no language server configured"
inline constexpr base::ErrorKind kNoLSP{"no language server configured"};
base::Error errNoLSP();

std::string formatRange(const lsp::Position& start, const lsp::Position& end);
struct resolvedPosition {
  std::int64_t line = 0;       // from 0
  std::int64_t character = 0;  // UTF-16 code units
};
// A column inside a multi-byte character counts as that character's start.
base::Result<resolvedPosition> resolvePosition(const std::string& path, std::int64_t line, std::int64_t column);
std::vector<lsp::Location> flattenLocations(std::string_view raw);
boost::json::object lspResultJSON(const std::string& operation, const std::string& state,
                                  boost::json::array results, std::int64_t total);

std::string symbolKindToString(std::int64_t kind);
base::Result<std::shared_ptr<lsp::Client>> workspaceSymbolClient(const Deps& deps);

struct hoverResult {
  std::vector<std::string> contents;
  std::optional<lsp::Range> rng;
  std::string preview;
};
std::vector<hoverResult> parseHoverResults(std::string_view raw, const std::string& path);
std::string fileLinePreview(const std::string& path, std::int64_t line);

void registerLSPTool(mcp::Server& server, Deps& deps);
void RegisterSymbolTools(mcp::Server& server, Deps& deps);

}  // namespace nuvra::tools
