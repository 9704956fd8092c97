/*
 * Tests the request-path helpers of the server middleware and then the middleware itself, end to
 * end. The rule tests come first: the Accept fix-up, the choice of an early event stream, and the
 * body probes, where the probe is checked against a reference decode of described structs. The
 * fixture tests run a real Server behind a Listener. Each POST is matched to its process-monitor
 * record by a unique User-Agent, and the tests check recorded parameters, redaction, size limits,
 * completion timing and the size bound on records. The last test drives the locking writer from
 * four threads.
 */
#include "server/middleware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "base/json.h"
#include "base/record.h"
#include "monitor/monitor.h"
#include "monitor/test_support.h"
#include "server/server.h"
#include "server/test_support.h"
#include "tools/registration.h"

namespace nuvra::server {
namespace {

namespace bj = boost::json;
using testing::Exchange;
using testing::Listener;
using testing::ToolsCall;
using testing::Workspace;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The process monitor's hold passes when a test moves this clock.
const std::shared_ptr<monitor::testing::ManualTime> monitorTime = monitor::testing::InstallDefaultManualTime();

// Each pair is added in order, so a header given twice keeps both values.
httpx::HeaderMap HeadersOf(const Headers& h) {
  httpx::HeaderMap m;
  for (const auto& [k, v] : h) m.Add(k, v);
  return m;
}

// Each case runs fixAccept first and earlyStreamCandidate on the rewritten headers, so the
// expected early flag is judged after the fix-up. For example, "stream only" becomes both types
// and qualifies, while "json only" is left alone and does not. Content-Type is matched ignoring
// case, spaces and parameters, but "application/jsonx" is refused. The Accept test is a
// case-sensitive substring check, so "Application/JSON" is rewritten.
TEST(MiddlewareRulesTest, AcceptFixUpAndEarlyStreamCandidates) {
  const std::string call = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"x"}})";
  struct Case {
    std::string name;
    Headers headers;
    std::string body;
    std::string accept;  // after the fix-up
    bool early;
  };
  // The exact value fixAccept writes, and the value the "no accept" case must end with.
  const std::string both = "application/json, text/event-stream";
  const std::vector<Case> cases = {
      {"stream only is rewritten", {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}}, call, both, true},
      {"json only stays", {{"Content-Type", "application/json"}, {"Accept", "application/json"}}, call, "application/json", false},
      {"no accept", {{"Content-Type", "application/json"}}, call, both, true},
      {"json and any", {{"Content-Type", "application/json"}, {"Accept", "application/json, */*"}}, call, "application/json, */*", true},
      {"case-sensitive substring", {{"Content-Type", "application/json"}, {"Accept", "Application/JSON, text/event-stream"}}, call, both, true},
      {"capitals and charset", {{"Content-Type", " Application/JSON ; charset=utf-8"}, {"Accept", both}}, call, both, true},
      {"longer media type", {{"Content-Type", "application/jsonx"}, {"Accept", both}}, call, both, false},
      {"no content type", {{"Accept", both}}, call, both, false},
      {"no id", {{"Content-Type", "application/json"}}, R"({"method":"tools/call","params":{"name":"x"}})", both, false},
      {"null id", {{"Content-Type", "application/json"}}, R"({"id":null,"method":"tools/call"})", both, false},
      {"string id", {{"Content-Type", "application/json"}}, R"({"id":"a","method":"tools/call"})", both, true},
      {"tools/list", {{"Content-Type", "application/json"}}, R"({"id":1,"method":"tools/list"})", both, false},
      {"blank body", {{"Content-Type", "application/json"}}, "  \n", both, false},
      {"a list", {{"Content-Type", "application/json"}}, "[" + call + "]", both, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpx::HeaderMap h = HeadersOf(c.headers);
    detail::fixAccept(h);
    EXPECT_EQ(h.Get("Accept"), c.accept);
    EXPECT_EQ(detail::earlyStreamCandidate(h, c.body), c.early);
  }
}

