/*
 * Adapts the application hub to the serve command's hooks. HubHooks supplies a factory that builds
 * the hub with HubOptions and wraps it in HubServeApp, plus a hook that enables the monitor's
 * error sink. HubOptions wires in shell-session closing, the tunnel factory and, when built with
 * it, the gateway. A test-only environment variable can shorten the bridge's first retry delay.
 */
#include "cmd/hub.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "app/gateway_adapter.h"
#include "app/tunnel.h"
#include "monitor/monitor.h"
#include "panel/panel.h"
#include "shellx/sessions.h"

namespace nuvra::cmd {

// Drops the hub's result value and keeps only success or its error.
base::Status HubServeApp::EnsureWorkspace(const std::string& root) {
  auto e = hub_->EnsureWorkspace(root);
  if (!e) return base::Fail(e.error());
  return base::Ok();
}

httpx::Handler HubServeApp::PanelHandler() {
  auto c = hub_->Config()->Get();
  // Without a readable configuration, the panel is built with admin port 0.
  return panel::NewHandler(*hub_, c ? c->AdminPort : 0);
}

std::optional<std::chrono::milliseconds> BridgeRetryDelayForTest() {
  const char* v = std::getenv("NUVRA_TEST_BRIDGE_RETRY_MS");
  if (!v || !*v) return std::nullopt;
  long ms = 0;
  const char* end = v + std::strlen(v);
  auto [p, ec] = std::from_chars(v, end, ms);
  // For example, "12ms" stops before its end, "-3" and "0" parse but are not positive, and ""
  // returned earlier; all of these leave the default.
  if (ec != std::errc() || p != end || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

app::Options HubOptions() {
  app::Options o;
  if (auto d = BridgeRetryDelayForTest()) o.bridge_options.first_delay = *d;
#ifdef NUVRA_HAVE_GATEWAY
  o.gateway_factory = app::GatewayFactoryOverGateway();
#endif
  o.close_shell_sessions = [] { shellx::Default()->Close(); };
  // Each tunnel gets the shared configuration manager and the registry pointer, with a fixed 30000
  // ms value in its options.
  o.tunnel_factory = [](std::shared_ptr<config::Manager> cfg, workspace::Registry* reg) {
    return std::shared_ptr<app::Tunnel>(
        std::make_shared<app::FrpTunnel>(app::FrpTunnelOptions{std::move(cfg), reg, {}, std::chrono::milliseconds(30000), {}}));
  };
  return o;
}

ServeHooks HubHooks() {
  ServeHooks h;
  h.new_app = [](const std::string& config_path,
                 const std::string& workspace) -> base::Result<std::unique_ptr<ServeApp>> {
    auto hub = app::NewWithWorkspace(config_path, workspace, HubOptions());
    if (!hub) return base::Fail(hub.error());
    return std::make_unique<HubServeApp>(std::move(*hub));
  };
  h.enable_error_sink = [](const std::string& logs_dir) {
    monitor::Default().EnableErrorSink(logs_dir);
  };
  return h;
}

}  // namespace nuvra::cmd
