// The process-wide shell-session manager. Every workspace server holds it
// as SessionOperations; the hub closes it once at shutdown.
//
// A session is a shell command that outlives the call that started it: its
// output is kept in a ring of the newest 131,072 bytes, read page by page by
// offset; input goes through a queue of 8 chunks; finished sessions are kept
// for two hours, or until a new session needs their place (64 at most).
// Thread contract: thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "execution/executor.h"

namespace nuvra::shellx {

// The snapshot of one session. JSON keys: command_id, command, cwd, status,
// exit_code, started_at_ms, duration_ms.
struct Status {
  std::string ID;
  std::string Command;
  std::string Cwd;
  std::string Status;  // "running", "completed", "failed", "cancelled", "killed"
  int ExitCode = 0;
  int64_t StartedAt = 0;   // Unix milliseconds
  int64_t DurationMs = 0;
};

// One page of a session's output, with the snapshot taken after the read.
struct OutputPage {
  shellx::Status Status;
  std::string Text;
  int64_t NextOffset = 0;
  bool HasMore = false;
  bool Lost = false;
};

// What the shell tools ask of the session manager.
class SessionOperations {
 public:
  virtual ~SessionOperations() = default;
  virtual base::Result<Status> Cancel(std::string_view id, int wait_ms, bool force) = 0;
  virtual base::Result<Status> Get(std::string_view id) = 0;
  virtual base::Result<OutputPage> Output(std::string_view id, int64_t offset, int max_bytes) = 0;
  virtual base::Status SendInput(std::string_view id, std::string_view input, bool append_newline) = 0;
  // The new session's id is the snapshot's ID.
  virtual base::Result<Status> Start(std::string_view command, std::string_view cwd, int wait_ms) = 0;
};

struct Session;

// What a manager is built from; the defaults are the process's own.
struct ManagerOptions {
  // The process starter; a LocalExecutor when absent.
  std::shared_ptr<execution::ExecutionPort> executor;
  // Wall-clock time, for start and finish times and the reaper's age test.
  std::function<std::chrono::system_clock::time_point()> now;
  int max = 64;
  std::chrono::milliseconds ttl = std::chrono::hours(2);
  // How long Cancel waits after the forced termination.
  std::chrono::milliseconds force_wait = std::chrono::seconds(3);
};

class Manager final : public SessionOperations {
 public:
  Manager() : Manager(ManagerOptions{}) {}
  explicit Manager(ManagerOptions opts);
  // Closes the manager first.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  base::Result<Status> Cancel(std::string_view id, int wait_ms, bool force) override;
  base::Result<Status> Get(std::string_view id) override;
  base::Result<OutputPage> Output(std::string_view id, int64_t offset, int max_bytes) override;
  base::Status SendInput(std::string_view id, std::string_view input, bool append_newline) override;
  base::Result<Status> Start(std::string_view command, std::string_view cwd, int wait_ms) override;

  // Marks the manager closed, stops the reaper and force-cancels every
  // session still running, one after another (each waited for up to 3
  // seconds). Sessions stay readable. Later calls do nothing.
  void Close();
  bool Closed() const;

  // One reaper pass: removes the sessions that finished more than the ttl
  // ago. False once the manager is closed (the reaper then ends).
  bool ReapOnce();
  // The reaper loop: a pass every `interval` until Close.
  void reapLoop(std::chrono::milliseconds interval);

 private:
  base::Result<std::shared_ptr<Session>> get(std::string_view id) const;
  void removeSessionLocked(const std::string& id);
  Status snapshot(Session& s) const;
  std::chrono::system_clock::time_point Now() const;

  const ManagerOptions opts_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;  // guarded by mu_
  std::deque<std::string> order_;  // guarded by mu_; oldest start first
  bool closed_ = false;            // guarded by mu_
  int starting_ = 0;               // guarded by mu_
  bool stop_ = false;              // guarded by mu_; the reaper's stop signal
  std::condition_variable stop_cv_;
};

// Session ids: "cmd_" and 12 lower-case hex digits from the cryptographic
// random source.
std::string newSessionID();

// The bash tool's pause: 0 becomes 10000, below 100 becomes 100, above
// 120000 becomes 120000. WaitMs only computes it; Wait sleeps that long and
// returns it.
int WaitMs(int ms);
int Wait(int ms);

// The one manager of the process, created on first use.
std::shared_ptr<Manager> Default();

}  // namespace nuvra::shellx
