#include "crash/crash.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/worker_pool.h"
#include "base/test_util.h"
#include "logging/logging.h"

namespace nuvra::crash {

// Faulting code with external linkage, so its name shows in the stack. The
// address is unmapped but not null, so sanitizer builds fault the same way.
volatile std::uintptr_t g_nowhere = 16;
[[gnu::noinline]] void CrashTestWriteThroughNull() { *reinterpret_cast<volatile int*>(g_nowhere) = 1; }
volatile int g_zero = 0, g_seven = 7;
// The division must reach the processor: the undefined-behaviour sanitizer
// would stop it first.
[[gnu::noinline, gnu::no_sanitize("undefined")]] int CrashTestDivide() { return g_seven / g_zero; }
[[gnu::noinline]] void CrashTestTrap() { __builtin_trap(); }
volatile int g_forever = 1;
[[gnu::noinline]] int CrashTestRecurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (g_forever == 0) return pad[0];
  return CrashTestRecurse(depth + 1) + pad[0];
}

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The child's main thread waits here for a guarded task to end the process;
// if the task does not fault, the child exits 0 and the test fails.
void WaitForTheFault() {
  sleep(10);
  _exit(0);
}

class CrashTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "fast"); }
  std::string LogText() { return base::files::ReadFile(log_).value_or("<no log>"); }
  // Runs in the child: log to a file, as the program does after start-up.
  void OpenLog() { ASSERT_TRUE(logging::Setup(log_, logging::Level::Info).has_value()); }

  base::testing::TempDir tmp_;
  std::string log_ = tmp_.Sub("logs/server.log");
};

TEST_F(CrashTest, ExceptionInGuardIsReportedAndExitsWith3) {
  EXPECT_EXIT(
      {
        OpenLog();
        Guard("throwing-task", [] { throw std::runtime_error("boom"); });
      },
      ::testing::ExitedWithCode(3),
      "\\[crash\\] panic in throwing-task: boom\n  #0 .*nuvra::crash::Guard");
  const std::string log = LogText();
  EXPECT_THAT(log, StartsWith(" crash\xef\xbc\x9a\n - panic in throwing-task: boom\n  #0 "));
  EXPECT_THAT(log, HasSubstr("nuvra::crash::Guard"));
}

TEST_F(CrashTest, NonStandardExceptionHasFixedText) {
  EXPECT_EXIT(
      {
        OpenLog();
        SpawnGuarded("odd-task", [] { throw 42; });
        WaitForTheFault();
      },
      ::testing::ExitedWithCode(3), "\\[crash\\] panic in odd-task: unknown exception\n  #0 ");
  EXPECT_THAT(LogText(), StartsWith(" crash\xef\xbc\x9a\n - panic in odd-task: unknown exception\n  #0 "));
}

