// The registration of a tool re-exported from a bridged MCP server: its own
// schema, arguments passed on as sent, monitored like every other tool.
#pragma once

#include "base/error.h"
#include "mcp/server.h"

namespace nuvra::tools {

base::Status RegisterBridgedTool(mcp::Server& server, mcp::Tool tool, mcp::RawToolHandler handler);

}  // namespace nuvra::tools