// A non-empty params.name turns the label into "tools/call: " plus the name whatever the method
// is, as the prompts/get case shows. A list takes its first item's method. An empty list, text
// that is not JSON, an empty body or a non-string method give "unknown", but an object without a
// method gives empty strings.
TEST(MiddlewareRulesTest, BodyProbeLabels) {
  struct Case {
    std::string body, method, name, label;
  };
  const std::vector<Case> cases = {
      {R"({"method":"tools/call","params":{"name":"read"}})", "tools/call", "read", "tools/call: read"},
      {R"({"method":"prompts/get","params":{"name":"verify"}})", "prompts/get", "verify", "tools/call: verify"},
      {R"({"method":"initialize","params":{"clientInfo":{"name":"c","version":"1"}}})", "initialize", "", "initialize"},
      {R"({"method":"tools/list"})", "tools/list", "", "tools/list"},
      {R"([{"method":"ping"},{"method":"tools/list"}])", "ping", "", "ping"},
      {"[]", "unknown", "", "unknown"},
      {"not json", "unknown", "", "unknown"},
      {"", "unknown", "", "unknown"},
      {R"({"jsonrpc":"2.0"})", "", "", ""},
      {R"({"method":5})", "unknown", "", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto p = detail::probeBody(c.body);
    EXPECT_EQ(p.method, c.method);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.label, c.label);
  }
}

// The record decoder's reading of a body, member by member: what the
// request probe must give for every body, the awkward ones included.
struct refClientInfo {
  std::string name;
  std::string version;
};
// Describing the members lets base::json::Decode fill the struct from the matching JSON members;
// the probe must agree with that decode on every body below.
BOOST_DESCRIBE_STRUCT(refClientInfo, (), (name, version))
struct refParams {
  std::string name;
  // Optional, so it compares directly with RequestProbe::arguments, which is empty when nothing is
  // kept.
  std::optional<bj::object> arguments;
  refClientInfo clientInfo;
};
BOOST_DESCRIBE_STRUCT(refParams, (), (name, arguments, clientInfo))
struct refRequest {
  std::string method;
  refParams params;
};
BOOST_DESCRIBE_STRUCT(refRequest, (), (method, params))
struct refMethod {
  std::string method;
};
BOOST_DESCRIBE_STRUCT(refMethod, (), (method))

TEST(MiddlewareRulesTest, RequestProbeReadsBodiesAsTheRecordDecoderDoes) {
  // The bodies cover letter case and Unicode case folding in keys, duplicate keys, null members,
  // wrong types at each depth, lists with bad items, bare scalars, and empty or non-JSON text.
  const std::vector<std::string> bodies = {
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read","arguments":{"path":"a","n":[1,{"x":null}]}}})",
      R"({"METHOD":"tools/call","Params":{"NAME":"x","Arguments":{"k":1},"CLIENTINFO":{"Name":"ed","VERSION":"2"}}})",
      // Unicode case folding: the long s folds to s, the Kelvin sign to k.
      "{\"method\":\"initialize\",\"param\xC5\xBF\":{\"clientInfo\":{\"name\":\"c\",\"version\":\"\xE2\x84\xAA\"}}}",
      "{\"method\":\"initialize\",\"params\":{\"clientIn\xEF\xAC\x80o\":{\"name\":\"c\"}}}",
      // The exact key wins over one that only matches ignoring case; a later
      // one of either kind overwrites.
      R"({"Method":"a","method":"b"})",
      R"({"method":"a","Method":"b"})",
      R"({"params":{"name":"one"},"PARAMS":{"arguments":{"z":true}}})",
      R"({"method":null,"params":null})",
      R"({"method":"m","params":{"name":null,"arguments":null,"clientInfo":null}})",
      R"({"method":"m","params":{"arguments":{"a":1},"ARGUMENTS":null}})",
      // A member of the wrong type anywhere: nothing is kept.
      R"({"method":5})",
      R"({"method":"m","params":[]})",
      R"({"method":"m","params":"x"})",
      R"({"method":"m","params":{"name":1}})",
      R"({"method":"m","params":{"name":"n","arguments":[]}})",
      R"({"method":"m","params":{"name":"n","arguments":"a"}})",
      R"({"method":"m","params":{"clientInfo":{"name":"c","version":2}}})",
      R"({"method":"m","params":{"clientInfo":[]}})",
      R"({"method":"m","params":{"name":"n","other":{"deep":[1,2]}},"id":[]})",
      // Lists: the first item's method, when every item decodes.
      R"([{"method":"ping"},{"method":"tools/list"}])",
      R"([null,{"method":"ping"}])",
      R"([{"method":"ping"},null])",
      R"([{"method":"ping"},5])",
      R"([{"method":"ping"},{"method":[]}])",
      R"([{"params":1},{"method":"x"}])",
      R"([{"METHOD":"ping"}])",
      "[]", "[[]]", "5", "\"s\"", "null", "{}", "not json", "",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const auto parsed = base::json::Parse(body);
    const detail::RequestProbe got = detail::probeRequest(parsed);
    std::optional<refRequest> want;
    // Only an object is decoded as one whole request; a list goes through the fallback below.
    if (parsed && parsed->is_object())
      if (auto r = base::json::Decode<refRequest>(*parsed)) want = std::move(*r);
    std::string method = want ? want->method : "unknown";
    // The fallback runs only when the object path gave "unknown" or an empty method and the body
    // is a list. The whole list must decode as refMethod items, and then the first item gives the
    // method. For "[]" the decode gives an empty list, so the method stays "unknown".
    if ((method == "unknown" || method.empty()) && parsed && parsed->is_array()) {
      auto list = base::json::Decode<std::vector<refMethod>>(*parsed);
      if (list && !list->empty()) method = list->front().method;
    }
    const std::string name = want ? want->params.name : "";
    // decoded is true exactly when the whole object decode succeeded, and every kept member is
    // empty otherwise.
    EXPECT_EQ(got.decoded, want.has_value());
    EXPECT_EQ(got.probe.method, method);
    EXPECT_EQ(got.probe.name, name);
    // The label rule again: the name when it is non-empty, otherwise the method.
    EXPECT_EQ(got.probe.label, name.empty() ? method : "tools/call: " + name);
    EXPECT_EQ(got.arguments, want ? want->params.arguments : std::nullopt);
    EXPECT_EQ(got.clientName, want ? want->params.clientInfo.name : "");
    EXPECT_EQ(got.clientVersion, want ? want->params.clientInfo.version : "");
  }
}

