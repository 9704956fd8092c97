// Test-only helpers of the monitor and of the packages that record through
// it: a clock and scheduler the test moves by hand.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "monitor/monitor.h"
#include "monitor/scheduler.h"

namespace nuvra::monitor::testing {

// A clock the test moves, and a scheduler that runs tasks only when the test
// moves the clock past their due time. Thread-safe; one thread advances.
class ManualTime : public Scheduler {
 public:
  explicit ManualTime(std::int64_t start) : now_(start) {}

  std::int64_t Now() const { return now_.load(); }

  void After(std::chrono::milliseconds delay, std::string label, std::function<void()> task) override {
    {
      std::lock_guard lock(mu_);
      ++scheduled_[label];
      tasks_.push_back({now_.load() + delay.count(), seq_++, std::move(label), std::move(task)});
    }
    cv_.notify_all();
  }

  // Runs every task due up to `t` in due order, the clock set to each task's
  // due time as it runs, and leaves the clock at t.
  void AdvanceTo(std::int64_t t) {
    while (true) {
      Task task;
      {
        std::lock_guard lock(mu_);
        auto it = std::min_element(tasks_.begin(), tasks_.end(), [](const Task& a, const Task& b) {
          return a.due != b.due ? a.due < b.due : a.seq < b.seq;
        });
        if (it == tasks_.end() || it->due > t) break;
        task = std::move(*it);
        tasks_.erase(it);
      }
      if (task.due > now_) now_ = task.due;
      labels_.push_back(task.label);
      task.fn();
    }
    now_ = t;
  }
  void Advance(std::int64_t ms) { AdvanceTo(now_ + ms); }
  std::size_t Queued() {
    std::lock_guard lock(mu_);
    return tasks_.size();
  }
  // How many tasks with `label` were ever handed over.
  std::size_t Scheduled(const std::string& label) {
    std::lock_guard lock(mu_);
    return scheduled_[label];
  }
  // Waits until that count reaches n (code under test hands tasks over from
  // its own threads); false when it did not within the limit.
  bool WaitScheduled(const std::string& label, std::size_t n,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return scheduled_[label] >= n; });
  }
  std::vector<std::string> labels_;  // of the tasks run, in order

 private:
  struct Task {
    std::int64_t due = 0;
    std::uint64_t seq = 0;
    std::string label;
    std::function<void()> fn;
  };
  std::atomic<std::int64_t> now_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Task> tasks_;
  std::map<std::string, std::size_t> scheduled_;
  std::uint64_t seq_ = 0;
};

// Makes the process monitor (Default()) run on a ManualTime that starts at
// the real time, so a test binary passes the hold of finishes by moving the
// clock instead of waiting. Call during static initialisation, before
// anything uses Default(); returns null when that was too late.
inline std::shared_ptr<ManualTime> InstallDefaultManualTime() {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  auto time = std::make_shared<ManualTime>(now.count());
  Monitor::Options o;
  o.now = [time] { return time->Now(); };
  o.scheduler = time;
  return SetDefaultOptionsForTest(std::move(o)) ? time : nullptr;
}

}  // namespace nuvra::monitor::testing
