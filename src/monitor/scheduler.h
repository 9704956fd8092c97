// Delayed tasks for the monitor: held finishes and the coalesced statistics
// write run later on a scheduler, which the tests replace with a manual one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace nuvra::monitor {

// Runs tasks once, no earlier than their delay. Thread contract: After may be
// called from any thread, also while the caller holds its own locks, so an
// implementation never runs the task inside After.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // `label` names the task in crash reports.
  virtual void After(std::chrono::milliseconds delay, std::string label, std::function<void()> task) = 0;
  // Waits for the task running now, drops the tasks not yet due, and makes
  // later After calls do nothing. Not from one of its own tasks. The default
  // does nothing: for schedulers whose owner runs the tasks itself (tests).
  virtual void Stop() {}
};

// One background thread that runs the tasks in the order of their due times,
// each under the panic guard with its label. The thread starts with the first
// task. Stop, or destroying the scheduler, ends the thread after the task it
// is running; tasks not yet due are dropped.
std::unique_ptr<Scheduler> NewTimerThread();

}  // namespace nuvra::monitor
