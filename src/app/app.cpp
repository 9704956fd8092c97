/*
 * Builds and runs the hub. NewWithWorkspace loads the configuration, wires the bridge, the tunnel
 * and the change callback, and returns an App that has not started. Start reads the stored run
 * state, falling back to the configured default. It then builds the gateway through the factory
 * over the registry's non-disabled entries, syncs the bridge, and may launch a background task
 * that retries starting the tunnel with doubling waits. Changing operations hold opMu and tunnel
 * operations hold frpOpMu, while the gateway, primary server and stop flags live under mu, which
 * is let go before any call that reaches outside.
 */
#include "app/app.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/strings.h"
#include "crash/crash.h"
#include "logging/logging.h"
#include "platform/console.h"
#include "platform/paths.h"

namespace nuvra::app {

namespace {

// First retry delay of the tunnel autostart. Each failed pass doubles it up to the cap: 30s, 60s,
// 120s, 240s, 480s, then 600s for every later pass.
constexpr auto kAutostartFirstWait = std::chrono::seconds(30);
constexpr auto kAutostartMaxWait = std::chrono::minutes(10);

// Compares every field, so a changed header value or environment entry alone counts as a bridge
// change and triggers a resync.
bool sameBridge(const config::BridgeServerConfig& a, const config::BridgeServerConfig& b) {
  return a.Name == b.Name && a.URL == b.URL && a.Headers == b.Headers && a.Enabled == b.Enabled &&
         a.Transport == b.Transport && a.Command == b.Command && a.Args == b.Args &&
         a.Env == b.Env && a.Cwd == b.Cwd;
}

// Order-sensitive: the same records in a different order compare unequal and also trigger a
// resync.
bool sameBridgeLists(const std::vector<config::BridgeServerConfig>& a,
                     const std::vector<config::BridgeServerConfig>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!sameBridge(a[i], b[i])) return false;
  return true;
}

// A wait as the log shows it: "30s", "1m0s", "10m0s".
std::string durationText(std::chrono::seconds d) {
  auto s = d.count();
  // Under a minute prints bare seconds; otherwise whole minutes and the remainder, so 90 seconds
  // gives "1m30s".
  if (s < 60) return fmt::format("{}s", s);
  return fmt::format("{}m{}s", s / 60, s % 60);
}

}  // namespace

// Linear scan over the gateway's copies of its instances.
bool gatewayHasInstance(const Gateway& g, std::string_view id) {
  for (const auto& inst : g.Instances())
    if (inst.entry.ID == id) return true;
  return false;
}

std::string hostForDisplay(std::string_view host) {
  // The wildcard addresses name no host a client can reach; an IPv6 literal
  // needs its brackets inside a URL.
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]") return "127.0.0.1";
  // Any other host holding a colon is taken as a bare IPv6 literal: "fe80::1" becomes "[fe80::1]",
  // while "[fe80::1]" passes unchanged.
  if (host.find(':') != std::string_view::npos && !host.starts_with('['))
    return "[" + std::string(host) + "]";
  return std::string(host);
}