// Serves Handler(), which is the monitored path, on a Listener over a test workspace. Two
// monitored tools answer "ok". Every workspace id passed to the public request hook is collected.
class MiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::New(ws.Manager());
    ASSERT_TRUE(s);
    srv = *s;
    // The hook may run on another thread than the test body, so ids are appended under mu and read
    // back under it.
    srv->SetPublicRequestHook([this](std::string_view id) {
      std::lock_guard<std::mutex> l(mu);
      hookCalls.emplace_back(id);
    });
    mcp::Tool t;
    t.input_schema = bj::object{{"type", "object"}};
    // echo is recorded normally, while the monitor withholds the arguments of
    // memory_record_summary, as a later test checks.
    for (std::string name : {"echo", "memory_record_summary"}) {
      t.name = name;
      ASSERT_TRUE(tools::registerMonitoredTool(srv->McpServer(), t, [](const base::Context&, const mcp::CallToolRequest&) {
        return base::Result<mcp::CallToolResult>(mcp::TextResult("ok"));
      }));
    }
    listener = std::make_unique<Listener>(srv->Handler());
  }
  // Stops serving before the server and the workspace are torn down.
  void TearDown() override { listener.reset(); }

  // POSTs body with a unique User-Agent and returns the answer and the record.
  std::pair<httpx::testing::RawResponse, std::optional<monitor::CallLog>> Post(const std::string& body,
                                                                                Headers extra = {},
                                                                                const Headers& base = testing::kJSONPost) {
    // The monitor is process-wide and keeps the logs of every test, so a fresh User-Agent per call
    // is the only key that finds this call's record.
    static std::atomic<int> n{0};
    const std::string ua = "mw-" + std::to_string(++n);
    Headers h = base;
    h.insert(h.end(), extra.begin(), extra.end());
    h.emplace_back("User-Agent", ua);
    auto r = Exchange(listener->port, "POST", "/mcp", body, h);
    std::optional<monitor::CallLog> rec;
    // Polls up to 200 times, 5 ms apart. httpStatus is added only after the answer is written, so
    // a record found without it is dropped and searched for again. rec is empty if it never
    // completes.
    for (int i = 0; i < 200; ++i) {
      for (const auto& l : monitor::Default().GetLogs())
        if (auto* v = l.Params.if_contains("userAgent"); v && *v == bj::value(ua)) rec = l;
      if (rec && rec->Params.contains("httpStatus")) break;
      rec.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {r, rec};
  }

  Workspace ws;
  std::shared_ptr<Server> srv;
  std::unique_ptr<Listener> listener;
  std::mutex mu;
  std::vector<std::string> hookCalls;
};

