// The batch_file_tools tool: up to 20 calls of read-only tools, run at once on
// the server's own in-process session (Deps::Batch), so each inner call gets
// the argument checks and answer of a direct call. Answers come back in call
// order, each payload byte for byte as its tool gave it. Thread-safe: a batch
// keeps nothing after it answers; each worker writes only its own slot.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "mcp/protocol.h"
#include "mcp/server.h"
#include "tools/deps.h"

namespace nuvra::tools {

inline constexpr std::size_t kMaxBatchCalls = 20;
inline constexpr std::int64_t kMaxBatchConcurrency = 16;

// The tools a batch may call: those that change nothing.
extern const std::set<std::string, std::less<>> batchableTools;
// Protocol diagnostic severity → its name.
extern const std::map<int, std::string> severityNames;

struct batchCall {
  std::string name;
  boost::json::value arguments;
  static bool json_omitempty(std::string_view m) { return m == "arguments"; }
};
BOOST_DESCRIBE_STRUCT(batchCall, (), (name, arguments))

struct batchArgs {
  std::vector<batchCall> calls;
  std::int64_t concurrency = 0;
  static std::string_view json_description(std::string_view m);
  static bool json_omitempty(std::string_view m) { return m == "concurrency"; }
};
BOOST_DESCRIBE_STRUCT(batchArgs, (), (calls, concurrency))

// The JSON payload of one inner result: its non-empty texts joined by "\n",
// unchanged when that is valid JSON, else as a JSON string.
std::string resultPayload(const mcp::CallToolResult& r);

void registerBatchTool(mcp::Server& server, Deps& deps);

}  // namespace nuvra::tools
