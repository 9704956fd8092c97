/*
 * Exercises Process and Run against real shells: exit codes and signals, stream piping,
 * environment and working folder, group membership and inherited descriptors, tree termination
 * including descendants that left the group, waits with deadlines, contexts and a second thread,
 * output caps, and lookup errors. Small helpers build spawn options. Other helpers read
 * /proc/<pid>/stat directly, so tests can check a pid's state and group without going through the
 * code under test.
 */
#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_util.h"
#include "platform/paths.h"

namespace nuvra::platform {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

SpawnOptions Argv(std::vector<std::string> argv) {
  SpawnOptions o;
  o.argv = std::move(argv);
  return o;
}

SpawnOptions Sh(const std::string& script) {
  SpawnOptions o;
  o.argv = {"sh", "-c", script};
  return o;
}

// Each run gets a 20-second deadline, so a hung child fails the test instead of stalling it. On
// error it records a failure and returns an empty result.
RunResult MustRun(const SpawnOptions& o, std::string_view input = {}) {
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(20));
  auto r = platform::Run(ctx, o, input);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : RunResult{};
}

// Fields of /proc/<pid>/stat after the command name; empty when gone.
std::vector<std::string> StatFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  // Fields resume after the last ')' because the command name may hold spaces. f[0] is the state
  // letter and f[2] the process group.
  std::istringstream f(line.substr(line.rfind(')') + 1));
  std::vector<std::string> out;
  for (std::string t; f >> t;) out.push_back(t);
  return out;
}

// Running or sleeping: anything but gone or a zombie (init in a container
// may never reap the orphans we kill).
bool Running(pid_t pid) {
  auto f = StatFields(pid);
  return !f.empty() && f[0] != "Z" && f[0] != "X";
}

TEST(ProcessTest, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    int code;
    int signal;
  } cases[] = {
      {"exit 0", 0, 0},
      {"exit 7", 7, 0},
      {"kill -TERM $$", -1, SIGTERM},
      {"kill -KILL $$", -1, SIGKILL},
  };
  for (const auto& c : cases) {
    auto p = Process::Start(Sh(c.script));
    ASSERT_TRUE(p.has_value()) << p.error().message();
    ExitStatus s = (*p)->Wait();
    EXPECT_EQ(s.code, c.code) << c.script;
    EXPECT_EQ(s.signal, c.signal) << c.script;
    EXPECT_EQ(s.exited(), c.signal == 0) << c.script;
  }
}

TEST(ProcessTest, PipesEnvironmentAndFolder) {
  base::testing::TempDir tmp;
  // stdin is passed through, stdout and stderr are kept apart.
  auto r = MustRun(Sh("cat; echo oops >&2"), "hello\n");
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_EQ(r.err, "oops\n");

  SpawnOptions merged = Sh("echo a; echo b >&2");
  merged.merge_stderr = true;
  r = MustRun(merged);
  EXPECT_EQ(r.out, "a\nb\n");
  EXPECT_EQ(r.err, "");

  SpawnOptions env = Sh("echo \"$A|$B|$HOME\"; pwd");
  // env replaces the environment wholesale, so HOME is unset and prints empty, while env_extra
  // overrides B.
  env.env = std::vector<std::string>{"A=1", "B=2", "PATH=/usr/bin:/bin"};
  env.env_extra = {{"B", "over"}};
  env.dir = tmp.path();
  r = MustRun(env);
  // The temporary folder may sit behind a symlink, so the expected text uses its resolved path.
  auto real = EvalSymlinks(tmp.path()).value();
  EXPECT_EQ(r.out, "1|over|\n" + real + "\n");

  // Without env the parent's environment is inherited, so PATH stays set next to the extra
  // variable.
  SpawnOptions extra = Sh("echo \"$NUVRA_EXTRA\"; test -n \"$PATH\" && echo inherited");
  extra.env_extra = {{"NUVRA_EXTRA", "x y"}};
  r = MustRun(extra);
  EXPECT_EQ(r.out, "x y\ninherited\n");
}

