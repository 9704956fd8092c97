/*
 * Tests the bash tool through V2BashWorkspace and through a real MCP server. BashToolTest sets up
 * a configured workspace with outside access denied, plus a FakeSessions manager that records what
 * reaches it. The real localBashOperations sits between them, and WordAnalyzer drives policy
 * refusals. The tests show that argument text never reaches a shell as code, that refusal stops
 * both exec and start, and that session waits and graces are clamped. They also show that ids are
 * scoped to the operations that started them. FakeOps pins the exec rendering, and the last test
 * runs exec end to end over an in-memory transport.
 */
#include "tools/bash_tool.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/test_util.h"
#include "config/manager.h"
#include "mcp/client.h"
#include "mcp/transport.h"
#include "shellx/shell_choice.h"
#include "tools/command_policy.h"
#include "tools/result.h"
#include "tools/shell_resolve.h"

namespace nuvra::tools {
namespace {

namespace bj = boost::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Session manager stand-in: records what reaches it.
struct FakeSessions : shellx::SessionOperations {
  // Guards only the Start counters. The other fields are written unlocked; the tests call them
  // from a single thread.
  std::mutex mu;
  int starts = 0;
  int nextID = 1;
  std::string lastStartCwd;
  // -2 marks "not called yet", so a recorded 0 from a background start can be told apart from no
  // call.
  int lastWait = -2;
  int lastGrace = -2;
  std::string lastInput;
  bool vanish = false;  // Get fails after a send, as if the session was removed

  base::Result<shellx::Status> Cancel(std::string_view id, int waitMs, bool) override {
    lastGrace = waitMs;
    // Exit code -1 and status "killed" are what the cancel test expects to see echoed back.
    return shellx::Status{std::string(id), "", "", "killed", -1, 0, 0};
  }
  base::Result<shellx::Status> Get(std::string_view id) override {
    if (vanish) return base::Failf("COMMAND_NOT_ACCESSIBLE: gone");
    return shellx::Status{std::string(id), "cat", "", "running", 0, 0, 5};
  }
  base::Result<shellx::OutputPage> Output(std::string_view id, int64_t offset, int) override {
    shellx::OutputPage p;
    p.Status = shellx::Status{std::string(id), "cat", "", "completed", 0, 0, 7};
    // The page text carries the offset it was asked for, and NextOffset adds 6, so offset 4 yields
    // "page@4" and 10.
    p.Text = "page@" + std::to_string(offset);
    p.NextOffset = offset + 6;
    return p;
  }
  base::Status SendInput(std::string_view, std::string_view input, bool) override {
    lastInput = input;
    return base::Ok();
  }
  base::Result<shellx::Status> Start(std::string_view command, std::string_view cwd, int waitMs) override {
    std::lock_guard lock(mu);
    ++starts;
    lastStartCwd = cwd;
    lastWait = waitMs;
    return shellx::Status{"s" + std::to_string(nextID++), std::string(command), std::string(cwd), "running",
                          0, 0, 3};
  }
};

// Refuses any command holding the word, and keeps what it was shown.
struct WordAnalyzer : CommandAnalyzer {
  std::string word = "forbidden";
  std::vector<std::pair<std::string, std::string>> seen;  // command, shell
  base::Result<CommandAnalysis> Analyze(const base::Context&, std::string_view command,
                                        std::string_view shell) override {
    // Every call is recorded, allowed ones included, so a test can count calls and check which
    // shell each was shown.
    seen.emplace_back(command, shell);
    const bool bad = command.find(word) != std::string_view::npos;
    // A refusal carries risk "high" and reason "word refused", which the tool reports as
    // "COMMAND_DENIED: word refused (risk=high)".
    return CommandAnalysis{std::string(command), std::string(shell), bad ? "high" : "low",
                           bad ? "word refused" : "ok", true, bad ? "deny" : "allow"};
  }
};

// A workspace root with outside access denied, the fake sessions, and the
// real local operations.
class BashToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.Sub("ws");
    ASSERT_TRUE(base::files::MkdirAll(root + "/sub"));
    // The config file only sets a data folder beside the workspace.
    ASSERT_TRUE(base::files::WriteFile(dir.Sub("c.json"), base::json::Write(bj::object{{"dataDir", dir.Sub("data")}})));
    deps.Cfg = config::NewManagerWithWorkspace(dir.Sub("c.json"), root);
    ASSERT_TRUE(deps.Cfg->Load());
    deps.OutsideAccess = "deny";
    deps.Sessions = sessions;
    // The marker lies outside the workspace, and no test command should ever create it.
    marker = dir.Sub("marker");
  }
  // Goes through the plain entry, so results come back as values without rendering.
  base::Result<BashValue> Run(const bj::object& args) { return V2BashWorkspace(base::Context::Background(), deps, args); }
  std::string ErrorOf(const bj::object& args) {
    auto r = Run(args);
    // On an unexpected success the failure is recorded and an empty string is returned.
    EXPECT_FALSE(r) << base::json::Write(args);
    return r ? "" : r.error().message();
  }
  bj::object Object(const bj::object& args) {
    auto r = Run(args);
    EXPECT_TRUE(r) << base::json::Write(args) << ": " << (r ? "" : r.error().message());
    // Gives an empty object when the call fails or returns a non-object.
    if (!r || !std::holds_alternative<bj::object>(*r)) return {};
    return std::get<bj::object>(*r);
  }

