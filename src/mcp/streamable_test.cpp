/*
 * Drives the stateless streamable HTTP handler in process and over loopback, checking statuses,
 * content types and exact bodies. The StreamableTest fixture builds a Server with one tool,
 * double, and a handler that allows two extra hosts. Serve turns a method, headers, a body and a
 * host into an httpx::Request, calls the handler synchronously and returns the Recorder that
 * captured the answer. Tests that need a blocking tool add one named wait and synchronise with it
 * through promises. The last test swaps Recorder for a real httpx server and the streamable client
 * transport, so both ends of the layer meet.
 */
#include "mcp/streamable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/json.h"
#include "mcp/client.h"

namespace nuvra::mcp {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A ResponseWriter that keeps the answer in memory: the first status set wins, a Write before any
// status counts as 200 as in a real HTTP server, and flushes are only counted.
class Recorder final : public httpx::ResponseWriter {
 public:
  httpx::HeaderMap& Header() override { return header; }
  void WriteHeader(int s) override {
    // Only the first WriteHeader counts, as in HTTP, where a status can be sent once.
    if (status == 0) status = s;
  }
  base::Result<std::size_t> Write(std::string_view b) override {
    if (status == 0) status = 200;
    body.append(b);
    return b.size();
  }
  base::Status Flush() override {
    ++flushes;
    return base::Ok();
  }

  httpx::HeaderMap header;
  int status = 0;
  std::string body;
  int flushes = 0;
};

// Boost.Describe exposes each struct's members (none for NoArgs, n for NArgs) so AddTool can
// decode tool arguments into them; the invalid-arguments case shows n is checked as an integer.
struct NoArgs {};
BOOST_DESCRIBE_STRUCT(NoArgs, (), ())
struct NArgs {
  int n = 0;
};
BOOST_DESCRIBE_STRUCT(NArgs, (), (n))

Tool Named(std::string name) {
  Tool t;
  t.name = std::move(name);
  return t;
}

class StreamableTest : public ::testing::Test {
 protected:
  StreamableTest() : server_(Server::Options{{"fixture", "1.0"}, "", 0}) {
    // double counts its runs in runs_ and reports progress 1 before its result, so a streamed call
    // shows a progress event ahead of the answer; for example, 21 gives 42.
    server_.AddTool<NArgs>(Named("double"), [this](const base::Context&, const CallToolRequest& req, const NArgs& in) {
      ++runs_;
      req.NotifyProgress(1);
      return TextResult(std::to_string(in.n * 2));
    });
    StreamableOptions opts;
    // riverave.example is accepted only as written; the leading dot accepts tunnel.example and any
    // name under it, but not eviltunnel.example.
    opts.allowed_hosts = {"riverave.example", ".tunnel.example"};
    handler_ = NewStreamableHandler(server_, opts);
  }

  // Host goes into both r.host and the Host header, headers are added with Add so a repeated name
  // stays two values, and the handler runs on the calling thread, so the Recorder is complete on
  // return.
  Recorder Serve(std::string method, const Headers& headers, std::string body, std::string host = "127.0.0.1:4000") {
    httpx::Request r;
    r.method = std::move(method);
    r.path = r.target = "/mcp";
    r.host = host;
    r.header.Set("Host", host);
    for (const auto& [k, v] : headers) r.header.Add(k, v);
    r.SetBody(std::move(body));
    Recorder w;
    handler_(r, w);
    return w;
  }

  Server server_;
  httpx::Handler handler_;
  std::atomic<int> runs_{0};
};

// kJSON admits only JSON, so answers come as one JSON line; kBoth also admits the event stream,
// which the handler then answers with.
const Headers kJSON = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
const Headers kBoth = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
constexpr std::string_view kList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
// progressToken 7 makes the tool's NotifyProgress appear as a notification in streamed answers; 21
// doubled gives the 42 in kCallResult.
constexpr std::string_view kCall = R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"double","arguments":{"n":21},"_meta":{"progressToken":7}}})";
constexpr std::string_view kCallResult = R"({"jsonrpc":"2.0","id":"c","result":{"content":[{"type":"text","text":"42"}]}})";

