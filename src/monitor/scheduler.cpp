#include "monitor/scheduler.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "crash/crash.h"

namespace nuvra::monitor {

namespace {

class TimerThread final : public Scheduler {
 public:
  ~TimerThread() override { Stop(); }

  void Stop() override {
    std::thread t;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable()) t.join();
    // The dropped tasks' captures are released here, not at exit.
    decltype(queue_) dropped;
    {
      std::lock_guard lock(mu_);
      dropped.swap(queue_);
    }
  }

  void After(std::chrono::milliseconds delay, std::string label, std::function<void()> task) override {
    auto due = Clock::now() + std::max(delay, std::chrono::milliseconds(0));
    bool earliest = false;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
      earliest = queue_.empty() || due < queue_.top().due;
      queue_.push(Item{due, seq_++, std::move(label), std::move(task)});
    }
    if (earliest) cv_.notify_one();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Item {
    Clock::time_point due;
    std::uint64_t seq;  // keeps tasks with the same due time in arrival order
    std::string label;
    std::function<void()> task;
  };
  struct Later {
    bool operator()(const Item& a, const Item& b) const {
      return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    }
  };

  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      if (queue_.top().due > Clock::now()) {
        cv_.wait_until(lock, queue_.top().due);
        continue;
      }
      Item item = std::move(const_cast<Item&>(queue_.top()));
      queue_.pop();
      lock.unlock();
      crash::Guard(item.label, item.task);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, Later> queue_;  // guarded by mu_
  std::uint64_t seq_ = 0;                                       // guarded by mu_
  bool stop_ = false;                                           // guarded by mu_
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Scheduler> NewTimerThread() { return std::make_unique<TimerThread>(); }

}  // namespace nuvra::monitor
