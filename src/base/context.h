// The call context: cancellation, an optional deadline and a few values (call
// id, workspace id). A Context is a cheap handle; copies share state. Derived
// contexts are cancelled with their parent. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nuvra::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline, no values.
  static Context Background();

  // A child that is cancelled by Cancel() on it, or with its parent.
  Context WithCancel() const;
  // A child cancelled at the deadline (kDeadlineExceeded) or with its parent.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;
  // A child that carries key = value (and shares the parent's cancellation).
  Context WithValue(std::string key, std::string value) const;

  // Cancels this context and every context derived from it (kCanceled).
  // Cancelling the background context does nothing.
  void Cancel() const;

  bool Done() const;
  // nullopt while live; else "context canceled" (kCanceled) or "context
  // deadline exceeded" (kDeadlineExceeded).
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // The nearest value for key along the chain, or nullopt.
  std::optional<std::string> Value(std::string_view key) const;

  // Blocks until the context is done or `d` has passed; true when done.
  bool WaitFor(Clock::duration d) const;
  // Blocks until done.
  void Wait() const;

  // Runs fn once when the context is done (at once if it already is), on the
  // thread that cancels it or on the deadline timer thread. The returned
  // handle unregisters the callback when destroyed; after that returns, fn is
  // not running and will not run.
  class Callback {
   public:
    Callback() = default;
    ~Callback();
    Callback(Callback&&) noexcept;
    Callback& operator=(Callback&&) noexcept;
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  [[nodiscard]] Callback OnDone(std::function<void()> fn) const;

  struct State;  // implementation detail

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Value keys in use across packages.
inline constexpr std::string_view kCallIDKey = "call-id";
inline constexpr std::string_view kWorkspaceIDKey = "workspace-id";

}  // namespace nuvra::base
