/*
 * Runs a batch of read-only tool calls through the Deps::Batch caller, one thread per call, with a
 * counting semaphore limiting how many run at once. RunBatch checks the whole request first, so a
 * bad count or an unbatchable name refuses the batch before any call starts. Each worker fills
 * only its own slot of a vector indexed like the input, so results keep input order whatever the
 * finishing order. Answer then writes the combined JSON by hand, splicing in each payload from
 * resultPayload unchanged. registerBatchTool binds RunBatch to the server as batch_file_tools.
 */
#include "tools/batch_tool.h"

#include <semaphore>
#include <thread>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/strings.h"
#include "crash/crash.h"
#include "tools/registration.h"
#include "tools/result.h"

namespace nuvra::tools {

// std::set keeps these names sorted, so the refusal message lists them alphabetically. Any name
// not listed is refused, batch_file_tools itself included.
const std::set<std::string, std::less<>> batchableTools = {
    "read", "find_files", "search_files", "read_image", "get_diagnostics", "lsp", "read_link",
    "execute_environment_info"};

const std::map<int, std::string> severityNames = {{1, "Error"}, {2, "Warning"}, {3, "Information"}, {4, "Hint"}};

namespace {

constexpr std::string_view kDescription =
    "Execute multiple read-only tools in parallel with concurrency control. Each entry is {name, "
    "arguments}. Supports read (operation=file/files/list), find_files, search_files, read_image, "
    "get_diagnostics, lsp, read_link and execute_environment_info; mutating tools (edit, write, ...) "
    "are excluded so concurrent writes cannot interleave. Results preserve input order and carry "
    "per-call success/error. Use this to read many files or run searches concurrently, reducing "
    "round-trips.";

// One slot per input call, written only by the worker for that index. result holds JSON text that
// is spliced in unescaped; error holds a plain message that is quoted.
struct Entry {
  std::string name;
  bool success = false;
  std::string result;  // raw JSON; "" when absent
  std::string error;
};

// Parsing with an error_code makes bad input report false instead of throwing. The parsed value is
// discarded.
bool IsJSON(std::string_view text) {
  boost::system::error_code ec;
  (void)boost::json::parse(text, ec);
  return !ec;
}

std::string JSONString(std::string_view s) { return JSONText(boost::json::value(boost::json::string(s))); }

// The answer in JSONText's layout, written by hand so that each payload goes
// in as its own bytes: re-encoding would re-indent and re-escape them.
std::string Answer(std::int64_t concurrency, const std::vector<Entry>& entries, std::size_t ok) {
  // The header's braces are doubled because fmt would read single braces as fields.
  std::string out = fmt::format("{{\n  \"concurrency\": {},\n  \"results\": [", concurrency);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    out += i == 0 ? "\n" : ",\n";
    out += "    {\n      \"name\": " + JSONString(e.name) + ",\n      \"success\": " + (e.success ? "true" : "false");
    // result is already JSON and goes in raw, and an empty one is left out. error is plain text
    // and is quoted, so a JSON error payload ends up as a string that contains JSON.
    if (!e.result.empty()) out += ",\n      \"result\": " + e.result;
    if (!e.error.empty()) out += ",\n      \"error\": " + JSONString(e.error);
    out += "\n    }";
  }
  // An empty list closes as "results": []. RunBatch refuses empty calls, so in that path the other
  // branch is always taken.
  out += entries.empty() ? "]" : "\n  ]";
  out += ",\n  \"summary\": " +
         JSONString(fmt::format("Batch: {}/{} succeeded (concurrency={})", ok, entries.size(), concurrency)) + "\n}";
  return out;
}

// Go's %q for the names in the refusal.
std::string Quoted(std::string_view s) { return base::Quote(s); }

base::Result<mcp::CallToolResult> RunBatch(const base::Context& ctx, const Deps& deps, const batchArgs& in) {
  // Deps::Batch is read on each call, not at registration, so it may be set or swapped after the
  // tool is registered. Without it the tool answers with an error result rather than a failure.
  if (deps.Batch == nullptr) return ErrorResult("Batch dispatch is not available in this server instance.");
  if (in.calls.empty()) return base::Failf("calls must contain at least one entry");
  if (in.calls.size() > kMaxBatchCalls)
    return base::Failf("calls is limited to {} entries (got {})", kMaxBatchCalls, in.calls.size());
  // Every name is checked before any worker starts. The first unbatchable name refuses the whole
  // batch, so a read mixed with an edit runs nothing.
  for (const auto& c : in.calls) {
    if (batchableTools.contains(c.name)) continue;
    std::string allowed;
    for (const auto& n : batchableTools) allowed += (allowed.empty() ? "" : ", ") + n;
    return ErrorResult(fmt::format(
        "BATCH_TOOL_NOT_ALLOWED: tool {} is not batchable. Only read-only tools may run in a batch: {}. The "
        "call was not executed. Retry without {}, or call it directly.",
        Quoted(c.name), allowed, Quoted(c.name)));
  }
  // Out-of-range values fall back to the maximum rather than being clamped: 0 or 100 become 16,
  // while 3 stays 3. An omitted concurrency decodes as 0 and so also becomes 16.
  const std::int64_t concurrency =
      in.concurrency < 1 || in.concurrency > kMaxBatchConcurrency ? kMaxBatchConcurrency : in.concurrency;

  std::vector<Entry> entries(in.calls.size());
  // A token is acquired before each spawn, so at most concurrency workers hold one at a time. With
  // concurrency 1 the calls run one after another, though each still gets its own thread.
  std::counting_semaphore<kMaxBatchConcurrency> tokens(static_cast<std::ptrdiff_t>(concurrency));
  std::vector<std::thread> workers;
  workers.reserve(in.calls.size());
  BatchCaller* caller = deps.Batch;
  for (std::size_t i = 0; i < in.calls.size(); ++i) {
    tokens.acquire();
    // The lambda captures entries, in, ctx and tokens by reference, which is why every thread is
    // joined before they leave scope.
    workers.emplace_back([&, i] {
      crash::Guard("batch-call", [&] {
        const batchCall& call = in.calls[i];
        Entry& e = entries[i];
        e.name = call.name;
        // Omitted arguments are null and are sent as an empty object.
        const std::string args = call.arguments.is_null() ? "{}" : boost::json::serialize(call.arguments);
        auto r = caller->CallTool(ctx, call.name, args);
        // A call that fails outright records its message. A tool answer flagged is_error records
        // its payload as the error. Only the third case counts as success.
        if (!r) {
          e.error = r.error().message();
        } else if (r->is_error) {
          e.error = resultPayload(*r);
        } else {
          e.success = true;
          e.result = resultPayload(*r);
        }
      });
      // The token is released after the guarded body, so the next spawn waits until this call has
      // finished.
      tokens.release();
    });
  }
  for (auto& t : workers) t.join();
  std::size_t ok = 0;
  for (const auto& e : entries) ok += e.success ? 1 : 0;
  return TextResult(Answer(concurrency, entries, ok));
}

}  // namespace