TEST_F(CrashTest, FatalSignalsInGuardedTasksAreReported) {
  struct Case {
    const char* label;
    void (*fault)();
    const char* value;
    const char* frame;  // a function name the stack must show
  } cases[] = {
      {"seg-task", [] { CrashTestWriteThroughNull(); },
       "signal SIGSEGV: segmentation violation at address 0x10", "CrashTestWriteThroughNull"},
      {"deep-task", [] { (void)CrashTestRecurse(0); }, "signal SIGSEGV: segmentation violation at address 0x",
       "CrashTestRecurse"},
      {"abort-task", [] { abort(); }, "signal SIGABRT: abort", "abort"},
      {"divide-task", [] { (void)CrashTestDivide(); }, "signal SIGFPE: floating-point exception at address 0x",
       "CrashTestDivide"},
      {"trap-task", [] { CrashTestTrap(); }, "signal SIGILL: illegal instruction at address 0x", "CrashTestTrap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    (void)base::files::Remove(log_);
    EXPECT_EXIT(
        {
          OpenLog();
          logging::Info("[app] started");
          SpawnGuarded(c.label, c.fault);
          WaitForTheFault();
        },
        ::testing::ExitedWithCode(3),
        std::string("\\[crash\\] panic in ") + c.label + ": " + c.value + ".*\n  #0 .*" + c.frame);
    const std::string log = LogText();
    // A new group after the earlier message: blank line, heading, item.
    EXPECT_THAT(log, StartsWith(std::string(" app\xef\xbc\x9a\n - started\n\n crash\xef\xbc\x9a\n - panic in ") +
                                c.label + ": " + c.value));
    EXPECT_THAT(log, HasSubstr("\n  #0 "));
    EXPECT_THAT(log, HasSubstr(c.frame));
  }
}

// Threads started through the thread-start hook, a worker pool's among them,
// run under the guard with their own label and alternate stack.
TEST_F(CrashTest, FaultsInWorkerPoolTasksAreReportedWithThePoolsLabel) {
  struct Case {
    const char* name;
    void (*fault)();
    const char* value;
    const char* frame;
  } cases[] = {
      {"null write", [] { CrashTestWriteThroughNull(); }, "signal SIGSEGV: segmentation violation at address 0x10",
       "CrashTestWriteThroughNull"},
      // Only an alternate stack of the worker's own lets the handler run.
      {"stack overflow", [] { (void)CrashTestRecurse(0); }, "signal SIGSEGV: segmentation violation at address 0x",
       "CrashTestRecurse"},
      {"exception", [] { throw std::runtime_error("task threw"); }, "task threw", "nuvra::crash::Guard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::files::Remove(log_);
    EXPECT_EXIT(
        {
          InstallThreadStartGuard();
          OpenLog();
          auto* pool = new base::WorkerPool(2, "tool-pool");  // a fault ends the process first
          pool->Submit(c.fault);
          WaitForTheFault();
        },
        ::testing::ExitedWithCode(3),
        std::string("\\[crash\\] panic in tool-pool: ") + c.value + ".*\n  #0 .*" + c.frame);
    EXPECT_THAT(LogText(), StartsWith(std::string(" crash\xef\xbc\x9a\n - panic in tool-pool: ") + c.value));
  }
}

TEST_F(CrashTest, SignalReportOnColourConsoleIsRed) {
  EXPECT_EXIT(
      {
        logging::TEST_SetConsole(2, true);
        Guard("red-task", [] { CrashTestWriteThroughNull(); });
      },
      ::testing::ExitedWithCode(3),
      "^\x1b\\[91m crash\xef\xbc\x9a\x1b\\[0m\n\x1b\\[91m - panic in red-task: signal SIGSEGV[^\n]*\n  #0 "
      "[^\x1b]*\x1b\\[0m\n\\[crash\\] panic in red-task: ");
}

TEST_F(CrashTest, FaultOutsideAnyGuardTakesItsOrdinaryCourse) {
  EXPECT_EXIT(
      {
        InstallSignalHandlers();
        CrashTestWriteThroughNull();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

std::atomic<int> g_exit_status{-1};
void RecordExit(int status) { g_exit_status = status; }

// Captures what is written to fd 2 while alive.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path) : path_(path) {
    saved_ = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { Restore(); }
  std::string Restore() {
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
    return base::files::ReadFile(path_).value_or("");
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST_F(CrashTest, ReportLayoutWithReplacedExit) {
  const std::string console = tmp_.Sub("console");
  int fd = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const int previous = logging::TEST_SetConsole(fd, false);
  ExitFn old = SetExitForTesting(&RecordExit);
  std::string err;
  {
    StderrCapture capture(tmp_.Sub("stderr"));
    Guard("layout-task", [] { throw std::logic_error("bad state"); });
    err = capture.Restore();
  }
  SetExitForTesting(old);
  logging::TEST_SetConsole(previous, false);
  close(fd);

  EXPECT_EQ(g_exit_status.load(), 3);
  const std::string logged = base::files::ReadFile(console).value_or("");
  ASSERT_THAT(logged, StartsWith(" crash\xef\xbc\x9a\n - panic in layout-task: bad state\n  #0 "));
  ASSERT_THAT(err, StartsWith("[crash] panic in layout-task: bad state\n  #0 "));
  // The same stack in both; standard error gets one more line feed.
  const std::string stack = logged.substr(logged.find("  #0 "));
  EXPECT_EQ(err, "[crash] panic in layout-task: bad state\n" + stack);
  EXPECT_THAT(stack, ContainsRegex("\n  #1 "));
}

TEST_F(CrashTest, NormalReturnsAreSilent) {
  const std::string console = tmp_.Sub("console");
  int fd = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const int previous = logging::TEST_SetConsole(fd, false);

  bool ran = false;
  Guard("quiet", [&] { ran = true; });
  EXPECT_TRUE(ran);
  // Shared: the task may still be returning from set_value when the wait ends.
  auto spawned = std::make_shared<std::promise<void>>();
  auto ran_spawned = spawned->get_future();
  SpawnGuarded("quiet-task", [spawned] { spawned->set_value(); });
  EXPECT_EQ(ran_spawned.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(HandlePanic([] { return 7; }), 7);

  logging::TEST_SetConsole(previous, false);
  close(fd);
  EXPECT_EQ(base::files::ReadFile(console).value_or("?"), "");
}

}  // namespace
}  // namespace nuvra::crash
