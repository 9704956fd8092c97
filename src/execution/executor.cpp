#include "execution/executor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "base/strings.h"
#include "crash/crash.h"
#include "platform/process.h"

extern char** environ;

namespace nuvra::execution {
namespace {

using SystemClock = std::chrono::system_clock;

// Shared by the handle and its background threads, so a thread never
// outlives what it touches.
struct State {
  std::unique_ptr<platform::Process> proc;
  SystemClock::time_point startedAt;

  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;     // guarded by mu
  bool cancelled = false;    // guarded by mu
  bool done = false;         // guarded by mu; raised once, with finished
  bool ctxEnded = false;     // guarded by mu; set by the context callback
  int copiesLeft = 0;        // guarded by mu; reader threads still copying
  ProcessResult result;      // guarded by mu

  std::mutex waitMu;         // the platform wait runs once, under it
  bool waited = false;       // guarded by waitMu

  std::mutex reapMu;         // a graceful signal and the reap never overlap
  bool reaped = false;       // guarded by reapMu

  std::mutex stdinMu;        // one writer or closer of stdin at a time
  std::atomic<bool> stdinClosing{false};

  bool Finished() {
    std::lock_guard lock(mu);
    return finished;
  }

  void CloseStdin() {
    stdinClosing = true;
    std::lock_guard lock(stdinMu);
    proc->CloseStdin();
  }

  base::Status Terminate(TerminationMode mode) {
    if (Finished()) return base::Ok();
    if (mode == kForced) {
      // Stops and kills the group and every descendant, then reaps.
      std::lock_guard lock(reapMu);
      proc->Terminate();
      reaped = true;
      return base::Ok();
    }
    // Once reaped the pid may name another process: signal nothing then.
    std::lock_guard lock(reapMu);
    if (reaped) return base::Ok();
    // Descendants first: once the shell dies its children move to init and
    // no longer hang below it.
    const auto below = platform::Descendants(proc->pid());
    proc->SignalGroup(SIGTERM);
    for (pid_t p : below) kill(p, SIGTERM);
    return base::Ok();
  }
};

void CopyStream(const std::shared_ptr<State>& st, int fd, const ByteWriter& writer, bool isStdout) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    writer(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  if (isStdout) {
    st->proc->CloseStdout();
  } else {
    st->proc->CloseStderr();
  }
  std::lock_guard lock(st->mu);
  --st->copiesLeft;
  st->cv.notify_all();
}

class LocalHandle final : public ProcessHandle {
 public:
  LocalHandle(std::shared_ptr<State> st, bool stdoutPiped, bool stderrPiped)
      : st_(std::move(st)), stdoutPiped_(stdoutPiped), stderrPiped_(stderrPiped) {}

  ~LocalHandle() override {
    // A process nobody waits for any more must not run on unsupervised.
    if (!st_->Finished()) st_->Terminate(kForced);
    Wait();
  }

  int PID() const override { return st_->proc ? st_->proc->pid() : 0; }
  int Stderr() const override { return stderrPiped_ ? st_->proc->stderr_fd() : -1; }
  int Stdout() const override { return stdoutPiped_ ? st_->proc->stdout_fd() : -1; }

  base::Status WriteStdin(std::string_view bytes) override {
    std::lock_guard lock(st_->stdinMu);
    const int fd = st_->proc->stdin_fd();
    if (fd < 0 || st_->stdinClosing) return base::Failf("execution: write stdin: file already closed");
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (!bytes.empty()) {
      // Short polls so CloseStdin (after the process ended) gets through.
      if (st_->stdinClosing) return base::Failf("execution: write stdin: file already closed");
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return base::Fail(base::Wrap(base::FromErrno(errno, "write stdin"), "execution"));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return base::Ok();
  }

  void CloseStdin() override { st_->CloseStdin(); }

  base::Status Terminate(TerminationMode mode) override { return st_->Terminate(mode); }

  ProcessResult Wait() override {
    {
      std::lock_guard once(st_->waitMu);
      if (!st_->waited) {
        st_->proc->Wait();  // the exit is seen; the zombie still pins the group
        {
          std::unique_lock lock(st_->mu);
          st_->cv.wait(lock, [&] { return st_->copiesLeft == 0; });
        }
        // Reaped only now: until the copies end, Terminate still reaches the
        // group through the leader's id.
        platform::ExitStatus status;
        {
          std::lock_guard reap(st_->reapMu);
          status = st_->proc->Reap();
          st_->reaped = true;
        }
        st_->CloseStdin();
        std::lock_guard lock(st_->mu);
        st_->finished = true;
        st_->result.PID = st_->proc->pid();
        st_->result.ExitCode = status.exited() ? status.code : -1;
        st_->result.StartedAt = st_->startedAt;
        st_->result.FinishedAt = SystemClock::now();
        st_->result.Cancelled = st_->cancelled;
        st_->done = true;
        st_->cv.notify_all();
        st_->waited = true;
      }
    }
    std::lock_guard lock(st_->mu);
    return st_->result;
  }

 private:
  std::shared_ptr<State> st_;
  const bool stdoutPiped_;
  const bool stderrPiped_;
};

// One per process: waits for the end of the process or of the start
// context, and in the second case kills the tree from its own thread.
void WatchCancellation(const std::shared_ptr<State>& st, const base::Context& ctx) {
  auto onDone = ctx.OnDone([st] {
    std::lock_guard lock(st->mu);
    st->ctxEnded = true;
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->done || st->ctxEnded; });
  if (st->done) return;
  if (!st->finished) st->cancelled = true;
  lock.unlock();
  st->Terminate(kForced);
}

std::optional<base::Error> NulIn(std::string_view what, std::string_view value) {
  if (value.find('\0') == std::string_view::npos) return std::nullopt;
  return base::Errorf(base::kInvalidArgument, "execution: {} must not contain a NUL byte", what);
}

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& entries) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& entry : entries) {
    const std::string prefix = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(entry);
  }
  return env;
}

}  // namespace

