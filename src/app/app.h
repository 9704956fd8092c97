// The application hub: owns the hub's configuration manager, the run-state
// store, the workspace registry, the running gateway with its workspace
// servers, and the tunnel state, and is the one place through which the
// panel and the command line change workspaces and switch the server.
//
// Thread contract: every method is safe from any thread. Operations that
// change something (Start, Stop, ToggleServer and the workspace operations)
// run one at a time under `opMu`, taken before `frpOpMu` and `mu`. The
// public-request hook, which runs on a request's own task, never takes
// `opMu`: an operation may be waiting for that request to finish.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/error.h"
#include "bridge/bridge.h"
#include "config/manager.h"
#include "httpx/server.h"
#include "state/store.h"
#include "workspace/registry.h"

namespace nuvra::app {

// The hub's view of one workspace server.
class WorkspaceServer {
 public:
  virtual ~WorkspaceServer() = default;
  // Rescans the skills and agents of the resource folder.
  virtual void RefreshResources() = 0;
  // The server's view of its resources: root, status, skills (name,
  // description, executable) and agents (name, category, description).
  virtual boost::json::object ResourceState() = 0;
  // The server's MCP server object: the same object at every call, owned
  // with the workspace server, so the bridge may keep it past the
  // instance's removal. Null for a server without one.
  virtual std::shared_ptr<mcp::Server> McpServer() { return nullptr; }
};

// One gateway instance as the gateway lists it.
struct Instance {
  workspace::Entry entry;
  std::shared_ptr<WorkspaceServer> server;
};

using PublicRequestHook = std::function<void(std::string_view workspace_id)>;

// The hub's view of the gateway: one listener routing /mcp/<id> to one
// instance per served workspace.
class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual base::Status AddInstance(const workspace::Entry& entry) = 0;
  virtual base::Status RemoveInstance(const std::string& id) = 0;
  // Also handed to every server the gateway builds.
  virtual void SetPublicRequestHook(PublicRequestHook hook) = 0;
  virtual base::Status Start() = 0;
  // Stops the listener (5 seconds of grace) and every instance's server.
  virtual base::Status Stop() = 0;
  virtual bool Running() const = 0;
  // The bound port while listening, else 0.
  virtual int Port() const { return 0; }
  // The loopback port only the tunnel's connections reach, else 0; every
  // request there must carry the token the source gives.
  virtual int TunnelPort() const { return 0; }
  virtual void SetTunnelTokenSource(std::function<std::string()> /*source*/) {}
  // Copies of the instances, in no fixed order.
  virtual std::vector<Instance> Instances() const = 0;
};

// Builds a gateway with one instance per entry, not yet listening.
using GatewayFactory = std::function<base::Result<std::shared_ptr<Gateway>>(
    std::shared_ptr<config::Manager> cfg, const std::vector<workspace::Entry>& entries)>;

// What the hub needs of the tunnel. Without a tunnel (the default) nothing
// runs, the public base is empty and starting fails.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Whether a tunnel client exists.
  virtual bool Active() const = 0;
  virtual base::Status StartTunnel() = 0;
  virtual void StopTunnel() = 0;
  // The public base address while connected, else empty.
  virtual std::string PublicBaseURL() const = 0;
  // Renews the route lease of a workspace (the public-request hook).
  virtual void Touch(const std::string& /*workspace_id*/) {}
  // The panel's view of the tunnel; none: the off state.
  virtual std::optional<boost::json::object> State() const { return std::nullopt; }
  // The operator switched it off.
  virtual void NoteManualStop() {}
  // The bearer token published requests must carry, empty while none is
  // known (none is made before the tunnel is first switched on).
  virtual std::string AccessToken() const { return {}; }
  // Where the tunnel's connections go: the gateway's tunnel port, 0 while it
  // is not listening.
  virtual void SetLocalPortSource(std::function<int()> /*source*/) {}
};

