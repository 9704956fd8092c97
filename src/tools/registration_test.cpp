/*
 * Tests the registration helpers: summary cutting, tool-name sanitizing and diagnostic argument
 * text; Finish and attachToolMeta against a recording fake sink; and typed and raw tools through a
 * real server and client. SinkTest installs a FakeSink for each test and removes it afterwards.
 * WrapperTest builds on SinkTest, running the server on its own thread with a serving context that
 * carries call id 9. The fake records events in call order, so tests check them by index.
 */
#include "tools/registration.h"

#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "mcp/client.h"
#include "mcp/transport.h"
#include "tools/result.h"

#include <thread>

namespace nuvra::tools {
namespace {

// Each sink call is recorded as an event of kind fail, complete or meta; the mutex is needed
// because the server thread calls in while the test thread reads.
struct FakeSink : CallSink {
  struct Event {
    std::string kind;
    std::int64_t id;
    std::string text;
  };
  std::mutex mu;
  std::vector<Event> events;
  void FailCall(std::int64_t id, const std::string& e) override {
    std::lock_guard l(mu);
    events.push_back({"fail", id, e});
  }
  void CompleteCall(std::int64_t id, const std::string& r) override {
    std::lock_guard l(mu);
    events.push_back({"complete", id, r});
  }
  void AttachMeta(std::int64_t id, boost::json::object f) override {
    std::lock_guard l(mu);
    // Facts are written as JSON text so tests can compare them as strings.
    events.push_back({"meta", id, base::json::Write(f)});
  }
};

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override { SetCallSink(&sink); }
  // Unsets the sink before the FakeSink member is destroyed, so no later call reaches a dead
  // object.
  void TearDown() override { SetCallSink(nullptr); }
  FakeSink sink;
};

TEST(Registration, SummaryCuts) {
  std::string s80(80, 'a');
  // The newline ends the first line, and 80 bytes fit exactly, so no ellipsis is added.
  EXPECT_EQ(toolSummary(s80 + "\nmore"), s80);
  // At 81 bytes the line is cut to 80 and the ellipsis is added.
  EXPECT_EQ(toolSummary(s80 + "b"), s80 + "…");
  // An empty first line gives an empty summary, even though later lines have text.
  EXPECT_EQ(toolSummary("\nsecond line"), "");
  EXPECT_EQ(toolSummary("  padded  \n"), "padded");
  // A cut never splits a character: 79 ASCII bytes then a 3-byte character.
  std::string cjk = std::string(79, 'x') + "中文";
  // 79 + 3 = 82 bytes; a cut at 80 would fall inside the first character, so the cut backs off to
  // 79.
  EXPECT_EQ(toolSummary(cjk), std::string(79, 'x') + "…");
}

TEST(Registration, SanitizeToolName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"  My Skill!  ", "My_Skill"}, {"..a..b..", "a..b"}, {"中文", "tool"},
               {"a  b", "a_b"}, {"ok-name_1.2", "ok-name_1.2"}, {"", "tool"}};
  // "  My Skill!  " is trimmed, the space becomes '_', and the '_' from '!' is stripped at the
  // end; "中文" collapses to one '_', which is stripped, leaving "tool".
  for (const auto& c : cases) EXPECT_EQ(sanitizeToolName(c.in), c.out) << c.in;
  // 150 allowed bytes are cut to exactly 100.
  EXPECT_EQ(sanitizeToolName(std::string(150, 'z')).size(), 100u);
}

TEST(Registration, DiagnosticArgs) {
  auto v = *base::json::Parse(
      R"({"apiKey":"k","nested":[{"Authorization":"x"}],"tokens_used":3,"html":"<a&b>"})");
  EXPECT_EQ(diagnosticToolArgs(v),
            R"({"apiKey":"[REDACTED]","html":"\u003ca\u0026b\u003e",)"
            R"("nested":[{"Authorization":"[REDACTED]"}],"tokens_used":"[REDACTED]"})");
  boost::json::object big;
  big["data"] = std::string(9000, 'x');
  std::string cut = diagnosticToolArgs(big);
  // A 9000-byte value pushes the text past 8192, so the result is the cut plus the 12-byte marker.
  EXPECT_EQ(cut.size(), 8192u + 12);
  EXPECT_TRUE(cut.ends_with("?[truncated]"));
  EXPECT_EQ(diagnosticToolArgsForTool("memory_get", v),
            R"({"arguments":"[REDACTED: memory tool arguments]"})");
  EXPECT_EQ(diagnosticToolErrorForTool("memory_x", "boom"), "memory tool failed; details redacted");
  EXPECT_EQ(diagnosticToolErrorForTool("read", "boom"), "boom");
  // A null value is written as "null".
  EXPECT_EQ(diagnosticToolArgs(nullptr), "null");
}

