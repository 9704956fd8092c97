// Child processes on POSIX: posix_spawn into a new process group, pipes that
// are close-on-exec on our side, and a tree kill that also finds descendants
// which left the group (setsid, double fork) through /proc.
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "base/strings.h"
#include "platform/paths.h"

extern char** environ;

namespace nuvra::platform {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A process seen in /proc: its start time tells it apart from a later
// process that was given the same pid.
struct ProcId {
  pid_t pid = 0;
  unsigned long long start = 0;
  bool operator==(const ProcId&) const = default;
};

struct StatLine {
  pid_t ppid = 0;
  pid_t pgrp = 0;
  char state = '?';
  unsigned long long start = 0;
};

std::optional<StatLine> ReadStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  // The command name may hold spaces and parentheses: fields resume after
  // the last ')'.
  const auto paren = line.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(paren + 1));
  std::vector<std::string> f;
  for (std::string tok; fields >> tok;) f.push_back(tok);
  if (f.size() < 20) return std::nullopt;
  StatLine s;
  s.state = f[0].empty() ? '?' : f[0][0];
  s.ppid = static_cast<pid_t>(std::strtol(f[1].c_str(), nullptr, 10));
  s.pgrp = static_cast<pid_t>(std::strtol(f[2].c_str(), nullptr, 10));
  s.start = std::strtoull(f[19].c_str(), nullptr, 10);
  return s;
}

// pid -> stat of every process visible in /proc.
std::unordered_map<pid_t, StatLine> ProcTable() {
  std::unordered_map<pid_t, StatLine> table;
  DIR* d = opendir("/proc");
  if (!d) return table;
  while (dirent* e = readdir(d)) {
    pid_t pid = 0;
    const char* name = e->d_name;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
    if (ec != std::errc() || *end != '\0' || pid <= 0) continue;
    if (auto s = ReadStat(pid)) table.emplace(pid, *s);
  }
  closedir(d);
  return table;
}

// Adds to `known` every process below `root` or below a known one, and with
// group > 0 every member of that process group (members left behind by an
// exited leader no longer hang below it) and what lies below them. Returns
// true when something new was found.
bool CollectDescendants(pid_t root, std::vector<ProcId>& known, pid_t group = 0) {
  const auto table = ProcTable();
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  std::vector<pid_t> queue = {root};
  bool added = false;
  for (const auto& [pid, st] : table) {
    children[st.ppid].push_back(pid);
    if (group > 0 && st.pgrp == group && pid != root) {
      ProcId id{pid, st.start};
      if (std::find(known.begin(), known.end(), id) == known.end()) {
        known.push_back(id);
        added = true;
      }
    }
  }
  for (const auto& k : known) queue.push_back(k.pid);
  std::vector<pid_t> seen;
  while (!queue.empty()) {
    pid_t p = queue.back();
    queue.pop_back();
    if (std::find(seen.begin(), seen.end(), p) != seen.end()) continue;
    seen.push_back(p);
    auto it = children.find(p);
    if (it == children.end()) continue;
    for (pid_t c : it->second) {
      ProcId id{c, table.at(c).start};
      if (std::find(known.begin(), known.end(), id) == known.end()) {
        known.push_back(id);
        added = true;
      }
      queue.push_back(c);
    }
  }
  return added;
}

// Signals p only if the pid still names the process we recorded.
void SignalIfSame(const ProcId& p, int sig) {
  auto st = ReadStat(p.pid);
  if (st && st->start == p.start) kill(p.pid, sig);
}

bool Alive(const ProcId& p) {
  auto st = ReadStat(p.pid);
  return st && st->start == p.start && st->state != 'Z' && st->state != 'X';
}

