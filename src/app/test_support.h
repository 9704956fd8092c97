// Test-only helpers of the app tests: a scripted gateway and tunnel, and a
// hub on a configuration in a temporary folder.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/files.h"
#include "base/test_util.h"
#include "config/config.h"

namespace nuvra::app::testing {

// Opened once by one thread, waited for by another (bounded, so a fault
// fails the test instead of hanging it).
class Latch {
 public:
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Everything the fakes did, in order: "gateway:new", "add:<root>",
// "remove:<id>", "gateway:start", "gateway:stop", "tunnel:stop", ...
struct EventLog {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }
};

class FakeServer : public WorkspaceServer {
 public:
  void RefreshResources() override { ++refreshes; }
  boost::json::object ResourceState() override {
    std::lock_guard lk(mu);
    return state;
  }
  void SetResourceState(boost::json::object s) {
    std::lock_guard lk(mu);
    state = std::move(s);
  }
  std::atomic<int> refreshes{0};
  std::mutex mu;
  boost::json::object state;  // guarded by mu
};

// Script of the gateway's failures. Each hook returns the status of the
// step; `remove_takes_out` says whether a failed RemoveInstance had already
// taken the instance out of the table (a failed server stop).
struct GatewayScript {
  std::function<base::Status(const workspace::Entry&)> on_add;
  std::function<base::Status(const std::string&)> on_remove;
  bool remove_takes_out = false;
  std::function<base::Status()> on_start;
};

class FakeGateway : public Gateway {
 public:
  FakeGateway(std::shared_ptr<GatewayScript> script, std::shared_ptr<EventLog> log)
      : script_(std::move(script)), log_(std::move(log)) {}

  base::Status AddInstance(const workspace::Entry& e) override {
    log_->Add("add:" + e.Root);
    std::unique_lock lk(mu_);
    for (auto& i : instances_)
      if (i.entry.ID == e.ID) return base::Failf("workspace instance {} already exists", e.ID);
    if (script_->on_add) {
      lk.unlock();
      auto st = script_->on_add(e);
      lk.lock();
      if (!st) return st;
    }
    // An instance added to a gateway that has been stopped is never
    // stopped itself.
    if (stopped_) log_->Add("leak:" + e.Root);
    instances_.push_back({e, std::make_shared<FakeServer>()});
    return base::Ok();
  }
  base::Status RemoveInstance(const std::string& id) override {
    log_->Add("remove:" + id);
    std::lock_guard lk(mu_);
    auto it = std::find_if(instances_.begin(), instances_.end(),
                           [&](const Instance& i) { return i.entry.ID == id; });
    if (it == instances_.end()) return base::Failf("workspace instance {} is not loaded", id);
    if (script_->on_remove) {
      if (auto st = script_->on_remove(id); !st) {
        if (script_->remove_takes_out) instances_.erase(it);
        return st;
      }
    }
    instances_.erase(it);
    return base::Ok();
  }
  void SetPublicRequestHook(PublicRequestHook hook) override { hook_ = std::move(hook); }
  base::Status Start() override {
    log_->Add("gateway:start");
    if (script_->on_start)
      if (auto st = script_->on_start(); !st) return st;
    running_ = true;
    return base::Ok();
  }
  base::Status Stop() override {
    log_->Add("gateway:stop");
    std::lock_guard lk(mu_);
    running_ = false;
    stopped_ = true;
    instances_.clear();
    return base::Ok();
  }
  bool Running() const override { return running_; }
  std::vector<Instance> Instances() const override {
    std::lock_guard lk(mu_);
    return instances_;
  }
  // The root served for an identifier, or "" without an instance.
  std::string RootOf(const std::string& id) const {
    for (auto& i : Instances())
      if (i.entry.ID == id) return i.entry.Root;
    return "";
  }

  PublicRequestHook hook_;

 private:
  std::shared_ptr<GatewayScript> script_;
  std::shared_ptr<EventLog> log_;
  mutable std::mutex mu_;
  std::vector<Instance> instances_;
  std::atomic<bool> running_{false};
  bool stopped_ = false;  // guarded by mu_
};

class FakeTunnel : public Tunnel {
 public:
  explicit FakeTunnel(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  bool Active() const override { return active; }
  base::Status StartTunnel() override {
    log_->Add("tunnel:start");
    active = true;
    return base::Ok();
  }
  void StopTunnel() override {
    log_->Add("tunnel:stop");
    active = false;
  }
  std::string PublicBaseURL() const override { return public_base; }

  std::atomic<bool> active{false};
  std::string public_base;

 private:
  std::shared_ptr<EventLog> log_;
};

// A hub on <tmp>/c.json with its data folder in <tmp>/data and the root
// override <tmp>/w; the gateway, tunnel and bridge are fakes.
class HubFixture : public ::testing::Test {
 public:
  void SetUp() override {
    (void)base::files::MkdirAll(dir.Sub("w"));
    WriteConfig([](config::Config&) {});
  }

  void WriteConfig(const std::function<void(config::Config&)>& change) {
    config::Config c = config::Default();
    c.Port = 18901;
    c.AdminPort = 18902;
    c.DataDir = dir.Sub("data");
    c.ResourceRoot = "";
    change(c);
    ASSERT_TRUE(base::files::WriteFile(dir.Sub("c.json"), config::EncodeIndented(c)));
  }

  std::unique_ptr<App> NewHub() {
    Options o;
    o.gateway_factory = [this](std::shared_ptr<config::Manager>,
                               const std::vector<workspace::Entry>& entries)
        -> base::Result<std::shared_ptr<Gateway>> {
      ++factory_calls;
      log->Add("gateway:new");
      auto g = std::make_shared<FakeGateway>(script, log);
      for (auto& e : entries)
        if (auto st = g->AddInstance(e); !st) return base::Fail(st.error());
      last_gateway = g;
      return std::shared_ptr<Gateway>(g);
    };
    o.tunnel = tunnel;
    o.bridge_apply = [this](const std::vector<config::BridgeServerConfig>&,
                            const std::vector<std::shared_ptr<WorkspaceServer>>&) {
      ++bridge_syncs;
      log->Add("bridge:apply");
    };
    o.open_folder = [this](const std::string& folder) -> base::Status {
      opened.push_back(folder);
      return open_result;
    };
    o.close_shell_sessions = [this] { log->Add("shell:close"); };
    auto hub = NewWithWorkspace(dir.Sub("c.json"), dir.Sub("w"), std::move(o));
    EXPECT_TRUE(hub) << (hub ? "" : hub.error().message());
    return hub ? std::move(*hub) : nullptr;
  }

  // Registers a folder <tmp>/<name> straight in the registry file.
  workspace::Entry Register(App& hub, const std::string& name, bool disabled = false) {
    (void)base::files::MkdirAll(dir.Sub(name));
    auto e = hub.Registry().AddNamed(dir.Sub(name), "");
    EXPECT_TRUE(e);
    if (disabled) {
      e->Disabled = true;
      EXPECT_TRUE(hub.Registry().Update(*e));
    }
    return *e;
  }

  base::testing::TempDir dir;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<GatewayScript> script = std::make_shared<GatewayScript>();
  std::shared_ptr<FakeTunnel> tunnel = std::make_shared<FakeTunnel>(log);
  std::shared_ptr<FakeGateway> last_gateway;
  std::atomic<int> factory_calls{0};
  std::atomic<int> bridge_syncs{0};
  std::vector<std::string> opened;
  base::Status open_result = base::Ok();
};

}  // namespace nuvra::app::testing
