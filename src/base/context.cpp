#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "base/thread_hook.h"

namespace nuvra::base {

namespace {

// One callback registration. The callback runs under `run_mu`, so
// unregistering waits for a running callback to finish (recursive, so a
// callback may drop its own registration).
struct CallbackSlot {
  std::recursive_mutex run_mu;
  std::function<void()> fn;  // guarded by run_mu; cleared when removed
};

}  // namespace

struct Context::State {
  std::shared_ptr<State> parent;
  bool background = false;
  std::optional<Clock::time_point> deadline;  // effective (own or inherited)
  bool has_value = false;
  std::string key, value;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                                          // guarded by mu
  const ErrorKind* err = nullptr;                             // guarded by mu
  // Most contexts get one child at most: the oldest live one sits here, the
  // rest (younger, in order) in the list, which then needs no allocation.
  std::weak_ptr<State> first_child;                           // guarded by mu
  std::vector<std::weak_ptr<State>> children;                 // guarded by mu
  std::map<std::uint64_t, std::shared_ptr<CallbackSlot>> cbs; // guarded by mu
  std::uint64_t next_cb = 1;                                  // guarded by mu
};

namespace {

using StatePtr = std::shared_ptr<Context::State>;

void CancelState(const StatePtr& s, const ErrorKind* kind) {
  std::weak_ptr<Context::State> first_child;
  std::vector<std::weak_ptr<Context::State>> children;
  std::map<std::uint64_t, std::shared_ptr<CallbackSlot>> cbs;
  {
    std::lock_guard lock(s->mu);
    if (s->done || s->background) return;
    s->done = true;
    s->err = kind;
    first_child.swap(s->first_child);
    children.swap(s->children);
    cbs.swap(s->cbs);
  }
  s->cv.notify_all();
  for (auto& [id, slot] : cbs) {
    std::lock_guard run(slot->run_mu);
    if (slot->fn) {
      auto fn = std::move(slot->fn);
      slot->fn = nullptr;
      fn();
    }
  }
  if (auto c = first_child.lock()) CancelState(c, kind);
  for (auto& w : children) {
    if (auto c = w.lock()) CancelState(c, kind);
  }
}

// Fires deadlines: one thread for the whole process, started on first use.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard lock(mu_);
    queue_.push(Item{when, std::move(s)});
    if (!started_) {
      started_ = true;
      std::thread([this] { RunThreadBody("context-timer", [this] { Loop(); }); }).detach();
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    Context::Clock::time_point when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Item& o) const { return when > o.when; }
  };

  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto item = queue_.top();
      queue_.pop();
      lock.unlock();
      if (auto s = item.state.lock()) CancelState(s, &kDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue_;
  bool started_ = false;
};

StatePtr NewChild(const StatePtr& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = parent->deadline;
  bool parent_done = false;
  const ErrorKind* parent_err = nullptr;
  {
    std::lock_guard lock(parent->mu);
    if (parent->done) {
      parent_done = true;
      parent_err = parent->err;
    } else if (!parent->background) {
      // Drop registrations of children that are gone, so long-lived parents
      // do not accumulate them.
      auto& ch = parent->children;
      std::erase_if(ch, [](const auto& w) { return w.expired(); });
      // The slot takes a child only while the list is empty, so it always
      // holds the oldest.
      if (ch.empty() && parent->first_child.expired())
        parent->first_child = s;
      else
        ch.push_back(s);
    }
  }
  if (parent_done) CancelState(s, parent_err);
  return s;
}

bool PastDeadline(const Context::State& s) {
  return s.deadline && Context::Clock::now() >= *s.deadline;
}

}  // namespace

struct Context::Callback::Impl {
  std::weak_ptr<State> state;
  std::uint64_t id = 0;
  std::shared_ptr<CallbackSlot> slot;
};

Context::Callback::~Callback() {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) {
    std::lock_guard lock(s->mu);
    s->cbs.erase(impl_->id);
  }
  // Wait for a running callback, then make sure it never runs.
  std::lock_guard run(impl_->slot->run_mu);
  impl_->slot->fn = nullptr;
}

Context::Callback::Callback(Callback&&) noexcept = default;
Context::Callback& Context::Callback::operator=(Callback&& o) noexcept {
  if (this != &o) {
    Callback old(std::move(*this));
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Context Context::Background() {
  static StatePtr bg = [] {
    auto s = std::make_shared<State>();
    s->background = true;
    return s;
  }();
  return Context(bg);
}

Context Context::WithCancel() const { return Context(NewChild(state_)); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto s = NewChild(state_);
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  DeadlineTimer::Get().Add(*s->deadline, s);
  return Context(s);
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::WithValue(std::string key, std::string value) const {
  auto s = NewChild(state_);
  s->has_value = true;
  s->key = std::move(key);
  s->value = std::move(value);
  return Context(s);
}

void Context::Cancel() const { CancelState(state_, &kCanceled); }

bool Context::Done() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->done) return true;
  }
  if (PastDeadline(*state_)) {
    CancelState(state_, &kDeadlineExceeded);
    return true;
  }
  return false;
}

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lock(state_->mu);
  const ErrorKind* k = state_->err ? state_->err : &kCanceled;
  return Error(*k, k->name);
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<std::string> Context::Value(std::string_view key) const {
  for (const State* s = state_.get(); s; s = s->parent.get()) {
    if (s->has_value && s->key == key) return s->value;
  }
  return std::nullopt;
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lock(state_->mu);
  while (!state_->done) {
    auto limit = until;
    if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
    if (Clock::now() >= limit) break;
    state_->cv.wait_until(lock, limit);
  }
  if (state_->done) return true;
  lock.unlock();
  return Done();
}

void Context::Wait() const {
  if (state_->background) {
    // Never done: block for good, as a caller asked.
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [] { return false; });
  }
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

Context::Callback Context::OnDone(std::function<void()> fn) const {
  Callback cb;
  auto slot = std::make_shared<CallbackSlot>();
  slot->fn = std::move(fn);
  bool run_now = false;
  std::uint64_t id = 0;
  if (!state_->background) {
    if (PastDeadline(*state_)) CancelState(state_, &kDeadlineExceeded);
    std::lock_guard lock(state_->mu);
    if (state_->done) {
      run_now = true;
    } else {
      id = state_->next_cb++;
      state_->cbs[id] = slot;
    }
  }
  cb.impl_ = std::make_unique<Callback::Impl>();
  cb.impl_->state = state_;
  cb.impl_->id = id;
  cb.impl_->slot = slot;
  if (run_now) {
    std::lock_guard run(slot->run_mu);
    if (slot->fn) {
      auto f = std::move(slot->fn);
      slot->fn = nullptr;
      f();
    }
  }
  return cb;
}

}  // namespace nuvra::base
