// The process-wide shell-session manager. Every workspace server holds it
// as SessionOperations; the hub closes it once at shutdown.
//
// The session operations themselves (start, output, input, cancel, wait)
// come with the shell tools; until then the manager holds no sessions.
// Thread contract: thread-safe.
#pragma once

#include <memory>
#include <mutex>

namespace nuvra::shellx {

// What the shell tools ask of the session manager.
class SessionOperations {
 public:
  virtual ~SessionOperations() = default;
};

class Manager final : public SessionOperations {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Marks the manager closed and force-cancels every session still running.
  // Later calls do nothing.
  void Close();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

// The one manager of the process, created on first use.
std::shared_ptr<Manager> Default();

}  // namespace nuvra::shellx