TEST_F(MiddlewareTest, RecordsTheCallParameters) {
  // The gateway headers become workspaceId and urlPath in the record, and the workspace id is also
  // handed to the public request hook.
  auto [r, rec] = Post(ToolsCall("echo", bj::object{{"path", "a.txt"}}), {{"X-Nuvra-Workspace-Id", "ws-1"},
                                                                        {"X-Nuvra-Original-Path", "/mcp/ws-1"}});
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Tool, "tools/call: echo");
  bj::object want{{"method", "tools/call"},
                  {"name", "echo"},
                  {"arguments", bj::object{{"path", "a.txt"}}},
                  {"sessionId", "stateless"},
                  {"userAgent", rec->Params.at("userAgent")},
                  {"workspaceId", "ws-1"},
                  {"urlPath", "/mcp/ws-1"},
                  {"httpStatus", 200},
                  {"respBytes", static_cast<std::int64_t>(r.body.size())}};
  // sessionId is checked on its own and then removed from both sides. Sorting the keys makes the
  // comparison ignore member order.
  bj::object got = rec->Params;
  // The monitor stores every key naming a session redacted.
  EXPECT_EQ(got.at("sessionId"), bj::value("[REDACTED]"));
  got.erase("sessionId");
  want.erase("sessionId");
  EXPECT_EQ(base::json::Write(base::json::SortedKeys(got)), base::json::Write(base::json::SortedKeys(want)));
  EXPECT_EQ(monitor::Default().GetToolCallStats().second.count("echo"), 1u);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(hookCalls.back(), "ws-1");
}

// What a call record keeps of its arguments: secret-looking keys in any
// letter case, nested and in arrays, and secrets inside texts, redacted.
TEST_F(MiddlewareTest, RecordedArgumentsAreRedacted) {
  // Secret-looking keys in mixed case, at the top level, nested and inside an array, plus secrets
  // embedded in strings: a bearer token and a password inside a URL.
  const bj::object args{
      {"PassWord", "p1"},
      {"path", "a.txt"},
      {"opts", bj::object{{"ACCESS_TOKEN", "t1"}, {"author", "Ann"}, {"list", bj::array{bj::object{{"x_Auth", 1}}}}}},
      {"cmds", bj::array{"curl -H 'BeArEr abc'", "git clone https://u:pw@h/r", "plain"}},
  };
  auto [r, rec] = Post(ToolsCall("echo", args));
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(rec);
  EXPECT_EQ(base::json::Write(base::json::SortedKeys(rec->Params.at("arguments"))),
            R"({"PassWord":"[REDACTED]","cmds":["curl -H 'BeArEr [REDACTED]'","git clone https://u:[REDACTED]@h/r",)"
            R"("plain"],"opts":{"ACCESS_TOKEN":"[REDACTED]","author":"Ann","list":[{"x_Auth":"[REDACTED]"}]},)"
            R"("path":"a.txt"})");
  // The whole serialised record is searched too, so no secret can survive in some other field.
  const std::string whole = base::json::Write(monitor::ToJSON(*rec));
  for (std::string_view secret : {"p1", "t1", "abc", "pw@"})
    EXPECT_EQ(whole.find(secret), std::string::npos) << secret;
}

// Without gateway headers, workspaceId and urlPath are recorded as empty strings and the hook
// receives "".
TEST_F(MiddlewareTest, WithheldMemoryArgumentsClientInfoAndNoGatewayHeaders) {
  auto [r1, mem] = Post(ToolsCall("memory_record_summary", bj::object{{"outcome", "private"}}));
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->Params.at("arguments"), bj::value(bj::object{{"redacted", "memory tool arguments"}}));
  EXPECT_EQ(mem->Params.at("workspaceId"), bj::value(""));
  EXPECT_EQ(mem->Params.at("urlPath"), bj::value(""));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(hookCalls.back(), "");
  }

  // The prefix leaves params open, so each POST below appends its own clientInfo and the closing
  // braces.
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)";
  auto [r2, named] = Post(init + R"("clientInfo":{"name":"editor","version":"9.1"}}})");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Tool, "initialize");
  EXPECT_EQ(named->Params.at("clientInfo"), bj::value(bj::object{{"name", "editor"}, {"version", "9.1"}}));
  // Requests other than tools/call record null arguments.
  EXPECT_EQ(named->Params.at("arguments"), bj::value(nullptr));
  auto [r3, anon] = Post(init + R"("clientInfo":{"name":"","version":"1"}}})");
  ASSERT_TRUE(anon);
  // A client name that is empty means no clientInfo member is kept at all.
  EXPECT_FALSE(anon->Params.contains("clientInfo"));
  auto [r4, session] = Post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Tool, "tools/list");
}

