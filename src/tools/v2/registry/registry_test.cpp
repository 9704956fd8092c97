/*
 * Tests Registry::Bind end to end. BindTest registers definitions and binds them on a real MCP
 * server, which serves on its own thread. The real client drives them over the in-memory
 * transport, while FakeSink records the call outcomes that the monitored registration reports. The
 * cases check which definitions become tools, the schemas and descriptions the client sees, and
 * how handler values, handler errors and bad arguments become results with one record per call.
 */
#include "tools/v2/registry/registry.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "mcp/client.h"
#include "mcp/transport.h"
#include "tools/registration.h"

namespace nuvra::tools::v2::registry {
namespace {

namespace bj = boost::json;

// Guarded by a mutex because the server thread reports outcomes while the test thread takes them.
struct FakeSink : CallSink {
  std::mutex mu;
  std::vector<std::string> events;  // "fail: <text>" or "complete: <text>"
  void FailCall(std::int64_t, const std::string& e) override {
    std::lock_guard l(mu);
    events.push_back("fail: " + e);
  }
  void CompleteCall(std::int64_t, const std::string& r) override {
    std::lock_guard l(mu);
    events.push_back("complete: " + r);
  }
  void AttachMeta(std::int64_t, bj::object) override {}
  // Empties the list, so each case sees only the records of its own call.
  std::vector<std::string> Take() {
    std::lock_guard l(mu);
    return std::exchange(events, {});
  }
};

Definition Def(std::string name, std::string description, Handler h, bool enabled = true) {
  Definition d;
  d.name = std::move(name);
  d.description = std::move(description);
  // This schema has a known property, but the client is shown only {"type":"object"}, which proves
  // the stored schema is never advertised.
  d.schema = bj::object{{"type", "object"}, {"properties", bj::object{{"known", bj::object{{"type", "string"}}}}}};
  d.handler = std::move(h);
  d.version = "2";
  d.category = "workspace";
  d.enabled = enabled;
  return d;
}

// A registry bound onto a real MCP server, reached by the real client over
// the in-memory transport; calls carry a record id so the sink sees them.
class BindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCallSink(&sink);
    reg = New();
    // Counts runs and answers as the arguments ask. A fail key gives an error with that string as
    // its text. A null key gives JSON null. Anything else echoes the arguments back.
    auto echo = [this](const base::Context&, const bj::object& args) -> base::Result<bj::value> {
      ++runs;
      if (auto* v = args.if_contains("fail")) return base::Failf("{}", v->as_string().c_str());
      if (args.contains("null")) return bj::value(nullptr);
      return bj::value(args);
    };
    // This first echo is replaced by the next Register of the same name, so its text would show
    // only if replacement failed.
    reg->Register(Def("echo", "first echo", [](const base::Context&, const bj::object&) -> base::Result<bj::value> {
      return bj::value("replaced definition ran");
    }));
    reg->Register(Def("echo", "Echoes its arguments.\nSecond line.", echo));
    // Stored but disabled, so List still counts it while Bind skips it.
    reg->Register(Def("hidden", "disabled", echo, false));
    reg->Bind(server);
    auto [server_side, client_side] = mcp::NewInMemoryTransports();
    // The serve context carries log id 5, and a cancel handle that TearDown uses to stop Run.
    serve_ctx = WithLogID(base::Context::Background(), 5).WithCancel();
    runner = std::thread([this, t = server_side] { (void)server.Run(serve_ctx, t); });
    client = std::move(*mcp::Client::Connect(base::Context::Background(), client_side, {}));
  }
  // Order: close the client, stop and join the server thread, and clear the sink only once no
  // server thread is left to report into it.
  void TearDown() override {
    client->Close();
    serve_ctx.Cancel();
    runner.join();
    SetCallSink(nullptr);
  }

  FakeSink sink;
  std::unique_ptr<Registry> reg;
  int runs = 0;
  mcp::Server server{{}};
  base::Context serve_ctx = base::Context::Background();
  std::thread runner;
  std::unique_ptr<mcp::Client> client;
};

