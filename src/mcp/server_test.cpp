/*
 * Tests the MCP server end to end. A fixture registers a typed "add" tool and a raw "echo" tool,
 * runs the server on its own thread over an in-memory transport pair, and sends raw JSON-RPC text,
 * so answers are compared as exact wire strings. Call starts the server on first use, skips server
 * messages that carry a method, and returns the next reply. Later tests drive the server through
 * Client, over pipes, or with a silent peer. TearDown closes the client end so that Run returns,
 * then joins the server thread.
 */
#include "mcp/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "base/json.h"
#include "mcp/client.h"

namespace nuvra::mcp {
namespace {

using ::testing::HasSubstr;

// Typed arguments of "add". The derived schema requires a and b but not the optional note, and
// allows no other properties. Because b is an int8, the value 300 passes the schema's "integer"
// check but fails decoding. json_description gives text only for "a", and the listing shows no
// description for b or note.
struct AddArgs {
  std::int64_t a = 0;
  std::int8_t b = 0;
  std::optional<std::string> note;
  static std::string_view json_description(std::string_view m) { return m == "a" ? "First addend" : ""; }
};
// The listing shows the properties in the order given here: a, b, note.
BOOST_DESCRIBE_STRUCT(AddArgs, (), (a, b, note))

struct NoArgs {};
// An empty record for tools that take no arguments. Its schema accepts the empty object the client
// sends.
BOOST_DESCRIBE_STRUCT(NoArgs, (), ())

Tool Named(std::string name, std::string description = "") {
  // Only name and description are set. With the default empty description, the listing has no
  // "description" key, as echo shows.
  Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  return t;
}

// Parses test text. On failure it records a non-fatal failure that names the text, and returns a
// null value so the test can go on.
bj::value J(std::string_view text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : bj::value();
}

// A server served over an in-memory pair, spoken to with raw JSON-RPC text so
// the tests see the wire form exactly.
class ServerTest : public ::testing::Test {
 protected:
  // The Options are server info, the instructions that initialize returns, and 0. The paged server
  // in ClientFollowsCursorsAcrossPages passes 2 instead.
  ServerTest() : server_(Server::Options{{"fixture", "1.0"}, "Be brief.", 0}) {}

  void SetUp() override {
    // Registered before any test starts the server. Runs happen on the server thread, so add_runs_
    // is atomic.
    server_.AddTool<AddArgs>(Named("add", "Adds"),
                             [this](const base::Context&, const CallToolRequest&, const AddArgs& in)
                                 -> base::Result<CallToolResult> {
                               ++add_runs_;
                               // A handler failure becomes a tool result with isError set and the
                               // message as its text, not a JSON-RPC error.
                               if (in.note && *in.note == "fail") return base::Failf("cannot add {}", in.a);
                               return TextResult(std::to_string(in.a + in.b));
                             });
    Tool echo = Named("echo");
    // Echo declares x as an integer, but a raw tool is not validated. The RawTool test sends "not
    // int" for x and it is echoed back.
    echo.input_schema = J(R"({"type":"object","properties":{"x":{"type":"integer"}}})").get_object();
    ASSERT_TRUE(server_.AddRawTool(echo, [](const base::Context&, const CallToolRequest& req) -> base::Result<CallToolResult> {
      // A raw handler's failure reaches the wire as a -32603 error. Compare the typed tool, whose
      // failures come back as isError results.
      if (req.arguments.is_object() && req.arguments.get_object().contains("boom")) return base::Failf("raw boom");
      // Absent arguments are written as "null", as the raw-tool test shows.
      return TextResult(base::json::Write(req.arguments));
    }));
  }

  // Each fixture starts the server at most once; Call does it lazily. Tests that connect a Client
  // call this first so that client_end_ exists.
  void Start() {
    auto [a, b] = NewInMemoryTransports();
    client_end_ = a;
    // The server end is copied into the thread. Run's result is ignored, because its loop ends
    // when the peer closes.
    runner_ = std::thread([this, s = b] { (void)server_.Run(ctx_, s); });
  }
  void TearDown() override {
    // Closing before the join lets a server blocked on reading end its loop. Tests that reset
    // client_end_ skip this close.
    if (client_end_) client_end_->Close();
    if (runner_.joinable()) runner_.join();
  }

