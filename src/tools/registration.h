// Tool registration and call monitoring. Every tool of every workspace server
// is registered here, typed (AddTool: arguments decoded into a described
// record, schema derived from it) or raw (registerMonitoredTool: own schema,
// arguments as sent). Both keep a one-line summary in the process-wide table
// the panel lists, log failed calls with secret-looking values redacted, and
// finish the monitor's record of the call.
// Thread-safe: registrations and calls may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/record.h"
#include "mcp/schema.h"
#include "mcp/server.h"

namespace nuvra::tools {

struct ToolInfo {
  std::string name;
  std::string description;
};
BOOST_DESCRIBE_STRUCT(ToolInfo, (), (name, description))

// Where the wrappers report finished calls: the process-wide monitor in the
// program, a fake in tests. Implementations are thread-safe.
class CallSink {
 public:
  virtual ~CallSink() = default;
  virtual void FailCall(std::int64_t id, const std::string& error) = 0;
  virtual void CompleteCall(std::int64_t id, const std::string& result) = 0;
  virtual void AttachMeta(std::int64_t id, boost::json::object facts) = 0;
};
// Installs the sink (not owned; must outlive every call). Null: calls are only
// logged.
void SetCallSink(CallSink* sink);

// The call id travels in the request context; 0 means "no record".
base::Context WithLogID(const base::Context& ctx, std::int64_t id);
std::int64_t LogIDFrom(const base::Context& ctx);
// Adds facts (e.g. "resolved") to the call's record when the context has one.
void attachToolMeta(const base::Context& ctx, boost::json::object facts);

// The panel's tool list: one entry per name ever registered, sorted by name.
std::vector<ToolInfo> RegisteredTools();
// The one-line summary of a description (first line, trimmed, cut at 80 bytes
// on a character boundary followed by "…").
std::string toolSummary(std::string_view description);

bool isMemoryTool(std::string_view name);
// Argument text of the failure log: compact JSON, redacted, keys sorted, cut
// at 8192 bytes (never inside a character) followed by "?[truncated]".
std::string diagnosticToolArgs(const boost::json::value& args);
std::string diagnosticToolArgsForTool(std::string_view tool, const boost::json::value& args);
std::string diagnosticToolErrorForTool(std::string_view tool, const std::string& error);
// Redacts secret-looking values of a decoded JSON value in place.
void redactDiagnosticValues(boost::json::value& v);
// A name usable as a tool name: [A-Za-z0-9_.-], at most 100 bytes, "tool" when empty.
std::string sanitizeToolName(std::string_view text);

namespace detail {
void StoreSummary(const mcp::Tool& tool);
// The common wrapper around a handler's outcome: logs a failure and finishes
// the call record. Returns the outcome unchanged.
base::Result<mcp::CallToolResult> Finish(const base::Context& ctx, const std::string& tool,
                                         const boost::json::value& args_for_log,
                                         base::Result<mcp::CallToolResult> outcome);
// A typed call whose arguments were refused before the handler ran.
void RefusedArguments(const base::Context& ctx, const std::string& tool, const std::string& text);
}  // namespace detail

// A typed tool. The handler gets the decoded record; validation and decoding
// failures are answered as error results without running it, and recorded as
// failed calls.
template <class In>
void AddTool(mcp::Server& server, mcp::Tool tool, mcp::ToolHandler<In> handler) {
  detail::StoreSummary(tool);
  tool.input_schema = mcp::SchemaFor<In>();
  const std::string name = tool.name;
  const boost::json::object schema = tool.input_schema;
  // Registered raw so that refused arguments reach the wrapper too; the
  // answers are those of a typed registration.
  auto status = server.AddRawTool(
      tool, [name, schema, h = std::move(handler)](
                const base::Context& ctx,
                const mcp::CallToolRequest& req) -> base::Result<mcp::CallToolResult> {
        // Absent arguments are checked as an empty object; sent ones as they
        // are, without a copy.
        static const boost::json::value kNoArguments{boost::json::object()};
        const boost::json::value& args = req.arguments.is_null() ? kNoArguments : req.arguments;
        if (auto violation = mcp::Validate(schema, args)) {
          // The prefix goes in front in place: one allocation, not two.
          std::string& text = violation->insert(0, mcp::kValidationPrefix);
          detail::RefusedArguments(ctx, name, text);
          return mcp::ErrorTextResult(std::move(text));
        }
        auto in = base::json::Decode<In>(args);
        if (!in) {
          detail::RefusedArguments(ctx, name, in.error().message());
          return mcp::ErrorTextResult(in.error().message());
        }
        auto result = h(ctx, req, *in);
        // The decoded arguments are written only for the failure log.
        const bool failed = !result || result->is_error;
        auto outcome = detail::Finish(ctx, name, failed ? base::json::Encode(*in) : boost::json::value(),
                                      std::move(result));
        // Typed tools answer an error value as an error result with its text.
        if (!outcome) return mcp::ErrorTextResult(outcome.error().message());
        return outcome;
      });
  (void)status;  // derived schemas are always object schemas
}

// A tool with its own (object) input schema; arguments arrive as sent.
base::Status registerMonitoredTool(mcp::Server& server, mcp::Tool tool, mcp::RawToolHandler handler);

}  // namespace nuvra::tools
