/*
 * Runs real bash commands through LocalExecutor to check its start-time checks, result fields,
 * environment merging, cancellation, tree killing, stdin and session setup, and also checks the
 * free function terminateProcessTree. Sink collects a stream from a reader thread and lets a test
 * block until some text appears. Bash builds a "-c" spec and MustStart starts it under a context.
 * The scripts echo child pids on stdout, and Pids parses them. StatFields and Running then read
 * /proc/<pid>/stat to check each process's state, group and session.
 */
#include "execution/executor.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_util.h"

namespace nuvra::execution {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// Collects a stream and lets a test wait for a piece of it.
struct Sink {
  // mu guards text, and cv is notified after every append so that WaitFor re-checks for its piece.
  std::mutex mu;
  std::condition_variable cv;
  std::string text;

  // The writer captures this, so the Sink must outlive the reader thread; each test declares its
  // Sink before the handle, so the handle's destructor (which waits for the copies) runs first.
  ByteWriter Writer() {
    return [this](std::string_view b) {
      std::lock_guard lock(mu);
      text.append(b);
      cv.notify_all();
    };
  }
  // The predicate is checked before sleeping, so a piece that is already present returns true at
  // once; after 10 seconds without it the result is false.
  bool WaitFor(std::string_view piece) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10),
                       [&] { return text.find(piece) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
};

// "bash" is a bare name looked up on PATH, and the command becomes the last argument after "-c". A
// null sink leaves that stream as a pipe readable through the handle.
ProcessSpec Bash(std::string command, Sink* out = nullptr, Sink* err = nullptr) {
  ProcessSpec s;
  s.Command = std::move(command);
  s.Shell = "bash";
  s.Args = {"-c"};
  if (out) s.Stdout = out->Writer();
  if (err) s.Stderr = err->Writer();
  return s;
}

// On a failed start this records a non-fatal expectation and returns null, so the caller's
// ASSERT_TRUE(h) ends the test.
std::shared_ptr<ProcessHandle> MustStart(const ProcessSpec& spec,
                                         const base::Context& ctx = base::Context::Background()) {
  auto h = LocalExecutor().Start(ctx, spec);
  EXPECT_TRUE(h.has_value()) << h.error().message();
  return h ? *h : nullptr;
}

// Parsing starts after the last ')' because the command name in parentheses may itself hold spaces
// or ')'. The fields after it are the state (index 0), parent pid (1), process group (2) and
// session (3). A pid with no /proc entry yields an empty vector.
std::vector<std::string> StatFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  std::istringstream f(line.substr(line.rfind(')') + 1));
  std::vector<std::string> out;
  for (std::string t; f >> t;) out.push_back(t);
  return out;
}

// Anything but gone or a zombie (init in a container may not reap orphans).
bool Running(pid_t pid) {
  auto f = StatFields(pid);
  // f[0] is the one-letter state; an empty vector means the entry is already gone.
  return !f.empty() && f[0] != "Z" && f[0] != "X";
}