  // Sends one message and returns the next message that is not a
  // notification.
  bj::value Call(std::string_view request) {
    // Every Call after the first shares one connection, so cases in a loop all reach the same
    // server.
    if (!client_end_) Start();
    EXPECT_TRUE(client_end_->Send(std::string(request)));
    for (;;) {
      auto got = client_end_->Receive();
      // A failed receive, such as on a closed transport, yields a null value.
      if (!got) return nullptr;
      bj::value v = J(*got);
      // Any object with a "method" is a message from the server, not a reply. Its name is kept and
      // the loop reads on.
      if (v.is_object() && v.get_object().contains("method")) {
        notifications_.push_back(std::string(v.get_object().at("method").get_string()));
        continue;
      }
      return v;
    }
  }
  std::string CallText(std::string_view request) { return base::json::Write(Call(request)); }

  Server server_;
  // A cancellable context handed to Run for the fixture's own server.
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::shared_ptr<Transport> client_end_;
  std::thread runner_;
  std::atomic<int> add_runs_{0};
  // Touched only on the test thread, inside Call.
  std::vector<std::string> notifications_;
};

// Each listed version is echoed back. An unknown ("2023-01-01") or empty version is answered with
// "2025-11-25". The capabilities and instructions are checked in the same string.
TEST_F(ServerTest, InitializeNegotiatesVersion) {
  struct Case {
    std::string requested;
    std::string answered;
  } cases[] = {{"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
               {"2024-11-05", "2024-11-05"}, {"2023-01-01", "2025-11-25"}, {"", "2025-11-25"}};
  for (const auto& c : cases) {
    bj::value r = Call(fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"initialize","params":{{"protocolVersion":"{}","capabilities":{{}},"clientInfo":{{"name":"t","version":"0"}}}}}})", c.requested));
    EXPECT_EQ(base::json::Write(r),
              fmt::format(R"({{"jsonrpc":"2.0","id":1,"result":{{"protocolVersion":"{}","capabilities":{{"logging":{{}},)"
                          R"("prompts":{{"listChanged":true}},"resources":{{"listChanged":true}},"tools":{{"listChanged":true}}}},)"
                          R"("serverInfo":{{"name":"fixture","version":"1.0"}},"instructions":"Be brief."}}}})",
                          c.answered));
  }
}

// Covers ping and each error code. Parse errors answer with a null id, and a message with an id
// but no method gets -32600.
TEST_F(ServerTest, ProtocolErrors) {
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":"p","method":"ping"})", R"({"jsonrpc":"2.0","id":"p","result":{}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"nope"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: \"nope\""}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"missing"}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"unknown tool \"missing\""}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"params.name must be a string"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":[1]}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"params.arguments must be an object"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/list","params":{"cursor":"%%"}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"invalid cursor \"%%\""}})"},
      {R"({not json)", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700)"},
      {R"({"jsonrpc":"2.0","id":7})", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,)"},
  };
  // Answers are matched by prefix, so the wording after the parse-error and invalid-request codes
  // is not pinned.
  for (const auto& c : cases) EXPECT_THAT(CallText(c.request), ::testing::StartsWith(c.answer)) << c.request;
}

// Checks schema validation, decoding and running in that order. Failures before the handler leave
// the run count at 0, and every failure is an isError result.
TEST_F(ServerTest, TypedToolValidatesDecodesAndRuns) {
  struct Case {
    std::string arguments;
    std::string result;
    int runs;
  } cases[] = {
      {R"({"a":2,"b":3})", R"({"content":[{"type":"text","text":"5"}]})", 1},
      {R"({"a":2,"b":3,"note":"fail"})", R"({"content":[{"type":"text","text":"cannot add 2"}],"isError":true})", 1},
      {R"({"a":2})",
       R"({"content":[{"type":"text","text":"validating \"arguments\": value: missing required property \"b\""}],"isError":true})", 0},
      {R"({"a":2,"b":3,"c":1})",
       R"({"content":[{"type":"text","text":"validating \"arguments\": value: unexpected property \"c\""}],"isError":true})", 0},
      {R"({"a":"2","b":3})",
       R"({"content":[{"type":"text","text":"validating \"arguments\": property \"a\": want integer, got string"}],"isError":true})", 0},
      // Within the schema but not the record: the decoder's message.
      {R"({"a":1,"b":300})", R"({"content":[{"type":"text","text":"cannot decode b: number 300 out of range"}],"isError":true})", 0},
  };
  for (const auto& c : cases) {
    // Reset for each case, so runs counts only this case's call.
    add_runs_ = 0;
    bj::value r = Call(fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"add","arguments":{}}}}})", c.arguments));
    // Only the result member is compared, since the id is the same for every case.
    EXPECT_EQ(base::json::Write(r.at("result")), c.result) << c.arguments;
    EXPECT_EQ(add_runs_, c.runs) << c.arguments;
  }
  // Absent arguments count as an empty object.
  EXPECT_THAT(CallText(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add"}})"),
              HasSubstr(R"(missing required property \"a\")"));
}