base::Result<std::unique_ptr<App>> NewWithWorkspace(const std::string& config_path,
                                                     const std::string& workspace, Options opts) {
  auto cfg = config::NewManagerWithWorkspace(config_path, workspace);
  // A load failure, such as unparsable JSON, returns before any App exists.
  auto loaded = cfg->Load();
  if (!loaded) return base::Fail(loaded.error());
  // The loaded data directory holds both state.json and workspaces.json.
  const std::string data_dir = (*loaded)->DataDir;

  // The constructor is private (reached through the friend declaration), so std::make_unique
  // cannot be used here.
  std::unique_ptr<App> a(new App());
  if (!opts.open_folder) opts.open_folder = platform::OpenInDesktop;
  a->bridge = bridge::NewManager(opts.bridge_options);
  if (!opts.bridge_apply) {
    // The default captures the bridge manager's shared pointer by value. It skips null servers and
    // servers without an MCP server object before applying.
    opts.bridge_apply = [m = a->bridge](const std::vector<config::BridgeServerConfig>& bridges,
                                        const std::vector<std::shared_ptr<WorkspaceServer>>& servers) {
      bridge::ServerList list;
      for (const auto& s : servers)
        if (auto p = s ? s->McpServer() : nullptr) list.push_back(std::move(p));
      m->Apply(bridges, list);
    };
  }
  a->opts = std::move(opts);
  a->cfgPath = config_path;
  a->cfg = cfg;
  a->store = std::make_unique<state::Store>(platform::Join(data_dir, "state.json"));
  a->registry = workspace::New(platform::Join(data_dir, "workspaces.json"));
  // The factory runs only when no tunnel was passed in. It receives the registry as a raw pointer
  // that stays owned by the App.
  if (!a->opts.tunnel && a->opts.tunnel_factory)
    a->opts.tunnel = a->opts.tunnel_factory(cfg, a->registry.get());
  // Both callbacks below hold a raw App pointer. The port source reads the current gateway on
  // every call, giving 0 while stopped.
  App* self = a.get();
  if (a->opts.tunnel)
    a->opts.tunnel->SetLocalPortSource([self] {
      auto g = self->currentGateway();
      return g ? g->TunnelPort() : 0;
    });
  // Removed again in the destructor, because the manager can outlive the App.
  cfg->SetOnChange([self](const config::ConfigPtr& prev, const config::ConfigPtr& next) {
    self->onConfigChanged(prev, next);
  });
  return a;
}

App::~App() {
  // The manager may outlive the hub (a caller kept it): drop the callback
  // that points here.
  if (cfg) cfg->SetOnChange(nullptr);
  {
    // Setting stopped under mu before notifying lets the autostart's wait predicate see it, so the
    // join below does not sit out a retry delay.
    std::lock_guard lk(mu);
    stopped = true;
  }
  stopCv.notify_all();
  if (autostartThread.joinable()) autostartThread.join();
}

// Returns a copy of the pointer, so a caller can keep using the gateway after stopServer clears
// the field.
std::shared_ptr<Gateway> App::currentGateway() const {
  std::lock_guard lk(mu);
  return gateway;
}

// A gateway that was built but is not listening counts as none.
std::shared_ptr<Gateway> App::runningGateway() const {
  auto g = currentGateway();
  if (g && g->Running()) return g;
  return nullptr;
}

bool App::ServerRunning() const { return runningGateway() != nullptr; }

bool App::Enabled() const {
  auto [st, found] = store->Load();
  // A stored record always wins; without one, the configured default applies, and with no
  // configuration loaded the answer is false.
  if (found) return st.Enabled;
  auto c = cfg->Get();
  return c && c->DefaultEnabled;
}

int App::ServerPort() const {
  auto g = currentGateway();
  return g ? g->Port() : 0;
}

std::string App::PrimaryWorkspaceID() const {
  std::lock_guard lk(mu);
  return srv ? srv->entry.ID : std::string();
}

base::Status App::Start() {
  std::lock_guard op(opMu);
  auto [st, found] = store->Load();
  // On the first start, a record holding the default with the tunnel off is written. A failed save
  // only logs, and Start goes on.
  if (!found) {
    auto c = cfg->Get();
    st = state::State{c && c->DefaultEnabled, false};
    if (auto saved = store->Save(st); !saved)
      logging::Warn("[app] persist initial state failed: {}", saved.error());
  }
  // A disabled server is not an error; Start succeeds without building anything.
  if (!st.Enabled) {
    logging::Info("[app] Server is disabled by state (enable via toggle or the panel)");
    return base::Ok();
  }
  // A failed start leaves the stored state enabled, so the next Start tries again.
  if (auto started = startServer(); !started) {
    logging::Error("[app] Failed to start MCP Server: {}", started.error());
    return started;
  }
  // The joinable check keeps a second Start from launching a second autostart task.
  if (st.FrpEnabled && !autostartThread.joinable()) {
    autostartThread = std::thread(
        [this] { crash::Guard("frp-autostart", [this] { autostartFrpTunnel(); }); });
  }
  return base::Ok();
}