// These texts state the limits RunBatch enforces through kMaxBatchCalls and kMaxBatchConcurrency.
std::string_view batchArgs::json_description(std::string_view m) {
  if (m == "calls") return "1-20 entries of {name, arguments}";
  if (m == "concurrency") return "Parallel workers (1-16, default 16)";
  return {};
}

std::string resultPayload(const mcp::CallToolResult& r) {
  std::string joined;
  bool first = true;
  for (const auto& c : r.content) {
    // Non-text parts, such as images, and empty texts are skipped. An image-only result therefore
    // joins to nothing and becomes the JSON string "".
    if (c.type != "text" || c.text.empty()) continue;
    if (!first) joined += '\n';
    joined += c.text;
    first = false;
  }
  // For example, the texts "[1," and "2]" join to "[1,\n2]", which is valid JSON and passes
  // through untouched. "No issues found." is not JSON and comes back quoted. An empty join is
  // never passed through, so the payload is never empty.
  if (!joined.empty() && IsJSON(joined)) return joined;
  return JSONString(joined);
}

void registerBatchTool(mcp::Server& server, Deps& deps) {
  mcp::Tool tool;
  tool.name = "batch_file_tools";
  tool.description = std::string(kDescription);
  // deps is captured by reference, so it must outlive the server's use of this tool.
  AddTool<batchArgs>(server, std::move(tool),
                     [&deps](const base::Context& ctx, const mcp::CallToolRequest&, const batchArgs& in) {
                       return RunBatch(ctx, deps, in);
                     });
}

}  // namespace nuvra::tools