// The raw tool gets arguments exactly as sent, with no schema check. Its failure is a protocol
// error rather than an isError result.
TEST_F(ServerTest, RawToolGetsArgumentsAsSentAndErrorsAsProtocolErrors) {
  EXPECT_EQ(CallText(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"x":"not int","y":[1]}}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"x\":\"not int\",\"y\":[1]}"}]}})");
  EXPECT_EQ(CallText(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})"),
            R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"null"}]}})");
  EXPECT_EQ(CallText(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"boom":1}}})"),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"raw boom"}})");
}

// Rejected schemas are: one with no type, a non-object type, and a type given as the array
// ["object"]. Each is refused with kInvalidArgument and the same message.
TEST_F(ServerTest, RawRegistrationAcceptsOnlyObjectSchemas) {
  for (std::string_view schema : {R"({})", R"({"type":"string"})", R"({"type":["object"]})"}) {
    Tool t = Named("bad");
    t.input_schema = J(schema).get_object();
    auto st = server_.AddRawTool(t, [](const base::Context&, const CallToolRequest&) { return TextResult(""); });
    ASSERT_FALSE(st) << schema;
    EXPECT_TRUE(st.error().Is(base::kInvalidArgument));
    EXPECT_EQ(st.error().message(), R"(AddRawTool: tool "bad": input schema must have type "object")");
  }
  // A refused registration adds nothing under that name.
  EXPECT_FALSE(server_.HasTool("bad"));
}

