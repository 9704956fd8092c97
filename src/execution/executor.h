// The one place that starts a shell process for an agent's command, waits
// for it and ends it together with every process it spawned.
//
// Each process runs in a session of its own (so it leads its own group and
// has no controlling terminal: a prompt on /dev/tty fails at once instead of
// stopping the child). Output given to a writer is copied by a reader thread
// per stream; one "exec-cancel" thread per process kills the tree when the
// start context ends. Context callbacks only wake that thread: a kill never
// runs on the timer or on the thread that cancels.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nuvra::execution {

// Receives a stream's bytes, in order, from one reader thread at a time.
using ByteWriter = std::function<void(std::string_view)>;

// What to run.
struct ProcessSpec {
  std::string Command;             // always the shell's last argument
  std::string Shell;               // a path, or a bare name looked up on PATH
  std::vector<std::string> Args;   // the shell's switches, before Command
  std::string Dir;                 // working folder; empty = ours
  // Extra "name=value" entries over the inherited environment (names compare
  // exactly; a later entry wins). Absent: the environment unchanged.
  std::optional<std::vector<std::string>> Env;
  // Env is the whole environment (nothing inherited), for programs that
  // must not see the server's variables.
  bool EnvOnly = false;
  ByteWriter Stdout;               // empty: a pipe, see ProcessHandle
  ByteWriter Stderr;
};

struct ProcessResult {
  int PID = 0;
  int ExitCode = 0;  // -1 when the process was killed by a signal
  std::chrono::system_clock::time_point StartedAt;
  std::chrono::system_clock::time_point FinishedAt;
  bool Cancelled = false;  // the start context ended while it still ran
};

// 0 graceful (SIGTERM to the tree), 1 forced; any other value is graceful.
using TerminationMode = int;
inline constexpr TerminationMode kGraceful = 0;
inline constexpr TerminationMode kForced = 1;

// A started process. Thread contract: thread-safe; Wait, Terminate and the
// stream calls may come from different threads at the same time.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;

  // The process id (0 when there is no process).
  virtual int PID() const = 0;
  // The read end of standard error / output, or -1 when the ProcessSpec gave a
  // writer (or the pipe was closed). The handle owns the descriptor.
  virtual int Stderr() const = 0;
  virtual int Stdout() const = 0;
  // Standard input: Write blocks until every byte is taken (fails once the
  // pipe is closed or the reader is gone); CloseStdin gives the process end
  // of input. Wait closes it too once the process has ended; closing twice
  // does nothing.
  virtual base::Status WriteStdin(std::string_view bytes) = 0;
  virtual void CloseStdin() = 0;
  // Ends the process tree; does nothing once the process has finished.
  virtual base::Status Terminate(TerminationMode mode) = 0;
  // Waits for the end of the process and of both output copies; every
  // caller gets the same result. A non-zero exit is not a failure, and on
  // POSIX the wait for our own child cannot fail otherwise.
  virtual ProcessResult Wait() = 0;
};

class ExecutionPort {
 public:
  virtual ~ExecutionPort() = default;
  virtual base::Result<std::shared_ptr<ProcessHandle>> Start(const base::Context& ctx,
                                                             const ProcessSpec& spec) = 0;
};

// The local implementation; stateless, one value serves the whole process.
// Dropping the last handle of a process that still runs kills its tree and
// waits for it.
class LocalExecutor final : public ExecutionPort {
 public:
  base::Result<std::shared_ptr<ProcessHandle>> Start(const base::Context& ctx,
                                                     const ProcessSpec& spec) override;
};

// Tree termination by pid: graceful sends SIGTERM to the group and to its
// descendants found in /proc; forced sends SIGKILL the same way. A pid of 0
// or less does nothing.
base::Status terminateProcessTree(pid_t pid, TerminationMode mode);

}  // namespace nuvra::execution
