/*
 * Tests drive Client through a fake Library whose services follow scripted Plans, all sharing one
 * World that records published proxy names, log lines, requested sleeps and counts of built and
 * running services under one mutex. Each Fixture shortens the check to 100 ms and swaps the sleep
 * for a 1 ms wait that records the delay asked for, so the reconnect back-off can be checked
 * without real waiting. Tests block on World's condition variable with a 5 s limit instead of
 * fixed sleeps, except where elapsed time is the point. The Fixture destructor stops the client
 * and waits until no fake Run is still in progress.
 */
#include "frp/client.h"

#include <atomic>
#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nuvra::frp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// How one fake service behaves when run.
enum class Plan { kRefuse, kEndClean, kRun, kNoLogin };

// Shared test state; m guards every field, and each change is followed by a notify on cv so
// WaitFor re-checks its predicate.
struct World {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Plan> plans;  // one per service built; kRun when empty
  std::vector<std::vector<std::string>> published;  // the server's view, per service
  std::set<std::string> refuse;                      // proxy names the server refuses
  std::vector<std::string> logs;
  std::vector<std::chrono::milliseconds> sleeps;
  // built is the number of services created and also the next index into published; running counts
  // Run calls in progress; failBuilds makes that many next NewService calls fail before any Plan
  // is taken.
  int built = 0;
  int running = 0;
  int failBuilds = 0;

  void Log(std::string_view level, const std::string& msg) {
    std::lock_guard l(m);
    logs.push_back(std::string(level) + " " + msg);
    cv.notify_all();
  }
  // The predicate runs with m held, so it may read World's fields directly; returns false if it is
  // still false after 5 s.
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock l(m);
    return cv.wait_for(l, 5s, pred);
  }
  // Matches whole lines only, in the form level, one space, message, as Log builds them.
  int Count(const std::string& line) {
    std::lock_guard l(m);
    return static_cast<int>(std::count(logs.begin(), logs.end(), line));
  }
};

class FakeService : public Service {
 public:
  FakeService(std::shared_ptr<World> w, Plan p, int idx) : w_(std::move(w)), plan_(p), idx_(idx) {}
  // kRefuse and kEndClean return before any login; kRun calls on_login and then blocks; kNoLogin
  // blocks without ever calling on_login. Blocking ends through Close (called directly or when ctx
  // ends), giving Ok, or through Drop, giving a lost-connection error.
  base::Status Run(const base::Context& ctx, std::function<void()> on_login) override {
    {
      std::lock_guard l(w_->m);
      ++w_->running;
      w_->cv.notify_all();
    }
    // The guard's destructor lowers running on every return path, so tests can wait for running ==
    // 0 after any plan.
    struct Dec {
      World* w;
      ~Dec() {
        std::lock_guard l(w->m);
        --w->running;
        w->cv.notify_all();
      }
    } dec{w_.get()};
    if (plan_ == Plan::kRefuse) return base::Failf("login to server failed: token mismatch");
    if (plan_ == Plan::kEndClean) return base::Ok();
    if (plan_ == Plan::kRun) on_login();
    // cb must stay alive across the wait below so that ending ctx closes this service and releases
    // Run.
    auto cb = ctx.OnDone([this] { Close(); });
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return closed_ || dropped_; });
    // When both Close and Drop happened, Close wins and the run counts as ended cleanly.
    if (dropped_ && !closed_) return base::Failf("control connection: end of file");
    return base::Ok();
  }
  // Refuses the whole list at the first refused name without touching published, so a refused
  // update leaves the server's previous view; each accepted entry is stored as
  // name:type:remotePort, e.g. "a:http:0".
  base::Status UpdateProxies(const std::vector<ProxyConfig>& ps) override {
    std::vector<std::string> names;
    std::lock_guard l(w_->m);
    for (const auto& p : ps) {
      if (w_->refuse.count(p.ProxyName)) return base::Failf("proxy {:?}: refused", p.ProxyName);
      names.push_back(p.ProxyName + ":" + p.ProxyType + ":" + std::to_string(p.RemotePort));
    }
    w_->published[idx_] = names;
    return base::Ok();
  }
  void Close() override {
    std::lock_guard l(m_);
    closed_ = true;
    cv_.notify_all();
  }
  // Simulates the server ending the session: Run returns the end-of-file error unless Close came
  // first.
  void Drop() {
    std::lock_guard l(m_);
    dropped_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<World> w_;
  Plan plan_;
  int idx_;
  std::mutex m_;
  std::condition_variable cv_;
  bool closed_ = false, dropped_ = false;
};

