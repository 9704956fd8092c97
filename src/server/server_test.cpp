/*
 * Tests the per-workspace server from outside: the initialize answer and instruction text, the
 * router's answers to wrong methods and paths, the batch path through CallTool, resource-state
 * reporting and the client guide strings. The fixture builds a server from a temporary workspace
 * and then adds three monitored tools to its MCP server: echo, which counts its calls and records
 * the context's log id; fails, which returns a tool error; and waits, which blocks on its context.
 * HTTP tests serve Handler() on a loopback Listener and talk to it either through a real
 * streamable MCP client or through raw Exchange requests.
 */
#include "server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "mcp/streamable.h"
#include "monitor/monitor.h"
#include "platform/paths.h"
#include "server/test_support.h"
#include "tools/registration.h"

namespace nuvra::server {
namespace {

namespace bj = boost::json;
using testing::Exchange;
using testing::Listener;
using testing::Workspace;

// The schema says only "object", which is all registration needs; any arguments object passes
// through to the handler.
mcp::Tool ObjectTool(std::string name) {
  mcp::Tool t;
  t.name = std::move(name);
  t.description = "test tool";
  t.input_schema = bj::object{{"type", "object"}};
  return t;
}

// Returns "" instead of touching front() when the result has no content, so an empty result gives
// a failed comparison rather than a crash.
std::string TextOf(const mcp::CallToolResult& r) { return r.content.empty() ? "" : r.content.front().text; }

class ServerTest : public ::testing::Test {
 protected:
  // ASSERT inside SetUp ends the test at the first failure. The tools are registered after New, on
  // the same MCP server that both Handler and CallTool reach, so the tests below can call them
  // either way.
  void SetUp() override {
    auto s = Server::New(ws.Manager());
    ASSERT_TRUE(s);
    srv = *s;
    auto& mcp = srv->McpServer();
    ASSERT_TRUE(tools::registerMonitoredTool(
        mcp, ObjectTool("echo"), [this](const base::Context& ctx, const mcp::CallToolRequest& req) {
          // The count lets the failure cases in CallToolAnswers show that the handler was never
          // reached.
          ++echoCalls;
          lastLogID = tools::LogIDFrom(ctx);
          return base::Result<mcp::CallToolResult>(mcp::TextResult(base::json::Write(req.arguments)));
        }));
    ASSERT_TRUE(tools::registerMonitoredTool(mcp, ObjectTool("fails"), [](const base::Context&, const mcp::CallToolRequest&) {
      return base::Result<mcp::CallToolResult>(mcp::ErrorTextResult("it broke"));
    }));
    ASSERT_TRUE(tools::registerMonitoredTool(mcp, ObjectTool("waits"), [](const base::Context& ctx, const mcp::CallToolRequest&) {
      // Blocks for up to 10 s but returns as soon as the context ends, so a caller deadline
      // decides how long the call takes.
      ctx.WaitFor(std::chrono::seconds(10));
      return base::Result<mcp::CallToolResult>(mcp::TextResult("waited"));
    }));
  }