// Takes h by value and appends, so nested With calls build repeated fields such as two Origin
// values.
Headers With(Headers h, std::string k, std::string v) {
  h.emplace_back(std::move(k), std::move(v));
  return h;
}

// Covers an absent versus an empty Accept (both types versus neither), letter case, spaces, tabs
// and parameters, wildcards, values split over several Accept fields, and names that merely start
// with a known type.
TEST(AcceptedTypes, ReadsEveryFieldAndEveryListedType) {
  struct Case {
    Headers headers;
    bool json, stream;
  } cases[] = {
      {{}, true, true},  // no Accept at all admits both
      {{{"Accept", "application/json"}}, true, false},
      {{{"Accept", "application/json, text/event-stream"}}, true, true},
      {{{"accept", " TEXT/Event-Stream ;q=0.5 ,\tApplication/JSON;charset=utf-8"}}, true, true},
      {{{"Accept", "text/event-stream"}}, false, true},
      {{{"Accept", "application/*"}}, true, false},
      {{{"Accept", "text/*"}}, false, true},
      {{{"Accept", "*/*"}}, true, true},
      {{{"Accept", "text/html"}, {"Accept", "text/event-stream"}}, false, true},
      {{{"Accept", "application/jsonx, application/json+x, text/event-streamy"}}, false, false},
      {{{"Accept", ""}}, false, false},
  };
  for (const auto& c : cases) {
    httpx::HeaderMap h;
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    const AcceptedTypes a = AcceptedTypesOf(h);
    // Names the last Accept value in failure messages.
    const std::string what = c.headers.empty() ? "(none)" : c.headers.back().second;
    EXPECT_EQ(a.json, c.json) << what;
    EXPECT_EQ(a.stream, c.stream) << what;
  }
}