base::Status App::startServer() {
  std::unique_lock lk(mu);
  // Returns early when a gateway already exists. This makes the second of two serialised Starts a
  // no-op.
  if (gateway) return base::Ok();
  // After Stop, nothing may start again; this is why ToggleServer fails once the hub is stopped.
  if (stopped) return base::Fail(base::Errorf("the service is shutting down"));
  if (auto loaded = registry->Load(); !loaded) return loaded;
  auto entries = registry->Entries();
  // With an empty registry, the trimmed WorkspaceRoot is registered under an empty name and
  // becomes the only entry; a blank root fails instead.
  if (entries.empty()) {
    auto c = cfg->Get();
    std::string root(base::TrimSpace(c ? c->WorkspaceRoot : std::string()));
    if (root.empty())
      return base::Failf(
          "no workspace configured; add a workspace directory in the control panel before "
          "starting the server");
    auto added = registry->AddNamed(root, "");
    if (!added) return base::Fail(added.error());
    entries = {*added};
  }
  // Disabled entries stay registered but are not served. If every entry is disabled, a gateway
  // with zero instances is still built.
  std::vector<workspace::Entry> served;
  for (const auto& e : entries)
    if (!e.Disabled) served.push_back(e);

  if (!opts.gateway_factory) return base::Failf("no gateway available");
  auto built = opts.gateway_factory(cfg, served);
  if (!built) return base::Fail(built.error());
  std::shared_ptr<Gateway> g = *built;
  // The hook runs on request tasks and only touches the tunnel lease, never opMu, because an
  // operation may be waiting for that request.
  g->SetPublicRequestHook([this](std::string_view id) { touchFrpLease(id); });
  g->SetTunnelTokenSource([this] {
    auto t = opts.tunnel;
    return t ? t->AccessToken() : std::string();
  });
  // A gateway that fails to start is stopped before returning, so nothing it started stays up, and
  // the field stays null.
  if (auto started = g->Start(); !started) {
    (void)g->Stop();
    return started;
  }
  gateway = g;
  // The primary is the first listed instance. Instances are in no fixed order, so with several
  // workspaces the gateway decides which one that is.
  auto instances = g->Instances();
  if (!instances.empty())
    srv = instances.front();
  else
    srv.reset();
  // mu must be released first: syncBridge takes it again through bridgeServers, and std::mutex is
  // not recursive.
  lk.unlock();

  syncBridge();
  auto c = cfg->Get();
  logging::Info("[app] MCP gateway running at http://{}:{}/mcp/<workspace-uuid>", c->Host, c->Port);
  return base::Ok();
}

void App::stopServer() {
  std::shared_ptr<Gateway> g;
  {
    std::lock_guard lk(mu);
    // The fields are cleared under mu, then Stop, which may use its grace period, runs without mu
    // so readers are not blocked. When no gateway was built, nothing is logged.
    g = std::move(gateway);
    gateway.reset();
    srv.reset();
  }
  if (!g) return;
  if (auto st = g->Stop(); !st) logging::Error("[app] Error stopping MCP gateway: {}", st.error());
  logging::Info("[app] MCP gateway stopped");
}

base::Status App::ToggleServer() {
  std::lock_guard op(opMu);
  const bool was = Enabled();
  // The new state is stored before acting, and the tunnel flag is reset to false in both
  // directions.
  if (auto saved = store->Save(state::State{!was, false}); !saved) return saved;
  if (was) {
    stopServer();
    // The stored state now says the tunnel is off; make that true.
    stopFrpTunnel();
    return base::Ok();
  }
  // On failure, the stored state returns to disabled and the error gains a prefix: "bind: boom"
  // becomes "Failed to start MCP Server: bind: boom".
  if (auto started = startServer(); !started) {
    (void)store->Save(state::State{false, false});
    return base::Fail(base::Wrap(started.error(), "Failed to start MCP Server"));
  }
  return base::Ok();
}