ExitStatus FromWaitStatus(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

// Moves fd to a number above the standard streams so a dup2 onto 0..2 in the
// child always makes a fresh (inheritable) descriptor.
int Lift(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

bool Executable(const std::string& path, int* err) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *err = EISDIR;
    return false;
  }
  if ((st.st_mode & 0111) == 0 || faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

std::vector<std::string> BuildEnv(const SpawnOptions& opts) {
  std::vector<std::string> env;
  if (opts.env) {
    env = *opts.env;
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  for (const auto& [key, value] : opts.env_extra) {
    const std::string prefix = key + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

struct Process::Impl {
  pid_t pid = 0;
  int pidfd = -1;
  int in = -1, out = -1, err = -1;
  bool own_group = true;

  std::mutex mu;                     // guards status and reaped
  std::optional<ExitStatus> status;  // set once the exit was seen
  bool reaped = false;
  std::mutex terminate_mu;           // one Terminate/Reap at a time
  std::function<void()> wait_hook;   // test seam, see SetWaitHookForTest

  // Sees the exit without reaping (WNOWAIT): the zombie keeps the pid.
  std::optional<ExitStatus> Peek() {
    std::lock_guard lock(mu);
    if (status) return status;
    siginfo_t si{};
    if (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return std::nullopt;
    }
    if (si.si_pid == 0) return std::nullopt;
    ExitStatus s;
    if (si.si_code == CLD_EXITED) {
      s.code = si.si_status;
    } else {
      s.signal = si.si_status;
    }
    status = s;
    return status;
  }

  // Blocks up to `slice` for a change of state.
  void Park(milliseconds slice) {
    if (wait_hook) wait_hook();
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(slice.count()));
    } else {
      std::this_thread::sleep_for(std::min(slice, milliseconds(5)));
    }
  }

  // Only called once the child has exited or was sent SIGKILL, so the wait
  // is short; holding mu keeps Peek from asking about a pid already freed.
  // The pidfd stays open until destruction: Park may be polling it.
  void ReapNow() {
    std::lock_guard lock(mu);
    if (reaped) return;
    int st = 0;
    pid_t r;
    do {
      r = waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (!status && r == pid) status = FromWaitStatus(st);
    if (!status) status = ExitStatus{};
    reaped = true;
  }

  bool Reaped() {
    std::lock_guard lock(mu);
    return reaped;
  }

  void SignalAll(int sig, const std::vector<ProcId>& known) {
    if (own_group) {
      killpg(pid, sig);
    } else {
      kill(pid, sig);
    }
    for (const auto& k : known) SignalIfSame(k, sig);
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  Terminate();
  CloseStdin();
  CloseStdout();
  CloseStderr();
  CloseFd(impl_->pidfd);
}

pid_t Process::pid() const { return impl_->pid; }
int Process::stdin_fd() const { return impl_->in; }
int Process::stdout_fd() const { return impl_->out; }
int Process::stderr_fd() const { return impl_->err; }
void Process::CloseStdin() { CloseFd(impl_->in); }
void Process::CloseStdout() { CloseFd(impl_->out); }
void Process::CloseStderr() { CloseFd(impl_->err); }

std::optional<ExitStatus> Process::TryWait() { return impl_->Peek(); }

void Process::SetWaitHookForTest(std::function<void()> hook) { impl_->wait_hook = std::move(hook); }

std::optional<ExitStatus> Process::WaitFor(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto s = impl_->Peek()) return s;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds(0)) return std::nullopt;
    impl_->Park(std::min(left + milliseconds(1), milliseconds(100)));
  }
}

ExitStatus Process::Wait() {
  for (;;) {
    if (auto s = impl_->Peek()) return *s;
    impl_->Park(milliseconds(100));
  }
}

base::Result<ExitStatus> Process::Wait(const base::Context& ctx) {
  for (;;) {
    if (auto s = impl_->Peek()) return *s;
    if (ctx.Done()) {
      Terminate();
      return base::Fail(ctx.Err().value_or(base::Error(base::kCanceled, "context canceled")));
    }
    impl_->Park(milliseconds(20));
  }
}

ExitStatus Process::Reap() {
  Wait();
  std::lock_guard lock(impl_->terminate_mu);
  impl_->ReapNow();
  std::lock_guard l(impl_->mu);
  return *impl_->status;
}

void Process::SignalGroup(int sig) {
  if (impl_->Reaped()) return;
  if (impl_->own_group) {
    killpg(impl_->pid, sig);
  } else {
    kill(impl_->pid, sig);
  }
}

void Process::Terminate(milliseconds grace) {
  Impl& im = *impl_;
  std::lock_guard lock(im.terminate_mu);
  if (im.Reaped()) return;
  // Descendants are collected before anything is killed: once a parent dies
  // its children are handed to init and the ppid links no longer lead to them.
  const pid_t group = im.own_group ? im.pid : 0;
  std::vector<ProcId> known;
  if (grace > milliseconds(0)) {
    CollectDescendants(im.pid, known, group);
    im.SignalAll(SIGTERM, known);
    const auto deadline = Clock::now() + grace;
    while (Clock::now() < deadline) {
      const bool leader_gone = im.Peek().has_value();
      if (leader_gone && std::none_of(known.begin(), known.end(), Alive)) break;
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  // Freeze the tree so nothing forks while we look, then kill what we found.
  // A leader with nothing around it (the usual case) needs no second look.
  const bool leader_running = !im.Peek().has_value();
  CollectDescendants(im.pid, known, group);
  for (int round = 0; round < 16 && (leader_running || !known.empty()); ++round) {
    im.SignalAll(SIGSTOP, known);
    if (!CollectDescendants(im.pid, known, group)) break;
  }
  im.SignalAll(SIGKILL, known);
  // A kill is delivered asynchronously; wait (briefly) until the processes
  // are really gone so that whatever they held (files, ports) is released
  // when we return.
  const auto until = Clock::now() + milliseconds(2000);
  while (std::any_of(known.begin(), known.end(), Alive) && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  im.ReapNow();
}

base::Result<std::unique_ptr<Process>> Process::Start(const SpawnOptions& opts) {
  IgnoreSigpipe();
  if (opts.argv.empty() || opts.argv[0].empty()) return base::Failf("exec: no command");
  std::string name = opts.argv[0];
  std::string path;
  if (name.find('/') != std::string::npos) {
    // A relative program path is taken relative to the child's folder, as it
    // will be after the chdir.
    std::string check = (!opts.dir.empty() && !IsAbs(name)) ? opts.dir + "/" + name : name;
    int err = 0;
    if (!Executable(check, &err)) {
      return base::Fail(base::Wrap(base::FromErrno(err, "stat", name), "exec: {}", base::Quote(name)));
    }
    path = name;
  } else {
    auto found = LookPath(name);
    if (!found) return base::Fail(found.error());
    path = *found;
  }
  if (!opts.dir.empty()) {
    struct stat st {};
    if (stat(opts.dir.c_str(), &st) != 0) return base::Fail(base::FromErrno(errno, "chdir", opts.dir));
    if (!S_ISDIR(st.st_mode)) return base::Fail(base::FromErrno(ENOTDIR, "chdir", opts.dir));
  }

  auto impl = std::make_unique<Impl>();
  impl->own_group = opts.new_process_group || opts.new_session;
  int child_in = -1, child_out = -1, child_err = -1;
  auto cleanup = [&] {
    CloseFd(child_in);
    CloseFd(child_out);
    CloseFd(child_err);
    CloseFd(impl->in);
    CloseFd(impl->out);
    CloseFd(impl->err);
  };
  auto make_pipe = [&](int& parent, int& child, bool child_reads) -> bool {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    int r = Lift(fds[0]), w = Lift(fds[1]);
    if (child_reads) {
      child = r;
      parent = w;
    } else {
      child = w;
      parent = r;
    }
    return r >= 0 && w >= 0;
  };
  const bool err_piped = !opts.merge_stderr && opts.stderr_mode == Stdio::Pipe;
  if ((opts.stdin_mode == Stdio::Pipe && !make_pipe(impl->in, child_in, true)) ||
      (opts.stdout_mode == Stdio::Pipe && !make_pipe(impl->out, child_out, false)) ||
      (err_piped && !make_pipe(impl->err, child_err, false))) {
    int e = errno;
    cleanup();
    return base::Fail(base::FromErrno(e, "pipe"));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto stream = [&](int target, Stdio mode, int child_fd, int flags) {
    if (mode == Stdio::Pipe) {
      posix_spawn_file_actions_adddup2(&fa, child_fd, target);
    } else if (mode == Stdio::Null) {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
    }
  };
  stream(0, opts.stdin_mode, child_in, O_RDONLY);
  stream(1, opts.stdout_mode, child_out, O_WRONLY);
  if (opts.merge_stderr) {
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    stream(2, opts.stderr_mode, child_err, O_WRONLY);
  }
  // Descriptors other libraries opened without O_CLOEXEC stay with us.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (opts.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Signals we ignore (SIGPIPE above all) would stay ignored across exec.
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> env = BuildEnv(opts);
  std::vector<char*> argv_c, env_c;
  for (const auto& a : opts.argv) argv_c.push_back(const_cast<char*>(a.c_str()));
  argv_c.push_back(nullptr);
  for (const auto& e : env) env_c.push_back(const_cast<char*>(e.c_str()));
  env_c.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv_c.data(), env_c.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  CloseFd(child_in);
  CloseFd(child_out);
  CloseFd(child_err);
  if (rc != 0) {
    cleanup();
    return base::Fail(base::FromErrno(rc, "start", name));
  }
  impl->pid = pid;
  impl->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

base::Result<RunResult> Run(const base::Context& ctx, const SpawnOptions& opts, std::string_view input,
                            std::size_t max_output) {
  SpawnOptions o = opts;
  o.stdout_mode = Stdio::Pipe;
  if (!o.merge_stderr) o.stderr_mode = Stdio::Pipe;
  if (!input.empty()) {
    o.stdin_mode = Stdio::Pipe;
  } else if (o.stdin_mode == Stdio::Pipe) {
    o.stdin_mode = Stdio::Null;
  }
  auto started = Process::Start(o);
  if (!started) return base::Fail(started.error());
  Process& p = **started;
  if (p.stdin_fd() >= 0) fcntl(p.stdin_fd(), F_SETFL, fcntl(p.stdin_fd(), F_GETFL) | O_NONBLOCK);

  RunResult result;
  std::size_t written = 0;
  bool exited = false, ended_rest = false;
  char buf[65536];
  auto drain = [&](int fd, std::string& into) -> bool {  // false at EOF
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    std::size_t room = max_output > into.size() ? max_output - into.size() : 0;
    into.append(buf, std::min(room, static_cast<std::size_t>(n)));
    return true;
  };
  for (;;) {
    if (ctx.Done()) {
      p.Terminate();
      return base::Fail(ctx.Err().value_or(base::Error(base::kCanceled, "context canceled")));
    }
    if (!exited && p.TryWait()) exited = true;
    if (exited && p.stdout_fd() < 0 && p.stderr_fd() < 0) break;
    if (exited && !ended_rest) {
      // The pipes are still open: something left in the group holds them.
      p.Terminate();
      ended_rest = true;
    }
    std::vector<pollfd> fds;
    if (p.stdin_fd() >= 0) fds.push_back({p.stdin_fd(), POLLOUT, 0});
    if (p.stdout_fd() >= 0) fds.push_back({p.stdout_fd(), POLLIN, 0});
    if (p.stderr_fd() >= 0) fds.push_back({p.stderr_fd(), POLLIN, 0});
    // Without pipes to wake us (all closed by the child) we poll its exit.
    const int timeout = fds.empty() ? 5 : 20;
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    for (const auto& f : fds) {
      if (f.revents == 0) continue;
      if (f.fd == p.stdin_fd()) {
        ssize_t n = write(f.fd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) p.CloseStdin();
      } else if (f.fd == p.stdout_fd()) {
        if (!drain(f.fd, result.out)) p.CloseStdout();
      } else if (f.fd == p.stderr_fd()) {
        if (!drain(f.fd, result.err)) p.CloseStderr();
      }
    }
  }
  result.status = p.Wait();
  p.Terminate();
  return result;
}

base::Result<std::string> LookPath(std::string_view name_view) {
  const std::string name(name_view);
  if (name.find('/') != std::string::npos) {
    int err = 0;
    if (!Executable(name, &err)) {
      return base::Fail(base::Wrap(base::FromErrno(err, "stat", name), "exec: {}", base::Quote(name)));
    }
    return name;
  }
  if (!name.empty()) {
    const char* path_env = getenv("PATH");
    for (const std::string& dir : base::Split(path_env ? path_env : "", ":")) {
      if (dir.empty() || dir[0] != '/') continue;
      std::string candidate = dir + "/" + name;
      int err = 0;
      if (Executable(candidate, &err)) return candidate;
    }
  }
  return base::Failf(kExecNotFound, "exec: {}: executable file not found in $PATH", base::Quote(name));
}

std::vector<pid_t> Descendants(pid_t pid) {
  std::vector<ProcId> known;
  CollectDescendants(pid, known);
  std::vector<pid_t> out;
  for (const auto& k : known) out.push_back(k.pid);
  return out;
}

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

void KeepFreedMemory() {
  // Fixed values also turn off the allocator's own adjustment of both.
  (void)::mallopt(M_MMAP_THRESHOLD, 16 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

}  // namespace nuvra::platform