// Each case states the status, the Content-Type and, when want_body is not empty, the exact body.
// "foreign second origin" shows that every Origin value is checked, not only the first, and "no
// accept streams" shows that a request without Accept is answered as an event stream.
TEST_F(StreamableTest, StatusTable) {
  struct Case {
    std::string name;
    std::string method;
    Headers headers;
    std::string body;
    int status;
    std::string content_type;
    std::string want_body;  // exact
  } cases[] = {
      {"get", "GET", kJSON, "", 405, "application/json",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Method Not Allowed: stateless server, use POST"}})" "\n"},
      {"delete", "DELETE", {}, "", 405, "application/json",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Method Not Allowed: stateless server, use POST"}})" "\n"},
      {"foreign origin", "POST", With(kJSON, "Origin", "https://evil.example"), std::string(kList), 403,
       "text/plain; charset=utf-8", "Forbidden: invalid Origin header\n"},
      {"null origin", "POST", With(kJSON, "Origin", "null"), std::string(kList), 403, "text/plain; charset=utf-8",
       "Forbidden: invalid Origin header\n"},
      {"foreign second origin", "POST",
       With(With(kJSON, "Origin", "http://localhost:5173"), "Origin", "https://evil.example"), std::string(kList), 403,
       "text/plain; charset=utf-8", "Forbidden: invalid Origin header\n"},
      {"loopback origin", "POST", With(kJSON, "Origin", "http://localhost:5173"), std::string(kList), 200,
       "application/json", ""},
      {"text body", "POST", {{"Content-Type", "text/plain"}}, std::string(kList), 415, "text/plain; charset=utf-8",
       "Unsupported Media Type: Content-Type must be application/json\n"},
      {"no content type", "POST", {}, std::string(kList), 415, "text/plain; charset=utf-8",
       "Unsupported Media Type: Content-Type must be application/json\n"},
      {"json with charset", "POST", {{"Content-Type", "Application/JSON; charset=utf-8"}, {"Accept", "application/json"}},
       std::string(kList), 200, "application/json", ""},
      {"over 4 MiB", "POST", kJSON, std::string((4 << 20) + 1, ' '), 413, "text/plain; charset=utf-8", "Payload Too Large\n"},
      {"unsupported version", "POST", With(kJSON, "MCP-Protocol-Version", "2024-01-01"), std::string(kList), 400,
       "application/json",
       R"x({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Bad Request: unsupported protocol version \"2024-01-01\" (supported: 2025-11-25, 2025-06-18, 2025-03-26, 2024-11-05)"}})x" "\n"},
      {"bad json", "POST", kJSON, "{", 400, "application/json", ""},
      {"notification", "POST", kJSON, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, "", ""},
      {"response", "POST", kJSON, R"({"jsonrpc":"2.0","id":9,"result":{}})", 202, "", ""},
      {"invalid message", "POST", kJSON, R"({"jsonrpc":"2.0","id":3})", 400, "application/json", ""},
      {"list without initialize", "POST", kJSON, std::string(kList), 200, "application/json", ""},
      {"call as json", "POST", kJSON, std::string(kCall), 200, "application/json", std::string(kCallResult) + "\n"},
      {"call as stream", "POST", kBoth, std::string(kCall), 200, "text/event-stream",
       "event: message\ndata: " R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":7,"progress":1}})"
       "\n\nevent: message\ndata: " + std::string(kCallResult) + "\n\n"},
      {"no accept streams", "POST", {{"Content-Type", "application/json"}}, std::string(kCall), 200, "text/event-stream", ""},
      {"text/* streams", "POST", {{"Content-Type", "application/json"}, {"Accept", "text/*"}}, std::string(kCall), 200,
       "text/event-stream", ""},
      {"unknown method", "POST", kJSON, R"({"jsonrpc":"2.0","id":1,"method":"x/y"})", 200, "application/json",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: \"x/y\""}})" "\n"},
      {"unknown tool", "POST", kJSON, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope"}})", 200,
       "application/json", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown tool \"nope\""}})" "\n"},
      {"invalid arguments", "POST", kJSON,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"double","arguments":{"n":"x"}}})", 200,
       "application/json",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"validating \"arguments\": property \"n\": want integer, got string"}],"isError":true}})" "\n"},
      {"batch, old version", "POST", kJSON,
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":2,"method":"ping"}])",
       200, "application/json", R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":2,"result":{}}])" "\n"},
      {"batch, 2024-11-05", "POST", With(kJSON, "MCP-Protocol-Version", "2024-11-05"),
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 200, "application/json", R"([{"jsonrpc":"2.0","id":1,"result":{}}])" "\n"},
      {"batch, 2025-06-18", "POST", With(kJSON, "MCP-Protocol-Version", "2025-06-18"),
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 400, "application/json",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Bad Request: batches are not allowed in protocol version 2025-06-18"}})" "\n"},
      {"empty batch", "POST", kJSON, "[]", 400, "application/json",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Bad Request: empty batch"}})" "\n"},
      {"session id ignored", "POST", With(kJSON, "Mcp-Session-Id", "abc"), R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 200,
       "application/json", R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n"},
  };
  // runs_ is reset for each case; every 202 must have an empty body, and no answer may carry
  // Mcp-Session-Id because the handler issues none.
  for (const auto& c : cases) {
    runs_ = 0;
    Recorder w = Serve(c.method, c.headers, c.body);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.header.Get("Content-Type"), c.content_type) << c.name;
    if (!c.want_body.empty()) {
      EXPECT_EQ(w.body, c.want_body) << c.name;
    }
    if (c.status == 202) {
      EXPECT_EQ(w.body, "") << c.name;
    }
    EXPECT_FALSE(w.header.Has("Mcp-Session-Id")) << c.name;
  }
  // A 405 names POST in Allow.
  EXPECT_EQ(Serve("GET", {}, "").header.Get("Allow"), "POST");
  // Only the prefix is fixed; the rest is the parser's own message.
  EXPECT_THAT(Serve("POST", kJSON, "{").body, ::testing::StartsWith(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: )"));
  // A validation failure does not run the handler.
  runs_ = 0;
  Serve("POST", kJSON, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"double","arguments":{}}})");
  EXPECT_EQ(runs_, 0);
}