void App::refreshPrimaryServer() {
  std::lock_guard lk(mu);
  // Re-picks the primary after the instance set changes; it is empty while stopped or with no
  // instances.
  srv.reset();
  if (!gateway) return;
  auto instances = gateway->Instances();
  if (!instances.empty()) srv = instances.front();
}

std::vector<std::shared_ptr<WorkspaceServer>> App::bridgeServers() const {
  std::lock_guard lk(mu);
  std::vector<std::shared_ptr<WorkspaceServer>> out;
  if (!gateway) return out;
  // Includes null servers; the default bridge_apply filters them out.
  for (auto& inst : gateway->Instances()) out.push_back(inst.server);
  return out;
}

void App::syncBridge() {
  {
    std::lock_guard lk(mu);
    // Once Stop has closed the bridge, later configuration reloads no longer apply anything.
    if (bridgeClosed) return;
  }
  auto c = cfg->Get();
  auto servers = bridgeServers();
  // With no configuration loaded, an empty bridge list is applied.
  if (opts.bridge_apply) opts.bridge_apply(c ? c->Bridge : std::vector<config::BridgeServerConfig>{},
                                           servers);
}

void App::ReloadResources() {
  // Works on a copied pointer, so the rescans run without holding mu.
  auto g = currentGateway();
  if (!g) return;
  for (auto& inst : g->Instances())
    if (inst.server) inst.server->RefreshResources();
}

void App::onConfigChanged(const config::ConfigPtr& previous, const config::ConfigPtr& next) {
  // Either side missing means no action. Changes other than the resource root and the bridge list,
  // such as LSP settings, are ignored.
  if (!previous || !next) return;
  if (previous->ResourceRoot != next->ResourceRoot) {
    logging::Info("[config] Resource root changed - reloading resources");
    ReloadResources();
  }
  if (!sameBridgeLists(previous->Bridge, next->Bridge)) {
    logging::Info("[config] Bridge configuration changed - reconciling bridge sessions");
    syncBridge();
  }
}

void App::Stop() {
  {
    // stopped is set before opMu is taken, so a waiting autostart wakes and exits even while
    // another operation holds opMu.
    std::lock_guard lk(mu);
    stopped = true;
  }
  stopCv.notify_all();
  std::lock_guard op(opMu);
  // The autostart task may be starting the tunnel; it must be gone before
  // the tunnel is stopped, or it could start it again afterwards. It never
  // takes opMu, so waiting for it here cannot deadlock.
  if (autostartThread.joinable()) autostartThread.join();
  // Shutdown order is tunnel, gateway, bridge, then shell sessions.
  stopFrpTunnel();
  stopServer();
  {
    std::lock_guard lk(mu);
    // Set before bridge->Close so that later syncBridge calls return without reaching the closed
    // manager.
    bridgeClosed = true;
  }
  bridge->Close();
  if (opts.close_shell_sessions) opts.close_shell_sessions();
}

// Tunnel: only the parts the hub needs while the tunnel is off.

void App::stopFrpTunnel() {
  std::lock_guard fl(frpOpMu);
  std::shared_ptr<Tunnel> t;
  {
    std::lock_guard lk(mu);
    t = opts.tunnel;
  }
  // Logs the stop line even when no tunnel was active.
  if (t && t->Active()) t->StopTunnel();
  logging::Info("[frp] tunnel stopped");
}

void App::restartFrpTunnel() {
  std::lock_guard fl(frpOpMu);
  auto t = opts.tunnel;
  // Only an active tunnel is restarted. If the restart fails, the error is logged and the tunnel
  // is left stopped.
  if (!t || !t->Active()) return;
  t->StopTunnel();
  logging::Info("[frp] tunnel stopped");
  if (auto st = t->StartTunnel(); !st)
    logging::Error("[app] frp tunnel restart after workspace change: {}", st.error());
}