// Tools are listed by name. The typed tool shows its derived schema, and the raw tool shows its
// schema as given.
TEST_F(ServerTest, ListShowsDerivedSchemaAndToolsInNameOrder) {
  EXPECT_EQ(CallText(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
            R"({"name":"add","description":"Adds","inputSchema":{"type":"object","properties":{)"
            R"("a":{"type":"integer","description":"First addend"},"b":{"type":"integer"},"note":{"type":"string"}},)"
            R"("required":["a","b"],"additionalProperties":false}},)"
            R"({"name":"echo","inputSchema":{"type":"object","properties":{"x":{"type":"integer"}}}}]}})");
}

// The listing is kept as written text between requests: every change of the
// tools must show in the very next listing.
TEST_F(ServerTest, ListingFollowsEveryChange) {
  // Renders each tool as "name:description", with the part after the colon empty when the tool has
  // no description.
  auto listing = [&] {
    std::vector<std::string> out;
    bj::value v = Call(R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
    for (const auto& t : v.at("result").at("tools").get_array()) {
      std::string d = t.get_object().contains("description") ? std::string(t.at("description").get_string()) : "";
      out.push_back(std::string(t.at("name").get_string()) + ":" + d);
    }
    return out;
  };
  auto noop = [](const base::Context&, const CallToolRequest&, const NoArgs&) { return TextResult(""); };
  struct Step {
    std::function<void()> change;
    std::vector<std::string> want;
  };
  // Step 0 lists the fixture's tools. Adding under an existing name replaces "add" in place.
  // Removing a name that is not there leaves the listing as it was.
  const std::vector<Step> steps = {
      {[] {}, {"add:Adds", "echo:"}},
      {[&] { server_.AddTool<NoArgs>(Named("zz"), noop); }, {"add:Adds", "echo:", "zz:"}},
      {[&] { server_.AddTool<NoArgs>(Named("add", "Replaced"), noop); }, {"add:Replaced", "echo:", "zz:"}},
      {[&] { server_.RemoveTools({"echo"}); }, {"add:Replaced", "zz:"}},
      {[&] { server_.RemoveTools({"not-there"}); }, {"add:Replaced", "zz:"}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].change();
    EXPECT_EQ(listing(), steps[i].want) << "after step " << i;
    // A second listing checks that the kept text is still right on reuse, not only when rebuilt.
    EXPECT_EQ(listing(), steps[i].want) << "listed twice after step " << i;
  }
}

// Counts the tools-changed notices a real client sees for a replacement, a removal, and a removal
// of an absent name.
TEST_F(ServerTest, ReplaceAndRemoveAnnounceChanges) {
  Start();
  std::atomic<int> changes{0};
  Client::Options opts;
  opts.on_tools_changed = [&] { ++changes; };
  auto client = Client::Connect(base::Context::Background(), client_end_, opts);
  ASSERT_TRUE(client) << client.error().message();
  auto ctx = base::Context::Background();

  server_.AddTool<NoArgs>(Named("add", "Replaced"),
                          [](const base::Context&, const CallToolRequest&, const NoArgs&) { return TextResult("new"); });
  // The replaced "add" now takes NoArgs, so an empty object is accepted and the new handler
  // answers.
  auto r = (*client)->CallTool(ctx, "add", bj::object());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content.at(0).text, "new");

  server_.RemoveTools({"not-there"});
  server_.RemoveTools({"echo"});
  auto tools = (*client)->ListTools(ctx);
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ(tools->at(0).description, "Replaced");
  // The replacement and the one real removal; the absent name sent nothing.
  // Notifications precede the list answer on the same connection.
  EXPECT_EQ(changes, 2);
  client_end_.reset();
}

TEST_F(ServerTest, ClientFollowsCursorsAcrossPages) {
  // A separate server whose Options end in 2 rather than 0. The client's ListTools must follow
  // cursors to gather all five tools.
  Server paged(Server::Options{{"paged", "1"}, "", 2});
  // Added out of order; the listing must still come back sorted by name.
  for (std::string n : {"e", "a", "d", "c", "b"})
    paged.AddTool<NoArgs>(Named(n), [](const base::Context&, const CallToolRequest&, const NoArgs&) { return TextResult(""); });
  auto [a, b] = NewInMemoryTransports();
  std::thread run([&, s = b] { (void)paged.Run(base::Context::Background(), s); });
  {
    // The client lives in an inner scope, so it is gone before this test closes its end and joins
    // the server.
    auto client = Client::Connect(base::Context::Background(), a, {});
    ASSERT_TRUE(client);
    auto tools = (*client)->ListTools(base::Context::Background());
    ASSERT_TRUE(tools) << tools.error().message();
    std::vector<std::string> names;
    for (const auto& t : *tools) names.push_back(t.name);
    EXPECT_THAT(names, ::testing::ElementsAre("a", "b", "c", "d", "e"));
  }
  // Closing the client's end ends the paged server's Run, so the join returns.
  a->Close();
  run.join();
}

TEST_F(ServerTest, PromptsAndResources) {
  Prompt greet;
  greet.name = "greet";
  greet.description = "Says hi";
  // "who" is required. The missing-argument case is refused before the handler runs, so
  // args.at("who") does not throw.
  greet.arguments = {{"who", "Whom", true}};
  Resource res;
  res.uri = "test://a";
  res.name = "a";
  res.mime_type = "text/plain";
  ResourceTemplate tmpl;
  tmpl.uri_template = "test://t/{id}/data";
  tmpl.name = "t";
  server_.AddPrompt(greet,
                    [](const base::Context&, const std::map<std::string, std::string>& args) -> base::Result<GetPromptResult> {
                      return GetPromptResult{"", {{"user", TextContent("hi " + args.at("who"))}}};
                    });
  server_.AddResource(res,
                      [](const base::Context&, const std::string& uri) -> base::Result<ReadResourceResult> {
                        return ReadResourceResult{{{uri, "text/plain", "alpha", std::nullopt}}};
                      });
  server_.AddResourceTemplate(tmpl,
                              [](const base::Context&, const std::string& uri) -> base::Result<ReadResourceResult> {
                                // The content has an empty text and a blob. The answer shows only
                                // the blob, with no "text" key.
                                return ReadResourceResult{{{uri, "application/octet-stream", "", "AAE="}}};
                              });
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})",
       R"({"prompts":[{"name":"greet","description":"Says hi","arguments":[{"name":"who","description":"Whom","required":true}]}]})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"greet","arguments":{"who":"Ann"}}})",
       R"({"messages":[{"role":"user","content":{"type":"text","text":"hi Ann"}}]})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"greet"}})",
       R"({"code":-32602,"message":"missing required prompt argument \"who\""})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})",
       R"({"resources":[{"uri":"test://a","name":"a","mimeType":"text/plain"}]})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/templates/list"})",
       R"({"resourceTemplates":[{"uriTemplate":"test://t/{id}/data","name":"t"}]})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"test://a"}})",
       R"({"contents":[{"uri":"test://a","mimeType":"text/plain","text":"alpha"}]})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"test://t/42/data"}})",
       R"({"contents":[{"uri":"test://t/42/data","mimeType":"application/octet-stream","blob":"AAE="}]})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"test://t/4/2/data"}})",
       R"({"code":-32002,"message":"resource not found: test://t/4/2/data","data":{"uri":"test://t/4/2/data"}})"},
  };
  for (const auto& c : cases) {
    bj::value r = Call(c.request);
    const bj::object& o = r.get_object();
    // Either the result or the error object is compared, whichever the reply holds.
    EXPECT_EQ(base::json::Write(o.contains("result") ? o.at("result") : o.at("error")), c.answer) << c.request;
  }
}