  base::testing::TempDir dir;
  std::string root, marker;
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
  Deps deps;
};

TEST_F(BashToolTest, OnlyTheCommandReachesAShell) {
  const std::string touch = "touch " + marker;
  const std::vector<std::string> payloads = {
      "; " + touch, "&& " + touch, "| " + touch, "`" + touch + "`", "$(" + touch + ")",
      "x\n" + touch, "'\"; " + touch + "; echo '\"", "-c " + touch, "--rcfile=" + marker,
  };
  // Each payload is tried in every argument position. The only proof of injection would be the
  // marker appearing.
  for (const auto& p : payloads) {
    SCOPED_TRACE(p);
    // As the folder: a chdir, refused or missing.
    (void)Run({{"command", "true"}, {"cwd", p}});
    // As an environment value: printed back unchanged.
    auto v = Run({{"command", "printf %s \"$X\""}, {"env", bj::object{{"X", p}}}});
    ASSERT_TRUE(v) << v.error().message();
    // The value comes back byte for byte, so the shell saw it as data and did not evaluate it.
    EXPECT_EQ(std::get<bashExecResult>(*v).Output, p);
    // As an environment name: refused or never run.
    (void)Run({{"command", "true"}, {"env", bj::object{{p, "1"}}}});
    // As the shell: one file name, never split.
    auto s = Run({{"command", "true"}, {"shell", p}});
    // A shell value with spaces or metacharacters is taken as one file name, which does not exist,
    // so the call fails.
    EXPECT_FALSE(s);
    // As session input: handed on unchanged, never to a shell of ours.
    auto started = Object({{"operation", "start"}, {"command", "cat"}, {"background", true}});
    (void)Run({{"operation", "input"}, {"command_id", started["command_id"]}, {"input", p}});
    EXPECT_EQ(sessions->lastInput, p);
    EXPECT_FALSE(base::files::Exists(marker));
  }
  // A NUL would cut the text the shell sees short of the text checked.
  EXPECT_THAT(ErrorOf({{"command", std::string("true") + '\0' + "; " + touch}}),
              HasSubstr("execution: command must not contain a NUL byte"));
  EXPECT_THAT(ErrorOf({{"command", "true"}, {"env", bj::object{{"A=B", "1"}}}}),
              HasSubstr("execution: invalid environment variable name \"A=B\""));
  EXPECT_FALSE(base::files::Exists(marker));
}