  Workspace ws;
  std::shared_ptr<Server> srv;
  // Atomic because ConcurrentBatchCallsGetTheirOwnAnswers runs the echo handler from many threads
  // at once.
  std::atomic<int> echoCalls{0};
  // Starts at -1 so that the final check for 0 can only pass after echo has actually run.
  std::atomic<std::int64_t> lastLogID{-1};
};

TEST(InstructionsTest, SeventeenLinesWithHeadRulesAndClosing) {
  const std::string& text = Instructions();
  auto lines = base::Split(text, "\n");
  ASSERT_EQ(lines.size(), 17u);
  // A trailing newline would make Split return an eighteenth, empty line.
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(lines[0], "工作区（Linux），MCP 规程：");
  EXPECT_TRUE(base::ValidUTF8(text));
  // Rule n names these.
  const std::vector<std::vector<std::string>> keys = {
      {"JSON", "\"path\"", "XML"},
      {"read", "edit", "write", "bash", "\"list\"", "\".\""},
      {"lsp", "\"document_symbols\"", "get_document_symbols", "\"references\"", "\"implementation\"", "\"hover\"",
       "provider_state"},
      {"search_symbols"},
      {"\"file\"", "\"files\"", "\"sha256:\"", "read_image", "include_data_uri"},
      {"\"patch\"", "\"*** Begin Patch\"", "\"Add File\"", "\"Update File\"", "\"Move to\"", "\"Delete File\"",
       "\"@@\"", "expected_versions", "\"PATCH_CONTEXT_AMBIGUOUS\"", "fuzzy true", "\"PATCH_CONTEXT_NOT_FOUND\"",
       "\"STALE_FILE\""},
      {"\"lines\"", "10", "originalCode", "fuzzyMatch true", "write", "overwrite true", "move_file"},
      {"get_diagnostics"},
      {"\"start\"", "background true", "timeout_ms", "\"output\"", "\"input\"", "\"cancel\"", "\"wait\"", "UTF-8"},
      {"\"exec\"", "60", "timeout", "120000"},
      {"相对路径"},
      {"\"command not found\"", "\"npx --yes <pkg>\"", "\"npm i -D <pkg>\""},
      {"\"pending*/can*/has*/is*/should*\""},
      {"/mcp", "GET", "405"},
      {"memory_context", "query", "enabled", "memory_record_summary", "outcome", "decisions", "changes",
       "verification", "openQuestions", "memory_set_enabled", "memory_clear", "confirm"},
  };
  for (std::size_t n = 0; n < keys.size(); ++n) {
    const std::string& line = lines[n + 1];
    EXPECT_TRUE(line.starts_with(std::to_string(n) + ". ")) << line;
    for (const auto& k : keys[n]) EXPECT_NE(line.find(k), std::string::npos) << "rule " << n << " lacks " << k;
  }
  for (const char* k : {"\"execute-devplan\"", "\"troubleshoot\"", "\"verify\"", "\"devplan://current\"",
                        "get_project_instructions", "AGENTS.md", "agents://instructions"})
    EXPECT_NE(lines[16].find(k), std::string::npos) << k;
  // Puts the byte size of the text into the test report so changes in its length can be seen
  // there.
  RecordProperty("instructionBytes", static_cast<int>(text.size()));
}

// Opens a real streamable client over loopback with a 10 s limit and checks that the initialize
// answer carries the header's name and version constants and exactly Instructions(), and that
// tools/list includes the fixture's tools.
TEST_F(ServerTest, ClientSeesIdentityInstructionsAndTools) {
  Listener l(srv->Handler());
  auto c = mcp::Client::Connect(base::Context::Background().WithTimeout(std::chrono::seconds(10)),
                                mcp::NewStreamableClientTransport(l.URL("/mcp")), {});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->server_info().name, "nuvra-mcp-server");
  EXPECT_EQ((*c)->server_info().version, "2.5.27");
  EXPECT_EQ((*c)->instructions(), Instructions());
  auto listed = (*c)->ListTools(base::Context::Background());
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& t : *listed) names.push_back(t.name);
  // The fixture's own tools beside whatever tool groups the server registers.
  for (const char* want : {"echo", "fails", "waits"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  (*c)->Close();
}

// Only POST on exactly "/mcp" reaches the MCP handler. GET there gets a JSON-RPC error with status
// 405, the other methods get a plain-text 405, and every other path, "/mcp/" and "/" included,
// gets a plain-text 404.
TEST_F(ServerTest, RouterAnswers) {
  Listener l(srv->Handler());
  struct Case {
    std::string method, path;
    int status;
    std::string contentType, body;
  };
  const std::string getBody =
      "{\"error\":{\"code\":-32000,\"message\":\"Method Not Allowed: stateless JSON-only server, use POST /mcp\"},"
      "\"id\":null,\"jsonrpc\":\"2.0\"}\n";
  const std::vector<Case> cases = {
      {"GET", "/mcp", 405, "application/json", getBody},
      {"DELETE", "/mcp", 405, "text/plain; charset=utf-8", "Method Not Allowed\n"},
      {"PUT", "/mcp", 405, "text/plain; charset=utf-8", "Method Not Allowed\n"},
      {"GET", "/other", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"POST", "/mcp/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"POST", "/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  // Reading the monitor total before and after shows that none of these rejected requests is
  // recorded by the monitor middleware.
  const auto before = monitor::Default().GetSummary().Total;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Only POST sends the body "{}"; the JSON headers are sent on every case.
    auto r = Exchange(l.port, c.method, c.path, c.method == "POST" ? "{}" : "", testing::kJSONPost);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Field("Content-Type").value_or(""), c.contentType);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(monitor::Default().GetSummary().Total, before);  // none of these is recorded
}

// A tool that returns an error result still comes back as a value with is_error set. Empty or
// unparsable arguments and an unknown tool name come back as failures, and no handler runs for
// them.
TEST_F(ServerTest, CallToolAnswers) {
  struct Case {
    std::string name, args;
    bool ok;
    std::string text;  // result text, or the error text
    bool isError = false;
  };
  // The expected messages are built from the JSON parser's own errors, so the test does not depend
  // on the parser's exact wording.
  const std::string emptyErr = "invalid arguments: " + base::json::Parse("").error().message();
  const std::string junkErr = "invalid arguments: " + base::json::Parse("not json").error().message();
  const std::vector<Case> cases = {
      {"echo", R"({"a":[1,"x"]})", true, R"({"a":[1,"x"]})"},
      {"fails", "{}", true, "it broke", true},
      {"echo", "", false, emptyErr},
      {"echo", "not json", false, junkErr},
      {"nope", "{}", false, R"(unknown tool "nope")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    // Taken for each case so the failure branch can show that echo's count did not move.
    int calls = echoCalls;
    auto r = srv->CallTool(base::Context::Background(), c.name, c.args);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? TextOf(*r) : r.error().message());
    if (c.ok) {
      EXPECT_EQ(TextOf(*r), c.text);
      EXPECT_EQ(r->is_error, c.isError);
    } else {
      EXPECT_EQ(r.error().message(), c.text);
      EXPECT_EQ(echoCalls, calls);  // nothing was called
    }
  }
  // Holds the id from the first case, the only echo call that reaches the handler.
  EXPECT_EQ(lastLogID, 0);  // batch calls carry no call id
}

// Sixteen threads call echo at the same time with different arguments; each must get back its own
// n. This shows that answers are not mixed up on the shared batch session. Each thread writes only
// its own slot of got, and all threads are joined before the slots are read.
TEST_F(ServerTest, ConcurrentBatchCallsGetTheirOwnAnswers) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(16);
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      auto r = srv->CallTool(base::Context::Background(), "echo", "{\"n\":" + std::to_string(i) + "}");
      got[i] = r ? TextOf(*r) : r.error().message();
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], "{\"n\":" + std::to_string(i) + "}");
}