// A JSON text of exactly n bytes.
std::string ListBodyOf(std::size_t n) {
  std::string head = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","pad":")";
  // The head, the padding and the closing two bytes add up to exactly n, so n must be at least
  // head.size() + 2.
  return head + std::string(n - head.size() - 2, 'x') + "\"}";
}

// 10485760 is 10 × 1024 × 1024. One byte more is refused by the middleware before any record is
// made, so the monitor total stays unchanged. Exactly the limit passes the middleware and is
// recorded, and then the smaller MCP limit refuses it.
TEST_F(MiddlewareTest, TenMebibyteLimit) {
  ASSERT_EQ(kMaxMonitoredBody, 10485760u);
  const auto before = monitor::Default().GetSummary().Total;
  auto [over, none] = Post(ListBodyOf(10485761));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.Field("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(over.body, "request body too large or unreadable: http: request body too large\n");
  EXPECT_FALSE(none);
  EXPECT_EQ(monitor::Default().GetSummary().Total, before);

  // Recorded, but refused by the MCP layer for its own 4 MiB limit on the
  // declared length, so nobody buffers it and its method stays unknown.
  auto [at, rec] = Post(ListBodyOf(10485760));
  EXPECT_EQ(at.status, 413);
  EXPECT_EQ(at.Field("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(at.body, "Payload Too Large\n");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Tool, "unknown");
  EXPECT_EQ(rec->Params.at("httpStatus"), bj::value(413));
  EXPECT_EQ(rec->Params.at("respBytes"), bj::value(static_cast<std::int64_t>(at.body.size())));
  std::lock_guard<std::mutex> l(mu);
  // Two calls to the hook, one per request, including the one that was never recorded.
  EXPECT_EQ(hookCalls.size(), 2u);  // the hook runs before the body is read
}

// Only the headers are sent, with a Content-Length past each limit. Just past the MCP limit draws
// the MCP layer's message, and just past the monitored limit draws the middleware's, so the larger
// limit is checked first.
TEST_F(MiddlewareTest, DeclaredBodiesPastALimitAreAnsweredBeforeTheyArrive) {
  // Only the header is sent: an answer shows nothing waited for the body.
  struct Case {
    std::size_t declared;
    std::string body;
  };
  for (const Case& c : {Case{kMaxMCPBody + 1, "Payload Too Large\n"},
                        Case{kMaxMonitoredBody + 1, "request body too large or unreadable: http: request body too large\n"}}) {
    SCOPED_TRACE(c.declared);
    httpx::testing::RawConn conn(listener->port);
    ASSERT_TRUE(conn.Send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Accept: application/json\r\nContent-Length: " + std::to_string(c.declared) + "\r\n\r\n"));
    auto r = conn.ReadResponse();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, c.body);
  }
}

// A 200 completes as kSuccess with "HTTP 200" as its result. Any refusal completes as kError, with
// "HTTP <status>" as its error. Either way the record stays kPending until the monitor clock has
// moved kHoldMillis past the handover.
TEST_F(MiddlewareTest, CompletionFollowsTheStatus) {
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  struct Case {
    std::string name, body;
    Headers headers;
    int status;
    std::string_view recordStatus;
    std::string text;  // the record's result or error
  };
  const std::vector<Case> cases = {
      {"answered", list, {}, 200, monitor::kSuccess, "HTTP 200"},
      {"refused protocol version", list, {{"MCP-Protocol-Version", "1999-01-01"}}, 400, monitor::kError, "HTTP 400"},
      {"over the MCP layer's limit", ListBodyOf(kMaxMCPBody + 1), {}, 413, monitor::kError, "HTTP 413"},
      {"foreign second origin", ToolsCall("echo", bj::object{{"path", "a.txt"}}),
       {{"Origin", "http://localhost:5173"}, {"Origin", "http://evil.example"}}, 403, monitor::kError, "HTTP 403"},
  };
  ASSERT_TRUE(monitorTime) << "the process monitor was made before its clock could be replaced";
  // Reads a fresh copy of the log on each call, because the status changes between reads.
  const auto byID = [](std::int64_t id) -> std::optional<monitor::CallLog> {
    for (const auto& l : monitor::Default().GetLogs())
      if (l.ID == id) return l;
    return std::nullopt;
  };
  // Finishes held back by earlier tests end now, so each case below hands
  // the monitor a wake-up of its own.
  monitorTime->Advance(monitor::kHoldMillis);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count before the POST, so WaitScheduled can wait for exactly one new finish.
    const auto wakes = monitorTime->Scheduled("monitor-finish");
    auto [r, rec] = Post(c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Params.at("httpStatus"), bj::value(c.status));
    // The finish is handed over after the answer; it shows once the hold is over.
    ASSERT_TRUE(monitorTime->WaitScheduled("monitor-finish", wakes + 1));
    // One millisecond short of the hold, the record must still be pending; the final millisecond
    // completes it.
    monitorTime->Advance(monitor::kHoldMillis - 1);
    ASSERT_TRUE(byID(rec->ID));
    EXPECT_EQ(byID(rec->ID)->Status, monitor::kPending);
    monitorTime->Advance(1);
    auto done = byID(rec->ID);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->Status, c.recordStatus);
    EXPECT_EQ(done->Status == monitor::kSuccess ? done->Result : done->Error, c.text);
  }
}

// Refused requests are recorded, but a flood of large ones must not keep
// megabytes per record in memory or in the failed-call file.
TEST_F(MiddlewareTest, RefusedRequestsAreRecordedWithinTheRecordBound) {
  // 3000 strings of 1000 bytes make a call over 3 MB. It stays under the MCP limit, so only the
  // "size" case passes that limit, by padding the body to one byte past it.
  bj::array edits;
  for (int i = 0; i < 3000; ++i) edits.push_back(bj::string(std::string(1000, 'e')));
  const std::string call = ToolsCall("echo", bj::object{{"path", "a.txt"}, {"edits", std::move(edits)}});
  ASSERT_GT(call.size(), 3000000u);
  // A 3 MiB non-JSON body whose "BODY" prefix must never reach the record.
  const std::string text_body = "BODY" + std::string(3 << 20, 'b');
  const Headers text_post = {{"Content-Type", "text/plain"}, {"Accept", "application/json, text/event-stream"}};
  struct Case {
    std::string name;
    std::string body;
    Headers base, extra;
    int status;
  };
  const std::vector<Case> cases = {
      {"content type", call, text_post, {}, 415},
      {"content type, not JSON", text_body, text_post, {}, 415},
      {"host", call, testing::kJSONPost, {{"Host", "evil.example"}}, 403},
      {"origin", call, testing::kJSONPost, {{"Origin", "https://evil.example"}}, 403},
      {"size", call + std::string(kMaxMCPBody - call.size() + 1, ' '), testing::kJSONPost, {}, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [r, rec] = Post(c.body, c.extra, c.base);
    EXPECT_EQ(r.status, c.status);
    ASSERT_TRUE(rec);
    const std::string line = base::json::Write(monitor::ToJSON(*rec));
    EXPECT_LE(line.size(), monitor::kMaxRecordBytes);
    EXPECT_EQ(line.find("BODY"), std::string::npos);
    EXPECT_EQ(rec->Params.at("httpStatus"), bj::value(c.status));
    // Even a refused call, sent as text/plain, is probed as JSON, so its label and a small
    // argument are still recorded. The padded "size" body is a different string and skips this
    // check.
    if (c.body == call) {
      EXPECT_EQ(rec->Tool, "tools/call: echo");
      EXPECT_EQ(rec->Params.at("arguments").at("path"), "a.txt");
    }
  }
}

// Probe flags any two overlapping Write calls, and the yield widens the window in which an overlap
// could happen. statusRecorder sits under the locking writer, and its plain byte counter and
// Probe's string are only exact if every write is serialised. Four threads write 2000 times each,
// 8 bytes a time, which is 64000 bytes.
TEST(LockingWriterTest, PingsAndAnswerNeverInterleave) {
  // A writer that fails the test when two writes overlap.
  struct Probe final : httpx::ResponseWriter {
    httpx::HeaderMap h;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::string out;
    httpx::HeaderMap& Header() override { return h; }
    void WriteHeader(int) override {}
    base::Result<std::size_t> Write(std::string_view b) override {
      if (inside.fetch_add(1) != 0) overlapped = true;
      out.append(b);
      std::this_thread::yield();
      inside.fetch_sub(1);
      return b.size();
    }
    base::Status Flush() override { return base::Ok(); }
  } probe;
  detail::statusRecorder rec(probe);
  detail::lockingResponseWriter lw(rec);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) (void)lw.Write(": ping\n\n");
    });
  for (auto& t : ts) t.join();
  EXPECT_FALSE(probe.overlapped);
  EXPECT_EQ(rec.bytes, 4 * 2000 * 8);
  EXPECT_EQ(probe.out.size(), 4u * 2000 * 8);
}

}  // namespace
}  // namespace nuvra::server