// Reads whitespace-separated numbers until the first token that is not one; the scripts echo each
// $! on its own line.
std::vector<pid_t> Pids(const std::string& text) {
  std::vector<pid_t> out;
  std::istringstream in(text);
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

// Every spec would touch a marker file in a temp folder, so an empty folder at the end shows that
// no case ran a process. The second case shows that the shell is checked before the command.
TEST(LocalExecutorTest, RefusesBadSpecsBeforeStarting) {
  base::testing::TempDir dir;
  const std::string marker = dir.Sub("ran");
  // Cancelled before use, so Start fails on its very first check and wraps the context's own
  // "context canceled" error.
  auto done = base::Context::Background().WithCancel();
  done.Cancel();
  auto with = [&](auto edit) {
    ProcessSpec s = Bash("touch " + marker);
    edit(s);
    return s;
  };
  struct Case {
    const char* name;
    ProcessSpec spec;
    base::Context ctx;
    std::string want;
  } cases[] = {
      {"ended context", with([](ProcessSpec&) {}), done,
       "execution: context is already done: context canceled"},
      {"empty shell before empty command", with([](ProcessSpec& s) { s.Shell.clear(); s.Command.clear(); }),
       base::Context::Background(), "execution: shell must not be empty"},
      {"empty command", with([](ProcessSpec& s) { s.Command.clear(); }), base::Context::Background(),
       "execution: command must not be empty"},
      {"NUL in command", with([](ProcessSpec& s) { s.Command += std::string("\0x", 2); }),
       base::Context::Background(), "execution: command must not contain a NUL byte"},
      {"NUL in shell", with([](ProcessSpec& s) { s.Shell += std::string("\0x", 2); }),
       base::Context::Background(), "execution: shell must not contain a NUL byte"},
      {"NUL in folder", with([&](ProcessSpec& s) { s.Dir = dir.path() + std::string("\0x", 2); }),
       base::Context::Background(), "execution: folder must not contain a NUL byte"},
      {"NUL in environment", with([](ProcessSpec& s) { s.Env = {{std::string("A=\0x", 4)}}; }),
       base::Context::Background(), "execution: environment must not contain a NUL byte"},
      {"empty environment name", with([](ProcessSpec& s) { s.Env = {{"=x"}}; }), base::Context::Background(),
       "execution: invalid environment variable name \"\""},
      {"environment entry without =", with([](ProcessSpec& s) { s.Env = {{"A"}}; }),
       base::Context::Background(), "execution: invalid environment variable name \"A\""},
      {"missing shell", with([](ProcessSpec& s) { s.Shell = "no-such-shell-xyz"; }),
       base::Context::Background(),
       "execution: start process: exec: \"no-such-shell-xyz\": executable file not found in $PATH"},
      {"missing folder", with([&](ProcessSpec& s) { s.Dir = dir.Sub("absent"); }),
       base::Context::Background(), "execution: start process: chdir " + dir.Sub("absent") +
                                        ": no such file or directory"},
  };
  for (auto& c : cases) {
    auto h = LocalExecutor().Start(c.ctx, c.spec);
    ASSERT_FALSE(h.has_value()) << c.name;
    EXPECT_EQ(h.error().message(), c.want) << c.name;
  }
  // The marker was never created, so none of the failed starts ran bash.
  EXPECT_TRUE(dir.List().empty());
}

TEST(LocalExecutorTest, ExitCodeEnvironmentAndFolder) {
  base::testing::TempDir dir;
  Sink out;
  // Set in this test process so that the merge copies it from environ. Each Env entry removes
  // earlier entries with the same "name=" prefix, so "second" replaces both "inherited" and
  // "first", while the lower-case name is kept apart.
  setenv("NUVRA_EXEC_TEST", "inherited", 1);
  ProcessSpec s = Bash("echo \"$NUVRA_EXEC_TEST $nuvra_exec_test $PWD\"; exit 3", &out);
  // Names compare exactly: the lower-case entry is a variable of its own.
  s.Env = {{"nuvra_exec_test=lower", "NUVRA_EXEC_TEST=first", "NUVRA_EXEC_TEST=second"}};
  s.Dir = dir.path();
  auto h = MustStart(s);
  ASSERT_TRUE(h);
  auto r = h->Wait();
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_FALSE(r.Cancelled);
  EXPECT_EQ(r.PID, h->PID());
  EXPECT_LE(r.StartedAt, r.FinishedAt);
  // Traced through the merge, the output is "second lower <dir>\n".
  EXPECT_EQ(out.Text(), "second lower " + dir.path() + "\n");
  EXPECT_EQ(h->Wait().ExitCode, 3);  // every caller gets the same result
  // Once Wait has marked the process finished, Terminate returns Ok without signalling anything.
  EXPECT_TRUE(h->Terminate(kForced).has_value());  // after the end: nothing to do
}

TEST(LocalExecutorTest, CancelledContextKillsTheWholeTree) {
  Sink out;
  auto ctx = base::Context::Background().WithCancel();
  // One sleep stays in the group, one leaves it with setsid.
  auto h = MustStart(Bash("sleep 30 & echo $!; setsid sleep 30 & echo $!; wait", &out), ctx);
  // Up to 500 rounds wait until both pids are echoed. WaitFor("\n") returns at once after the
  // first line, hence the 5 ms pause between polls.
  ASSERT_TRUE(h);
  std::vector<pid_t> kids;
  for (int i = 0; i < 500 && kids.size() < 2; ++i) {
    out.WaitFor("\n");
    kids = Pids(out.Text());
    if (kids.size() < 2) std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(kids.size(), 2u);
  // Both really started (setsid has exec'd sleep) before the cancel.
  for (int i = 0; i < 200; ++i) {
    // Each kid must have its group and session fields and must not be a zombie before the cancel;
    // this is polled for at most 200 × 10 ms.
    bool ready = true;
    for (pid_t k : kids) ready &= StatFields(k).size() > 3 && Running(k);
    if (ready) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // The cancel wakes the "exec-cancel" thread, which marks the result Cancelled and forces
  // termination. The setsid sleep is outside the group but is still found as a descendant.
  ctx.Cancel();
  auto r = h->Wait();
  EXPECT_TRUE(r.Cancelled);
  // A process killed by a signal reports -1 rather than an exit code.
  EXPECT_EQ(r.ExitCode, -1);
  for (pid_t k : kids) EXPECT_FALSE(Running(k)) << k;
}

TEST(LocalExecutorTest, DeadlineEndsTheProcess) {
  // The 200 ms deadline ends the context just as Cancel does, so the result is the same cancelled
  // -1.
  auto ctx = base::Context::Background().WithTimeout(milliseconds(200));
  auto h = MustStart(Bash("sleep 30"), ctx);
  ASSERT_TRUE(h);
  auto r = h->Wait();
  EXPECT_TRUE(r.Cancelled);
  EXPECT_EQ(r.ExitCode, -1);
}

// The first block's trap catches the graceful SIGTERM and exits 0, and Cancelled stays false
// because the context never ended. The second block's trap '' ignores SIGTERM, so only the forced
// SIGKILL ends it, with -1.
TEST(LocalExecutorTest, GracefulReachesATrapForcedEndsAnIgnorer) {
  {
    Sink out;
    auto h = MustStart(Bash("trap 'echo got-term; exit 0' TERM; echo ready; while :; do sleep 0.05; done", &out));
    ASSERT_TRUE(h);
    // Waiting for "ready" makes sure the trap is installed before any signal is sent.
    ASSERT_TRUE(out.WaitFor("ready"));
    ASSERT_TRUE(h->Terminate(kGraceful).has_value());
    auto r = h->Wait();
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_FALSE(r.Cancelled);
    EXPECT_THAT(out.Text(), HasSubstr("got-term"));
  }
  {
    Sink out;
    auto h = MustStart(Bash("trap '' TERM; echo ready; while :; do sleep 0.05; done", &out));
    ASSERT_TRUE(h);
    ASSERT_TRUE(out.WaitFor("ready"));
    ASSERT_TRUE(h->Terminate(kGraceful).has_value());
    ASSERT_TRUE(h->Terminate(kForced).has_value());
    EXPECT_EQ(h->Wait().ExitCode, -1);
  }
}

// The stderr stream is one byte longer so that the sizes tell the two streams apart. Wait blocks
// until copiesLeft reaches 0, so both sinks are complete when it returns.
TEST(LocalExecutorTest, WritersGetEverythingBeforeWaitReturns) {
  Sink out, err;
  auto h = MustStart(Bash("head -c 1048576 /dev/zero; head -c 1048577 /dev/zero >&2", &out, &err));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Stdout(), -1);
  EXPECT_EQ(h->Stderr(), -1);
  EXPECT_EQ(h->Wait().ExitCode, 0);
  EXPECT_EQ(out.Text().size(), 1048576u);
  EXPECT_EQ(err.Text().size(), 1048577u);
}

TEST(LocalExecutorTest, StdinPipeAndOwnSession) {
  Sink out;
  // Without a controlling terminal /dev/tty cannot be opened: a prompt fails
  // at once instead of stopping the child.
  auto h = MustStart(Bash("cat; if : </dev/tty; then echo tty; else echo no-tty; fi 2>/dev/null", &out));
  ASSERT_TRUE(h);
  // Group (f[2]) and session (f[3]) equal to the pid show that the child was started in a new
  // session.
  auto f = StatFields(h->PID());
  ASSERT_GT(f.size(), 3u);
  EXPECT_EQ(f[2], std::to_string(h->PID()));  // group leader
  EXPECT_EQ(f[3], std::to_string(h->PID()));  // session leader
  // The two writes arrive in order, and cat ends when CloseStdin gives it end of input.
  ASSERT_TRUE(h->WriteStdin("hello ").has_value());
  ASSERT_TRUE(h->WriteStdin("there\n").has_value());
  h->CloseStdin();
  h->CloseStdin();  // twice is harmless
  EXPECT_EQ(h->Wait().ExitCode, 0);
  EXPECT_EQ(out.Text(), "hello there\nno-tty\n");
  // Wait closed stdin, so a later write fails with "file already closed".
  EXPECT_FALSE(h->WriteStdin("late").has_value());
}

// With no writers there are no reader threads and copiesLeft starts at 0; the test reads both
// pipes itself.
TEST(LocalExecutorTest, PipesWithoutWriters) {
  auto h = MustStart(Bash("printf out; printf err >&2"));
  ASSERT_TRUE(h);
  ASSERT_GE(h->Stdout(), 0);
  ASSERT_GE(h->Stderr(), 0);
  auto readAll = [](int fd) {
    std::string s;
    char buf[256];
    // read returns 0 once the process has exited and its write ends are closed.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
    return s;
  };
  EXPECT_EQ(readAll(h->Stdout()), "out");
  EXPECT_EQ(readAll(h->Stderr()), "err");
  EXPECT_EQ(h->Wait().ExitCode, 0);
}

// Leaving the block drops the only shared_ptr. The destructor forces termination and waits, so the
// kid is already gone when it is checked, without polling.
TEST(LocalExecutorTest, DroppingTheHandleKillsTheTree) {
  Sink out;
  pid_t kid = 0;
  {
    auto h = MustStart(Bash("sleep 30 & echo $!; wait", &out));
    ASSERT_TRUE(h);
    ASSERT_TRUE(out.WaitFor("\n"));
    kid = Pids(out.Text()).at(0);
  }
  EXPECT_FALSE(Running(kid));
}

TEST(TerminateProcessTreeTest, KillsGroupAndDescendantsByPid) {
  // A pid of 0 returns Ok and signals nothing.
  EXPECT_TRUE(terminateProcessTree(0, kForced).has_value());
  Sink out;
  auto h = MustStart(Bash("trap '' TERM; sleep 30 & echo $!; wait", &out));
  ASSERT_TRUE(h);
  ASSERT_TRUE(out.WaitFor("\n"));
  const pid_t kid = Pids(out.Text()).at(0);
  // SIGKILL cannot be trapped, so trap '' TERM has no effect here. The leader is reaped by Wait,
  // but the kid may take a moment to vanish, so it is polled for up to 200 × 10 ms.
  ASSERT_TRUE(terminateProcessTree(h->PID(), kForced).has_value());
  EXPECT_EQ(h->Wait().ExitCode, -1);
  for (int i = 0; i < 200 && Running(kid); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_FALSE(Running(kid));
}

}  // namespace
}  // namespace nuvra::execution
