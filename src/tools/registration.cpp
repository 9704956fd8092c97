/*
 * Keeps the process-wide table of tool summaries and the installed call sink, and wraps
 * raw-registered handlers so each outcome is logged and reported. registerMonitoredTool stores the
 * summary, then registers a lambda that runs the handler and passes its outcome through
 * detail::Finish. Finish reads the call id from the context with LogIDFrom and fails or completes
 * that record on the sink. The summary table is guarded by a mutex and the sink pointer is atomic,
 * so registrations and calls may run on any thread. Memory tools get fixed strings in place of
 * their arguments and error text before anything is logged or reported.
 */
#include "tools/registration.h"

#include <atomic>
#include <charconv>
#include <map>
#include <mutex>

#include "base/strings.h"
#include "logging/logging.h"
#include "base/redact.h"
#include "tools/result.h"

namespace nuvra::tools {

namespace {

std::mutex toolSummariesMu;
// A std::map keeps entries sorted by name, which is why RegisteredTools comes out sorted;
// registering a name again overwrites its summary instead of adding a second entry.
std::map<std::string, std::string> toolSummaries;  // guarded by toolSummariesMu

// Atomic so SetCallSink can swap the pointer while calls on other threads load it; the pointee is
// not owned here.
std::atomic<CallSink*> g_sink{nullptr};

constexpr std::string_view kMemoryArgs = R"({"arguments":"[REDACTED: memory tool arguments]"})";
constexpr std::string_view kMemoryError = "memory tool failed; details redacted";

}  // namespace

void SetCallSink(CallSink* sink) { g_sink.store(sink); }

base::Context WithLogID(const base::Context& ctx, std::int64_t id) {
  // The id is stored as decimal text, and LogIDFrom parses it back.
  return ctx.WithValue(std::string(base::kCallIDKey), std::to_string(id));
}

std::int64_t LogIDFrom(const base::Context& ctx) {
  auto v = ctx.Value(base::kCallIDKey);
  if (!v) return 0;
  std::int64_t id = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), id);
  // A partial or out-of-range parse gives 0, the same as a missing value: for "12x" parsing stops
  // at 'x', p is not the end, and the result is 0.
  if (ec != std::errc() || p != v->data() + v->size()) return 0;
  return id;
}

void attachToolMeta(const base::Context& ctx, boost::json::object facts) {
  std::int64_t id = LogIDFrom(ctx);
  // Id 0 means the call has no record, so the facts are dropped.
  if (id == 0) return;
  if (auto* sink = g_sink.load()) sink->AttachMeta(id, std::move(facts));
}

std::vector<ToolInfo> RegisteredTools() {
  std::lock_guard lock(toolSummariesMu);
  std::vector<ToolInfo> out;
  out.reserve(toolSummaries.size());
  // Copies under the lock, so callers iterate without holding the mutex.
  for (const auto& [name, summary] : toolSummaries) out.push_back({name, summary});
  return out;
}

std::string toolSummary(std::string_view description) {
  // With no newline, nl is npos and substr takes the whole description.
  auto nl = description.find('\n');
  std::string_view line = base::TrimSpace(description.substr(0, nl));
  if (line.size() <= 80) return std::string(line);
  // For example, 81 ASCII bytes become the first 80 bytes followed by "…".
  return std::string(base::CutBytes(line, 80)) + "…";
}

bool isMemoryTool(std::string_view name) { return name.starts_with("memory_"); }

void redactDiagnosticValues(boost::json::value& v) { base::RedactSecrets(v); }

std::string diagnosticToolArgs(const boost::json::value& args) {
  // Redaction works in place, so it runs on a copy and the caller's arguments stay intact.
  boost::json::value copy = args;
  redactDiagnosticValues(copy);
  std::string text = base::json::Write(base::json::SortedKeys(copy));
  // The 12-byte marker is added after the cut: a 9000-byte string value yields 8192 + 12 bytes.
  if (text.size() > 8192) return std::string(base::CutBytes(text, 8192)) + "?[truncated]";
  return text;
}