// Both exec and start are refused by the same analyzer, and neither a session start nor the marker
// results.
TEST_F(BashToolTest, AnalyzerRefusalStopsEveryRoad) {
  auto analyzer = std::make_shared<WordAnalyzer>();
  deps.CommandAnalyzer = analyzer;
  const std::string command = "touch " + marker + " # forbidden";
  // Exec refusals are wrapped in the command-failed message; a start refusal is returned bare.
  EXPECT_EQ(ErrorOf({{"command", command}}),
            "❌ Command execution failed:\n\nCommand: " + command +
                "\n\nError: COMMAND_DENIED: word refused (risk=high)");
  EXPECT_EQ(ErrorOf({{"operation", "start"}, {"command", command}}), "COMMAND_DENIED: word refused (risk=high)");
  // Every line of the text reaches the analyzer.
  EXPECT_EQ(ErrorOf({{"command", "echo ok\nforbidden"}, {"shell", "sh"}}),
            "❌ Command execution failed:\n\nCommand: echo ok\nforbidden\n\nError: COMMAND_DENIED: word refused (risk=high)");
  EXPECT_EQ(sessions->starts, 0);
  EXPECT_FALSE(base::files::Exists(marker));
  // The analyzer is shown the shell that runs: resolved, for sessions too.
  ASSERT_EQ(analyzer->seen.size(), 3u);
  // Exec with no shell is checked against resolveShellFor("", command). A start is checked against
  // the session chooser's shell.
  EXPECT_EQ(analyzer->seen[0].second, resolveShellFor("", command));
  EXPECT_EQ(analyzer->seen[1].second, shellx::resolveShellFor(command).Shell);
  EXPECT_EQ(analyzer->seen[2], std::make_pair(std::string("echo ok\nforbidden"), resolveShellFor("sh", "")));
  // The refusals leave no lasting state, so an allowed command still runs afterwards.
  EXPECT_TRUE(Run({{"command", "true"}}));
}

TEST_F(BashToolTest, BlankCommandsAreRefused) {
  // A blank command is denied with critical risk even though no analyzer is installed.
  EXPECT_EQ(ErrorOf({{"command", " \t"}}),
            "❌ Command execution failed:\n\nCommand:  \t\n\nError: COMMAND_DENIED: empty command (risk=critical)");
  EXPECT_EQ(ErrorOf({{"operation", "start"}, {"command", " "}}), "COMMAND_DENIED: empty command (risk=critical)");
  EXPECT_EQ(sessions->starts, 0);
}

TEST_F(BashToolTest, SessionOperationsAndTheirLimits) {
  // A background start passes wait 0, and with no cwd it runs at the workspace root.
  auto started = Object({{"operation", "start"}, {"command", "cat"}, {"background", true}});
  EXPECT_EQ(started["command_id"], "s1");
  EXPECT_EQ(started["status"], "running");
  EXPECT_EQ(started["hint"], "still running; poll with operation=output and next_offset");
  EXPECT_EQ(started["output"], "page@0");
  EXPECT_EQ(sessions->lastWait, 0);
  EXPECT_EQ(sessions->lastStartCwd, root);
  struct WaitCase {
    int given;
    int want;
  } waits[] = {{200, 1000}, {0, 120000}, {500000, 120000}, {5000, 5000}};
  for (const auto& w : waits) {
    (void)Object({{"operation", "start"}, {"command", "cat"}, {"timeout_ms", w.given}, {"cwd", "sub"}});
    EXPECT_EQ(sessions->lastWait, w.want) << w.given;
    EXPECT_EQ(sessions->lastStartCwd, root + "/sub");
  }
  // No operation with an id reads output.
  auto out = Object({{"command_id", "s1"}, {"offset", 4}});
  EXPECT_EQ(out["output"], "page@4");
  EXPECT_EQ(out["next_offset"], 10);
  EXPECT_EQ(out["hint"], "finished; read remaining output if has_more");

  auto input = Object({{"operation", "input"}, {"command_id", "s1"}, {"input", "yes"}, {"append_newline", true}});
  // "yes" plus the appended newline counts as 4.
  EXPECT_EQ(input["bytes_sent"], 4);
  EXPECT_EQ(input["status"], "running");
  sessions->vanish = true;
  // The send succeeds but the later Get fails, so status is empty. "y\n" already ends in a
  // newline, so it counts 2.
  EXPECT_EQ(Object({{"operation", "input"}, {"command_id", "s1"}, {"input", "y\n"}, {"append_newline", true}}),
            (bj::object{{"command_id", "s1"}, {"bytes_sent", 2}, {"append_newline", true}, {"status", ""}}));

  auto cancelled = Object({{"operation", "cancel"}, {"command_id", "s1"}, {"force", true}});
  // Omitted grace_ms becomes 1500.
  EXPECT_EQ(sessions->lastGrace, 1500);
  EXPECT_EQ(cancelled, (bj::object{{"command_id", "s1"}, {"status", "killed"}, {"exit_code", -1}, {"forced", true}}));

  // Another server's operations over the same manager reach none of these.
  Deps other;
  other.Sessions = sessions;
  for (const char* op : {"output", "input", "cancel"}) {
    auto r = V2BashWorkspace(base::Context::Background(), other, {{"operation", op}, {"command_id", "s1"}});
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error().message(), errCommandNotAccessible) << op;
  }
  Deps none;
  // With no Sessions at all, the unavailable message comes before any id check.
  auto r = V2BashWorkspace(base::Context::Background(), none, {{"operation", "output"}, {"command_id", "s1"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), errSessionsUnavailable);

  EXPECT_EQ(ErrorOf({{"operation", "EXEC"}, {"command", "true"}}), errUnknownBashOperation);
  // 5 ms is raised to the 100 ms floor, and the reply reports the waited value.
  auto waited = Run({{"operation", "wait"}, {"ms", 5}});
  ASSERT_TRUE(waited);
  EXPECT_EQ(std::get<std::string>(*waited), "Waited 100 ms.");
}