TEST_F(SinkTest, WrapperOutcomesByCallId) {
  // The Finish calls with this context produce events; the calls with `without` produce none.
  base::Context with_id = WithLogID(base::Context::Background(), 7);
  base::Context without = base::Context::Background();
  EXPECT_EQ(LogIDFrom(with_id), 7);
  EXPECT_EQ(LogIDFrom(without), 0);

  boost::json::value args = boost::json::object{{"path", "a"}};
  detail::Finish(with_id, "read", args, base::Failf("bad path"));
  detail::Finish(with_id, "read", args, ErrorResult("nope"));
  detail::Finish(with_id, "read", args, TextResult("fine"));
  detail::Finish(with_id, "memory_get", args, base::Failf("secret detail"));
  detail::Finish(without, "read", args, base::Failf("bad path"));
  attachToolMeta(with_id, {{"resolved", "/w/a"}});
  attachToolMeta(without, {{"resolved", "/w/a"}});

  // Five events: fail, fail, complete, the memory-tool fail, and meta.
  ASSERT_EQ(sink.events.size(), 5u);
  EXPECT_EQ(sink.events[0].kind, "fail");
  EXPECT_EQ(sink.events[0].text, "bad path");
  // The expected text is taken from the error result itself rather than spelled out.
  EXPECT_EQ(sink.events[1].text, ErrorResult("nope").content[0].text);
  EXPECT_EQ(sink.events[2].kind, "complete");
  EXPECT_EQ(sink.events[2].text, "success");
  EXPECT_EQ(sink.events[3].text, "memory tool failed; details redacted");
  EXPECT_EQ(sink.events[4].kind, "meta");
  EXPECT_EQ(sink.events[4].text, R"({"resolved":"/w/a"})");
}

// The non-optional path becomes a required property of the derived schema, and json_description
// supplies the field descriptions.
struct EchoArgs {
  std::string path;
  std::optional<int> limit;
  static std::string_view json_description(std::string_view m) {
    return m == "path" ? "file to read" : "how many";
  }
};
BOOST_DESCRIBE_STRUCT(EchoArgs, (), (path, limit))

mcp::Tool Named(std::string name, std::string description) {
  mcp::Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  return t;
}

// The summary table is process-wide, so names from other tests may appear; that is why the check
// uses IsSupersetOf and counts zz_echo instead of comparing the whole list.
TEST_F(SinkTest, RegisteredToolsListOnceAndSorted) {
  mcp::Server server({});
  int runs = 0;
  mcp::ToolHandler<EchoArgs> h = [&](const base::Context&, const mcp::CallToolRequest&,
                                     const EchoArgs& in) -> base::Result<mcp::CallToolResult> {
    ++runs;
    return TextResult(in.path);
  };
  AddTool<EchoArgs>(server, Named("zz_echo", "first\nsecond"), h);
  AddTool<EchoArgs>(server, Named("zz_echo", "later"), h);
  AddTool<EchoArgs>(server, Named("aa_echo", "a"), h);
  auto tools = RegisteredTools();
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t.name);
    if (t.name == "zz_echo") {
      EXPECT_EQ(t.description, "later");
    }
  }
  EXPECT_THAT(names, ::testing::IsSupersetOf({"aa_echo", "zz_echo"}));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::count(names.begin(), names.end(), "zz_echo"), 1);
  // Removing a tool from the server leaves its summary in the table.
  server.RemoveTools({"zz_echo"});
  names.clear();
  for (const auto& t : RegisteredTools()) names.push_back(t.name);
  EXPECT_THAT(names, ::testing::Contains("zz_echo"));  // stays listed
  // Registration never runs the handler.
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace nuvra::tools