class FakeLib : public Library {
 public:
  explicit FakeLib(std::shared_ptr<World> w) : w_(std::move(w)) {}
  base::Result<std::shared_ptr<Service>> NewService(const CommonConfig&) override {
    std::lock_guard l(w_->m);
    // A failed build consumes neither a Plan nor an index, so built counts successful builds only.
    if (w_->failBuilds > 0) {
      --w_->failBuilds;
      return base::Failf("dial refused");
    }
    Plan p = Plan::kRun;
    if (!w_->plans.empty()) {
      p = w_->plans.front();
      w_->plans.pop_front();
    }
    // The new service's index is built before the increment, and published grows by one in step,
    // so published[idx_] exists when UpdateProxies writes it.
    auto s = std::make_shared<FakeService>(w_, p, w_->built++);
    w_->published.emplace_back();
    services.push_back(s);
    return std::shared_ptr<Service>(s);
  }
  // The newest service, used to Drop the one currently running; at least one service must have
  // been built.
  std::shared_ptr<FakeService> Last() {
    std::lock_guard l(w_->m);
    return services.back();
  }

 private:
  std::shared_ptr<World> w_;
  std::vector<std::shared_ptr<FakeService>> services;
};

// An http proxy to local port 8080 on example.com under /mcp/<name>; RemotePort stays 0 because
// only tcp proxies carry one.
ProxyConfig http(std::string name) { return {name, "http", 8080, {"example.com"}, {"/mcp/" + name}, 0}; }

struct Fixture {
  std::shared_ptr<World> w = std::make_shared<World>();
  std::shared_ptr<FakeLib> lib = std::make_shared<FakeLib>(w);
  std::shared_ptr<Client> c;

  // Defaults: a proxy list holding only "a" and a base proxy "web"; RemotePort 6000 is what a tcp
  // base proxy is expected to receive.
  explicit Fixture(std::vector<ProxyConfig> proxies = {http("a")}, ProxyConfig base = http("web")) {
    Options o;
    o.ServerAddr = "127.0.0.1";
    o.ServerPort = 7000;
    o.Token = "tok";
    o.Proxy = base;
    o.Proxies = std::move(proxies);
    o.RemotePort = 6000;
    o.library = lib;
    o.timing.check = 100ms;
    // Records each requested delay, then waits only 1 ms and returns what ctx.WaitFor returns, so
    // back-off loops run fast while their delays stay checkable.
    o.timing.sleep = [w = w](const base::Context& ctx, std::chrono::milliseconds d) {
      {
        std::lock_guard l(w->m);
        w->sleeps.push_back(d);
        w->cv.notify_all();
      }
      return ctx.WaitFor(1ms);
    };
    // World is held weakly here, so a log line that arrives after World is destroyed is dropped
    // instead of being written into freed memory.
    std::weak_ptr<World> ww = w;
    o.Log = [ww](std::string_view level, const std::string& msg) {
      if (auto w = ww.lock()) w->Log(level, msg);
    };
    c = Client::New(std::move(o));
  }
  // Stop first so every fake Run is released, then wait for them to return before World and the
  // fake library go away.
  ~Fixture() {
    c->Stop();
    w->WaitFor([&] { return w->running == 0; });
  }
};

// A refused login surfaces as Start's error with the "frp tunnel failed: " prefix, and a service
// that ends cleanly before the check as "stopped unexpectedly"; both leave status "error" and no
// Run still in progress.
TEST(Client, FirstStartFailures) {
  struct Case {
    Plan plan;
    std::string err;
  } cases[] = {
      {Plan::kRefuse, "frp tunnel failed: login to server failed: token mismatch"},
      {Plan::kEndClean, "frp tunnel stopped unexpectedly"},
  };
  for (const auto& tc : cases) {
    Fixture f;
    f.w->plans = {tc.plan};
    auto st = f.c->Start(base::Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), tc.err);
    EXPECT_EQ(f.c->GetStatus(), "error");
    EXPECT_TRUE(f.w->WaitFor([&] { return f.w->running == 0; }));
  }
}