void App::touchFrpLease(std::string_view workspace_id) {
  // Runs on the request's own task: it must never wait for an operation.
  auto t = opts.tunnel;
  // Requests without a workspace id renew nothing.
  if (!t || workspace_id.empty()) return;
  t->Touch(std::string(workspace_id));
}

std::string App::publicMCPBaseURL() const {
  auto t = opts.tunnel;
  return t ? t->PublicBaseURL() : std::string();
}

boost::json::object App::FrpState() const {
  // A tunnel's own state wins. Otherwise the fixed off state is returned, whose publicUrl is the
  // tunnel's base URL when one exists, else empty.
  if (auto t = opts.tunnel)
    if (auto st = t->State()) return *st;
  // Keys in ascending order, as a table is written.
  return boost::json::object{{"enabled", false},
                             {"idleTimeoutMinutes", 30},
                             {"proxyName", ""},
                             {"publicUrl", publicMCPBaseURL()},
                             {"reason", "stopped"},
                             {"running", false},
                             {"serverAddr", ""},
                             {"status", "disconnected"}};
}

base::Status App::ToggleFrp() {
  auto t = opts.tunnel;
  if (!t) return base::Failf("tunnel is not available");
  // The choice is stored before the lock is let go: a switch-off waiting
  // for a switch-on still logging in must store its false after the
  // other's true, and the autostart reads it under the same lock.
  std::lock_guard fl(frpOpMu);
  // Switching off also records the manual stop and stores false.
  if (t->Active()) {
    t->StopTunnel();
    t->NoteManualStop();
    logging::Info("[frp] tunnel stopped");
    persistFrpEnabled(false);
    return base::Ok();
  }
  // A failed start returns its error and stores nothing.
  if (auto st = t->StartTunnel(); !st) return st;
  persistFrpEnabled(true);
  return base::Ok();
}

void App::persistFrpEnabled(bool enabled) {
  // Only the tunnel flag changes, and Enabled keeps its stored value. Without a record, whatever
  // Load returned is used as the base.
  auto [st, found] = store->Load();
  (void)found;
  st.FrpEnabled = enabled;
  if (auto saved = store->Save(st); !saved)
    logging::Warn("[app] persist tunnel state failed: {}", saved.error());
}

void App::autostartFrpTunnel() {
  std::chrono::seconds wait = kAutostartFirstWait;
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (stopped) return;
    }
    auto [st, found] = store->Load();
    // Each pass ends the task when the stored flag is missing or off, or when the tunnel is
    // already active.
    if (!found || !st.FrpEnabled) return;
    auto t = opts.tunnel;
    if (t && t->Active()) return;
    // Without a tunnel, every pass fails with this error and the task keeps retrying.
    base::Status started = base::Failf("tunnel is not available");
    if (t) {
      std::lock_guard fl(frpOpMu);
      // Looked at again under the lock: the operator may have switched the
      // tunnel on and off again while this pass waited for it, and only a
      // switch-on still stored may start it.
      auto [now, stored] = store->Load();
      if (!stored || !now.FrpEnabled || t->Active()) return;
      {
        std::lock_guard lk(mu);
        // Checked again under frpOpMu, so a start never begins after Stop has begun shutting down.
        if (stopped) return;
      }
      started = t->StartTunnel();
    }
    if (started) return;
    logging::Warn("[app] tunnel autostart retrying in {}: {}", durationText(wait), started.error());
    std::unique_lock lk(mu);
    // Returns at once when Stop sets stopped. On a timeout the predicate is false and the next
    // pass runs.
    if (stopCv.wait_for(lk, wait, [this] { return stopped; })) return;
    // Doubles the wait, capped at ten minutes: 480s becomes 600s, not 960s.
    wait = std::min<std::chrono::seconds>(wait * 2, kAutostartMaxWait);
  }
}

}  // namespace nuvra::app
