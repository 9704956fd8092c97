/*
 * Runs the shell runner end to end against real bash and sh processes, and checks the pure
 * not-found detection and hint helpers. OneShotTest builds a temporary workspace with one root and
 * outside access denied. Its Run helper calls executeShellCommandUnchecked with a background
 * context, a 20-second default time-out and the default shell. Liveness of processes is read from
 * /proc, so the tests expect a Linux-like system.
 */
#include "tools/shell_exec.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/test_util.h"
#include "config/manager.h"

namespace nuvra::tools {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A workspace with one root (the folder "ws") and outside access denied.
class OneShotTest : public ::testing::Test {
 protected:
  // The config file only sets a data folder; the workspace root is passed separately, and "sub"
  // gives a relative cwd to resolve.
  void SetUp() override {
    root = dir.Sub("ws");
    ASSERT_TRUE(base::files::MkdirAll(root + "/sub"));
    ASSERT_TRUE(base::files::MkdirAll(dir.Sub("outside")));
    boost::json::object file{{"dataDir", dir.Sub("data")}};
    ASSERT_TRUE(base::files::WriteFile(dir.Sub("c.json"), base::json::Write(file)));
    deps.Cfg = config::NewManagerWithWorkspace(dir.Sub("c.json"), root);
    ASSERT_TRUE(deps.Cfg->Load());
    deps.OutsideAccess = "deny";
  }
  base::Result<shellExecResult> Run(std::string_view command, std::string_view cwd = "",
                                    milliseconds timeout = milliseconds(20000),
                                    const std::map<std::string, std::string>& env = {}) {
    return executeShellCommandUnchecked(base::Context::Background(), deps, command, cwd, timeout, env, "");
  }

  base::testing::TempDir dir;
  std::string root;
  Deps deps;
};

// The process name in /proc/<pid>/stat sits in parentheses and may itself contain ')', so the
// state letter is read two characters after the last one. Zombie and dead states count as stopped,
// so a child nobody has reaped still passes.
bool Running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const char state = line[line.rfind(')') + 2];
  return state != 'Z' && state != 'X';
}

TEST_F(OneShotTest, FolderOutputJoinAndExitCode) {
  struct Case {
    const char* command;
    const char* cwd;
    std::string want;
    int code;
  } cases[] = {
      {"pwd", "", root + "\n", 0},
      {"pwd", ".", root + "\n", 0},
      {"pwd", "./", root + "\n", 0},
      {"pwd", "sub", root + "/sub\n", 0},
      {"echo out; echo err >&2; exit 2", "", "out\n\nerr", 2},
      {"echo err >&2", "", "\nerr", 0},
      {"printf 'a \\n\\n'", "", "a \n\n", 0},  // standard output alone stays as written
  };
  // The stderr cases show the join: standard output, a line feed, then standard error, with
  // trailing line breaks trimmed. The printf case keeps its trailing blank and line feeds because
  // nothing reached standard error.
  for (const auto& c : cases) {
    auto r = Run(c.command, c.cwd);
    ASSERT_TRUE(r) << c.command << ": " << r.error().message();
    EXPECT_EQ(r->Output, c.want) << c.command;
    EXPECT_EQ(r->ExitCode, c.code) << c.command;
    EXPECT_FALSE(r->TimedOut);
  }
  // An absolute cwd outside the root is refused before anything starts, and the missing file shows
  // the command never ran.
  auto outside = Run("touch ran", dir.Sub("outside"));
  EXPECT_FALSE(outside);
  EXPECT_FALSE(base::files::Exists(dir.Sub("outside/ran")));
}

TEST_F(OneShotTest, EnvironmentEntriesOverrideAndBadNamesAreRefused) {
  // The inherited value must lose to the env entry, and the value with a space and a semicolon
  // must arrive literally.
  setenv("NUVRA_ONESHOT", "inherited", 1);
  auto r = Run("echo \"$NUVRA_ONESHOT $X\"", "", milliseconds(20000),
               {{"NUVRA_ONESHOT", "mine"}, {"X", "a b;c"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, "mine a b;c\n");
  // Both names are refused before the process starts, so touch never creates the file checked
  // after the loop.
  for (const char* name : {"", "A=B"}) {
    auto bad = Run("touch " + dir.Sub("ran"), "", milliseconds(20000), {{name, "x"}});
    ASSERT_FALSE(bad) << name;
    EXPECT_EQ(bad.error().message(),
              std::string("execution: invalid environment variable name \"") + name + "\"");
  }
  EXPECT_FALSE(base::files::Exists(dir.Sub("ran")));
}

TEST_F(OneShotTest, CapKeepsTheFirstTwoMebibytes) {
  const std::string marker = "\n... (output truncated at 2MB)";
  // 3 MiB in one stream, and writes that end exactly at the limit before more follow.
  for (const char* command : {"head -c 3145728 /dev/zero | tr '\\0' a",
                              "for i in 1 2; do head -c 1048576 /dev/zero | tr '\\0' a; done; sleep 0.05; echo more"}) {
    // The first command writes 3 MiB in one stream. The second writes two 1 MiB chunks that fill
    // the buffer exactly, so the later "more" meets zero room and only adds the marker.
    auto r = Run(command);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Output.size(), 2097152 + marker.size()) << command;
    EXPECT_EQ(r->Output.substr(2097152), marker);
    // Every byte before the marker is 'a', so nothing from the overflowing writes got past the
    // cap.
    EXPECT_EQ(r->Output.find_first_not_of('a'), 2097152u);
  }
  // A 4-byte buffer: writes that fill it exactly stay unmarked, an empty write at zero room adds
  // nothing, and the marker appears once even though two writes overflow.
  cappedBuffer b(4);
  b.Write("ab");
  b.Write("cd");
  b.Write("");
  EXPECT_EQ(b.String(), "abcd");
  b.Write("e");
  b.Write("f");
  EXPECT_EQ(b.String(), "abcd" + marker);
}

TEST_F(OneShotTest, TimeOutKillsTheTreeAndKeepsEarlierOutput) {
  // One sleep stays with the shell and one moves to a new session through setsid; both pids are
  // printed so the test can check that the kill reached each.
  auto r = Run("echo early; sleep 30 & echo $!; setsid sleep 30 & echo $!; wait", "", milliseconds(300));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->TimedOut);
  EXPECT_EQ(r->ExitCode, -1);
  ASSERT_THAT(r->Output, StartsWith("early\n"));
  // Skips the six characters of "early\n"; what remains is the two pids echoed before the
  // time-out.
  std::istringstream pids(r->Output.substr(6));
  int n = 0;
  for (pid_t p; pids >> p; ++n) EXPECT_FALSE(Running(p)) << p;
  // Reading two pids confirms that both echoes ran before the kill.
  EXPECT_EQ(n, 2);
}

