// A fixed pool of threads for blocking work (tool handlers, file and process
// waits), so network threads never block. Size 0 runs every task inline on
// the submitting thread (for tests). Each worker runs through the thread-start
// hook (thread_hook.h) under the pool's label, so a fault in a task is
// reported with it. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nuvra::base {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads, std::string label = "worker-pool");
  // Finishes the queued tasks, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues fn. An exception escaping fn is a fault of the program: tasks are
  // expected to catch what they can handle (the crash guard reports the rest).
  void Submit(std::function<void()> fn);

  // Queues fn and returns a future for its result.
  template <class F>
  auto Async(F&& fn) -> std::future<decltype(fn())> {
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    Submit([task] { (*task)(); });
    return fut;
  }

  std::size_t size() const { return threads_.size(); }
  const std::string& label() const { return label_; }

  // The process-wide pool for blocking work (sized from the core count, at
  // least 8 threads).
  static WorkerPool& Shared();

 private:
  void Loop();

  const std::string label_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace nuvra::base