// The failure switch is on only around New, so servers built later in the process are not
// affected. CallTool then reports "batch session not initialized", while the HTTP endpoint still
// completes initialize.
TEST(BatchSessionTest, ServerWithoutABatchSessionStillServes) {
  Workspace ws;
  SetBatchSessionFailureForTest(true);
  auto s = Server::New(ws.Manager());
  SetBatchSessionFailureForTest(false);
  ASSERT_TRUE(s);
  auto r = (*s)->CallTool(base::Context::Background(), "echo", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "batch session not initialized");

  Listener l((*s)->Handler());
  auto c = mcp::Client::Connect(base::Context::Background().WithTimeout(std::chrono::seconds(10)),
                                mcp::NewStreamableClientTransport(l.URL("/mcp")), {});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->server_info().name, "nuvra-mcp-server");
  (*c)->Close();
}

// A 200 ms caller deadline ends the 10 s waits call with kDeadlineExceeded. The 5 s bound shows
// the call returned without waiting for the tool or for the 120 s batch deadline.
TEST_F(ServerTest, CallerDeadlineEndsABatchCall) {
  auto started = std::chrono::steady_clock::now();
  auto r = srv->CallTool(base::Context::Background().WithTimeout(std::chrono::milliseconds(200)), "waits", "{}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Both Stop calls succeed. Afterwards CallTool fails with mcp::kClosed rather than the
// not-initialized error, because the session did exist.
TEST_F(ServerTest, StopEndsTheBatchSessionAndCanBeRepeated) {
  ASSERT_TRUE(srv->CallTool(base::Context::Background(), "echo", "{}"));
  EXPECT_TRUE(srv->Stop());
  EXPECT_TRUE(srv->Stop());
  auto r = srv->CallTool(base::Context::Background(), "echo", "{}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(mcp::kClosed)) << r.error().message();
}

// A skill is a folder under skills/ holding SKILL.md, so skills/readme.txt alone gives "No
// resources found". An agent file at the top of agents/ gets the default category, while a nested
// one is named by its relative path, such as "team/coder", with its folder as its category.
TEST(ResourceStateTest, StatusListsAndCategories) {
  struct Case {
    std::string name;
    bool configured;
    std::vector<std::string> files;  // under the resource folder
    std::string status;
    bj::array skills, agents;
  };
  auto skill = [](std::string n) { return bj::object{{"name", n}, {"description", ""}, {"executable", false}}; };
  auto agent = [](std::string n, std::string cat) {
    return bj::object{{"name", n}, {"category", cat}, {"description", ""}};
  };
  const std::vector<Case> cases = {
      {"empty root", false, {}, "Resource Root not configured", {}, {}},
      {"nothing found", true, {"skills/readme.txt"}, "No resources found", {}, {}},
      {"one skill", true, {"skills/build/SKILL.md"}, "Loaded", {skill("build")}, {}},
      {"agents", true, {"agents/plain.md", "agents/team/coder.md"}, "Loaded", {},
       {agent("plain", "通用"), agent("team/coder", "team")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing resourceRoot "" as extra replaces the fixture's resource folder in the configuration
    // file.
    Workspace ws(c.configured ? bj::object{} : bj::object{{"resourceRoot", ""}});
    for (const auto& f : c.files) {
      // The file's parent folders are created before the file is written.
      ASSERT_TRUE(base::files::MkdirAll(platform::Dir(ws.resources + "/" + f)));
      ASSERT_TRUE(base::files::WriteFile(ws.resources + "/" + f, "x"));
    }
    auto s = Server::New(ws.Manager());
    ASSERT_TRUE(s);
    bj::object st = (*s)->ResourceState();
    EXPECT_EQ(st.at("root"), bj::value(c.configured ? ws.resources : ""));
    EXPECT_EQ(st.at("status"), bj::value(c.status));
    EXPECT_EQ(st.at("skills"), bj::value(c.skills));
    EXPECT_EQ(st.at("agents"), bj::value(c.agents));
  }
}

// Rewrites the configuration file to name a new resource root holding one skill, then refreshes.
// The state shows the new root as Loaded, and the workspace root and outside access are unchanged.
TEST(ResourceStateTest, RefreshTakesUpAChangedRootAndKeepsTheWorkspace) {
  Workspace ws;
  auto mgr = ws.Manager();
  // Set on the manager only, not in the file, so its surviving the refresh shows the rewritten
  // file does not reset it.
  mgr->SetOutsideAccess("deny");
  auto s = Server::New(mgr);
  ASSERT_TRUE(s);
  const std::string other = ws.dir.Sub("other-res");
  ASSERT_TRUE(base::files::MkdirAll(other + "/skills/fresh"));
  ASSERT_TRUE(base::files::WriteFile(other + "/skills/fresh/SKILL.md", "x"));
  bj::object file{{"dataDir", ws.data}, {"resourceRoot", other}};
  ASSERT_TRUE(base::files::WriteFile(ws.cfgPath, base::json::Write(file)));

  (*s)->RefreshResources();
  bj::object st = (*s)->ResourceState();
  EXPECT_EQ(st.at("root"), bj::value(other));
  EXPECT_EQ(st.at("status"), bj::value("Loaded"));
  EXPECT_EQ(mgr->Get()->WorkspaceRoot, ws.root);
  EXPECT_EQ(mgr->Get()->OutsideAccess, "deny");
}

TEST(ClientGuidesTest, ThreeGuidesForTheEndpoint) {
  auto g = GetClientGuides(18000, "0.0.0.0", "abc");
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].Label, "Claude Desktop");
  EXPECT_EQ(g[0].Config,
            "{\n  \"mcpServers\": {\n    \"vscode\": {\n      \"url\": \"http://127.0.0.1:18000/mcp/abc\"\n"
            "    }\n  }\n}");
  EXPECT_EQ(g[1].Label, "Cursor");
  EXPECT_EQ(g[1].Config, "Configure MCP server URL: http://127.0.0.1:18000/mcp/abc");
  EXPECT_EQ(g[2].Label, "Custom MCP Client");
  EXPECT_EQ(g[2].Config, "Connect using MCP endpoint /mcp/abc");

  auto plain = GetClientGuides(9, "", "");
  EXPECT_EQ(plain[1].Config, "Configure MCP server URL: http://127.0.0.1:9/mcp");
  EXPECT_EQ(plain[2].Config, "Connect using MCP endpoint /mcp");
  // IPv6 hosts are bracketed; the wildcard is shown as loopback.
  EXPECT_EQ(GetClientGuides(9, "::1", "")[1].Config, "Configure MCP server URL: http://[::1]:9/mcp");
  EXPECT_EQ(GetClientGuides(9, "::", "")[1].Config, "Configure MCP server URL: http://127.0.0.1:9/mcp");
  // A host with a quote cannot break the JSON.
  auto odd = GetClientGuides(1, "a\"b", "");
  auto parsed = base::json::Parse(odd[0].Config);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("mcpServers").at("vscode").at("url"), bj::value("http://a\"b:1/mcp"));
}

TEST(ClientGuides, PublicGuidesCarryTheAccessToken) {
  // The endpoint is used as given, and each guide adds the bearer header carrying the token.
  auto g = GetPublicClientGuides("http://ws.example:8080/mcp/abc", "t0k_-x");
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].Label, "Claude Desktop");
  EXPECT_EQ(g[0].Config,
            "{\n  \"mcpServers\": {\n    \"vscode\": {\n      \"headers\": {\n        \"Authorization\": "
            "\"Bearer t0k_-x\"\n      },\n      \"url\": \"http://ws.example:8080/mcp/abc\"\n    }\n  }\n}");
  EXPECT_EQ(g[1].Label, "Cursor");
  EXPECT_EQ(g[1].Config,
            "Configure MCP server URL: http://ws.example:8080/mcp/abc with the header Authorization: Bearer t0k_-x");
  EXPECT_EQ(g[2].Label, "Custom MCP Client");
  EXPECT_EQ(g[2].Config,
            "Connect using MCP endpoint http://ws.example:8080/mcp/abc with the header Authorization: Bearer t0k_-x");
}

}  // namespace
}  // namespace nuvra::server