TEST_F(BindTest, BindsEnabledDefinitionsWithLooseSchemas) {
  // Both definitions stay stored; the disabled one is not bound, and the
  // later "echo" replaced the earlier one.
  EXPECT_EQ(reg->List().size(), 2u);
  auto tools = client->ListTools(base::Context::Background());
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->size(), 1u);
  const auto& t = tools->front();
  EXPECT_EQ(t.name, "echo");
  EXPECT_EQ(t.description, "Echoes its arguments.\nSecond line.");
  EXPECT_EQ(t.input_schema, (bj::object{{"type", "object"}}));
  ASSERT_TRUE(t.output_schema);
  EXPECT_EQ(*t.output_schema, (bj::object{{"type", "object"}}));
  bool listed = false;
  // The panel's table keeps just the description's first line, so "Second line." must be absent
  // from the summary.
  for (const auto& info : RegisteredTools())
    if (info.name == "echo" && info.description == "Echoes its arguments.") listed = true;
  EXPECT_TRUE(listed) << "the panel's tool table lacks the summary";
  // An unbound tool may fail at the protocol level or as an error result; either is accepted.
  auto hidden = client->CallTool(base::Context::Background(), "hidden", bj::object{});
  EXPECT_TRUE(!hidden || hidden->is_error);
}

TEST_F(BindTest, CallsAnswerTheValueOrTheErrorAsAResult) {
  struct Case {
    const char* name;
    bj::value args;
    bool ran;
    bool is_error;
    std::string text;  // exact, or a prefix when the case says so
    bool prefix;
    std::optional<bj::value> structured;
    std::string record;
  };
  // Null arguments reach the handler as {}. A handler error gives is_error with exactly its
  // message, and a record starting "fail:".
  const std::vector<Case> cases = {
      {"null value", bj::object{{"null", true}}, true, false, R"({"result":null})", false,
       bj::value(bj::object{{"result", nullptr}}), "complete: success"},
      {"unknown keys reach the handler", bj::object{{"known", "k"}, {"extra", bj::array{1, 2}}}, true, false,
       R"({"result":{"known":"k","extra":[1,2]}})", false,
       bj::value(bj::object{{"result", bj::object{{"known", "k"}, {"extra", bj::array{1, 2}}}}}), "complete: success"},
      {"absent arguments arrive empty", nullptr, true, false, R"({"result":{}})", false,
       bj::value(bj::object{{"result", bj::object{}}}), "complete: success"},
      {"error value", bj::object{{"fail", "disk on fire: a.txt"}}, true, true, "disk on fire: a.txt", false,
       std::nullopt, "fail: disk on fire: a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runs = 0;
    auto r = client->CallTool(base::Context::Background(), "echo", c.args);
    ASSERT_TRUE(r) << "a protocol failure instead of a result: " << r.error().message();
    EXPECT_EQ(runs, c.ran ? 1 : 0);
    EXPECT_EQ(r->is_error, c.is_error);
    ASSERT_EQ(r->content.size(), 1u);
    if (c.prefix) {
      EXPECT_TRUE(r->content[0].text.starts_with(c.text)) << r->content[0].text;
    } else {
      EXPECT_EQ(r->content[0].text, c.text);
    }
    if (c.structured) {
      ASSERT_TRUE(r->structured_content);
      EXPECT_EQ(*r->structured_content, *c.structured);
      // The one text item is the serialized structured content, byte for byte.
      EXPECT_EQ(base::json::Write(*r->structured_content), r->content[0].text);
    }
    auto events = sink.Take();
    ASSERT_EQ(events.size(), 1u) << "one record per call";
    EXPECT_TRUE(events[0].starts_with(c.record)) << events[0];
  }
  // Arguments that are not an object never reach the handler: the MCP layer
  // refuses them for every tool, typed or loose.
  for (const bj::value& bad : {bj::value(bj::array{1}), bj::value("path"), bj::value(3)}) {
    runs = 0;
    auto r = client->CallTool(base::Context::Background(), "echo", bad);
    EXPECT_TRUE(!r || r->is_error) << base::json::Write(bad);
    EXPECT_EQ(runs, 0) << base::json::Write(bad);
  }
}

}  // namespace
}  // namespace nuvra::tools::v2::registry