TEST(ProcessTest, ChildGetsOwnGroupDefaultSignalsAndNoStrayDescriptors) {
  // A pipe end of one child must not leak into the next.
  auto holder = Process::Start(Argv({"cat"}));
  ASSERT_TRUE(holder.has_value());
  // SIGPIPE is ignored here, so the child would still ignore it if Start did not reset
  // dispositions to default.
  signal(SIGPIPE, SIG_IGN);
  auto r = MustRun(Sh("ls /proc/$$/fd; grep SigIgn /proc/$$/status"));
  // Only the standard signals are compared: the C library's spawn leaves its
  // two internal real-time signals ignored in the child.
  ASSERT_THAT(r.out, ::testing::StartsWith("0\n1\n2\nSigIgn:\t"));
  // SigIgn is a hex mask. Bits for signals 1 to 31 must all be clear.
  const auto ignored = std::stoull(r.out.substr(r.out.find('\t') + 1), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << r.out;

  auto p = Process::Start(Sh("sleep 100"));
  ASSERT_TRUE(p.has_value());
  auto f = StatFields((*p)->pid());
  ASSERT_GE(f.size(), 3u);
  // Field 2 is the process group. The child leads its own group, so it equals the child's pid.
  EXPECT_EQ(f[2], std::to_string((*p)->pid()));  // pgrp == pid
  (*p)->Terminate();
  // With no grace, Terminate skips SIGTERM and goes straight to SIGKILL.
  EXPECT_EQ((*p)->Wait().signal, SIGKILL);
}

TEST(ProcessTest, TerminateLeavesNoDescendantRunning) {
  // One background sleep stays in the group, one leaves it with setsid; the
  // shell itself ignores SIGTERM so the grace period runs out.
  auto p = Process::Start(Argv({"bash", "-c", "trap '' TERM; sleep 100 & setsid sleep 100 & wait"}));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  const std::string group = std::to_string((*p)->pid());
  std::vector<pid_t> kids;
  bool left_group = false;
  // Polls for roughly five seconds until both sleeps are visible and one has left the shell's
  // group.
  for (int i = 0; i < 500 && !(kids.size() == 2 && left_group); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    kids = Descendants((*p)->pid());
    left_group = false;
    for (pid_t k : kids) {
      auto f = StatFields(k);
      // A child whose group differs from the shell's pid went out through setsid.
      left_group |= f.size() > 2 && f[2] != group;
    }
  }
  ASSERT_EQ(kids.size(), 2u);
  ASSERT_TRUE(left_group) << "the setsid child should be outside the group";

  (*p)->Terminate(milliseconds(100));
  for (pid_t k : kids) EXPECT_FALSE(Running(k)) << k;
  EXPECT_EQ((*p)->Wait().signal, SIGKILL);
  (*p)->Terminate();  // a second call is harmless
}

TEST(ProcessTest, TerminateAfterLeaderExitEndsWhatItLeftBehind) {
  // The leader exits at once, leaving a group member whose child left the
  // group; both print their pids.
  auto p = Process::Start(Argv(
      {"bash", "-c", "bash -c 'setsid sleep 100 & echo $!; wait' & echo $!; exit 0"}));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  std::string out;
  char buf[256];
  // Reads until both lines arrive. The outer shell echoes the inner bash's pid, and the inner bash
  // echoes its setsid sleep's pid.
  while (std::count(out.begin(), out.end(), '\n') < 2) {
    ssize_t n = read((*p)->stdout_fd(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    out.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ((*p)->Wait().code, 0);
  std::vector<pid_t> left;
  std::istringstream lines(out);
  for (pid_t pid; lines >> pid;) left.push_back(pid);
  ASSERT_EQ(left.size(), 2u);
  for (pid_t k : left) ASSERT_TRUE(Running(k)) << k;

  (*p)->Terminate();
  for (pid_t k : left) EXPECT_FALSE(Running(k)) << k;
}

TEST(ProcessTest, TerminateWithGraceLetsTheChildExitOnSigterm) {
  auto p = Process::Start(Sh("sleep 100"));
  ASSERT_TRUE(p.has_value());
  (*p)->Terminate(milliseconds(5000));
  EXPECT_EQ((*p)->Wait().signal, SIGTERM);
}

TEST(ProcessTest, WaitWithDeadlineAndContext) {
  auto p = Process::Start(Sh("sleep 100"));
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE((*p)->WaitFor(milliseconds(30)).has_value());
  EXPECT_FALSE((*p)->TryWait().has_value());

  auto ctx = base::Context::Background().WithTimeout(milliseconds(50));
  // The context deadline passes first, so Wait terminates the group and returns the context's
  // error.
  auto waited = (*p)->Wait(ctx);
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().Is(base::kDeadlineExceeded));
  EXPECT_FALSE(Running((*p)->pid()));

  auto quick = Process::Start(Sh("exit 3"));
  ASSERT_TRUE(quick.has_value());
  auto done = (*quick)->WaitFor(milliseconds(10000));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->code, 3);
  // Reap returns the same status WaitFor already saw.
  EXPECT_EQ((*quick)->Reap().code, 3);
}

TEST(ProcessTest, WaiterOnAnotherThreadSeesTerminate) {
  auto p = Process::Start(Sh("sleep 100"));
  ASSERT_TRUE(p.has_value());
  // Terminate comes only once the waiter has found the child running.
  std::mutex mu;
  std::condition_variable cv;
  bool parked = false;
  (*p)->SetWaitHookForTest([&] {
    std::lock_guard l(mu);
    parked = true;
    cv.notify_all();
  });
  ExitStatus seen;
  std::thread waiter([&] { seen = (*p)->Wait(); });
  {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return parked; }));
  }
  (*p)->Terminate();
  waiter.join();
  EXPECT_EQ(seen.signal, SIGKILL);
}

