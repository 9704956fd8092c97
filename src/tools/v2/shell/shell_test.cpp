/*
 * Tests the shell tool on one workspace server that carries both the bash tool and the
 * second-generation tools. They run on the process's default session manager, with WordAnalyzer as
 * the command policy. The cases show exec answering the encoded exec record, and a shell session
 * being readable through bash but not through another server's Deps. They also show the policy
 * refusing exec and start alike without running the command.
 */
#include "tools/v2/shell/shell.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/test_util.h"
#include "config/manager.h"
#include "mcp/client.h"
#include "mcp/transport.h"
#include "shellx/sessions.h"
#include "tools/bash_tool.h"
#include "tools/command_policy.h"
#include "tools/v2/register.h"

namespace nuvra::tools::v2::shell {
namespace {

namespace bj = boost::json;

// Refuses any command holding "forbidden".
struct WordAnalyzer : CommandAnalyzer {
  // Risk high and decision deny whenever "forbidden" appears; the test below expects its reason
  // and risk in the refusal text.
  base::Result<CommandAnalysis> Analyze(const base::Context&, std::string_view command,
                                        std::string_view sh) override {
    const bool bad = command.find("forbidden") != std::string_view::npos;
    return CommandAnalysis{std::string(command), std::string(sh), bad ? "high" : "low",
                           bad ? "word refused" : "ok", true, bad ? "deny" : "allow"};
  }
};

// One workspace server with bash and the second-generation tools on the
// process's real session manager, reached by the real client.
class ShellToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.Sub("ws");
    ASSERT_TRUE(base::files::MkdirAll(root));
    // The config's dataDir lies under the temporary directory, and the workspace root is the ws
    // subdirectory.
    ASSERT_TRUE(base::files::WriteFile(dir.Sub("c.json"), base::json::Write(bj::object{{"dataDir", dir.Sub("data")}})));
    deps.Cfg = config::NewManagerWithWorkspace(dir.Sub("c.json"), root);
    ASSERT_TRUE(deps.Cfg->Load());
    deps.OutsideAccess = "deny";
    deps.Sessions = shellx::Default();
    deps.CommandAnalyzer = std::make_shared<WordAnalyzer>();
    // Both bash and the v2 tools go onto the same server with the same Deps, so shell and bash
    // share one session table.
    RegisterShellTools(server, deps);
    (void)RegisterTools(server, deps);
    auto [server_side, client_side] = mcp::NewInMemoryTransports();
    serve_ctx = base::Context::Background().WithCancel();
    runner = std::thread([this, t = server_side] { (void)server.Run(serve_ctx, t); });
    client = std::move(*mcp::Client::Connect(base::Context::Background(), client_side, {}));
  }
  void TearDown() override {
    client->Close();
    serve_ctx.Cancel();
    runner.join();
  }
  mcp::CallToolResult Call(const std::string& tool, bj::object args) {
    auto r = client->CallTool(base::Context::Background(), tool, std::move(args));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    // A protocol failure still yields an error result, so callers go on with is_error set.
    return r ? *r : mcp::ErrorTextResult("<no answer>");
  }
  bj::value Result(bj::object args) {
    auto r = Call("shell", args);
    EXPECT_FALSE(r.is_error) << (r.content.empty() ? "" : r.content[0].text);
    // Returns null when the answer lacks the single text item or the structured content.
    if (!r.structured_content || r.content.size() != 1) return nullptr;
    EXPECT_EQ(bj::parse(r.content[0].text), *r.structured_content);
    return r.structured_content->as_object().at("result");
  }

  base::testing::TempDir dir;
  std::string root;
  Deps deps;
  mcp::Server server{{}};
  base::Context serve_ctx = base::Context::Background();
  std::thread runner;
  std::unique_ptr<mcp::Client> client;
};

TEST_F(ShellToolTest, ExecAnswersThePlainRecord) {
  auto v = Result({{"operation", "exec"}, {"command", "echo hello"}});
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.as_object().at("command"), "echo hello");
  EXPECT_NE(v.as_object().at("output").as_string().find("hello"), bj::string::npos);
  EXPECT_EQ(v.as_object().at("exitCode"), 0);
  // The default operation is exec too.
  EXPECT_EQ(Result({{"command", "echo again"}}).as_object().at("exitCode"), 0);
}

TEST_F(ShellToolTest, SessionsAreTheBashToolsAndStayWithTheirServer) {
  // With background, start returns at once and its answer carries the command_id.
  auto started = Result({{"operation", "start"}, {"command", "echo started; sleep 30"}, {"background", true}});
  ASSERT_TRUE(started.is_object()) << base::json::Write(started);
  const bj::value id = started.as_object().at("command_id");
  ASSERT_TRUE(id.is_string());

  // The bash tool of the same server reads it (bounded poll for the shell's output).
  std::string text;
  // The background shell's output arrives asynchronously, so bash is polled up to 100 times, 50 ms
  // apart (about 5 seconds).
  for (int i = 0; i < 100 && text.find("started") == std::string::npos; ++i) {
    auto r = Call("bash", {{"operation", "output"}, {"command_id", id}});
    ASSERT_FALSE(r.is_error) << r.content[0].text;
    text = r.content[0].text;
    if (text.find("started") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(text.find("started"), std::string::npos) << text;
  auto page = Result({{"operation", "output"}, {"command_id", id}});
  EXPECT_NE(base::json::Write(page).find("started"), std::string::npos);

  // Another server on the same session manager cannot reach it.
  Deps other;
  other.Sessions = deps.Sessions;
  mcp::Server other_server{{}};
  RegisterShellTools(other_server, other);
  auto refused = V2BashWorkspace(base::Context::Background(), other,
                                 {{"operation", "output"}, {"command_id", id}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), errCommandNotAccessible);

  // Force-cancels the session, which would otherwise sleep on for 30 seconds, and the answer
  // echoes its id.
  auto cancelled = Result({{"operation", "cancel"}, {"command_id", id}, {"force", true}});
  EXPECT_EQ(cancelled.as_object().at("command_id"), id) << base::json::Write(cancelled);
}

TEST_F(ShellToolTest, TheCommandPolicyStopsShellToo) {
  const std::string marker = dir.Sub("marker");
  for (const char* op : {"exec", "start"}) {
    // "forbidden" sits in a shell comment, so only the analyzer can stop the touch. The marker's
    // absence afterwards shows neither exec nor start ran it.
    auto r = Call("shell", {{"operation", op}, {"command", "touch " + marker + " # forbidden"}});
    EXPECT_TRUE(r.is_error) << op;
    ASSERT_EQ(r.content.size(), 1u);
    // The bash service's own refusal text, passed on unchanged.
    EXPECT_TRUE(r.content[0].text.ends_with("COMMAND_DENIED: word refused (risk=high)")) << r.content[0].text;
  }
  EXPECT_FALSE(base::files::Exists(marker));
}

}  // namespace
}  // namespace nuvra::tools::v2::shell