std::string diagnosticToolArgsForTool(std::string_view tool, const boost::json::value& args) {
  // The whole argument value is replaced, not redacted field by field.
  if (isMemoryTool(tool)) return std::string(kMemoryArgs);
  return diagnosticToolArgs(args);
}

std::string diagnosticToolErrorForTool(std::string_view tool, const std::string& error) {
  if (isMemoryTool(tool)) return std::string(kMemoryError);
  return error;
}

std::string sanitizeToolName(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  std::string out;
  bool in_run = false;
  for (std::size_t i = 0; i < t.size();) {
    std::size_t size = 0;
    // A multi-byte character is decoded as one rune, fails the check, and so adds at most one '_'.
    char32_t r = base::DecodeRune(t, i, &size);
    bool ok = (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') ||
              r == '_' || r == '.' || r == '-';
    if (ok) {
      out += static_cast<char>(r);
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
    i += size;
  }
  // Leading and trailing '_', '.' and '-' are stripped ("..a..b.." becomes "a..b"); if nothing is
  // left, the name is "tool".
  std::size_t b = out.find_first_not_of("_.-");
  if (b == std::string::npos) return "tool";
  std::size_t e = out.find_last_not_of("_.-");
  out = out.substr(b, e - b + 1);
  // The output is ASCII only, so resizing at byte 100 cannot split a character.
  if (out.size() > 100) out.resize(100);
  return out;
}

namespace detail {

void StoreSummary(const mcp::Tool& tool) {
  // The summary is built before locking to keep the critical section short.
  std::string summary = toolSummary(tool.description);
  std::lock_guard lock(toolSummariesMu);
  toolSummaries[tool.name] = std::move(summary);
}

base::Result<mcp::CallToolResult> Finish(const base::Context& ctx, const std::string& tool,
                                         const boost::json::value& args_for_log,
                                         base::Result<mcp::CallToolResult> outcome) {
  // The sink is loaded once, so all reporting for this call goes to the same sink even if
  // SetCallSink runs meanwhile.
  const std::int64_t id = LogIDFrom(ctx);
  CallSink* sink = g_sink.load();
  // A failure is logged even without an id or a sink; the sink only hears about calls that have a
  // nonzero id.
  if (!outcome) {
    std::string err = diagnosticToolErrorForTool(tool, outcome.error().message());
    logging::Error("[tool_error] tool={} log_id={} error={} arguments={}", base::Quote(tool), id,
                   base::Quote(err), diagnosticToolArgsForTool(tool, args_for_log));
    if (id != 0 && sink) sink->FailCall(id, err);
  } else if (outcome->is_error) {
    std::string err = diagnosticToolErrorForTool(tool, ExtractErrorText(*outcome));
    logging::Error("[tool_error] tool={} log_id={} error_result={} arguments={}", base::Quote(tool),
                   id, base::Quote(err), diagnosticToolArgsForTool(tool, args_for_log));
    if (id != 0 && sink) sink->FailCall(id, err);
  } else if (id != 0 && sink) {
    sink->CompleteCall(id, "success");
  }
  return outcome;
}

void RefusedArguments(const base::Context& ctx, const std::string& tool, const std::string& text) {
  const std::int64_t id = LogIDFrom(ctx);
  if (id == 0) return;
  // diagnosticToolErrorForTool without its copy: the sink copies what it keeps.
  static const std::string memory_error(kMemoryError);
  if (auto* sink = g_sink.load()) sink->FailCall(id, isMemoryTool(tool) ? memory_error : text);
}

}  // namespace detail

// The summary is stored before AddRawTool runs, so it stays listed even when the server rejects
// the tool.
base::Status registerMonitoredTool(mcp::Server& server, mcp::Tool tool, mcp::RawToolHandler handler) {
  detail::StoreSummary(tool);
  // The name is copied before tool is moved into AddRawTool.
  const std::string name = tool.name;
  return server.AddRawTool(
      std::move(tool), [name, h = std::move(handler)](const base::Context& ctx,
                                                      const mcp::CallToolRequest& req) {
        // The arguments are passed for the log exactly as sent; no decoding takes place here.
        return detail::Finish(ctx, name, req.arguments, h(ctx, req));
      });
}

}  // namespace nuvra::tools