// After logging/setLevel "info", the debug line is dropped and the warning arrives with its logger
// name. Progress goes to the request's token.
TEST_F(ServerTest, ProgressAndLogNotificationsReachTheSession) {
  server_.AddTool<NoArgs>(Named("steps"), [](const base::Context&, const CallToolRequest& req, const NoArgs&) {
    req.NotifyProgress(1, 2, "half");
    req.Log("debug", "quiet");
    req.Log("warning", "loud", "steps");
    return TextResult("done");
  });
  Start();
  std::mutex mu;
  std::vector<std::string> seen;
  Client::Options opts;
  opts.on_notification = [&](const std::string& method, const bj::value& params) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(method + " " + base::json::Write(params));
  };
  auto client = Client::Connect(base::Context::Background(), client_end_, opts);
  ASSERT_TRUE(client);
  // Sets the level before the call, so the filtering applies to this tool's logs.
  ASSERT_TRUE((*client)->Request(base::Context::Background(), "logging/setLevel", bj::object{{"level", "info"}}));
  auto r = (*client)->Request(base::Context::Background(), "tools/call",
                              J(R"({"name":"steps","_meta":{"progressToken":"tok"}})"));
  ASSERT_TRUE(r);
  // on_notification runs off the test thread and takes mu, so the test takes it too. The notices
  // precede the reply on the connection, so both are already in seen.
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_THAT(seen, ::testing::ElementsAre(
                        R"(notifications/progress {"progressToken":"tok","progress":1,"total":2,"message":"half"})",
                        R"(notifications/message {"level":"warning","logger":"steps","data":"loud"})"));
  client_end_.reset();
}

// A 100 ms client deadline makes the call fail with kDeadlineExceeded and cancels the tool's
// context on the server.
TEST_F(ServerTest, DeadlineCancelsTheToolThroughNotification) {
  std::promise<std::string> seen;
  server_.AddTool<NoArgs>(Named("wait"), [&](const base::Context& ctx, const CallToolRequest&, const NoArgs&) {
    // done is true when the context ended within the 10 s wait. Err's message then says why.
    bool done = ctx.WaitFor(std::chrono::seconds(10));
    seen.set_value(done && ctx.Err() ? ctx.Err()->message() : "not cancelled");
    return TextResult("late");
  });
  Start();
  auto client = Client::Connect(base::Context::Background(), client_end_, {});
  ASSERT_TRUE(client);
  auto r = (*client)->CallTool(base::Context::Background().WithTimeout(std::chrono::milliseconds(100)), "wait", bj::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded));
  auto f = seen.get_future();
  // Waits at most 5 s, so a cancellation that never arrives fails rather than hangs.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), "context canceled");
  // The connection is still usable.
  EXPECT_TRUE((*client)->Ping(base::Context::Background()));
  client_end_.reset();
}

