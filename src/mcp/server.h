// The MCP server object: tools, prompts and resources that can be added,
// replaced and removed at any time, and the dispatcher that answers MCP
// requests for them. Transports feed it messages: Run serves one connection
// (in-memory, stdio), the streamable HTTP handler calls Handle per request.
//
// Thread contract: thread-safe. Registration may run while calls are in
// flight; a call uses the tool as it was registered when the call started.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/record.h"
#include "mcp/jsonrpc.h"
#include "mcp/protocol.h"
#include "mcp/schema.h"
#include "mcp/transport.h"

namespace nuvra::mcp {

// Where a request's notifications and its reply go. Thread-safe.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void Send(bj::object message) = 0;
  // A message already written as JSON text (a reply built from text kept
  // between requests). The default parses it back and hands it to Send.
  virtual void SendText(std::string json);
};

// One tools/call as the handler sees it.
struct CallToolRequest {
  std::string name;
  bj::value arguments;       // exactly as sent; null when absent
  bj::value progress_token;  // params._meta.progressToken; null when none
  std::string protocol_version;

  // notifications/progress for this call; nothing when the client asked for
  // no progress (no token) or the answer cannot carry notifications.
  void NotifyProgress(double progress, std::optional<double> total = std::nullopt,
                      std::string_view message = {}) const;
  // notifications/message ("debug", "info", "notice", "warning", "error", ...).
  void Log(std::string_view level, bj::value data, std::string_view logger = {}) const;

  std::shared_ptr<Peer> peer;  // set by the dispatcher
  std::function<bool(std::string_view level)> log_enabled;  // set by the dispatcher
};

using RawToolHandler =
    std::function<base::Result<CallToolResult>(const base::Context&, const CallToolRequest&)>;
template <class In>
using ToolHandler = std::function<base::Result<CallToolResult>(const base::Context&,
                                                               const CallToolRequest&, const In&)>;
using PromptHandler = std::function<base::Result<GetPromptResult>(
    const base::Context&, const std::map<std::string, std::string>& arguments)>;
using ResourceHandler =
    std::function<base::Result<ReadResourceResult>(const base::Context&, const std::string& uri)>;

// What one connection (or, for stateless HTTP, one request) carries between
// messages.
struct SessionState;

class Server {
 public:
  struct Options {
    // Name and version the server gives in its initialize answer.
    Implementation implementation{"nuvra-mcp", "dev"};
    // Instructions text of the initialize answer; left out when empty.
    std::string instructions;
    // Items per tools/prompts/resources list page; 0 answers all in one page.
    std::size_t page_size = 0;
  };

