/*
 * Tests the hub's lifecycle against the fixture's fake gateway, fake tunnel and event log. It
 * covers which stored state and configuration default make Start build a gateway, and the order in
 * which ToggleServer and Stop stop the gateway, tunnel and shell sessions. It also checks that
 * parallel operations are serialised, using the op-wait test hook with latches to force the
 * overlap. Further cases cover which configuration reloads resync the bridge or refresh resources,
 * and that Stop cuts short a tunnel autostart waiting to retry.
 */
#include "app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/test_support.h"
#include "base/files.h"

namespace nuvra::app {
namespace {

using ::testing::ElementsAre;
using testing::HubFixture;
using testing::Latch;

// Builds an enabled "http" bridge record with the given name, URL and headers.
config::BridgeServerConfig bridge(std::string name, std::string url,
                                  std::map<std::string, std::string> headers = {}) {
  config::BridgeServerConfig b;
  b.Name = std::move(name);
  b.URL = std::move(url);
  b.Headers = std::move(headers);
  b.Enabled = true;
  b.Transport = "http";
  return b;
}

class LifecycleTest : public HubFixture {};

// None means no run-state record is saved before Start.
enum class Stored { None, On, Off };
// Empty, one enabled entry, or one disabled entry in the registry.
enum class Reg { Empty, One, AllDisabled };

// One Start scenario: the inputs, whether a gateway should run, its instance count, and the state
// Start must leave stored.
struct StartCase {
  const char* name;
  Stored stored;
  bool default_enabled;
  Reg reg;
  bool want_gateway;
  std::size_t want_instances;
  state::State want_state;
};

class StartTableTest : public HubFixture, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartTableTest, FollowsStoredStateThenDefault) {
  const auto& tc = GetParam();
  WriteConfig([&](config::Config& c) { c.DefaultEnabled = tc.default_enabled; });
  auto hub = NewHub();
  if (tc.stored != Stored::None) {
    ASSERT_TRUE(hub->Store().Save({tc.stored == Stored::On, false}));
  }
  // Registers a workspace under the fixture directory; the second form registers it disabled.
  if (tc.reg == Reg::One) Register(*hub, "one");
  if (tc.reg == Reg::AllDisabled) Register(*hub, "off", /*disabled=*/true);

  ASSERT_TRUE(hub->Start());

  // Start always leaves a record, even when nothing was stored before.
  auto [st, found] = hub->Store().Load();
  EXPECT_TRUE(found);
  EXPECT_EQ(st, tc.want_state);
  EXPECT_EQ(hub->ServerRunning(), tc.want_gateway);
  // When the server stays off, the gateway factory must never be called.
  if (!tc.want_gateway) {
    EXPECT_EQ(factory_calls, 0);
    return;
  }
  ASSERT_TRUE(last_gateway);
  EXPECT_EQ(last_gateway->Instances().size(), tc.want_instances);
  if (tc.want_instances == 0) {
    EXPECT_EQ(hub->PrimaryWorkspaceID(), "");
  } else {
    EXPECT_EQ(hub->PrimaryWorkspaceID(), last_gateway->Instances()[0].entry.ID);
  }
  // With an empty registry, the hub's root "w" is registered and becomes the served instance's
  // root.
  if (tc.reg == Reg::Empty) {
    // The hub's root is registered and served.
    auto entries = hub->Registry().Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Root, dir.Sub("w"));
    EXPECT_EQ(last_gateway->RootOf(entries[0].ID), dir.Sub("w"));
  }
  // Each successful start syncs the bridge exactly once.
  EXPECT_EQ(bridge_syncs, 1);
}

