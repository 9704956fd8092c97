/*
 * Exercises Context through its public API: cancellation reaching descendants but not parents,
 * callback order across children made and dropped, deadlines fired by the timer thread, and
 * callback handles that unregister. A last test checks that WorkerPool runs work inline at size
 * zero.
 */
#include "base/context.h"

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <vector>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/worker_pool.h"

namespace nuvra::base {
namespace {

using namespace std::chrono_literals;

// Background registers no children, so sibling is not linked to root; Value walks parents, so
// grandchild finds the call id two levels up.
TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithValue("call-id", "7");
  Context grandchild = child.WithCancel();
  Context sibling = Context::Background().WithCancel();
  EXPECT_FALSE(grandchild.Done());
  grandchild.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(root.Done());
  root.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(sibling.Done());
  EXPECT_TRUE(child.Err()->Is(kCanceled));
  EXPECT_EQ(child.Err()->message(), "context canceled");
  EXPECT_EQ(*grandchild.Value("call-id"), "7");
  EXPECT_FALSE(grandchild.Value("workspace-id").has_value());
  // A child of a done context is born done.
  EXPECT_TRUE(root.WithCancel().Done());
  // Cancelling Background returns early in CancelState, so later handles to it stay live.
  Context::Background().Cancel();
  EXPECT_FALSE(Context::Background().Done());
}

// Children made and dropped in every order: cancelling the parent reaches
// each live one once, oldest first, and none that is gone.
TEST(Context, CancelReachesEveryLiveChildOldestFirst) {
  // Each step: make a child named by the letter, or drop it ('-' + letter).
  const std::vector<std::vector<std::string>> cases = {
      {"a"},
      {"a", "b", "c"},
      {"a", "-a", "b"},
      {"a", "b", "-a", "c"},
      {"a", "b", "-b", "c", "-a", "d", "e"},
      {"a", "-a", "b", "-b", "c", "d", "-c", "e"},
  };
  // Making and dropping children probes the first_child slot: in {a, b, -a, c}, a fills the slot
  // and b the list; after a goes the list is not empty, so c is appended and the order is b, c.
  for (const auto& steps : cases) {
    Context parent = Context::Background().WithCancel();
    std::map<std::string, Context> live;
    std::map<std::string, Context::Callback> cbs;
    std::vector<std::string> order, made;
    for (const auto& s : steps) {
      if (s[0] == '-') {
        // The handle goes before its context, while the state it unregisters from is still alive.
        cbs.erase(s.substr(1));
        live.erase(s.substr(1));
        std::erase(made, s.substr(1));
        continue;
      }
      live.emplace(s, parent.WithValue("k", s));
      cbs.emplace(s, live.at(s).OnDone([&order, s] { order.push_back(s); }));
      made.push_back(s);
    }
    parent.Cancel();
    for (const auto& [name, c] : live) EXPECT_TRUE(c.Done()) << name;
    EXPECT_EQ(order, made) << ::testing::PrintToString(steps);
  }
}

TEST(Context, DeadlineFiresCallbacksAndWakesWaiters) {
  // Nothing cancels ctx, so only the timer thread can make WaitFor return true here.
  Context ctx = Context::Background().WithTimeout(50ms);
  // Shared: the callback may still be returning from set_value when the wait ends.
  auto fired = std::make_shared<std::promise<void>>();
  auto callback_ran = fired->get_future();
  auto cb = ctx.OnDone([fired] { fired->set_value(); });
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  EXPECT_EQ(callback_ran.wait_for(10s), std::future_status::ready);
  // The nearer deadline of the parent is inherited.
  Context parent = Context::Background().WithTimeout(1h);
  Context near = parent.WithTimeout(1ms);
  EXPECT_LT(*near.Deadline(), *parent.Deadline());
  EXPECT_EQ(*parent.WithTimeout(2h).Deadline(), *parent.Deadline());
}

TEST(Context, CallbackHandleUnregisters) {
  Context ctx = Context::Background().WithCancel();
  int runs = 0;
  { auto cb = ctx.OnDone([&] { ++runs; }); }
  auto kept = ctx.OnDone([&] { ++runs; });
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(runs, 1);
  // OnDone on a done context runs fn on the calling thread before returning.
  auto late = ctx.OnDone([&] { ++runs; });  // runs at once
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(ctx.WaitFor(0ms) == false);
}

TEST(WorkerPool, RunsTasksAndInlineAtSizeZero) {
  WorkerPool inline_pool(0);
  auto tid = std::this_thread::get_id();
  std::thread::id ran;
  inline_pool.Submit([&] { ran = std::this_thread::get_id(); });
  EXPECT_EQ(ran, tid);

  std::atomic<int> n{0};
  {
    WorkerPool pool(4);
    for (int i = 0; i < 100; ++i) pool.Submit([&] { ++n; });
    EXPECT_EQ(pool.Async([] { return 41 + 1; }).get(), 42);
  }
  // Reading n after the scope relies on the pool's destruction finishing all 100 tasks.
  EXPECT_EQ(n.load(), 100);
}

}  // namespace
}  // namespace nuvra::base
