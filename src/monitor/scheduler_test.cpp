#include "monitor/scheduler.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nuvra::monitor {
namespace {

using namespace std::chrono_literals;

TEST(TimerThread, RunsTasksByDueTimeOnItsOwnThread) {
  auto timer = NewTimerThread();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  std::thread::id ran_on;
  auto add = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      order.push_back(n);
      ran_on = std::this_thread::get_id();
      cv.notify_all();
    };
  };
  // A first task holds the thread until every task is in, so none runs on
  // arrival, and the due times lie far enough apart that a stalled test
  // thread (a loaded machine, a sanitizer) cannot swap them.
  std::promise<void> all_in;
  timer->After(0ms, "t", [in = all_in.get_future().share()] { in.wait(); });
  timer->After(500ms, "t", add(3));
  timer->After(-5ms, "t", add(0));  // due at once
  timer->After(100ms, "t", add(1));
  timer->After(100ms, "t", add(2));  // same due time: arrival order
  all_in.set_value();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return order.size() == 4; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(TimerThread, TaskMayScheduleAnotherAndDestructionDropsLaterTasks) {
  std::atomic<int> ran{0};
  {
    auto timer = NewTimerThread();
    Scheduler* raw = timer.get();
    // Shared: the task may still be returning from set_value when the wait ends.
    auto second = std::make_shared<std::promise<void>>();
    auto second_ran = second->get_future();
    timer->After(1ms, "t", [&, second] {
      ++ran;
      raw->After(1ms, "t", [&, second] {
        ++ran;
        second->set_value();
      });
    });
    timer->After(1h, "t", [&] { ran += 100; });
    EXPECT_EQ(second_ran.wait_for(10s), std::future_status::ready);
  }
  EXPECT_EQ(ran, 2);
}

TEST(TimerThread, StopWaitsForTheRunningTaskAndDropsTheRest) {
  auto timer = NewTimerThread();
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false, ended = false;
  timer->After(0ms, "t", [&] {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    ended = true;
  });
  auto later = std::make_shared<int>(0);
  timer->After(1h, "t", [later] { ++*later; });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return started; }));
  }
  bool ended_at_return = false;
  std::thread stopper([&] {
    timer->Stop();
    std::lock_guard lock(mu);
    ended_at_return = ended;
  });
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  stopper.join();
  EXPECT_TRUE(ended_at_return);
  EXPECT_EQ(later.use_count(), 1);  // the dropped task let go of what it held
  timer->After(0ms, "t", [later] { ++*later; });
  EXPECT_EQ(later.use_count(), 1);  // refused, not queued
  timer->Stop();
  EXPECT_EQ(*later, 0);
}

}  // namespace
}  // namespace nuvra::monitor