// Numeric ids must come back as written, from the largest 64-bit unsigned value to the smallest
// 64-bit signed one. One past either end, fractions and overflowing numbers are refused with id
// null, as are ids of other JSON types.
TEST_F(StreamableTest, IdsAreEchoedExactlyOrAnsweredWithNull) {
  struct Case {
    std::string id;    // as sent
    int status;
    std::string want;  // the whole answer
  } cases[] = {
      {"18446744073709551615", 200, R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})"},
      {"-9223372036854775808", 200, R"({"jsonrpc":"2.0","id":-9223372036854775808,"result":{}})"},
      {"9007199254740993", 200, R"({"jsonrpc":"2.0","id":9007199254740993,"result":{}})"},
      // The same string, in the writer's spelling.
      {R"("x\u00e9")", 200, "{\"jsonrpc\":\"2.0\",\"id\":\"x\xc3\xa9\",\"result\":{}}"},
      {"18446744073709551616", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be an integer within 64 bits"}})"},
      {"-9223372036854775809", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be an integer within 64 bits"}})"},
      {"1.5", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be an integer within 64 bits"}})"},
      {"1e999", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: number out of range"}})"},
      {R"({"a":1})", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string or a number"}})"},
      {"[7]", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string or a number"}})"},
      {"false", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string or a number"}})"},
  };
  for (const auto& c : cases) {
    // The id is spliced in as raw JSON text, so each case reaches the parser spelt exactly as
    // listed.
    Recorder w = Serve("POST", kJSON, R"({"jsonrpc":"2.0","id":)" + c.id + R"(,"method":"ping"})");
    EXPECT_EQ(w.status, c.status) << c.id;
    // Every answer, error or not, is one JSON text followed by a newline.
    EXPECT_EQ(w.body, c.want + "\n") << c.id;
  }
  // A message invalid for another reason keeps its (valid) id.
  EXPECT_EQ(Serve("POST", kJSON, R"({"jsonrpc":"1.0","id":5,"method":"ping"})").body,
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""}})" "\n");
}

// Depth past the parser's limit is a parse error, not an invalid request, so the answer is -32700
// with id null.
TEST_F(StreamableTest, NestingPastTheLimitIsAParseError) {
  auto nested = [](int levels) {
    return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}}";
  };
  // The message object and params take two of the 128 levels.
  Recorder ok = Serve("POST", kJSON, nested(base::json::kMaxDepth - 2));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
  // With 128 levels, 126 arrays give 128 and pass, while 127 give 129 and fail; 9990 checks that
  // very deep input fails the same way.
  for (int levels : {base::json::kMaxDepth - 1, 9990}) {
    Recorder deep = Serve("POST", kJSON, nested(levels));
    EXPECT_EQ(deep.status, 400) << levels;
    EXPECT_EQ(deep.body, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: invalid JSON: too deep"}})" "\n")
        << levels;
  }
}

// Accepted: any 127.x.y.z, localhost in any letter case and [::1], with or without a port, plus
// the configured names. Refused: lookalikes such as localhost.evil and eviltunnel.example, other
// addresses, and an empty Host.
TEST_F(StreamableTest, HostMustBeLoopbackOrConfigured) {
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:4000", 200}, {"127.9.9.9", 200},        {"localhost", 200},        {"LOCALHOST:1", 200},
      {"[::1]:4000", 200},     {"riverave.example", 200}, {"a.tunnel.example", 200}, {"tunnel.example:443", 200},
      {"evil.example", 403},   {"localhost.evil", 403},   {"10.0.0.1:4000", 403},    {"", 403},
      {"eviltunnel.example", 403},
  };
  for (const auto& c : cases) {
    Recorder w = Serve("POST", kJSON, std::string(kList), c.host);
    EXPECT_EQ(w.status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(w.body, "Forbidden: invalid Host header\n") << c.host;
    }
  }
  // Refused before the method is looked at.
  EXPECT_EQ(Serve("GET", {}, "", "evil.example").status, 403);
}

