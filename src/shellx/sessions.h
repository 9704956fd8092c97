// The process-wide shell-session manager. Every workspace server holds it
// as SessionOperations; the hub closes it once at shutdown.
//
// The session operations themselves (start, output, input, cancel, wait)
// come with the shell tools; until then the manager holds no sessions.
// Thread contract: thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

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

class Manager final : public SessionOperations {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  base::Result<Status> Cancel(std::string_view id, int wait_ms, bool force) override;
  base::Result<Status> Get(std::string_view id) override;
  base::Result<OutputPage> Output(std::string_view id, int64_t offset, int max_bytes) override;
  base::Status SendInput(std::string_view id, std::string_view input, bool append_newline) override;
  base::Result<Status> Start(std::string_view command, std::string_view cwd, int wait_ms) override;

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