  explicit Server(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A tool whose arguments decode into the described record In. The input
  // schema is derived from In; arguments that violate it, or that do not
  // decode, are answered with an error result and the handler is not run. An
  // error value from the handler becomes an error result with its message.
  // A tool of the same name is replaced.
  template <class In>
  void AddTool(Tool tool, ToolHandler<In> handler);

  // A tool with its own input schema, which must be an object schema
  // (type "object"); the handler gets the arguments as sent, unchecked. An
  // error value from the handler is answered as a JSON-RPC error.
  base::Status AddRawTool(Tool tool, RawToolHandler handler);
  // Removing a name that is not registered changes nothing.
  void RemoveTools(const std::vector<std::string>& names);
  bool HasTool(std::string_view name) const;
  std::vector<Tool> Tools() const;

  void AddPrompt(Prompt prompt, PromptHandler handler);
  void RemovePrompts(const std::vector<std::string>& names);
  void AddResource(Resource resource, ResourceHandler handler);
  void RemoveResources(const std::vector<std::string>& uris);
  void AddResourceTemplate(ResourceTemplate tmpl, ResourceHandler handler);

  // Serves one connection until ctx is done or the transport closes; requests
  // run on the shared worker pool, and are cancelled when the connection ends.
  base::Status Run(const base::Context& ctx, std::shared_ptr<Transport> transport);

  // Answers one message through peer (exactly one reply for a request) before
  // returning; used by the HTTP handler, which runs on a worker thread.
  // `version` is the protocol version the request speaks.
  void HandleStateless(const base::Context& ctx, const jsonrpc::Message& msg,
                       std::string_view version, const std::shared_ptr<Peer>& peer);
  // The same, taking the message's params (a call's arguments reach the tool
  // without a copy).
  void HandleStateless(const base::Context& ctx, jsonrpc::Message&& msg,
                       std::string_view version, const std::shared_ptr<Peer>& peer);

  const Options& options() const { return opts_; }

 private:
  struct ToolEntry {
    Tool tool;
    // Validates, decodes and runs the handler. Shared, so that a call takes
    // the handler without copying what it holds (schemas, names).
    std::shared_ptr<const RawToolHandler> call;
  };
  template <class In>
  static base::Result<CallToolResult> CallTyped(const ToolHandler<In>& h, const Tool& tool,
                                                const base::Context& ctx, const CallToolRequest& req);

  void PutTool(ToolEntry entry);
  void NotifyListChanged(std::string_view method);
  // Both may take msg.params apart.
  void Handle(const base::Context& ctx, jsonrpc::Message& msg, SessionState& session,
              const std::shared_ptr<Peer>& peer);
  void HandleRequest(const base::Context& ctx, jsonrpc::Message& msg, SessionState& session,
                     const std::shared_ptr<Peer>& peer);

  // The answers; each returns the result object or the error for the wire.
  std::expected<bj::value, jsonrpc::RpcError> Initialize(const bj::value& params, SessionState& s);
  std::expected<bj::value, jsonrpc::RpcError> ListTools(const bj::value& params);
  // The whole tools/list result as JSON text when params ask for the one
  // page holding every tool, else null. Written once per change of the tools.
  std::shared_ptr<const std::string> ListToolsText(const bj::value& params) const;
  // The tool's result, written into the reply by the caller.
  std::expected<CallToolResult, jsonrpc::RpcError> CallTool(const base::Context& ctx, bj::value& params,
                                                            SessionState& s, const std::shared_ptr<Peer>& peer);
  std::expected<bj::value, jsonrpc::RpcError> ListPrompts(const bj::value& params);
  std::expected<bj::value, jsonrpc::RpcError> GetPrompt(const base::Context& ctx, const bj::value& params);
  std::expected<bj::value, jsonrpc::RpcError> ListResources(const bj::value& params);
  std::expected<bj::value, jsonrpc::RpcError> ListResourceTemplates(const bj::value& params);
  std::expected<bj::value, jsonrpc::RpcError> ReadResource(const base::Context& ctx, const bj::value& params);

  const Options opts_;
  mutable std::mutex mu_;
  std::map<std::string, ToolEntry> tools_;                                     // guarded by mu_
  // The written tools/list result; null after every change of tools_.
  mutable std::shared_ptr<const std::string> tools_text_;                      // guarded by mu_
  std::map<std::string, std::pair<Prompt, PromptHandler>> prompts_;            // guarded by mu_
  std::map<std::string, std::pair<Resource, ResourceHandler>> resources_;      // guarded by mu_
  std::vector<std::pair<ResourceTemplate, ResourceHandler>> templates_;        // guarded by mu_
  std::set<std::shared_ptr<Peer>> sessions_;  // guarded by mu_: connected peers, for list changes
  // In-flight requests of stateless HTTP requests, for notifications/cancelled.
  std::unique_ptr<SessionState> stateless_;
};

// The text a validation failure of typed arguments is reported with.
inline constexpr std::string_view kValidationPrefix = "validating \"arguments\": ";

template <class In>
base::Result<CallToolResult> Server::CallTyped(const ToolHandler<In>& h, const Tool& tool,
                                               const base::Context& ctx, const CallToolRequest& req) {
  bj::value args = req.arguments.is_null() ? bj::value(bj::object()) : req.arguments;
  if (auto violation = Validate(tool.input_schema, args))
    return ErrorTextResult(std::string(kValidationPrefix) + *violation);
  auto in = base::json::Decode<In>(args);
  if (!in) return ErrorTextResult(in.error().message());
  auto res = h(ctx, req, *in);
  if (!res) return ErrorTextResult(res.error().message());
  return res;
}

template <class In>
void Server::AddTool(Tool tool, ToolHandler<In> handler) {
  tool.input_schema = SchemaFor<In>();
  ToolEntry e;
  e.tool = tool;
  e.call = std::make_shared<const RawToolHandler>(
      [h = std::move(handler), tool](const base::Context& ctx, const CallToolRequest& req) {
        return CallTyped<In>(h, tool, ctx, req);
      });
  PutTool(std::move(e));
}

}  // namespace nuvra::mcp