// For each supported version, the initialize answer repeats the one the client asked for rather
// than the newest.
TEST_F(StreamableTest, InitializeEchoesSupportedVersion) {
  for (std::string v : {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"}) {
    Recorder w = Serve("POST", kJSON,
                       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + v +
                           R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    EXPECT_THAT(w.body, ::testing::HasSubstr(R"("protocolVersion":")" + v + "\"")) << v;
  }
}

// Two POSTs share only the server: notifications/cancelled naming id 77 in one must stop the call
// running in the other, and that call still ends with 200.
TEST_F(StreamableTest, CancelledNotificationInItsOwnPostCancelsTheCall) {
  std::promise<void> entered;
  std::promise<std::string> outcome;
  server_.AddTool<NoArgs>(Named("wait"), [&](const base::Context& ctx, const CallToolRequest&, const NoArgs&) {
    entered.set_value();
    outcome.set_value(ctx.WaitFor(std::chrono::seconds(10)) ? ctx.Err()->message() : "not cancelled");
    return TextResult("");
  });
  // The call runs on its own thread because the handler blocks until the tool returns.
  auto call = std::async(std::launch::async, [&] {
    return Serve("POST", kJSON, R"({"jsonrpc":"2.0","id":77,"method":"tools/call","params":{"name":"wait"}})");
  });
  // Waiting for entry ensures the call is running before the cancellation is sent; sent earlier,
  // the cancellation would name no running request.
  entered.get_future().wait();
  EXPECT_EQ(Serve("POST", kJSON, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":77}})").status, 202);
  auto f = outcome.get_future();
  // The wait is bounded, so a lost cancellation fails the test instead of hanging it for the
  // tool's 10 s.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), "context canceled");
  EXPECT_EQ(call.get().status, 200);
}

// The request's context reaches the tool: its values (the call id the
// middleware sets) and its end (the client gone).
TEST_F(StreamableTest, RequestContextReachesTheTool) {
  std::promise<std::string> outcome;
  server_.AddTool<NoArgs>(Named("wait"), [&](const base::Context& ctx, const CallToolRequest&, const NoArgs&) {
    std::string id = ctx.Value(base::kCallIDKey).value_or("none");
    outcome.set_value(id + " " + (ctx.WaitFor(std::chrono::seconds(10)) ? ctx.Err()->message() : "not cancelled"));
    return TextResult("");
  });
  httpx::Request r;
  r.method = "POST";
  r.host = "localhost";
  r.header.Set("Content-Type", "application/json");
  r.SetBody(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})");
  // The context carries call id 42 and a 50 ms deadline; the tool reporting "42 context deadline
  // exceeded" shows that both the value and the deadline pass through unchanged.
  r.ctx = base::Context::Background().WithValue(std::string(base::kCallIDKey), "42").WithTimeout(std::chrono::milliseconds(50));
  Recorder w;
  handler_(r, w);
  EXPECT_EQ(outcome.get_future().get(), "42 context deadline exceeded");
}