TEST(ProcessTest, RunHonoursDeadlineCapAndLeftoverChildren) {
  auto ctx = base::Context::Background().WithTimeout(milliseconds(100));
  // sleep never exits on its own, so only the 100 ms deadline ends this run.
  auto slow = platform::Run(ctx, Sh("sleep 100"));
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().Is(base::kDeadlineExceeded));

  auto cancelled = base::Context::Background().WithCancel();
  // The context is cancelled before Run starts, so the first loop pass sees it and terminates the
  // child.
  cancelled.Cancel();
  auto none = platform::Run(cancelled, Sh("echo never"));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(base::kCanceled));

  // Output beyond the 1000-byte cap is still read and dropped. That way head never blocks on a
  // full pipe, and stderr still arrives.
  auto big = platform::Run(base::Context::Background(), Sh("head -c 300000 /dev/zero; echo done >&2"), {}, 1000);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->out.size(), 1000u);
  EXPECT_EQ(big->err, "done\n");
  EXPECT_EQ(big->status.code, 0);

  // A background grandchild keeps stdout open; Run ends it once the shell is
  // done instead of waiting for it.
  auto ctx2 = base::Context::Background().WithTimeout(std::chrono::seconds(20));
  // The backgrounded sleep inherits stdout. After the shell exits, Run terminates what remains so
  // the pipe reaches EOF.
  auto bg = platform::Run(ctx2, Sh("echo hi; sleep 100 &"));
  ASSERT_TRUE(bg.has_value()) << bg.error().message();
  EXPECT_EQ(bg->out, "hi\n");

  // Large input to a child that never reads it does not block us.
  auto deaf = MustRun(Sh("exec 0<&-; echo ok"), std::string(1 << 20, 'x'));
  EXPECT_EQ(deaf.out, "ok\n");
}

TEST(ProcessTest, StartAndLookPathErrors) {
  auto missing = LookPath("nuvra-no-such-program");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "exec: \"nuvra-no-such-program\": executable file not found in $PATH");
  EXPECT_TRUE(missing.error().Is(kExecNotFound));

  auto start = Process::Start(Argv({"nuvra-no-such-program", "x"}));
  ASSERT_FALSE(start.has_value());
  // Start passes the lookup error kind through unchanged.
  EXPECT_TRUE(start.error().Is(kExecNotFound));

  auto slash = LookPath("/nonexistent/prog");
  ASSERT_FALSE(slash.has_value());
  EXPECT_EQ(slash.error().message(),
            "exec: \"/nonexistent/prog\": stat /nonexistent/prog: no such file or directory");

  base::testing::TempDir tmp;
  // Mode 0644 has no execute bit, so the lookup fails with permission denied.
  ASSERT_TRUE(base::files::WriteFile(tmp.Sub("plain"), "#!/bin/sh\n", 0644).has_value());
  auto not_exec = LookPath(tmp.Sub("plain"));
  ASSERT_FALSE(not_exec.has_value());
  EXPECT_THAT(not_exec.error().message(), HasSubstr("permission denied"));

  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(sh->starts_with("/"));

  SpawnOptions bad_dir = Sh("true");
  bad_dir.dir = tmp.Sub("missing");
  // A missing working folder is caught before spawning and reported as a chdir error.
  auto no_dir = Process::Start(bad_dir);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().message(), "chdir " + tmp.Sub("missing") + ": no such file or directory");

  // An empty argument vector is refused.
  EXPECT_FALSE(Process::Start(SpawnOptions{}).has_value());
}

TEST(ProcessTest, LookPathSkipsRelativeEntries) {
  base::testing::TempDir tmp;
  ASSERT_TRUE(base::files::WriteFile(tmp.Sub("nuvra-tool"), "#!/bin/sh\n", 0755).has_value());
  const char* old = getenv("PATH");
  std::string saved = old ? old : "";
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  // The empty and "." entries are skipped even though the tool sits in the current folder, so only
  // the absolute entry can find it.
  setenv("PATH", (":.:" + tmp.path()).c_str(), 1);
  auto found = LookPath("nuvra-tool");
  // With only a relative entry the tool must not be found, even from its own folder.
  setenv("PATH", ".", 1);
  auto not_found = LookPath("nuvra-tool");
  // PATH and the working folder are restored before any assertion can return early.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, tmp.Sub("nuvra-tool"));
  EXPECT_FALSE(not_found.has_value());
}

}  // namespace
}  // namespace nuvra::platform