// Stored state beats the default in both directions. NoStateAllDisabled builds a gateway with 0
// instances and an empty primary id.
INSTANTIATE_TEST_SUITE_P(
    Start, StartTableTest,
    ::testing::Values(
        StartCase{"NoStateDefaultOff", Stored::None, false, Reg::Empty, false, 0, {false, false}},
        StartCase{"NoStateDefaultOffOne", Stored::None, false, Reg::One, false, 0, {false, false}},
        StartCase{"NoStateDefaultOnEmpty", Stored::None, true, Reg::Empty, true, 1, {true, false}},
        StartCase{"NoStateDefaultOnOne", Stored::None, true, Reg::One, true, 1, {true, false}},
        StartCase{"NoStateAllDisabled", Stored::None, true, Reg::AllDisabled, true, 0,
                  {true, false}},
        StartCase{"StoredOffBeatsDefault", Stored::Off, true, Reg::One, false, 0, {false, false}},
        StartCase{"StoredOnBeatsDefault", Stored::On, false, Reg::One, true, 1, {true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// The listener's error reaches the caller unchanged. The built gateway is stopped again, and the
// state stays enabled.
TEST_F(LifecycleTest, PortTakenAtStartThenTwoToggles) {
  WriteConfig([](config::Config& c) { c.DefaultEnabled = true; });
  auto hub = NewHub();
  Register(*hub, "one");
  script->on_start = [] {
    return base::Status(base::Failf("listen tcp 127.0.0.1:18901: address already in use"));
  };
  auto st = hub->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp 127.0.0.1:18901: address already in use");
  EXPECT_FALSE(hub->ServerRunning());
  // The built gateway was stopped again, and the state still says enabled.
  EXPECT_THAT(log->Take(),
              ElementsAre("gateway:new", "add:" + dir.Sub("one"), "gateway:start", "gateway:stop"));
  EXPECT_TRUE(hub->Enabled());

  // The first toggle only flips the state to disabled; with nothing running, it logs no events.
  ASSERT_TRUE(hub->ToggleServer());
  EXPECT_FALSE(hub->Enabled());
  EXPECT_FALSE(hub->ServerRunning());
  EXPECT_THAT(log->Take(), ElementsAre());  // nothing to stop; the tunnel was off

  script->on_start = nullptr;
  // With the failure removed, the second toggle builds and starts the gateway.
  ASSERT_TRUE(hub->ToggleServer());
  EXPECT_TRUE(hub->Enabled());
  EXPECT_TRUE(hub->ServerRunning());
}

// A failed toggle-on returns the wrapped message and stores both flags false.
TEST_F(LifecycleTest, ToggleOnFailureStoresDisabledAndWraps) {
  auto hub = NewHub();
  Register(*hub, "one");
  script->on_start = [] { return base::Status(base::Failf("bind: boom")); };
  auto st = hub->ToggleServer();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Failed to start MCP Server: bind: boom");
  EXPECT_EQ(hub->Store().Load().first, (state::State{false, false}));
}

// With the tunnel active, switching off stops the gateway and then the tunnel, and the stored
// state becomes {false, false}.
TEST_F(LifecycleTest, ToggleOffAlsoStopsTheTunnel) {
  auto hub = NewHub();
  Register(*hub, "one");
  ASSERT_TRUE(hub->Store().Save({true, false}));
  ASSERT_TRUE(hub->Start());
  tunnel->active = true;  // started from the panel meanwhile
  ASSERT_TRUE(hub->Store().Save({true, true}));
  log->Take();

  ASSERT_TRUE(hub->ToggleServer());
  EXPECT_THAT(log->Take(), ElementsAre("gateway:stop", "tunnel:stop"));
  EXPECT_FALSE(tunnel->active);
  EXPECT_EQ(hub->Store().Load().first, (state::State{false, false}));
}

// The first start blocks inside the gateway's Start until the second start reaches opMu's wait
// hook. Only one gateway is built.
TEST_F(LifecycleTest, ParallelStartsBuildOneGateway) {
  auto hub = NewHub();
  Register(*hub, "one");
  ASSERT_TRUE(hub->Store().Save({true, false}));
  // The first start holds the gateway's start until the other one waits.
  Latch waiting;
  hub->SetOpWaitHookForTest([&] { waiting.Open(); });
  script->on_start = [&] {
    EXPECT_TRUE(waiting.Wait()) << "the second start did not wait for the first";
    return base::Ok();
  };
  std::thread a([&] { EXPECT_TRUE(hub->Start()); });
  std::thread b([&] { EXPECT_TRUE(hub->Start()); });
  a.join();
  b.join();
  EXPECT_EQ(factory_calls, 1);
  EXPECT_TRUE(hub->ServerRunning());
}
// The add blocks inside the gateway's add until ToggleServer waits on opMu. After both finish, no
// "leak:" event may appear in the log.
TEST_F(LifecycleTest, SwitchingOffWaitsForAnAddInProgress) {
  auto hub = NewHub();
  Register(*hub, "one");
  ASSERT_TRUE(hub->Store().Save({true, false}));
  ASSERT_TRUE(hub->Start());
  // The add goes on only once the switch waits for it.
  Latch adding, waiting;
  hub->SetOpWaitHookForTest([&] { waiting.Open(); });
  script->on_add = [&](auto&) {
    adding.Open();
    EXPECT_TRUE(waiting.Wait()) << "switching off did not wait for the add";
    return base::Ok();
  };
  std::thread add([&] { EXPECT_TRUE(hub->AddWorkspace(dir.Sub("three"))); });
  ASSERT_TRUE(adding.Wait());
  EXPECT_TRUE(hub->ToggleServer());
  add.join();
  for (auto& e : log->Take()) EXPECT_THAT(e, ::testing::Not(::testing::StartsWith("leak:")));
  EXPECT_FALSE(hub->ServerRunning());
}

// With the stored state {true, true}, Start launches the autostart, which fails and then waits 30
// seconds. Stop must return within 5 seconds.
TEST_F(LifecycleTest, StopEndsATunnelAutostartThatWaits) {
  // A tunnel that does not start: the autostart fails and waits to retry.
  struct FailingTunnel : Tunnel {
    bool Active() const override { return false; }
    base::Status StartTunnel() override {
      tried.Open();
      return base::Failf("tunnel is not available");
    }
    void StopTunnel() override {}
    std::string PublicBaseURL() const override { return ""; }
    Latch tried;
  };
  auto failing = std::make_shared<FailingTunnel>();
  Options o;
  o.tunnel = failing;
  o.gateway_factory = [](std::shared_ptr<config::Manager>, const std::vector<workspace::Entry>&)
      -> base::Result<std::shared_ptr<Gateway>> {
    return std::shared_ptr<Gateway>(std::make_shared<testing::FakeGateway>(
        std::make_shared<testing::GatewayScript>(), std::make_shared<testing::EventLog>()));
  };
  auto hub = NewWithWorkspace(dir.Sub("c.json"), dir.Sub("w"), std::move(o));
  ASSERT_TRUE(hub);
  ASSERT_TRUE((*hub)->Store().Save({true, true}));
  ASSERT_TRUE((*hub)->Start());
  ASSERT_TRUE(failing->tried.Wait());
  auto t0 = std::chrono::steady_clock::now();
  (*hub)->Stop();
  // The first retry is 30 seconds away; Stop does not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// A configuration edit made after start, with the bridge syncs and per-server refreshes it should
// cause.
struct ChangeCase {
  const char* name;
  std::function<void(config::Config&)> change;
  int want_syncs;
  int want_refreshes;
};

class ConfigChangeTest : public HubFixture, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ConfigChangeTest, ActsOnlyOnResourcesAndBridges) {
  const auto& tc = GetParam();
  (void)base::files::MkdirAll(dir.Sub("res"));
  (void)base::files::MkdirAll(dir.Sub("res2"));
  auto base_cfg = [&](config::Config& c) {
    c.ResourceRoot = dir.Sub("res");
    c.Bridge = {bridge("b", "http://127.0.0.1:9/mcp", {{"X-Key", "one"}})};
  };
  WriteConfig(base_cfg);
  auto hub = NewHub();
  Register(*hub, "one");
  Register(*hub, "two");
  ASSERT_TRUE(hub->Store().Save({true, false}));
  ASSERT_TRUE(hub->Start());
  // Cleared so that only the reload's syncs are counted, not the one from Start.
  bridge_syncs = 0;

  WriteConfig([&](config::Config& c) {
    base_cfg(c);
    tc.change(c);
  });
  // The reload fires onConfigChanged with the old and new configuration.
  ASSERT_TRUE(hub->Config()->Reload());
  EXPECT_EQ(bridge_syncs, tc.want_syncs);
  for (auto& inst : last_gateway->Instances())
    EXPECT_EQ(static_cast<testing::FakeServer&>(*inst.server).refreshes, tc.want_refreshes);
}

// An LSP-only edit does nothing. A changed header value or an added bridge each cause one sync and
// no refresh.
INSTANTIATE_TEST_SUITE_P(
    Changes, ConfigChangeTest,
    ::testing::Values(
        ChangeCase{"OnlyLsp",
                   [](config::Config& c) {
                     c.LSP.Servers["go"].Command = "gopls";
                   },
                   0, 0},
        ChangeCase{"BridgeHeader",
                   [](config::Config& c) { c.Bridge[0].Headers["X-Key"] = "two"; }, 1, 0},
        ChangeCase{"BridgeAdded",
                   [](config::Config& c) {
                     c.Bridge.push_back(bridge("c", "http://127.0.0.1:9/x"));
                   },
                   1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A new resource root refreshes each of the two servers exactly once.
TEST_F(LifecycleTest, ResourceRootChangeRefreshesEveryServer) {
  (void)base::files::MkdirAll(dir.Sub("res"));
  (void)base::files::MkdirAll(dir.Sub("res2"));
  WriteConfig([&](config::Config& c) { c.ResourceRoot = dir.Sub("res"); });
  auto hub = NewHub();
  Register(*hub, "one");
  Register(*hub, "two");
  ASSERT_TRUE(hub->Store().Save({true, false}));
  ASSERT_TRUE(hub->Start());
  WriteConfig([&](config::Config& c) { c.ResourceRoot = dir.Sub("res2"); });
  ASSERT_TRUE(hub->Config()->Reload());
  ASSERT_EQ(last_gateway->Instances().size(), 2u);
  for (auto& inst : last_gateway->Instances())
    EXPECT_EQ(static_cast<testing::FakeServer&>(*inst.server).refreshes, 1);
}

// Stop runs in the order tunnel, gateway, shell sessions.
TEST_F(LifecycleTest, StopRunsInOrderAndClosesTheBridge) {
  auto hub = NewHub();
  Register(*hub, "one");
  ASSERT_TRUE(hub->Store().Save({true, false}));
  ASSERT_TRUE(hub->Start());
  tunnel->active = true;
  log->Take();

  hub->Stop();
  EXPECT_THAT(log->Take(), ElementsAre("tunnel:stop", "gateway:stop", "shell:close"));
  EXPECT_FALSE(hub->ServerRunning());

  // Nothing starts again, and the bridge takes no more changes.
  ASSERT_TRUE(hub->Store().Save({false, false}));
  // After Stop, toggling on fails because the hub is stopped.
  auto again = hub->ToggleServer();
  EXPECT_FALSE(again);
  EXPECT_FALSE(hub->ServerRunning());
  WriteConfig([](config::Config& c) {
    c.Bridge = {bridge("b", "http://127.0.0.1:9/mcp")};
  });
  bridge_syncs = 0;
  // A bridge change reloaded after Stop reaches no bridge sync.
  ASSERT_TRUE(hub->Config()->Reload());
  EXPECT_EQ(bridge_syncs, 0);
}

// With nothing started and no active tunnel, the only event is closing the shell sessions.
TEST_F(LifecycleTest, StopWithoutStartOnlyStopsTheTunnel) {
  auto hub = NewHub();
  hub->Stop();
  EXPECT_THAT(log->Take(), ElementsAre("shell:close"));
}

TEST_F(LifecycleTest, TunnelAutostartRunsWhenStateSaysSo) {
  auto hub = NewHub();
  Register(*hub, "one");
  ASSERT_TRUE(hub->Store().Save({true, true}));
  ASSERT_TRUE(hub->Start());
  // Polls up to 200 times at 5 ms, about one second, for the autostart task to activate the
  // tunnel.
  for (int i = 0; i < 200 && !tunnel->active; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(tunnel->active);
  hub->Stop();
  EXPECT_FALSE(tunnel->active);
}

// An unparsable configuration makes construction fail with a "parse config <path>" error.
TEST_F(LifecycleTest, NewFailsOnABadConfiguration) {
  ASSERT_TRUE(base::files::WriteFile(dir.Sub("c.json"), "{ not json"));
  auto hub = NewWithWorkspace(dir.Sub("c.json"), dir.Sub("w"));
  ASSERT_FALSE(hub);
  EXPECT_THAT(hub.error().message(), ::testing::StartsWith("parse config " + dir.Sub("c.json")));
}

}  // namespace
}  // namespace nuvra::app
