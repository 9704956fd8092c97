// The gateway: one local HTTP listener for every workspace. /mcp/<id> goes
// to that workspace's MCP server with the headers X-Nuvra-Workspace-Id and
// X-Nuvra-Original-Path set; other /mcp paths get a recorded 404; /health
// answers {"status":"ok"}.
//
// Thread contract: thread-safe. Routing holds the read lock only for the
// lookup; servers are held by shared ownership, so a request that found its
// instance runs to its end even when the instance is removed meanwhile. Stop
// waits for running requests without the lock, since those may still need it
// for their lookup.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/manager.h"
#include "httpx/server.h"
#include "server/server.h"
#include "workspace/registry.h"

namespace nuvra::gateway {

inline constexpr std::chrono::seconds kShutdownGrace{5};
// On the tunnel's listener, a connection must start a request within this
// long (fresh or kept alive) and finish its header within this long of its
// first byte: the public side reaches it, so a client that trickles or says
// nothing must not hold a tunnel connection for long.
inline constexpr std::chrono::seconds kTunnelHeaderTimeout{30};

// Test-only: the tunnel listener's header and idle time-out for gateways
// started afterwards; zero puts kTunnelHeaderTimeout back.
void SetTunnelHeaderTimeoutForTest(std::chrono::milliseconds timeout);
inline constexpr std::string_view kUnroutedLabel = "mcp/unrouted";

struct Instance {
  workspace::Entry Entry;
  std::shared_ptr<config::Manager> Config;
  std::shared_ptr<server::Server> Server;
};

class Gateway {
 public:
  // One instance per entry, in order; nothing listens yet. On the first
  // failure the servers made so far are stopped and the failure returned.
  static base::Result<std::unique_ptr<Gateway>> New(std::shared_ptr<config::Manager> cfg,
                                                    const std::vector<workspace::Entry>& entries);
  // Stops when still listening.
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // "workspace instance %s already exists", "load workspace %s: %w", or the
  // server's own failure; the table is unchanged on failure.
  base::Status AddInstance(const workspace::Entry& entry);
  // "workspace instance %s is not loaded", or what the server's Stop gives.
  base::Status RemoveInstance(const std::string& id);
  void SetPublicRequestHook(server::PublicRequestHook hook);

  // Listens on the configuration's host:port ("listen %s: %w" on failure);
  // a second Start does nothing.
  base::Status Start();
  // Shuts the listener down (5 s grace; a passed grace is the error), stops
  // every server and empties the table.
  base::Status Stop();
  bool Running() const;
  std::vector<Instance> Instances() const;

  // The bound port while listening, else 0.
  int Port() const;
  // The port of the second listener (127.0.0.1, picked at Start), the only
  // place the tunnel hands its connections to; else 0. Every request there
  // is a public one and must carry "Authorization: Bearer <token>" with the
  // token the source gives (none, or an empty one, refuses them all).
  int TunnelPort() const;
  void SetTunnelTokenSource(std::function<std::string()> source);
  // Listen on this host and port instead of the configuration's (tests
  // listen on port 0).
  void SetListenAddress(std::string host, int port);

  // Test-only: calls at two points of the gateway's life, so a test can hold
  // a request or a stop there. Set before Start.
  struct TestHooks {
    // On the request's thread, when routing begins (the header is in, the
    // instance not yet looked up).
    std::function<void()> before_route;
    // In Stop, just before the HTTP server is shut down.
    std::function<void()> before_shutdown;
  };
  void TEST_SetHooks(TestHooks hooks);

 private:
  explicit Gateway(std::shared_ptr<config::Manager> cfg) : cfg(std::move(cfg)) {}
  void serveTunnelled(httpx::Request& r, httpx::ResponseWriter& w);
  void routeMCP(httpx::Request& r, httpx::ResponseWriter& w);
  static void logUnrouted(httpx::Request& r, httpx::ResponseWriter& w);

  struct ServeTask;

  // Serialises Start and Stop, which does its waiting outside mu. Taken
  // before mu; never by request threads.
  std::mutex lifecycleMu;
  mutable std::shared_mutex mu;
  std::shared_ptr<config::Manager> cfg;
  std::map<std::string, Instance, std::less<>> instances;  // guarded by mu
  std::unique_ptr<httpx::Server> http;           // guarded by mu
  std::shared_ptr<ServeTask> serveTask;          // guarded by mu
  std::unique_ptr<httpx::Server> tunnelHttp;     // guarded by mu
  std::shared_ptr<ServeTask> tunnelTask;         // guarded by mu
  std::mutex tokenMu;
  std::function<std::string()> tunnelToken;      // guarded by tokenMu
  server::PublicRequestHook publicRequestHook;   // guarded by mu
  std::optional<std::pair<std::string, int>> listenOverride;  // guarded by mu
  httpx::ServeMux router;                        // built by Start, under both locks
  std::mutex testMu;
  TestHooks testHooks;                           // guarded by testMu
  // Whether a routing hook was ever set: requests look at testHooks only
  // then, and take no lock for it otherwise.
  std::atomic<bool> routeHooked{false};
};

}  // namespace nuvra::gateway