struct Options {
  // Required for the server to start; without one startServer fails.
  GatewayFactory gateway_factory;
  // Shows a folder in the desktop's file manager. Default:
  // platform::OpenInDesktop (xdg-open, child reaped in the background).
  std::function<base::Status(const std::string& folder)> open_folder;
  // Hands the configured bridges and the servers of all instances to the
  // bridge sessions. Default: Apply of the hub's bridge manager.
  std::function<void(const std::vector<config::BridgeServerConfig>& bridges,
                     const std::vector<std::shared_ptr<WorkspaceServer>>& servers)>
      bridge_apply;
  // Default: no tunnel.
  std::shared_ptr<Tunnel> tunnel;
  // Builds the tunnel over the hub's configuration and registry when
  // `tunnel` is not given. Default: none.
  std::function<std::shared_ptr<Tunnel>(std::shared_ptr<config::Manager>, workspace::Registry*)>
      tunnel_factory;
  // Closes the process-wide shell sessions at Stop. Default: nothing.
  std::function<void()> close_shell_sessions;
  // The settings of the hub's bridge manager (tests connect to in-memory
  // peers through them).
  bridge::Options bridge_options;
};

class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  std::shared_ptr<config::Manager> Config() const { return cfg; }
  const std::string& ConfigPath() const { return cfgPath; }
  state::Store& Store() { return *store; }
  workspace::Registry& Registry() { return *registry; }

  base::Status Start();
  void Stop();
  bool ServerRunning() const;
  bool Enabled() const;
  base::Status ToggleServer();
  // The primary server's workspace identifier, empty when there is none.
  std::string PrimaryWorkspaceID() const;
  // The running gateway's bound port, or 0 while stopped.
  int ServerPort() const;

  // Workspace operations.
  // The records of all registered workspaces in listing order; none when
  // the registry cannot be read.
  std::optional<boost::json::array> WorkspaceSnapshot() const;
  // One workspace's record as the snapshot lists it.
  boost::json::object WorkspaceRecord(const workspace::Entry& e) const;
  base::Result<workspace::Entry> AddWorkspaceNamed(std::string_view path, std::string_view name);
  base::Result<workspace::Entry> AddWorkspace(std::string_view path);
  base::Result<workspace::Entry> EnsureWorkspace(std::string_view path);
  base::Status RemoveWorkspace(const std::string& id);
  base::Status SetWorkspacePinned(const std::string& id, bool pinned);
  base::Status ReorderWorkspaces(const std::vector<std::string>& ids);
  base::Status SetWorkspaceEnabled(const std::string& id, bool enabled);
  base::Status SetWorkspaceName(const std::string& id, std::string name);
  base::Status SetWorkspaceRoot(const std::string& id, std::string root);
  base::Status SetWorkspaceOutsideAccess(const std::string& id, std::string_view mode);
  base::Result<std::string> OpenWorkspaceFolder(const std::string& id);

  // Asks every instance's server to rescan its resources.
  void ReloadResources();
  // Resource operations. The snapshot: root, status, skills, agents,
  // enabled (the gate's tables) and serverRunning.
  boost::json::object ResourceSnapshot() const;
  base::Status ToggleResource(std::string_view kind, std::string_view name, bool enabled);
  base::Status ToggleResourceGroup(std::string_view kind, std::string_view group, bool enabled);
  std::vector<std::string> resourceNamesInGroup(std::string_view kind, std::string_view group) const;

  // Bridge operations (bridges.cpp). Saves and removes run one at a time.
  // Adds or replaces the bridge of the submitted record's name in the
  // configuration file; the sessions follow through the reload.
  base::Status SaveBridge(const config::BridgeServerConfig& submitted);
  base::Status RemoveBridge(std::string_view name);
  // The bridge manager's status list, secrets blanked.
  boost::json::array BridgeStatus();
  // Connects to the record exactly as submitted and lists its tools.
  base::Result<std::vector<std::string>> TestBridge(const config::BridgeServerConfig& record);

  // Test seam: runs when a changing operation finds another in progress,
  // just before it waits for it. Set before the operations run.
  void SetOpWaitHookForTest(std::function<void()> hook) { opMu.waitHook = std::move(hook); }
  // The same for a tunnel operation that finds another in progress.
  void SetFrpOpWaitHookForTest(std::function<void()> hook) { frpOpMu.waitHook = std::move(hook); }

  // The change callback of the hub's manager.
  void onConfigChanged(const config::ConfigPtr& previous, const config::ConfigPtr& next);

  // Tunnel operations, in the least form that runs with the tunnel off.
  void stopFrpTunnel();
  void restartFrpTunnel();
  void touchFrpLease(std::string_view workspace_id);
  std::string publicMCPBaseURL() const;
  // The tunnel's state as the panel shows it; while no tunnel is built in,
  // always the off state.
  boost::json::object FrpState() const;
  // Switches the tunnel; without a tunnel it fails and stores nothing.
  base::Status ToggleFrp();

 private:
  friend base::Result<std::unique_ptr<App>> NewWithWorkspace(const std::string&,
                                                              const std::string&, Options);
  App() = default;

  base::Status startServer();
  void stopServer();
  void refreshPrimaryServer();
  std::vector<std::shared_ptr<WorkspaceServer>> bridgeServers() const;
  void syncBridge();
  void autostartFrpTunnel();
  void persistFrpEnabled(bool enabled);
  std::shared_ptr<Gateway> currentGateway() const;
  std::shared_ptr<Gateway> runningGateway() const;

  base::Result<workspace::Entry> addWorkspaceLocked(std::string_view path, std::string_view name);
  base::Status updateWorkspaceEntry(const std::string& id,
                                    const std::function<void(workspace::Entry&)>& change,
                                    bool rebind);
  base::Status setWorkspaceEnabledLocked(const std::string& id);

  Options opts;
  std::string cfgPath;
  std::shared_ptr<config::Manager> cfg;
  std::unique_ptr<state::Store> store;
  std::unique_ptr<workspace::Registry> registry;

  // A mutex that tells the test seam when a caller has to wait for it.
  struct opMutex {
    std::mutex m;
    std::function<void()> waitHook;
    void lock() {
      if (m.try_lock()) return;
      if (waitHook) waitHook();
      m.lock();
    }
    bool try_lock() { return m.try_lock(); }
    void unlock() { m.unlock(); }
  };

  std::shared_ptr<bridge::Manager> bridge;  // set at construction, never replaced
  std::mutex bridgeSaveMu;  // serialises SaveBridge and RemoveBridge (read, change, write)

  opMutex opMu;        // serialises the changing operations; before frpOpMu and mu
  opMutex frpOpMu;     // serialises the tunnel operations; before mu
  mutable std::mutex mu;
  std::shared_ptr<Gateway> gateway;  // guarded by mu; null while stopped
  std::optional<Instance> srv;       // guarded by mu
  bool stopped = false;              // guarded by mu; set by Stop
  std::condition_variable stopCv;    // wakes the autostart task at Stop
  bool bridgeClosed = false;         // guarded by mu
  std::thread autostartThread;       // the "frp-autostart" task
};

// Builds the hub on the configuration file and the workspace folder (the
// root override; empty means the working directory). Nothing starts yet.
base::Result<std::unique_ptr<App>> NewWithWorkspace(const std::string& config_path,
                                                     const std::string& workspace,
                                                     Options opts = {});

// A bridge URL as the status shows it: user information, query and fragment
// replaced by "REDACTED".
std::string safeBridgeStatusURL(std::string_view url);
// The submitted header or environment table, its blank values filled from
// the stored table when both tables have entries.
std::map<std::string, std::string> preserveBlankSecrets(const std::map<std::string, std::string>& submitted,
                                                        const std::map<std::string, std::string>& stored);

// Whether the gateway lists an instance for the identifier.
bool gatewayHasInstance(const Gateway& g, std::string_view id);

// The host as a URL names it: "127.0.0.1" for an empty host, "0.0.0.0" or
// "::", an IPv6 literal in brackets, else the host.
std::string hostForDisplay(std::string_view host);

}  // namespace nuvra::app