// Fixed exec answers, to pin the rendering.
struct FakeOps : BashOperations {
  shellExecResult answer;
  std::chrono::milliseconds lastTimeout{0};
  // Every non-exec method fails, because only exec cases use this fake.
  base::Result<shellx::Status> Cancel(std::string_view, int, bool) override { return base::Failf("x"); }
  base::Result<shellExecResult> Execute(const base::Context&, std::string_view, std::string_view,
                                        std::chrono::milliseconds timeout, const std::map<std::string, std::string>&,
                                        std::string_view) override {
    lastTimeout = timeout;
    return answer;
  }
  base::Result<shellx::Status> Get(std::string_view) override { return base::Failf("x"); }
  base::Result<shellx::OutputPage> Output(std::string_view, int64_t, int) override { return base::Failf("x"); }
  base::Status SendInput(std::string_view, std::string_view, bool) override { return base::Failf("x"); }
  base::Result<shellx::Status> Start(const base::Context&, std::string_view, std::string_view, int) override {
    return base::Failf("x");
  }
};

TEST(BashRenderTest, ExecRenderingTable) {
  // The answers are listed in the order output, timed-out, exit code; for example {"out\n", false,
  // 2} is exit code 2.
  struct Case {
    const char* name;
    bj::object args;
    shellExecResult answer;
    int wantTimeout;
    bool isError;
    std::string text;
  } cases[] = {
      {"exit code", {{"command", "make"}}, {"out\n", false, 2}, 60000, false,
       "Command: make\n\nOutput:\nout\n\n\n⚠️ Command exited with code: 2"},
      {"cwd dot omitted", {{"command", "ls"}, {"cwd", "."}}, {"a", false, 0}, 60000, false,
       "Command: ls\n\nOutput:\na"},
      {"cwd ./ shown", {{"command", "ls"}, {"cwd", "./"}}, {"a", false, 0}, 60000, false,
       "Command: ls\nWorking directory: ./\n\nOutput:\na"},
      {"env sorted", {{"command", "ls"}, {"env", bj::object{{"B", "2"}, {"A", "1"}}}}, {"", false, 0}, 60000, false,
       "Command: ls\nEnvironment: {\n  \"A\": \"1\",\n  \"B\": \"2\"\n}\n\nOutput:\n"},
      {"time-out capped", {{"command", "sleep 1000"}, {"timeout", 500000}}, {"part", true, -1}, 300000, false,
       "Command: sleep 1000\n\nOutput:\npart\n\n⚠️ Command exited with code: -1\n\n⚠️ Command timed out after "
       "300000ms (partial output shown)"},
      {"not found", {{"command", "tsc --noEmit"}}, {"bash: line 1: tsc: command not found", false, 127}, 60000, true,
       "Command: tsc --noEmit\n\nOutput:\nbash: line 1: tsc: command not found\n\n⚠️ Command exited with code: "
       "127\n💡 命令 \"tsc\" 未安装（not installed in this environment）。可选恢复方式：\n   1. npx --yes "
       "typescript --noEmit\n   2. npm i -D typescript，然后重跑（npm script 会自动找到本地 node_modules/.bin）"},
  };
  for (const auto& c : cases) {
    Deps deps;
    auto ops = std::make_shared<FakeOps>();
    ops->answer = c.answer;
    // A preset BashOps is kept by EnsureBashOps, so the fake replaces the real operations.
    deps.BashOps = ops;
    auto v = V2BashWorkspace(base::Context::Background(), deps, c.args);
    ASSERT_TRUE(v) << c.name;
    // Shows the clamp: 500000 arrives at Execute as 300000.
    EXPECT_EQ(ops->lastTimeout.count(), c.wantTimeout) << c.name;
    auto r = renderBashValue(*v);
    EXPECT_EQ(r.is_error, c.isError) << c.name;
    ASSERT_EQ(r.content.size(), 1u);
    // An error result wraps the rendered text in a JSON object with status, error_code and
    // message.
    if (c.isError) {
      EXPECT_EQ(r.content[0].text, JSONText(bj::value(bj::object{
                                       {"status", "error"}, {"error_code", "tool_error"}, {"message", c.text}})))
          << c.name;
    } else {
      EXPECT_EQ(r.content[0].text, c.text) << c.name;
    }
  }
  // The plain record of the second-generation tool: no hint, no NotFound.
  Deps deps;
  auto ops = std::make_shared<FakeOps>();
  ops->answer = {"bash: line 1: tsc: command not found", false, 127};
  deps.BashOps = ops;
  auto v = V2BashWorkspace(base::Context::Background(), deps, {{"command", "tsc"}});
  ASSERT_TRUE(v);
  // Empty Cwd and Env are omitted, NotFound never appears, and timeoutMs holds the effective
  // 60000.
  EXPECT_EQ(base::json::Encode(std::get<bashExecResult>(*v)),
            (bj::value(bj::object{{"command", "tsc"},
                                  {"output", "bash: line 1: tsc: command not found"},
                                  {"exitCode", 127},
                                  {"timedOut", false},
                                  {"timeoutMs", 60000}})));
  // A string where an int is expected fails in decoding, so the fake is never reached.
  auto bad = V2BashWorkspace(base::Context::Background(), deps, {{"timeout", "soon"}});
  EXPECT_FALSE(bad);
  // Session objects go out as sorted JSON text.
  EXPECT_EQ(renderBashValue(BashValue(bj::object{{"b", 1}, {"a", "x"}})).content[0].text,
            "{\n  \"a\": \"x\",\n  \"b\": 1\n}");
}

