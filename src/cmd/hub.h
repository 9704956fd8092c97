// The serve hooks that put the application hub behind serve: the hub built
// from the configuration, its panel on the admin listener, the call
// monitor's error sink and the shell sessions closed at shutdown.
#pragma once

#include <chrono>
#include <optional>

#include "app/app.h"
#include "cmd/serve.h"

namespace nuvra::cmd {

// The hub as serve sees it.
class HubServeApp : public ServeApp {
 public:
  explicit HubServeApp(std::unique_ptr<app::App> hub) : hub_(std::move(hub)) {}
  std::shared_ptr<config::Manager> Config() override { return hub_->Config(); }
  base::Status EnsureWorkspace(const std::string& root) override;
  httpx::Handler PanelHandler() override;
  base::Status Start() override { return hub_->Start(); }
  void Stop() override { hub_->Stop(); }
  app::App* Hub() override { return hub_.get(); }
  app::App& hub() { return *hub_; }

 private:
  std::unique_ptr<app::App> hub_;
};

// For the end-to-end tests only, never a user setting: the first wait of a
// bridge's reconnect loop from NUVRA_TEST_BRIDGE_RETRY_MS (milliseconds, a
// positive whole number; anything else keeps the 5 s), so a test that
// restarts a peer need not sit the wait out. Read once, when the hub is built.
std::optional<std::chrono::milliseconds> BridgeRetryDelayForTest();

// The options every hub of the program is built with.
app::Options HubOptions();

// ServeHooks with the hub in place of the stand-in.
ServeHooks HubHooks();

}  // namespace nuvra::cmd