TEST_F(OneShotTest, StandardInputIsClosedAtOnce) {
  const auto t0 = std::chrono::steady_clock::now();
  // If standard input stayed open, cat would wait for the full 10-second time-out; the 5-second
  // bound shows it saw end of input at once.
  auto r = Run("cat; echo done", "", milliseconds(10000));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->TimedOut);
  EXPECT_EQ(r->Output, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(OneShotTest, CancelledRequestIsAnError) {
  auto ctx = base::Context::Background().WithCancel();
  // Cancels the caller's context 100 ms into a 30-second sleep, well before the 20-second
  // time-out, so the result must be the cancellation error and not a timed-out result.
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    ctx.Cancel();
  });
  auto r = executeShellCommandUnchecked(ctx, deps, "sleep 30", "", milliseconds(20000), {}, "");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled));
}

TEST(NotFoundTest, DetectionAndFlag) {
  struct Case {
    std::string output;
    std::string name;
  } cases[] = {
      {"bash: line 1: foo: command not found", "foo"},
      {"sh: 1: foo: not found", "foo"},
      {"'foo' 不是内部或外部命令，也不是可运行的程序", "foo"},
      {"\"foo\" 不是内部或外部命令", "foo"},
      // The same message as GBK: its bytes are not valid UTF-8.
      {"'foo' \xb2\xbb\xca\xc7\xc4\xda\xb2\xbf\xbb\xf2\xcd\xe2\xb2\xbf\xc3\xfc\xc1\xee", "foo"},
      {"'Get-Foo' is not recognized as the name of a cmdlet", "Get-Foo"},
      {"x\nfoo: \xb2\xbb", "foo"},
      {"all fine", ""},
  };
  // With exit code 1, a case is flagged exactly when a name is detected; with exit code 0 it never
  // is.
  for (const auto& c : cases) {
    EXPECT_EQ(detectCommandNotFound(c.output), c.name) << c.output;
    EXPECT_EQ(flagNotFound(1, c.output), !c.name.empty()) << c.output;
    EXPECT_FALSE(flagNotFound(0, c.output));
  }
}

TEST(NotFoundTest, RealShellsAreRecognised) {
  base::Context ctx = base::Context::Background();
  Deps deps;
  for (const char* shell : {"bash", "sh"}) {
    // Unknown commands exit with 127 in both shells; when sh prints the dash form, the dash
    // pattern covers it.
    auto r = executeShellCommandUnchecked(ctx, deps, "nuvra-no-such-cmd --x", "", milliseconds(20000), {},
                                          shell);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ExitCode, 127) << shell;
    EXPECT_EQ(detectCommandNotFound(r->Output), "nuvra-no-such-cmd") << shell << ": " << r->Output;
  }
}

TEST(NotFoundTest, Hints) {
  // A capitalized Verb-Noun name gets the PowerShell hint; the lowercase form below gets the npm
  // hint, with the rest of the command after npx.
  EXPECT_EQ(buildNotFoundHint("Get-Content", "Get-Content x | Select-Object -First 2"),
            "\n💡 \"Get-Content\" 是 PowerShell cmdlet；本工具默认 shell 是 bash，不内置 PowerShell 命令。\n"
            "   1. 改用 POSIX 等价命令：Select-String→grep、Select-Object→head/sed、Where-Object→grep、ForEach-Object→awk/xargs\n"
            "   2. 或用 bash 的 shell 参数指定 \"pwsh\"重跑原命令；\n"
            "   3. 或整条改写为 bash 语法后重跑（不要混用 PowerShell 管道语法）。");
  EXPECT_EQ(buildNotFoundHint("get-content", "get-content x"),
            "\n💡 命令 \"get-content\" 未安装（not installed in this environment）。可选恢复方式：\n"
            "   1. npx --yes get-content x\n"
            "   2. npm i -D get-content，然后重跑（npm script 会自动找到本地 node_modules/.bin）");
  // Extra spaces around and between words are dropped, and tsc maps to the typescript package.
  EXPECT_THAT(buildCommandNotFoundHint("  tsc   --noEmit "),
              HasSubstr("\"tsc\" 未安装（not installed in this environment）。可选恢复方式：\n"
                        "   1. npx --yes typescript --noEmit\n   2. npm i -D typescript，"));
  EXPECT_THAT(buildCommandNotFoundHint("eslint.cmd"), HasSubstr("\n   1. npx --yes eslint\n"));
  // .exe is stripped before the package mapping, so vsce still maps to its scoped package.
  EXPECT_THAT(buildCommandNotFoundHint("vsce.exe package"), HasSubstr("npx --yes @vscode/vsce package\n"));
}

}  // namespace
}  // namespace nuvra::tools
