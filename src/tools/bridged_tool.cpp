/*
 * Registers a bridged server's tool after clearing its output schema and annotations, through the
 * same monitored registration as other tools.
 */
#include "tools/bridged_tool.h"

#include "tools/registration.h"

namespace nuvra::tools {

base::Status RegisterBridgedTool(mcp::Server& server, mcp::Tool tool, mcp::RawToolHandler handler) {
  tool.output_schema.reset();
  tool.annotations.reset();
  return registerMonitoredTool(server, std::move(tool), std::move(handler));
}

}  // namespace nuvra::tools