// A body parsed further out is taken as is; one replaced after the parse is
// parsed again rather than answered from the stale value.
TEST_F(StreamableTest, BodyParsedFurtherOutIsTakenUnlessReplaced) {
  struct Case {
    const char* what;
    std::string parsed;  // handed on as the parsed body
    std::string body;    // set before (or, when replaced, after) the parse
    bool replaced;
    std::string_view want;
  };
  // five doubles to 10, distinct from kCall's 42, so the answer shows whether the handler used the
  // parsed value or the body bytes.
  const std::string five = R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"double","arguments":{"n":5}}})";
  const Case cases[] = {
      {"same bytes", std::string(kCall), std::string(kCall), false, kCallResult},
      {"parsed value wins", five, std::string(kCall), false,
       R"({"jsonrpc":"2.0","id":"c","result":{"content":[{"type":"text","text":"10"}]}})"},
      {"body replaced", std::string(kList), std::string(kCall), true, kCallResult},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    httpx::Request r;
    r.method = "POST";
    r.path = r.target = "/mcp";
    r.host = "127.0.0.1:4000";
    r.header.Set("Host", r.host);
    for (const auto& [k, v] : kJSON) r.header.Add(k, v);
    // Unless the case is replaced, the body is set first, so parsed_body is the later parse.
    // Replaced sets the body afterwards, and the expected kCallResult, not a tools/list answer,
    // shows the handler parsed the new bytes.
    if (!c.replaced) r.SetBody(c.body);
    auto v = base::json::Parse(c.parsed);
    ASSERT_TRUE(v);
    r.parsed_body = std::make_shared<boost::json::value>(std::move(*v));
    if (c.replaced) r.SetBody(c.body);
    Recorder w;
    handler_(r, w);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, std::string(c.want) + "\n");
    EXPECT_FALSE(r.parsed_body) << "the handler keeps no moved-from value in the request";
  }
}

// The layer over real loopback HTTP: our client through the streamable
// client transport against our handler on the httpx server.
TEST_F(StreamableTest, ClientOverLoopbackHTTP) {
  std::promise<void> entered;
  std::promise<std::string> outcome;
  server_.AddTool<NoArgs>(Named("wait"), [&](const base::Context& ctx, const CallToolRequest&, const NoArgs&) {
    entered.set_value();
    outcome.set_value(ctx.WaitFor(std::chrono::seconds(10)) ? ctx.Err()->message() : "not cancelled");
    return TextResult("");
  });
  // The fixture's handler is served by a real httpx server on an OS-chosen loopback port.
  auto http = httpx::Server::New(handler_);
  auto port = http->Listen("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().message();
  http->Start();
  std::string url = fmt::format("http://127.0.0.1:{}/mcp", *port);
  {
    auto client = Client::Connect(base::Context::Background(), NewStreamableClientTransport(url), {});
    ASSERT_TRUE(client) << client.error().message();
    // The handshake settles on 2025-11-25, the newest of the supported versions.
    EXPECT_EQ((*client)->protocol_version(), "2025-11-25");
    auto tools = (*client)->ListTools(base::Context::Background());
    ASSERT_TRUE(tools) << tools.error().message();
    // The two tools are double and wait.
    EXPECT_EQ(tools->size(), 2u);
    auto r = (*client)->CallTool(base::Context::Background(), "double", bj::object{{"n", 4}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->content.at(0).text, "8");
    auto unknown = (*client)->CallTool(base::Context::Background(), "nope", bj::object());
    ASSERT_FALSE(unknown);
    // A JSON-RPC error answer surfaces as the call's error, carrying the server's message.
    EXPECT_EQ(unknown.error().message(), R"(unknown tool "nope")");

    // When the client's 200 ms deadline passes, its call fails with deadline exceeded, while the
    // tool sees its own context canceled rather than timed out.
    auto slow = (*client)->CallTool(base::Context::Background().WithTimeout(std::chrono::milliseconds(200)), "wait", bj::object());
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().Is(base::kDeadlineExceeded));
    auto f = outcome.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), "context canceled");
  }
  // A server that is not there fails the handshake instead of hanging.
  auto none = Client::Connect(base::Context::Background().WithTimeout(std::chrono::seconds(5)),
                              NewStreamableClientTransport("http://127.0.0.1:1/mcp"), {});
  // Nothing listens on port 1, so Connect fails fast, and the error is not the 5 s deadline.
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().Is(base::kDeadlineExceeded));
  (void)http->Shutdown(std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace nuvra::mcp