namespace nuvra::tools {
namespace {

// The real MCP server and client over the in-memory transport; calls carry
// call id 9 because the serving context does.
class WrapperTest : public SinkTest {
 protected:
  void SetUp() override {
    SinkTest::SetUp();
    auto [server_side, client_side] = mcp::NewInMemoryTransports();
    // WithCancel lets TearDown stop server.Run.
    serve_ctx = WithLogID(base::Context::Background(), 9).WithCancel();
    runner = std::thread([this, t = server_side] { (void)server.Run(serve_ctx, t); });
    // Dereferences without checking: a failed connect ends the test here.
    client = std::move(*mcp::Client::Connect(base::Context::Background(), client_side, {}));
  }
  // Order matters: close the client, cancel the serving context, join the server thread, and only
  // then unset the sink, so the server thread can no longer report.
  void TearDown() override {
    client->Close();
    serve_ctx.Cancel();
    runner.join();
    SinkTest::TearDown();
  }
  mcp::Server server{{}};
  base::Context serve_ctx = base::Context::Background();
  std::thread runner;
  std::unique_ptr<mcp::Client> client;
};

TEST_F(WrapperTest, RefusedArgumentsNeverRunTheHandlerAndFailTheRecord) {
  int runs = 0;
  AddTool<EchoArgs>(server, Named("echo", "echo a path"),
                    [&](const base::Context&, const mcp::CallToolRequest&,
                        const EchoArgs& in) -> base::Result<mcp::CallToolResult> {
                      ++runs;
                      if (in.path == "fail") return base::Failf("cannot read {}", in.path);
                      return TextResult("read " + in.path);
                    });
  // Each case gives the arguments sent, the expected is_error, a prefix of the first content text,
  // and the single sink event kind.
  struct Case {
    boost::json::value args;
    bool is_error;
    std::string text_prefix;
    std::string record;
  } cases[] = {
      {boost::json::object{{"path", "a"}}, false, "read a", "complete"},
      {boost::json::object{{"path", 3}}, true, "validating \"arguments\": ", "fail"},
      {boost::json::object{{"path", "a"}, {"extra", 1}}, true, "validating \"arguments\": ", "fail"},
      {boost::json::object{}, true, "validating \"arguments\": ", "fail"},  // path is required
      {boost::json::object{{"path", "fail"}}, true, "cannot read fail", "fail"},
  };
  int expected_runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(base::json::Write(c.args));
    // Cleared per case, so each call must produce exactly one event.
    sink.events.clear();
    auto r = client->CallTool(base::Context::Background(), "echo", c.args);
    // Tool failures arrive as error results, never as a failed call.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->is_error, c.is_error);
    ASSERT_FALSE(r->content.empty());
    EXPECT_TRUE(r->content[0].text.starts_with(c.text_prefix)) << r->content[0].text;
    // Refused arguments reach the sink through RefusedArguments, and handler outcomes through
    // Finish; either way there is one event.
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].kind, c.record);
    EXPECT_EQ(sink.events[0].id, 9);
    // Only these two cases get past validation and decoding, so only they run the handler.
    if (c.text_prefix == "read a" || c.text_prefix == "cannot read fail") ++expected_runs;
  }
  EXPECT_EQ(runs, expected_runs);
  // The schema clients see comes from the record.
  auto tools = client->ListTools(base::Context::Background());
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ(base::json::Write((*tools)[0].input_schema.at("required")), R"(["path"])");
}

// A raw tool's handler sees the arguments as sent, checked only against its own object schema.
TEST_F(WrapperTest, RawToolsGetArgumentsAsSent) {
  mcp::Tool t = Named("skill__x", "a skill");
  t.input_schema = {{"type", "object"}};
  boost::json::value seen;
  ASSERT_TRUE(registerMonitoredTool(server, t, [&](const base::Context&, const mcp::CallToolRequest& req) {
    seen = req.arguments;
    return base::Result<mcp::CallToolResult>(ErrorResult("skill failed"));
  }));
  auto r = client->CallTool(base::Context::Background(), "skill__x", boost::json::object{{"n", 1}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(base::json::Write(seen), R"({"n":1})");
  ASSERT_EQ(sink.events.size(), 1u);
  // The error text of an error result is what the sink records.
  EXPECT_EQ(sink.events[0].text, ErrorResult("skill failed").content[0].text);
  mcp::Tool bad = Named("bad", "no object schema");
  bad.input_schema = {{"type", "string"}};
  // A non-object schema makes registration fail; the null handler is never called.
  EXPECT_FALSE(registerMonitoredTool(server, bad, nullptr));
}

}  // namespace
}  // namespace nuvra::tools
