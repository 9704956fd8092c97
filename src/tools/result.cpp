/*
 * Builds MCP tool results: one plain text item, or an error result whose single text item is the
 * ToolError envelope as indented JSON.
 */
#include "tools/result.h"

#include "base/json.h"
#include "base/strings.h"

namespace nuvra::tools {

mcp::CallToolResult TextResult(std::string text) {
  mcp::CallToolResult r;
  r.content.push_back(mcp::TextContent(std::move(text)));
  return r;
}

mcp::CallToolResult ErrorResult(std::string_view message) {
  ToolError e;
  e.message = std::string(message);
  mcp::CallToolResult r;
  r.content.push_back(mcp::TextContent(JSONText(e)));
  r.is_error = true;
  return r;
}

std::string JSONText(const boost::json::value& v) { return base::json::WriteIndent(v); }

std::string ExtractErrorText(const mcp::CallToolResult& r) {
  for (const auto& c : r.content) {
    // Image and other non-text items are skipped, as are blank texts, so the first meaningful text
    // wins.
    if (c.type != "text") continue;
    auto t = base::TrimSpace(c.text);
    if (!t.empty()) return std::string(t);
  }
  return "Tool returned an error result";
}

}  // namespace nuvra::tools
