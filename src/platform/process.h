// Child processes: an argument vector started in its own process group with
// piped (or inherited / null) standard streams; every pipe end is
// close-on-exec so no other child inherits it. Terminate() ends the whole
// group and any descendants that left it (found through /proc) before the
// child is reaped. Never goes through a shell unless the argument vector
// names one. Thread contract: one owner; Terminate and Wait may be called
// from another thread than Start.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nuvra::platform {

enum class Stdio { Pipe, Inherit, Null };

struct SpawnOptions {
  std::vector<std::string> argv;        // argv[0] is looked up on PATH when it has no '/'
  std::string dir;                      // working directory; empty = ours
  // Environment: when `env` is set it replaces ours entirely; `env_extra`
  // entries are added or override either way.
  std::optional<std::vector<std::string>> env;   // "KEY=value"
  std::map<std::string, std::string> env_extra;
  Stdio stdin_mode = Stdio::Pipe;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  bool merge_stderr = false;            // stderr goes to the stdout pipe
  bool new_process_group = true;        // the child leads its own group
  // The child leads a session of its own (and so its own group): it has no
  // controlling terminal, so a prompt on /dev/tty fails at once instead of
  // stopping the child. Takes the place of new_process_group.
  bool new_session = false;
};

struct ExitStatus {
  int code = -1;          // exit code, or -1 when killed by a signal
  int signal = 0;         // terminating signal, or 0
  bool exited() const { return signal == 0; }
};

class Process {
 public:
  // Starts the child. An executable that cannot be found or started is an
  // error ("exec: \"name\": executable file not found in $PATH" / "start
  // name: <errno text>").
  static base::Result<std::unique_ptr<Process>> Start(const SpawnOptions& opts);

  // Terminates the group (if still running) and reaps the child.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const;
  // Pipe ends (-1 when not piped). The Process owns them; Close* closes one.
  int stdin_fd() const;
  int stdout_fd() const;
  int stderr_fd() const;
  void CloseStdin();
  void CloseStdout();
  void CloseStderr();

  // Waits for the child to exit. nullopt when the deadline passed first (the
  // child keeps running).
  std::optional<ExitStatus> WaitFor(std::chrono::milliseconds timeout);
  ExitStatus Wait();
  // Waits until exit or until ctx is done; on ctx done the group is
  // terminated and the error is ctx's error.
  base::Result<ExitStatus> Wait(const base::Context& ctx);
  // Non-blocking check.
  std::optional<ExitStatus> TryWait();
  // Test seam: runs each time a wait finds the child running and blocks for
  // a while. Set before any wait starts.
  void SetWaitHookForTest(std::function<void()> hook);
  // Waits for the child to exit and reaps it, leaving the rest of its group
  // alone (for children meant to outlive us, such as a desktop opener's).
  // Afterwards Terminate and the destructor do nothing.
  ExitStatus Reap();

  // Sends sig to the whole process group.
  void SignalGroup(int sig);
  // Ends the group and all descendants: SIGTERM, up to `grace` for them to
  // leave, then SIGKILL; then reaps the child. Safe to call more than once.
  // Until it runs the exited child stays a zombie, which keeps its pid (and so
  // the group id) from being reused while the group is signalled.
  void Terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs argv to completion with stdin from `input`, collecting stdout and
// stderr (each capped at max_output bytes; the rest is read and dropped).
// stdout and stderr are always piped (stderr joins stdout with merge_stderr);
// stdin is a pipe fed with `input`, or /dev/null when input is empty and
// opts ask for a pipe. Once the child exits, whatever is left of its group is
// ended so a background grandchild holding the pipes cannot stall us. When
// ctx is done first the group is terminated and the error is ctx's error.
struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
};
base::Result<RunResult> Run(const base::Context& ctx, const SpawnOptions& opts,
                            std::string_view input = {},
                            std::size_t max_output = 16 << 20);

// Looks up an executable on PATH (exec.LookPath); an argument with a '/' is
// checked as it is. Empty and relative PATH entries are skipped, so nothing is
// ever picked up from the working directory by accident. Not found:
// "exec: \"name\": executable file not found in $PATH" with kExecNotFound.
inline constexpr base::ErrorKind kExecNotFound{"executable file not found in $PATH"};
base::Result<std::string> LookPath(std::string_view name);

// Sets SIGPIPE to ignored for the whole process, so a write to a pipe whose
// reader has gone fails with EPIPE instead of killing us. Idempotent; the
// program's entry point calls it, and Process::Start does too. Children get
// the default disposition back.
void IgnoreSigpipe();

// Lets the allocator keep freed memory for reuse instead of handing it back
// to the kernel after each request: a tool call that reads a file of a few
// hundred kilobytes would otherwise fault its buffers in afresh every time,
// and unmapping costs every thread's processor a flush. Up to 16 MiB is
// allocated from the heap, and up to 8 MiB free at a heap's top is kept.
// The program's entry point calls it before any thread starts.
void KeepFreedMemory();

// Descendants of pid (children, grandchildren, ...), read from /proc.
std::vector<pid_t> Descendants(pid_t pid);

}  // namespace nuvra::platform
