// One MCP server per workspace: the MCP server object with every tool of the
// workspace, the stateless streamable HTTP handler behind the monitor
// middleware and the keep-alive wrapper, the "/mcp" router, the workspace's
// language servers and the in-process batch session the batch tool calls
// other tools through.
//
// Thread contract: thread-safe. Fields are set by New and not changed
// afterwards, except the public-request hook and the resource root.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/object.hpp>

#include "base/context.h"
#include "base/error.h"
#include "config/manager.h"
#include "httpx/server.h"
#include "lsp/manager.h"
#include "mcp/client.h"
#include "mcp/server.h"
#include "tools/deps.h"
#include "tools/register_all.h"
#include "tools/resourcegate.h"

namespace nuvra::server {

inline constexpr std::string_view kServerName = "nuvra-mcp-server";
inline constexpr std::string_view kServerVersion = "2.5.27";
inline constexpr std::string_view kBatchClientName = "nuvra-batch";
inline constexpr std::string_view kBatchClientVersion = "internal";
// The monitor middleware reads at most this much of a request body.
inline constexpr std::size_t kMaxMonitoredBody = 10 << 20;
// The MCP handler's own body limit.
inline constexpr std::size_t kMaxMCPBody = 4 << 20;
inline constexpr std::chrono::seconds kBatchCallDeadline{120};
inline constexpr std::chrono::seconds kKeepaliveInterval{15};

// The text the MCP server gives clients in its initialize answer.
const std::string& Instructions();

// The public-request hook: called with the workspace id of every MCP POST.
// The id is a view of the request's own field, valid during the call.
using PublicRequestHook = std::function<void(std::string_view workspaceID)>;

struct ClientGuideItem {
  std::string Label;
  std::string Config;
  static std::string_view json_name(std::string_view member);
};
BOOST_DESCRIBE_STRUCT(ClientGuideItem, (), (Label, Config))

// The three client configuration guides for the endpoint at host:port.
// With a workspace id the address is that workspace's endpoint
// http://<host>:<port>/mcp/<id>; without one it is http://<host>:<port>/mcp.
// A host of "0.0.0.0" or "" is shown as 127.0.0.1.
std::vector<ClientGuideItem> GetClientGuides(int port, std::string_view host, std::string_view workspaceID = {});
// The same three guides for a published endpoint, each with the
// "Authorization: Bearer <token>" header every request through the tunnel
// must carry.
std::vector<ClientGuideItem> GetPublicClientGuides(std::string_view endpoint, std::string_view accessToken);

// The second-generation tools (filesystem, shell), registered after the
// first-generation set when their definitions are enabled.
void RegisterSecondGeneration(mcp::Server& server, tools::Deps& deps);

// Test-only: the keep-alive interval of every server of the process (15 s
// unless changed).
void SetKeepaliveIntervalForTest(std::chrono::milliseconds interval);

// Test-only: while set, New closes the batch client's end of the in-memory
// pipe before connecting, so the batch session fails to set up.
void SetBatchSessionFailureForTest(bool fail);

class Server final : public tools::BatchCaller {
 public:
  // Builds a complete server for the manager's current configuration. Never
  // fails: a batch session that cannot be set up only disables CallTool.
  static base::Result<std::shared_ptr<Server>> New(std::shared_ptr<config::Manager> cfg);
  // Ends the batch session and waits for its task.
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetPublicRequestHook(PublicRequestHook hook);
  mcp::Server& McpServer() { return *mcpServer; }
  tools::Deps& deps() { return deps_; }
  // The monitor middleware around the router; the server must outlive every
  // request served through it.
  httpx::Handler Handler();

  // The batch tool's way to call another tool of this server.
  base::Result<mcp::CallToolResult> CallTool(const base::Context& ctx, std::string_view name,
                                             std::string_view raw_arguments) override;
  // Re-reads skills and agents from the configuration's resource root.
  void RefreshResources();
  // root, status, skills, agents.
  boost::json::object ResourceState();
  // Stops the language servers and ends the batch session. Always succeeds;
  // safe to call twice.
  base::Status Stop();

 private:
  Server() = default;
  base::Status initBatchSession();
  // The router: "/mcp" only.
  void buildMux();
  void monitorMiddleware(httpx::Request& r, httpx::ResponseWriter& w);
  void withSSEKeepalive(httpx::Request& r, httpx::ResponseWriter& w);
  PublicRequestHook hook() const;

  std::shared_ptr<config::Manager> cfg;
  tools::Deps deps_;
  std::shared_ptr<lsp::Manager> lspMgr;
  std::unique_ptr<mcp::Server> mcpServer;
  httpx::Handler mcpHandler;  // the streamable handler itself
  httpx::Handler handler;     // the keep-alive wrapper around mcpHandler
  httpx::ServeMux mux;
  std::vector<std::string> allowedHosts;
  std::shared_ptr<tools::SkillRegistry> skillReg;
  std::shared_ptr<tools::AgentRegistry> agentReg;
  std::shared_ptr<tools::ResourceGate> gate;

  // The batch session's context; cancelling it ends the session.
  base::Context batchCtx = base::Context::Background().WithCancel();
  std::unique_ptr<mcp::Client> batchSession;
  struct BatchTask;
  std::shared_ptr<BatchTask> batchTask;  // the batch-session task's end

  mutable std::mutex hookMu;
  PublicRequestHook onPublicRequest;  // guarded by hookMu
};

}  // namespace nuvra::server