// With the default kRun plan Start returns once the 100 ms check passes; the start log names the
// base proxy "web", not the list entry. A second Start fails, a second Stop logs no second status
// change, and a stopped client cannot be started again.
TEST(Client, ConnectsAfterCheckAndRefusesSecondStart) {
  Fixture f;
  ASSERT_TRUE(f.c->Start(base::Context::Background()));
  EXPECT_EQ(f.c->GetStatus(), "connected");
  EXPECT_EQ(f.w->Count("info frp tunnel started: http://example.com/mcp/web (proxy \"web\" -> 127.0.0.1:8080)"), 1);
  auto again = f.c->Start(base::Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "FrpClient already started");
  f.c->Stop();
  EXPECT_EQ(f.c->GetStatus(), "disconnected");
  f.c->Stop();
  EXPECT_EQ(f.w->Count("info frp status -> disconnected"), 1);
  auto after = f.c->Start(base::Context::Background());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "FrpClient already started");
}

// Without an answered login the client stays "connecting" even well past the 100 ms check, and
// Start keeps blocking until Stop makes it fail.
TEST(Client, NotConnectedUntilLoginAnswered) {
  Fixture f;
  f.w->plans = {Plan::kNoLogin};
  std::atomic<bool> done{false};
  base::Status st;
  std::thread t([&] {
    st = f.c->Start(base::Context::Background());
    done = true;
  });
  ASSERT_TRUE(f.w->WaitFor([&] { return f.w->running == 1; }));
  std::this_thread::sleep_for(300ms);  // past the 100 ms check: still waiting for the login
  EXPECT_FALSE(done);
  EXPECT_EQ(f.c->GetStatus(), "connecting");
  f.c->Stop();
  t.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(f.c->GetStatus(), "disconnected");
}

// Stop lands while Start is still waiting for the login; either of two error messages is accepted,
// but status must end "disconnected" with no service still running.
TEST(Client, StopDuringCheck) {
  Fixture f;
  f.w->plans = {Plan::kNoLogin};
  base::Status st;
  std::thread t([&] { st = f.c->Start(base::Context::Background()); });
  ASSERT_TRUE(f.w->WaitFor([&] { return f.w->running == 1; }));
  f.c->Stop();
  t.join();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::AnyOf("context canceled", "frp tunnel stopped before connecting"));
  EXPECT_EQ(f.c->GetStatus(), "disconnected");
  EXPECT_TRUE(f.w->WaitFor([&] { return f.w->running == 0; }));
}

// Trace: the Drop logs "reconnect in 2s"; the failed build waits 4 s; the refused login waits 8 s;
// the clean end before login is logged as "login not answered" and waits 16 s; the kRun service
// connects. Built services are the first one plus three successful rebuilds, so built reaches 4.
TEST(Client, ReconnectsAfterLostServiceAndBacksOff) {
  Fixture f;
  ASSERT_TRUE(f.c->Start(base::Context::Background()));
  {
    std::lock_guard l(f.w->m);
    f.w->failBuilds = 1;                                  // one failed rebuild
    f.w->plans = {Plan::kRefuse, Plan::kEndClean, Plan::kRun};  // two ended before login
  }
  f.lib->Last()->Drop();
  ASSERT_TRUE(f.w->WaitFor([&] { return f.w->built == 4 && f.w->running == 1; }));
  ASSERT_TRUE(f.w->WaitFor([&] {
    return std::count(f.w->logs.begin(), f.w->logs.end(), "info frp status -> connected") == 2;
  }));
  EXPECT_EQ(f.c->GetStatus(), "connected");
  std::lock_guard l(f.w->m);
  EXPECT_THAT(f.w->sleeps, ::testing::ElementsAre(2000ms, 4000ms, 8000ms, 16000ms));
  EXPECT_THAT(f.w->logs, ::testing::Contains("warn frp tunnel exited: control connection: end of file; reconnect in 2s"));
  EXPECT_THAT(f.w->logs, ::testing::Contains("error frp rebuild error: dial refused; retry in 4s"));
  EXPECT_THAT(f.w->logs, ::testing::Contains(
                             "error frp rebuild error: login to server failed: token mismatch; retry in 8s"));
  EXPECT_THAT(f.w->logs, ::testing::Contains("error frp rebuild error: login not answered; retry in 16s"));
}