// The real MCP server and client over the in-memory transport.
TEST(BashToolMcpTest, RegisteredToolRunsExec) {
  Deps deps;
  mcp::Server server{{}};
  RegisterShellTools(server, deps);
  // Registration itself installed the operations, before any call.
  ASSERT_TRUE(deps.BashOps);
  auto [serverSide, clientSide] = mcp::NewInMemoryTransports();
  auto serveCtx = base::Context::Background().WithCancel();
  // The server runs on its own thread until serveCtx is cancelled; the thread is joined at the
  // end.
  std::thread runner([&, t = serverSide] { (void)server.Run(serveCtx, t); });
  auto client = std::move(*mcp::Client::Connect(base::Context::Background(), clientSide, {}));
  auto tools = client->ListTools(base::Context::Background());
  ASSERT_TRUE(tools);
  // The bash tool and, after it, the environment-information tool.
  ASSERT_EQ(tools->size(), 2u);
  // The order of the listed tools is not assumed.
  const auto& bash = (*tools)[0].name == "bash" ? (*tools)[0] : (*tools)[1];
  EXPECT_EQ(bash.name, "bash");
  EXPECT_TRUE((*tools)[0].name == "execute_environment_info" || (*tools)[1].name == "execute_environment_info");
  EXPECT_THAT(bash.description,
              HasSubstr("On Linux, commands run in bash (sh when bash is not installed); prefer rg for text search."));
  // Every input key is optional, so the schema lists none as required.
  EXPECT_FALSE(bash.input_schema.contains("required"));
  auto r = client->CallTool(base::Context::Background(), "bash", bj::object{{"command", "echo hi"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->is_error);
  // Exit code 0 and no cwd or env leave only the command and output lines.
  EXPECT_EQ(r->content.at(0).text, "Command: echo hi\n\nOutput:\nhi\n");
  auto blank = client->CallTool(base::Context::Background(), "bash", bj::object{{"command", ""}});
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->is_error);
  EXPECT_THAT(blank->content.at(0).text, HasSubstr("COMMAND_DENIED: empty command (risk=critical)"));
  // The client is closed first, then the serve context is cancelled so Run returns and the thread
  // can be joined.
  client->Close();
  serveCtx.Cancel();
  runner.join();
}

}  // namespace
}  // namespace nuvra::tools
