/*
 * Workers wait on one condition variable for a queued task or the stop flag. Submit appends under
 * the mutex and wakes one worker, and the destructor sets the flag, wakes all and joins.
 */
#include "base/worker_pool.h"

#include <algorithm>
#include <utility>

#include "base/thread_hook.h"

namespace nuvra::base {

WorkerPool::WorkerPool(std::size_t threads, std::string label) : label_(std::move(label)) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this] { RunThreadBody(label_, [this] { Loop(); }); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Submit(std::function<void()> fn) {
  // With zero threads no worker would ever drain the queue, so the task runs on the caller.
  if (threads_.empty()) {
    fn();
    return;
  }
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void WorkerPool::Loop() {
  while (true) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock, so Submit and the other workers are not held up.
    fn();
  }
}

WorkerPool& WorkerPool::Shared() {
  // Lives for the whole process: tasks may still run while static objects
  // are destroyed at exit.
  static WorkerPool* pool =
      new WorkerPool(std::max<std::size_t>(8, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace nuvra::base
