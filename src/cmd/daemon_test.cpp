/*
 * Checks the two functions that talk to a running instance against a fake panel on a loopback
 * port. The state probe must accept only a 200 reply with a JSON object or null. The hand-over
 * must stay silent when no instance answers, post nothing without a workspace, send relative
 * folders made absolute, and turn every refusal into exit status 1 with its reason.
 */
#include "cmd/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/json.h"
#include "cmd/test_support.h"
#include "httpx/server.h"

namespace nuvra::cmd {
namespace {

using ::testing::ElementsAre;

// A port that nothing listens on: bound once, then closed.
int ClosedPort() {
  auto s = httpx::Server::New(httpx::NotFound);
  int port = s->Listen("127.0.0.1", 0).value_or(0);
  (void)s->Shutdown(std::chrono::milliseconds(0));
  return port;
}

// Each case sets the state route, and want is the compact JSON expected back or none.
TEST(DaemonState, OnlyA200JsonObjectCounts) {
  testing::FakePanel panel;
  struct {
    int status;
    std::string body;
    std::optional<std::string> want;  // compact JSON of the table
  } cases[] = {
      {200, R"({"enabled":true,"port":18765})", R"({"enabled":true,"port":18765})"},
      {200, "null", "{}"},
      {200, "[1]", std::nullopt},
      {200, "<html>not the panel</html>", std::nullopt},
      {404, R"({"ok":false})", std::nullopt},
      {500, "{}", std::nullopt},
  };
  for (const auto& c : cases) {
    panel.SetState({c.status, c.body});
    auto got = daemonState(panel.port());
    SCOPED_TRACE(c.body);
    // Presence is compared first, so the JSON is only written when both sides have a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(base::json::Write(*got), *c.want);
    }
  }
  // No listener at all also gives none.
  EXPECT_FALSE(daemonState(ClosedPort()).has_value());
}

// The fixture's scratch home sets the working folder that relative workspaces are resolved
// against.
class ForwardTest : public ::testing::Test {
 protected:
  std::optional<int> Forward(const std::string& workspace) {
    return forwardToDaemon(panel_.port(), workspace, console_);
  }
  std::string Panel() const {
    return "http://127.0.0.1:" + std::to_string(panel_.port()) + "/panel";
  }
  testing::ScratchHome home_;
  testing::FakePanel panel_;
  std::ostringstream out_, err_;
  Console console_{out_, err_};
};

TEST_F(ForwardTest, NoInstanceMeansGoOn) {
  EXPECT_FALSE(forwardToDaemon(ClosedPort(), "/w", console_).has_value());
  // A 404 from the state route counts as no instance, the same as a refused connection.
  panel_.SetState({404, "404 page not found"});
  EXPECT_FALSE(Forward("/w").has_value());
  // Neither stream may receive any output when the function signals "go on".
  EXPECT_EQ(out_.str() + err_.str(), "");
  EXPECT_TRUE(panel_.posted().empty());
}

TEST_F(ForwardTest, WithoutWorkspaceOnlyPointsAtThePanel) {
  EXPECT_EQ(Forward(""), 0);
  EXPECT_EQ(out_.str(),
            "Detected a running nuvra-mcp-server instance; this directory was NOT registered.\n"
            "To expose this directory, add it in the panel (工作空间 → 添加) or run: riverave "
            "workspace add <path>\n"
            "Control panel: " +
                Panel() + "\n");
  EXPECT_EQ(err_.str(), "");
  // Without a workspace nothing is posted.
  EXPECT_TRUE(panel_.posted().empty());
}

// The second reply adds a public endpoint, which must add exactly one line before the panel line.
TEST_F(ForwardTest, RegistersTheWorkspaceAbsolute) {
  struct {
    std::string reply;
    std::string public_line;
  } cases[] = {
      {R"({"ok":true,"workspace":{"id":"x","root":"/r/sub","endpoint":"http://127.0.0.1:18765/mcp/x"}})",
       ""},
      {R"({"ok":true,"workspace":{"root":"/r/sub","endpoint":"http://127.0.0.1:18765/mcp/x","publicEndpoint":"https://pub.example/mcp/x"}})",
       "Public MCP URL: https://pub.example/mcp/x\n"},
  };
  for (const auto& c : cases) {
    // Output is cleared on each pass, so each case's text is checked on its own.
    out_.str("");
    panel_.SetWorkspaces({200, c.reply});
    EXPECT_EQ(Forward("sub"), 0);
    EXPECT_EQ(out_.str(),
              "Detected a running nuvra-mcp-server instance; the -workspace directory was "
              "registered there.\n"
              "Workspace: /r/sub\n"
              "Local MCP URL: http://127.0.0.1:18765/mcp/x\n" +
                  c.public_line + "Control panel: " + Panel() + "\n");
    EXPECT_EQ(err_.str(), "");
  }
  // The relative folder arrives made absolute against our working folder.
  const std::string want = R"({"root":")" + home_.Sub("run/sub") + R"("})";
  // Both posts carry the absolute path of "sub" under the scratch working folder.
  EXPECT_THAT(panel_.posted(), ElementsAre(want, want));
  EXPECT_THAT(panel_.content_types(), ElementsAre("application/json", "application/json"));
}

TEST_F(ForwardTest, RefusedHandOverFailsWithTheReason) {
  struct {
    int status;
    std::string body, why;
  } cases[] = {
      {400, R"({"ok":false,"error":"root is required"})", "root is required"},
      {400, R"({"ok":false})", "HTTP 400"},
      {200, R"({"ok":false,"error":""})", "HTTP 200"},
      {502, "<html>bad gateway</html>", "HTTP 502"},
      {200, R"({"ok":"yes"})", "HTTP 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Cleared on each pass, since every case writes to the error stream.
    err_.str("");
    panel_.SetWorkspaces({c.status, c.body});
    EXPECT_EQ(Forward("/w"), 1);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "a running instance answered on port " + std::to_string(panel_.port()) +
                              ", but registering the workspace failed: " + c.why +
                              "\nstart with -new-instance to force a separate instance.\n");
  }
}

}  // namespace
}  // namespace nuvra::cmd