base::Result<std::shared_ptr<ProcessHandle>> LocalExecutor::Start(const base::Context& ctx,
                                                                  const ProcessSpec& spec) {
  if (ctx.Done()) {
    return base::Fail(base::Wrap(ctx.Err().value_or(base::Error(base::kCanceled, "context canceled")),
                                 "execution: context is already done"));
  }
  if (spec.Shell.empty()) return base::Failf("execution: shell must not be empty");
  if (spec.Command.empty()) return base::Failf("execution: command must not be empty");
  // A NUL would silently cut the text the kernel sees short of the text that
  // was checked.
  if (auto e = NulIn("command", spec.Command)) return base::Fail(*e);
  if (auto e = NulIn("shell", spec.Shell)) return base::Fail(*e);
  for (const auto& a : spec.Args) {
    if (auto e = NulIn("shell argument", a)) return base::Fail(*e);
  }
  if (auto e = NulIn("folder", spec.Dir)) return base::Fail(*e);
  if (spec.Env) {
    for (const auto& entry : *spec.Env) {
      if (auto e = NulIn("environment", entry)) return base::Fail(*e);
      const auto eq = entry.find('=');
      if (eq == std::string::npos || eq == 0) {
        return base::Failf(base::kInvalidArgument, "execution: invalid environment variable name {}",
                           base::Quote(entry.substr(0, eq)));
      }
    }
  }

  platform::SpawnOptions opts;
  opts.argv.push_back(spec.Shell);
  opts.argv.insert(opts.argv.end(), spec.Args.begin(), spec.Args.end());
  opts.argv.push_back(spec.Command);
  opts.dir = spec.Dir;
  if (spec.Env) opts.env = spec.EnvOnly ? *spec.Env : MergedEnvironment(*spec.Env);
  opts.new_session = true;
  auto started = platform::Process::Start(opts);
  if (!started) return base::Fail(base::Wrap(started.error(), "execution: start process"));

  auto st = std::make_shared<State>();
  st->proc = std::move(*started);
  st->startedAt = SystemClock::now();
  st->copiesLeft = (spec.Stdout ? 1 : 0) + (spec.Stderr ? 1 : 0);
  if (spec.Stdout) {
    const int fd = st->proc->stdout_fd();
    crash::SpawnGuarded("exec-copy", [st, fd, w = spec.Stdout] { CopyStream(st, fd, w, true); });
  }
  if (spec.Stderr) {
    const int fd = st->proc->stderr_fd();
    crash::SpawnGuarded("exec-copy", [st, fd, w = spec.Stderr] { CopyStream(st, fd, w, false); });
  }
  crash::SpawnGuarded("exec-cancel", [st, ctx] { WatchCancellation(st, ctx); });
  return std::shared_ptr<ProcessHandle>(
      std::make_shared<LocalHandle>(st, !spec.Stdout, !spec.Stderr));
}

base::Status terminateProcessTree(pid_t pid, TerminationMode mode) {
  if (pid <= 0) return base::Ok();
  const int sig = mode == kForced ? SIGKILL : SIGTERM;
  auto below = platform::Descendants(pid);
  if (mode == kForced) {
    // Freeze what was found so nothing forks away between look and kill.
    kill(-pid, SIGSTOP);
    kill(pid, SIGSTOP);
    for (pid_t p : below) kill(p, SIGSTOP);
    for (pid_t p : platform::Descendants(pid)) {
      if (std::find(below.begin(), below.end(), p) == below.end()) below.push_back(p);
    }
  }
  if (kill(-pid, sig) != 0) kill(pid, sig);
  for (pid_t p : below) kill(p, sig);
  return base::Ok();
}

}  // namespace nuvra::execution
