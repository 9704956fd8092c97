// The panic guard. Exceptions are caught where the guarded function returns;
// fatal signals are caught by a handler that runs on an alternate stack (so a
// stack overflow is reported too) and takes no lock: it formats into static
// storage and writes with write(2) straight to the logger's descriptors.
#include "crash/crash.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/thread_hook.h"
#include "logging/logging.h"

namespace nuvra::crash {
namespace {

void RealExit(int status) { _exit(status); }

std::atomic<ExitFn> g_exit{&RealExit};
// Set by the first report; any later fault waits for that report's exit.
std::atomic<bool> g_reporting{false};

// The label of the innermost guard on this thread, read by the signal
// handler. Points into the Guard frame's own string.
thread_local const char* t_label = nullptr;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;

// Carries backtrace_symbols_fd's output back into our buffer without malloc.
int g_sym_pipe[2] = {-1, -1};

// Each thread that runs guarded code gets its own alternate signal stack.
struct AltStack {
  std::unique_ptr<char[]> mem;
  std::size_t size = 0;
  AltStack() {
    size = 64 * 1024 + static_cast<std::size_t>(SIGSTKSZ);
    mem.reset(new char[size]);
    stack_t ss{};
    ss.ss_sp = mem.get();
    ss.ss_size = size;
    if (sigaltstack(&ss, nullptr) != 0) mem.reset();
  }
  ~AltStack() {
    if (!mem) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
  }
};

void EnsureAltStack() { thread_local AltStack stack; }

void WaitForever() {
  for (;;) pause();
}

// Bounded text buffer for the signal path.
struct Buf {
  char data[48 * 1024];
  std::size_t len = 0;
  void Add(const char* s, std::size_t n) {
    if (n > sizeof data - len) n = sizeof data - len;
    memcpy(data + len, s, n);
    len += n;
  }
  void Add(const char* s) { Add(s, strlen(s)); }
  void AddHex(uintptr_t v) {
    char tmp[2 + 16];
    int i = sizeof tmp;
    do {
      tmp[--i] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v && i > 2);
    tmp[--i] = 'x';
    tmp[--i] = '0';
    Add(tmp + i, sizeof tmp - static_cast<std::size_t>(i));
  }
  void AddDec(int v) {
    char tmp[12];
    int i = sizeof tmp;
    unsigned u = static_cast<unsigned>(v);
    do {
      tmp[--i] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    Add(tmp + i, sizeof tmp - static_cast<std::size_t>(i));
  }
};

Buf g_stack, g_value, g_out;

// One line per frame: "  #<n> <what backtrace_symbols_fd says>".
void StackText(Buf& out, void* const* frames, int n) {
  for (int i = 0; i < n; ++i) {
    out.Add("  #");
    out.AddDec(i);
    out.Add(" ");
    backtrace_symbols_fd(frames + i, 1, g_sym_pipe[1]);
    char tmp[1024];
    ssize_t got;
    while ((got = read(g_sym_pipe[0], tmp, sizeof tmp)) > 0) out.Add(tmp, static_cast<std::size_t>(got));
  }
  if (out.len > 0 && out.data[out.len - 1] == '\n') --out.len;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV: segmentation violation";
    case SIGBUS: return "SIGBUS: bus error";
    case SIGFPE: return "SIGFPE: floating-point exception";
    case SIGILL: return "SIGILL: illegal instruction";
    case SIGABRT: return "SIGABRT: abort";
  }
  return "unknown signal";
}

void WriteFd(int fd, const char* p, std::size_t n) {
  while (fd >= 0 && n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// The log message "[crash] panic in <label>: <value>\n<stack>" as the logger
// would lay it out for a new "crash" group, for one sink.
void LogLines(Buf& out, const char* label, bool blank_first, bool colour) {
  const char* on = colour ? "\x1b[91m" : "";
  const char* off = colour ? "\x1b[0m" : "";
  out.len = 0;
  if (blank_first) {
    out.Add(on);
    out.Add(off);
    out.Add("\n");
  }
  out.Add(on);
  out.Add(" crash\xef\xbc\x9a");
  out.Add(off);
  out.Add("\n");
  out.Add(on);
  out.Add(" - panic in ");
  out.Add(label);
  out.Add(": ");
  out.Add(g_value.data, g_value.len);
  out.Add("\n");
  out.Add(g_stack.data, g_stack.len);
  out.Add(off);
  out.Add("\n");
}

void OnFatalSignal(int sig, siginfo_t* info, void* /*ucontext*/) {
  const int saved_errno = errno;
  const char* label = t_label;
  if (label == nullptr) {
    // Not under a guard: the fault takes its ordinary course.
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved_errno;
    return;
  }
  if (g_reporting.exchange(true)) WaitForever();

  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  g_stack.len = 0;
  StackText(g_stack, frames, n);
  g_value.len = 0;
  g_value.Add("signal ");
  g_value.Add(SignalName(sig));
  if (sig != SIGABRT) {
    g_value.Add(" at address ");
    g_value.AddHex(reinterpret_cast<uintptr_t>(info->si_addr));
  }

  const logging::RawSinks sinks = logging::RawSinksForCrash();
  LogLines(g_out, label, sinks.wrote_anything, sinks.colour);
  WriteFd(sinks.console_fd, g_out.data, g_out.len);
  if (sinks.file_fd >= 0) {
    LogLines(g_out, label, sinks.wrote_anything, false);
    WriteFd(sinks.file_fd, g_out.data, g_out.len);
  }
  g_out.len = 0;
  g_out.Add("[crash] panic in ");
  g_out.Add(label);
  g_out.Add(": ");
  g_out.Add(g_value.data, g_value.len);
  g_out.Add("\n");
  g_out.Add(g_stack.data, g_stack.len);
  g_out.Add("\n");
  WriteFd(2, g_out.data, g_out.len);

  g_exit.load()(3);
  _exit(3);  // a replaced exit must not return into the faulting code
}

std::string Demangle(const std::string& line) {
  // backtrace_symbols gives "object(mangled+0xoff) [0xaddr]".
  const auto open = line.find('(');
  const auto plus = line.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return line;
  const std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || readable == nullptr) return line;
  std::string out = line.substr(0, open + 1) + readable + line.substr(plus);
  free(readable);
  return out;
}

std::string CurrentStack() {
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += '\n';
    out += fmt::format("  #{} ", i);
    out += symbols ? Demangle(symbols[i]) : fmt::format("{}", frames[i]);
  }
  free(symbols);
  return out;
}

void Report(const std::string& name, const std::string& value) {
  if (g_reporting.exchange(true)) WaitForever();
  const std::string stack = CurrentStack();
  logging::Error("[crash] panic in {}: {}\n{}", name, value, stack);
  const std::string again = fmt::format("[crash] panic in {}: {}\n{}\n", name, value, stack);
  WriteFd(2, again.data(), again.size());
  g_exit.load()(3);
  g_reporting.store(false);  // only reached when a test replaced the exit
}

}  // namespace

void InstallSignalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first backtrace loads the unwinder, which allocates: do it now,
    // not inside a handler.
    void* warm[2];
    backtrace(warm, 2);
    // The logger's state is made on first use, with new: a fault before
    // anything was logged must not be the first use.
    (void)logging::RawSinksForCrash();
    if (pipe2(g_sym_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_sym_pipe[0] = g_sym_pipe[1] = -1;
    struct sigaction sa {};
    sa.sa_sigaction = &OnFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
  });
  EnsureAltStack();
}

void Guard(const std::string& name, const std::function<void()>& fn) {
  InstallSignalHandlers();
  const char* outer = t_label;
  t_label = name.c_str();
  try {
    fn();
  } catch (const std::exception& e) {
    Report(name, e.what());
  } catch (...) {
    Report(name, "unknown exception");
  }
  t_label = outer;
}

void InstallThreadStartGuard() {
  InstallSignalHandlers();
  base::SetThreadStartHook(
      [](std::string_view label, const std::function<void()>& body) { Guard(std::string(label), body); });
}

void SpawnGuarded(const std::string& name, std::function<void()> fn) {
  std::thread([name, fn = std::move(fn)] { Guard(name, fn); }).detach();
}

int HandlePanic(const std::function<int()>& fn) {
  int status = 0;
  Guard("main", [&] { status = fn(); });
  return status;
}

ExitFn SetExitForTesting(ExitFn fn) { return g_exit.exchange(fn ? fn : &RealExit); }

}  // namespace nuvra::crash