// A close while a call is pending must fail that call, and every later call, with kClosed.
TEST_F(ServerTest, ClosedTransportFailsPendingAndLaterCalls) {
  std::promise<void> entered;
  server_.AddTool<NoArgs>(Named("block"), [&](const base::Context& ctx, const CallToolRequest&, const NoArgs&) {
    entered.set_value();
    ctx.Wait();
    return TextResult("");
  });
  Start();
  auto client = Client::Connect(base::Context::Background(), client_end_, {});
  ASSERT_TRUE(client);
  auto pending = std::async(std::launch::async, [&] { return (*client)->CallTool(base::Context::Background(), "block", bj::object()); });
  // Waits until the handler is running, so the close meets a call in flight rather than one not
  // yet sent.
  entered.get_future().wait();
  client_end_->Close();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kClosed));
  // Fails at once, because the transport is closed, without reaching any server.
  auto later = (*client)->CallTool(base::Context::Background(), "add", bj::object());
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(kClosed));
  (*client)->Wait();
  client_end_.reset();
}

// The client exposes what initialize returned, and reports a server's JSON-RPC error as kRpcError
// with the server's message.
TEST_F(ServerTest, RpcErrorsReachTheClientAsErrors) {
  Start();
  auto client = Client::Connect(base::Context::Background(), client_end_, {});
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->server_info().name, "fixture");
  EXPECT_EQ((*client)->protocol_version(), "2025-11-25");
  EXPECT_EQ((*client)->instructions(), "Be brief.");
  auto r = (*client)->CallTool(base::Context::Background(), "missing", bj::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(jsonrpc::kRpcError));
  EXPECT_EQ(r.error().message(), R"(unknown tool "missing")");
  client_end_.reset();
}

// The stdio framing: newline-delimited messages over a pair of pipes.
TEST_F(ServerTest, ServesOverFileDescriptors) {
  // Two pipes, one for each direction. Descriptors not owned by a transport are closed by hand at
  // the end.
  int to_server[2], to_client[2];
  ASSERT_EQ(pipe(to_server), 0);
  ASSERT_EQ(pipe(to_client), 0);
  // The server reads what the client writes to to_server[1] and writes to to_client[1].
  auto server_end = NewFdTransport(to_server[0], to_client[1]);
  std::thread run([&] { (void)server_.Run(base::Context::Background(), server_end); });
  {
    auto client = Client::Connect(base::Context::Background(), NewFdTransport(to_client[0], to_server[1]), {});
    ASSERT_TRUE(client) << client.error().message();
    // The note holds a newline, which must not break the newline-delimited framing. The sum 1 + 2
    // still comes back as "3".
    auto r = (*client)->CallTool(base::Context::Background(), "add", J(R"({"a":1,"b":2,"note":"line\nbreak"})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content.at(0).text, "3");
    // Blank lines between messages are skipped.
    ASSERT_EQ(write(to_server[1], "\n\n", 2), 2);
    EXPECT_TRUE((*client)->Ping(base::Context::Background()));
  }
  // Our end closing ends the server's loop: its read sees end of file.
  close(to_server[1]);
  run.join();
  // The descriptors not already closed above.
  for (int fd : {to_server[0], to_client[0], to_client[1]}) close(fd);
}

// A peer that answers initialize and then stays silent. Keepalive pings every 100 ms go
// unanswered, and the client closes the connection.
TEST_F(ServerTest, UnansweredKeepAliveEndsTheConnection) {
  // A peer that reads but never answers after initialize.
  auto [ours, theirs] = NewInMemoryTransports();
  std::thread peer([t = theirs] {
    auto first = t->Receive();
    if (!first) return;
    auto id = J(*first).at("id");
    (void)t->Send(base::json::Write(jsonrpc::EncodeResult(
        id, J(R"({"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"mute","version":"0"}})"))));
    // Reads and discards until its transport fails, which ends the peer thread.
    while (t->Receive()) {
    }
  });
  Client::Options opts;
  opts.keepalive = std::chrono::milliseconds(100);
  auto client = Client::Connect(base::Context::Background(), ours, opts);
  ASSERT_TRUE(client);
  (*client)->Wait();
  EXPECT_TRUE((*client)->closed());
  // Drops the client before joining the peer, whose read loop ends only when its Receive fails.
  client->reset();
  peer.join();
}

}  // namespace
}  // namespace nuvra::mcp