// Trace: one sleep after the Drop plus one per failed build gives seven; doubling from 2 s gives
// 2, 4, 8, 16, and the next value, 32, is held at 30 s for the remaining three, after which the
// seventh build succeeds as service 2.
TEST(Client, DelayNeverExceedsThirtySeconds) {
  Fixture f;
  ASSERT_TRUE(f.c->Start(base::Context::Background()));
  {
    std::lock_guard l(f.w->m);
    f.w->failBuilds = 6;
  }
  f.lib->Last()->Drop();
  ASSERT_TRUE(f.w->WaitFor([&] { return f.w->built == 2 && f.w->running == 1; }));
  std::lock_guard l(f.w->m);
  EXPECT_THAT(f.w->sleeps, ::testing::ElementsAre(2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms, 30000ms));
}

// Bad input is refused before reaching the service; a refused update leaves both the server's view
// and Proxies() at the previous two entries; once stopped, any update fails.
TEST(Client, UpdateProxies) {
  Fixture f;
  ASSERT_TRUE(f.c->Start(base::Context::Background()));

  auto bad = f.c->UpdateProxies({{"x", "HTTP", 1, {}, {}, 0}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported proxy type \"HTTP\"");
  auto empty = f.c->UpdateProxies({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "at least one FRP proxy is required");

  ASSERT_TRUE(f.c->UpdateProxies({http("a"), http("b")}));
  {
    std::lock_guard l(f.w->m);
    EXPECT_THAT(f.w->published[0], ::testing::ElementsAre("a:http:0", "b:http:0"));
    f.w->refuse = {"c"};
  }
  auto refused = f.c->UpdateProxies({http("a"), http("c")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "update running proxy configuration: proxy \"c\": refused");
  {
    std::lock_guard l(f.w->m);
    EXPECT_THAT(f.w->published[0], ::testing::ElementsAre("a:http:0", "b:http:0"));
  }
  EXPECT_EQ(f.c->Proxies().size(), 2u);

  f.c->Stop();
  auto stopped = f.c->UpdateProxies({http("a")});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "FRP client has been stopped");
}

// With builds failing, the client sits between services with status "disconnected"; the update is
// accepted then and must be what the next built service (index 1) publishes.
TEST(Client, UpdateWhileReconnectingReachesTheRebuiltService) {
  Fixture f;
  ASSERT_TRUE(f.c->Start(base::Context::Background()));
  {
    std::lock_guard l(f.w->m);
    f.w->failBuilds = 1000;  // keep it between services
  }
  f.lib->Last()->Drop();
  ASSERT_TRUE(f.w->WaitFor([&] { return f.w->sleeps.size() >= 2; }));
  EXPECT_EQ(f.c->GetStatus(), "disconnected");
  ASSERT_TRUE(f.c->UpdateProxies({http("z")}));
  {
    std::lock_guard l(f.w->m);
    f.w->failBuilds = 0;
  }
  ASSERT_TRUE(f.w->WaitFor([&] { return f.w->built == 2 && f.w->running == 1; }));
  std::lock_guard l(f.w->m);
  EXPECT_THAT(f.w->published[1], ::testing::ElementsAre("z:http:0"));
}

// An empty list falls back to the base proxy, and a tcp proxy takes its RemotePort from Options,
// giving "web:tcp:6000".
TEST(Client, BaseTcpProxyWhenListEmpty) {
  ProxyConfig base{"web", "tcp", 8080, {}, {}, 0};
  Fixture f({}, base);
  ASSERT_TRUE(f.c->Start(base::Context::Background()));
  std::lock_guard l(f.w->m);
  EXPECT_THAT(f.w->published[0], ::testing::ElementsAre("web:tcp:6000"));
}

}  // namespace
}  // namespace nuvra::frp
