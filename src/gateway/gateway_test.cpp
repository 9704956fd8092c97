/*
 * Exercises the gateway end to end over loopback. The fixture builds a Gateway with two workspace
 * entries, registers an "echo" and a "slow" tool on the first instance only, starts it on a port
 * the system picks, and records every id handed to the public request hook. Tests then drive raw
 * HTTP exchanges or an MCP client against the normal listener and the tunnel listener, and check
 * statuses, bodies, stream framing and the records the process monitor keeps. The monitor's clock
 * is replaced by a manual one at static initialisation, so a test must advance it before held
 * finishes appear. TearDown puts the keepalive interval and the tunnel header time-out back, so
 * one test's overrides do not reach the next.
 */
#include "gateway/gateway.h"

#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "base/json.h"
#include "crash/crash.h"
#include "mcp/client.h"
#include "mcp/streamable.h"
#include "monitor/monitor.h"
#include "monitor/test_support.h"
#include "server/test_support.h"
#include "tools/registration.h"

namespace nuvra::gateway {

// A tool body that writes through a bad pointer, with external linkage so its
// name shows in the reported stack. Unmapped but not null, so sanitizer
// builds fault the same way.
volatile std::uintptr_t g_nowhere = 16;
// The store goes through g_nowhere, which is volatile, so the compiler cannot fold the address
// away. Its value of 16 is why the crash test expects "address 0x10" in the report, and noinline
// keeps this function's own frame in the stack.
[[gnu::noinline]] void GatewayTestWriteThroughNull() { *reinterpret_cast<volatile int*>(g_nowhere) = 1; }

namespace {

namespace bj = boost::json;
using server::testing::Exchange;
using server::testing::kJSONPost;
using server::testing::ToolsCall;
using server::testing::Workspace;
using Headers = std::vector<std::pair<std::string, std::string>>;

// An initialize call that any routed workspace answers with its serverInfo. Tests use it as the
// cheapest request that reaches an instance.
constexpr char kInitialize[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// The process monitor's hold passes when a test moves this clock.
const std::shared_ptr<monitor::testing::ManualTime> monitorTime = monitor::testing::InstallDefaultManualTime();

// A minimal tool description whose input schema only says "object", shared by every tool these
// tests register.
mcp::Tool ObjectTool(std::string name) {
  mcp::Tool t;
  t.name = std::move(name);
  t.description = "test tool";
  t.input_schema = bj::object{{"type", "object"}};
  return t;
}

// The retained record whose parameters hold userAgent `ua`.
std::optional<monitor::CallLog> RecordByAgent(const std::string& ua) {
  // Scans the whole retained log and returns the first match in GetLogs order. Tests keep agents
  // unique so that this first match is the one they mean; RoutesTable, for one, adds the case
  // index and the pid.
  for (const auto& l : monitor::Default().GetLogs())
    if (auto* v = l.Params.if_contains("userAgent"); v && v->is_string() && v->get_string() == ua) return l;
  return std::nullopt;
}

// The mode is passed through unchanged, including odd values such as "WRITE " with its trailing
// space. Read is only the default when a test gives none.
workspace::Entry EntryFor(const std::string& id, const std::string& root, std::string mode = "read") {
  workspace::Entry e;
  e.ID = id;
  e.Root = root;
  e.OutsideAccess = std::move(mode);
  return e;
}

// Each test gets a freshly started gateway with two instances. Only kID carries the echo and slow
// tools; kOther is served but has no extra tools.
class GatewayTest : public ::testing::Test {
 protected:
  static constexpr char kID[] = "11111111-2222-4333-8444-555555555555";
  static constexpr char kOther[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

  void SetUp() override {
    // The second workspace's root must exist before New, because New fails with "load workspace
    // ..." for a missing root, as InstancesCarryTheEntrysIdAndMode shows.
    ASSERT_TRUE(base::files::MkdirAll(ws.dir.Sub("other")));
    auto g = Gateway::New(ws.Manager(), {EntryFor(kID, ws.root), EntryFor(kOther, ws.dir.Sub("other"))});
    ASSERT_TRUE(g) << g.error().message();
    gw = std::move(*g);
    // The hook is called from the gateway's side while tests read hookIDs from their own thread,
    // so both sides take hookMu.
    gw->SetPublicRequestHook([this](std::string_view id) {
      std::lock_guard<std::mutex> l(hookMu);
      hookIDs.emplace_back(id);
    });
    // Port 0 lets the system choose a free port; the real one is only known after Start, through
    // Port().
    gw->SetListenAddress("127.0.0.1", 0);
    ASSERT_TRUE(gw->Start());
    port = gw->Port();
    // Tools are registered after Start, on the already running instance, and only on the kID
    // entry.
    for (const auto& inst : gw->Instances()) {
      if (inst.Entry.ID != kID) continue;
      auto& m = inst.Server->McpServer();
      ASSERT_TRUE(tools::registerMonitoredTool(m, ObjectTool("echo"), [](const base::Context&, const mcp::CallToolRequest& req) {
        return base::Result<mcp::CallToolResult>(mcp::TextResult(base::json::Write(req.arguments)));
      }));
      // ctx.WaitFor returns true when the context ends before slowFor runs out, which
      // ClientThatGoesAwayCancelsTheTool relies on. Either way the tool answers "slow done".
      ASSERT_TRUE(tools::registerMonitoredTool(m, ObjectTool("slow"), [this](const base::Context& ctx, const mcp::CallToolRequest&) {
        Bump(slowStarted);
        if (ctx.WaitFor(slowFor)) Bump(slowCancelled);
        return base::Result<mcp::CallToolResult>(mcp::TextResult("slow done"));
      }));
    }
  }
  void TearDown() override {
    // Tests shorten these globals, so they are reset here whatever the test did.
    server::SetKeepaliveIntervalForTest(server::kKeepaliveInterval);
    SetTunnelHeaderTimeoutForTest(std::chrono::milliseconds(0));
    // Stop's status is ignored: some tests have already stopped the gateway, and one expects Stop
    // to time out.
    if (gw) (void)gw->Stop();
  }
  // Counts n up and wakes WaitCount.
  void Bump(std::atomic<int>& n) {
    {
      // The counter is atomic, but it is raised under countMu so that a waiter cannot check the
      // predicate, miss this increment, and then sleep through the notify.
      std::lock_guard<std::mutex> l(countMu);
      ++n;
    }
    countCv.notify_all();
  }
  // Waits until n reaches want; false when it did not within the limit.
  bool WaitCount(const std::atomic<int>& n, int want) {
    std::unique_lock<std::mutex> l(countMu);
    // The ten-second limit bounds every wait, so a tool that never starts fails the test rather
    // than hanging it.
    return countCv.wait_for(l, std::chrono::seconds(10), [&] { return n >= want; });
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  std::string Path() const { return std::string("/mcp/") + kID; }

  Workspace ws;
  std::unique_ptr<Gateway> gw;
  int port = 0;
  std::mutex hookMu;
  std::vector<std::string> hookIDs;
  // The slow tool's default run time; tests set their own value before calling it.
  std::chrono::milliseconds slowFor{300};
  std::atomic<int> slowStarted{0}, slowCancelled{0};
  std::mutex countMu;
  std::condition_variable countCv;
};

// The second listener is the only way in for the tunnel's connections: every
// request there needs the access token, whatever it claims about itself, and
// the normal listener asks for none, whatever a request claims.
TEST_F(GatewayTest, TunnelledRequestsNeedTheAccessToken) {
  // Any fixed string serves; the cases below derive wrong tokens from it by cutting and appending
  // characters.
  const std::string kToken = "q2Vx0c_pL1-3bT7aZk9yWnR4mHs6dF8jG0uE2iO5wXA";
  // The source is consulted per request, so replacing it later (as the loop below does) takes
  // effect without a restart.
  gw->SetTunnelTokenSource([&] { return kToken; });
  // The tunnel listener has a port of its own while the gateway runs, distinct from the normal
  // one.
  const int tport = gw->TunnelPort();
  ASSERT_GT(tport, 0);
  ASSERT_NE(tport, port);
  const std::string kUnauthorized =
      "{\"error\":{\"code\":-32001,\"message\":\"Unauthorized: a bearer access token is required\"},"
      "\"id\":null,\"jsonrpc\":\"2.0\"}\n";
  struct Case {
    std::string name;
    bool tunnelled;
    Headers extra;
    int status;
  };
  // The expectations cover several points. The scheme word is matched without regard to case, but
  // the token must match in full. Forwarded-address headers change nothing on either listener, and
  // the normal listener ignores Authorization entirely.
  const std::vector<Case> cases = {
      {"tunnel, no token", true, {}, 401},
      {"tunnel, wrong token", true, {{"Authorization", "Bearer " + kToken.substr(1) + "x"}}, 401},
      {"tunnel, token prefix", true, {{"Authorization", "Bearer " + kToken.substr(0, 10)}}, 401},
      {"tunnel, other scheme", true, {{"Authorization", "Basic " + kToken}}, 401},
      {"tunnel, bare token", true, {{"Authorization", kToken}}, 401},
      {"tunnel, claims local", true, {{"X-Forwarded-For", "127.0.0.1"}, {"X-Real-IP", "127.0.0.1"}}, 401},
      {"tunnel, right token", true, {{"Authorization", "Bearer " + kToken}}, 200},
      {"tunnel, scheme in lower case", true, {{"Authorization", "bearer " + kToken}}, 200},
      {"local, no token", false, {}, 200},
      {"local, claims tunnelled", false, {{"X-Forwarded-For", "203.0.113.9"}, {"Forwarded", "for=203.0.113.9"}}, 200},
      {"local, wrong token", false, {{"Authorization", "Bearer nope"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h = kJSONPost;
    h.insert(h.end(), c.extra.begin(), c.extra.end());
    auto r = Exchange(c.tunnelled ? tport : port, "POST", Path(), kInitialize, h);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 401) {
      EXPECT_EQ(r.body, kUnauthorized);
      EXPECT_EQ(r.Field("WWW-Authenticate"), std::optional<std::string>("Bearer"));
      EXPECT_EQ(r.Field("Content-Type"), std::optional<std::string>("application/json"));
    } else {
      EXPECT_NE(r.body.find("\"serverInfo\""), std::string::npos) << r.body;
    }
  }
  // No token made yet (or an empty one): nothing is served through the tunnel.
  for (auto source : {std::function<std::string()>{}, std::function<std::string()>([] { return std::string(); })}) {
    gw->SetTunnelTokenSource(source);
    EXPECT_EQ(Exchange(tport, "POST", Path(), kInitialize, kJSONPost).status, 401);
    Headers h = kJSONPost;
    h.emplace_back("Authorization", "Bearer ");
    EXPECT_EQ(Exchange(tport, "POST", Path(), kInitialize, h).status, 401);
    EXPECT_EQ(Exchange(port, "POST", Path(), kInitialize, kJSONPost).status, 200);
  }
  // The second listener closes with the gateway.
  ASSERT_TRUE(gw->Stop());
  // After Stop, TunnelPort reads 0.
  EXPECT_EQ(gw->TunnelPort(), 0);
}

// A client on the tunnel's side that trickles its header, or sends nothing,
// is cut at the tunnel's header time-out; the local listener keeps its own.
TEST_F(GatewayTest, TunnelledConnectionsMustSendTheirHeaderInTime) {
  // The header time-out is read when the gateway starts, so the test stops, sets the time-out and
  // starts again, and it must pick up the new ports afterwards.
  ASSERT_TRUE(gw->Stop());
  SetTunnelHeaderTimeoutForTest(std::chrono::milliseconds(300));
  ASSERT_TRUE(gw->Start());
  port = gw->Port();
  const int tport = gw->TunnelPort();
  using Clock = std::chrono::steady_clock;

  // Sends a request header without its closing blank line, leaving it open on the normal listener.
  httpx::testing::RawConn local(port);
  ASSERT_TRUE(local.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  // One tunnel connection sends nothing at all; the other trickles field lines.
  httpx::testing::RawConn silent(tport);
  httpx::testing::RawConn slow(tport);
  auto start = Clock::now();
  ASSERT_TRUE(slow.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  bool cut = false;
  // One field line every 50 ms: each read arrives well inside any idle
  // limit, so only the header deadline can end it.
  while (Clock::now() - start < std::chrono::seconds(5)) {
    if (!slow.Send("X-Slow: a\r\n")) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  // The silent connection is closed too, not only the one that sends.
  EXPECT_TRUE(silent.SeesClose());

  // The local connection, as slow, is still served.
  ASSERT_TRUE(local.Send("\r\n"));
  auto r = local.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}");
  SetTunnelHeaderTimeoutForTest(std::chrono::milliseconds(0));
}

TEST_F(GatewayTest, RoutesTable) {
  struct Case {
    std::string method, path;
    int status;
    // For example, kServerInfo ends with "*", so only its text before the star must appear
    // somewhere in the body.
    std::string body;  // exact, or a part of it when it ends with "*"
    // Whether the monitor is expected to hold an "mcp/unrouted" record for the request.
    bool unroutedRecord;
  };
  const std::string id = kID;
  const std::string kServerInfo = "\"serverInfo\":{\"name\":\"nuvra-mcp-server\",\"version\":\"2.5.27\"}*";
  // The cases show the routing rules. A trailing slash and a query string still route. GET on a
  // workspace gets a JSON-RPC 405, while DELETE gets a plain-text 405. An extra segment or an
  // unknown id is a 404 recorded as unrouted, whereas paths outside /mcp are 404 without a record.
  // /health answers any method, but /health/ does not.
  const std::vector<Case> cases = {
      {"POST", "/mcp/" + id, 200, kServerInfo, false},
      {"POST", "/mcp/" + id + "/", 200, kServerInfo, false},
      {"POST", "/mcp/" + id + "?x=1", 200, kServerInfo, false},
      {"POST", "/mcp/" + std::string(kOther), 200, kServerInfo, false},
      {"GET", "/mcp/" + id, 405,
       "{\"error\":{\"code\":-32000,\"message\":\"Method Not Allowed: stateless JSON-only server, use POST /mcp\"},"
       "\"id\":null,\"jsonrpc\":\"2.0\"}\n",
       false},
      {"DELETE", "/mcp/" + id, 405, "Method Not Allowed\n", false},
      {"POST", "/mcp/" + id + "/extra", 404, "404 page not found\n", true},
      {"POST", "/mcp/unknown-id", 404, "404 page not found\n", true},
      {"POST", "/mcp/", 404, "404 page not found\n", true},
      {"POST", "/mcp", 404, "404 page not found\n", true},
      {"GET", "/mcp", 404, "404 page not found\n", true},
      {"GET", "/health", 200, "{\"status\":\"ok\"}", false},
      {"DELETE", "/health", 200, "{\"status\":\"ok\"}", false},
      {"GET", "/elsewhere", 404, "404 page not found\n", false},
      {"GET", "/health/", 404, "404 page not found\n", false},
  };
  ASSERT_TRUE(monitorTime) << "the process monitor was made before its clock could be replaced";
  // Finishes held back by earlier tests end now, so each recorded case below
  // hands the monitor a wake-up of its own.
  monitorTime->Advance(monitor::kHoldMillis);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.method + " " + c.path);
    // Example: case 3 in process 4242 gets agent "routes-3-4242", unique across cases and across
    // concurrent test processes.
    const std::string ua = "routes-" + std::to_string(i) + "-" + std::to_string(::getpid());
    Headers h = kJSONPost;
    h.emplace_back("User-Agent", ua);
    // The total and the count of scheduled finishes are taken before the exchange, so each case
    // measures only its own effect.
    const auto total = monitor::Default().GetSummary().Total;
    const auto wakes = monitorTime->Scheduled("monitor-finish");
    // Only POST carries a body; the other methods send an empty one.
    auto r = Exchange(port, c.method, c.path, c.method == "POST" ? kInitialize : "", h);
    EXPECT_EQ(r.status, c.status);
    if (c.body.ends_with("*"))
      EXPECT_NE(r.body.find(c.body.substr(0, c.body.size() - 1)), std::string::npos) << r.body;
    else
      EXPECT_EQ(r.body, c.body);
    auto rec = RecordByAgent(ua);
    if (c.unroutedRecord) {
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->Tool, "mcp/unrouted");
      // The recorded path has no query. For a path without '?', find gives npos and substr keeps
      // the whole path.
      EXPECT_EQ(rec->Params.at("urlPath"), bj::value(c.path.substr(0, c.path.find('?'))));
      EXPECT_EQ(rec->Params.at("method"), bj::value(c.method));
      EXPECT_EQ(rec->Status, monitor::kPending);  // the finish is held back
      // It is handed over after the answer, and shows once the hold is over.
      ASSERT_TRUE(monitorTime->WaitScheduled("monitor-finish", wakes + 1));
      monitorTime->Advance(monitor::kHoldMillis - 1);
      EXPECT_EQ(RecordByAgent(ua)->Status, monitor::kPending);
      monitorTime->Advance(1);
      rec = RecordByAgent(ua);
      EXPECT_EQ(rec->Status, monitor::kError);
      EXPECT_EQ(rec->Error, "HTTP 404");
    } else if (c.status == 200 && c.method == "POST") {
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->Tool, "initialize");
      // Advancing the full hold here ends this finish, so the next case starts with no hold
      // pending.
      ASSERT_TRUE(monitorTime->WaitScheduled("monitor-finish", wakes + 1));
      monitorTime->Advance(monitor::kHoldMillis);
    } else {
      // Refused methods and non-/mcp paths add no record at all: the monitor's total is unchanged.
      EXPECT_EQ(monitor::Default().GetSummary().Total, total) << "recorded";
    }
  }
}

// /health is served even by a gateway with no workspace entries at all.
TEST_F(GatewayTest, HealthWithNoInstances) {
  Workspace other;
  auto g = Gateway::New(other.Manager(), {});
  ASSERT_TRUE(g);
  (*g)->SetListenAddress("127.0.0.1", 0);
  ASSERT_TRUE((*g)->Start());
  auto r = Exchange((*g)->Port(), "GET", "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}");
  EXPECT_TRUE((*g)->Stop());
}

TEST_F(GatewayTest, ClientListsAndCallsAndTheCallIsRecorded) {
  mcp::StreamableClientOptions opts;
  // The client sends forged workspace and path headers; the record checked below must still show
  // the real id and path, so the gateway does not take these from the request.
  opts.headers.Set("X-Nuvra-Workspace-Id", "forged");
  opts.headers.Set("X-Nuvra-Original-Path", "/forged");
  opts.headers.Set("User-Agent", "e2e-client-agent");
  auto c = mcp::Client::Connect(base::Context::Background().WithTimeout(std::chrono::seconds(10)),
                                mcp::NewStreamableClientTransport(URL(Path()), opts), {});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->server_info().name, "nuvra-mcp-server");
  auto listed = (*c)->ListTools(base::Context::Background());
  ASSERT_TRUE(listed);
  bool hasEcho = false;
  for (const auto& t : *listed) hasEcho = hasEcho || t.name == "echo";
  EXPECT_TRUE(hasEcho);
  auto res = (*c)->CallTool(base::Context::Background(), "echo", bj::object{{"word", "hi"}});
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_FALSE(res->content.empty());
  EXPECT_EQ(res->content[0].text, "{\"word\":\"hi\"}");
  (*c)->Close();

  // The middleware attaches the status after the answer has gone out.
  std::optional<monitor::CallLog> call;
  // The status is attached after the answer, so the test polls, up to 200 times 5 ms (about one
  // second), until the record has httpStatus. Any earlier match is dropped on each pass.
  for (int i = 0; i < 200 && !(call && call->Params.contains("httpStatus")); ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    call.reset();
    for (const auto& l : monitor::Default().GetLogs())
      if (l.Tool == "tools/call: echo" && l.Params.at("userAgent") == bj::value("e2e-client-agent")) call = l;
  }
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Params.at("workspaceId"), bj::value(kID));
  EXPECT_EQ(call->Params.at("urlPath"), bj::value(Path()));
  EXPECT_EQ(call->Params.at("arguments"), bj::value(bj::object{{"word", "hi"}}));
  EXPECT_EQ(call->Params.at("httpStatus"), bj::value(200));
  {
    std::lock_guard<std::mutex> l(hookMu);
    ASSERT_FALSE(hookIDs.empty());
    // Every hook call carried kID; none came from the other instance, which this test never calls.
    for (const auto& id : hookIDs) EXPECT_EQ(id, kID);
  }
}

TEST_F(GatewayTest, SlowCallStreamsPingsThenItsAnswer) {
  // With 100 ms pings and a 350 ms tool, about three pings fit before the answer. The bounds of 2
  // to 4 allow for timing jitter.
  server::SetKeepaliveIntervalForTest(std::chrono::milliseconds(100));
  slowFor = std::chrono::milliseconds(350);
  Headers h = kJSONPost;
  h.emplace_back("User-Agent", "pings-agent");
  auto r = Exchange(port, "POST", Path(), ToolsCall("slow", bj::object{}), h);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Field("Content-Type").value_or(""), "text/event-stream");
  EXPECT_EQ(r.Field("Cache-Control").value_or(""), "no-cache, no-transform");
  EXPECT_EQ(r.Field("X-Accel-Buffering").value_or(""), "no");
  // The stream opens with ": ok\n\n" (6 bytes), and each ping is ": ping\n\n" (8 bytes). The
  // remove_prefix calls below step over exactly those lengths.
  ASSERT_TRUE(r.body.starts_with(": ok\n\n")) << r.body;
  std::size_t pings = 0;
  std::string_view rest(r.body);
  rest.remove_prefix(6);
  while (rest.starts_with(": ping\n\n")) {
    ++pings;
    rest.remove_prefix(8);
  }
  EXPECT_GE(pings, 2u);
  EXPECT_LE(pings, 4u);
  EXPECT_TRUE(rest.starts_with("event: message\ndata: ")) << rest;
  EXPECT_NE(rest.find("slow done"), std::string_view::npos);
  EXPECT_EQ(rest.find(": ping"), std::string_view::npos);  // nothing after the answer

  auto rec = RecordByAgent("pings-agent");
  for (int i = 0; i < 200 && !(rec && rec->Params.contains("respBytes")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rec = RecordByAgent("pings-agent");
  }
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Params.at("httpStatus"), bj::value(200));
  // respBytes counts the whole streamed body, including the opening line and every ping, not only
  // the final message.
  EXPECT_EQ(rec->Params.at("respBytes"), bj::value(static_cast<std::int64_t>(r.body.size())));
}

// Loopback is open to every account of the machine; a workspace endpoint
// acts as this one.
TEST_F(GatewayTest, WorkspaceEndpointRefusesAnotherAccount) {
  // The connection is opened from a separate thread because setfsuid changes only the calling
  // thread's filesystem uid. The test thread keeps its identity, and the second pass, with the
  // test's own uid, must be served.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a socket as another uid";
  for (uid_t uid : {uid_t(65534), ::geteuid()}) {
    SCOPED_TRACE(uid);
    std::unique_ptr<httpx::testing::RawConn> conn;
    std::thread([&] {
      setfsuid(uid);
      conn = std::make_unique<httpx::testing::RawConn>(port);
      setfsuid(::geteuid());
    }).join();
    ASSERT_TRUE(conn->connected());
    ASSERT_TRUE(conn->Send(server::testing::RequestText("POST", Path(), kInitialize, kJSONPost)));
    auto r = conn->ReadResponse();
    if (uid == 65534) {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "{\"error\":\"peer not allowed\",\"ok\":false}\n");
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
    }
  }
}

TEST_F(GatewayTest, ClientThatGoesAwayCancelsTheTool) {
  server::SetKeepaliveIntervalForTest(std::chrono::milliseconds(50));
  // The tool would run far longer than WaitCount's ten-second limit, so only the client's
  // disconnect can make it report a cancellation in time.
  slowFor = std::chrono::milliseconds(10000);
  {
    httpx::testing::RawConn conn(port);
    ASSERT_TRUE(conn.Send(server::testing::RequestText("POST", Path(), ToolsCall("slow", bj::object{}), kJSONPost)));
    // Reading the opening ": ok" line shows that the stream has begun before the client leaves.
    EXPECT_FALSE(conn.ReadUntil(": ok\n\n").empty());
    ASSERT_TRUE(WaitCount(slowStarted, 1));
  }
  EXPECT_TRUE(WaitCount(slowCancelled, 1));
  // Exactly one cancellation: the tool ran once and was cancelled once.
  EXPECT_EQ(slowCancelled, 1);
}

TEST_F(GatewayTest, RefusedRequestsGetTheirRealStatusNotAStream) {
  struct Case {
    std::string name;
    Headers headers;
    int status;
  };
  // A foreign Host or Origin is refused with 403, and an unknown protocol version with 400.
  const std::vector<Case> cases = {
      {"foreign host", {{"Host", "evil.example:80"}}, 403},
      {"foreign origin", {{"Origin", "http://evil.example"}}, 403},
      {"bad protocol version", {{"MCP-Protocol-Version", "1999-01-01"}}, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h = kJSONPost;
    h.insert(h.end(), c.headers.begin(), c.headers.end());
    auto r = Exchange(port, "POST", Path(), ToolsCall("echo", bj::object{}), h);
    EXPECT_EQ(r.status, c.status);
    // A refused request is answered with its own status and body, never inside an event stream
    // that begins with ": ok".
    EXPECT_FALSE(r.body.starts_with(": ok")) << r.body;
  }
}

TEST_F(GatewayTest, RemovedInstanceFinishesItsRequestAndThenIsGone) {
  slowFor = std::chrono::milliseconds(500);
  httpx::testing::RawResponse slow;
  // The call runs on its own thread so that RemoveInstance can be issued while the tool is still
  // inside its 500 ms wait.
  std::thread t([&] { slow = Exchange(port, "POST", Path(), ToolsCall("slow", bj::object{}), kJSONPost); });
  (void)WaitCount(slowStarted, 1);
  ASSERT_EQ(slowStarted, 1);
  // Removal succeeds at once, yet the call already running is finished and answered with its
  // normal result.
  EXPECT_TRUE(gw->RemoveInstance(kID));
  t.join();
  EXPECT_EQ(slow.status, 200);
  EXPECT_NE(slow.body.find("slow done"), std::string::npos);
  // After removal, the same path is a 404, and only the other instance remains.
  EXPECT_EQ(Exchange(port, "POST", Path(), kInitialize, kJSONPost).status, 404);
  EXPECT_EQ(gw->Instances().size(), 1u);

  auto again = gw->RemoveInstance(kID);
  ASSERT_FALSE(again);
  // A second removal of the same id fails with a message naming the id.
  EXPECT_EQ(again.error().message(), std::string("workspace instance ") + kID + " is not loaded");
}

TEST_F(GatewayTest, AddStartAndListenFailures) {
  // A duplicate id is refused even with a different root, and the instance already loaded keeps
  // its own root.
  auto dup = gw->AddInstance(EntryFor(kID, ws.dir.Sub("other")));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), std::string("workspace instance ") + kID + " already exists");
  for (const auto& inst : gw->Instances())
    if (inst.Entry.ID == kID) {
      EXPECT_EQ(inst.Entry.Root, ws.root);  // the first one stays
    }

  // A root that does not exist is refused with a "load workspace <root>: " message, and the
  // instance count stays at 2.
  auto missing = gw->AddInstance(EntryFor("cccccccc-0000-4000-8000-000000000000", ws.dir.Sub("absent")));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("load workspace " + ws.dir.Sub("absent") + ": "))
      << missing.error().message();
  EXPECT_EQ(gw->Instances().size(), 2u);

  // Start on a gateway that is already listening succeeds and keeps the same port.
  EXPECT_TRUE(gw->Start());  // already listening: nothing changes
  EXPECT_EQ(gw->Port(), port);

  Workspace other;
  auto g2 = Gateway::New(other.Manager(), {});
  ASSERT_TRUE(g2);
  (*g2)->SetListenAddress("127.0.0.1", port);
  auto st = (*g2)->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("listen 127.0.0.1:" + std::to_string(port) + ": "))
      << st.error().message();
  EXPECT_FALSE((*g2)->Running());
}

TEST_F(GatewayTest, InstancesCarryTheEntrysIdAndMode) {
  Workspace other;
  // The entry's mode is passed as given; the test only checks that the server's OutsideAccess
  // agrees with the config's, not what value either holds.
  auto g = Gateway::New(other.Manager(), {EntryFor("dddddddd-0000-4000-8000-000000000000", other.root, "WRITE ")});
  ASSERT_TRUE(g);
  auto list = (*g)->Instances();
  ASSERT_EQ(list.size(), 1u);
  auto c = list[0].Config->Get();
  EXPECT_EQ(c->WorkspaceID, "dddddddd-0000-4000-8000-000000000000");
  EXPECT_EQ(c->WorkspaceRoot, other.root);
  EXPECT_EQ(list[0].Server->deps().OutsideAccess, c->OutsideAccess);

  // One bad entry among several makes the whole New fail.
  auto bad = Gateway::New(other.Manager(), {EntryFor("e1", other.root), EntryFor("e2", other.dir.Sub("nope"))});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("load workspace ")) << bad.error().message();
}

TEST_F(GatewayTest, StopDuringALongStreamReturnsAfterTheGrace) {
  // The tool would run far past the grace, so Stop has to give up on it.
  slowFor = std::chrono::milliseconds(20000);
  std::thread t([&] { (void)Exchange(port, "POST", Path(), ToolsCall("slow", bj::object{}), kJSONPost); });
  (void)WaitCount(slowStarted, 1);
  ASSERT_EQ(slowStarted, 1);
  auto started = std::chrono::steady_clock::now();
  auto st = gw->Stop();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(st);
  // Stop reports kShutdownTimeout after the grace of about five seconds, yet still leaves the
  // gateway stopped with no instances.
  EXPECT_TRUE(st.error().Is(httpx::kShutdownTimeout)) << st.error().message();
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_FALSE(gw->Running());
  EXPECT_TRUE(gw->Instances().empty());
  // The client thread returns once the server side has closed, so the join cannot outlive the test
  // by the tool's 20 seconds.
  t.join();
}

// A one-shot signal between threads.
class Latch {
 public:
  // The flag is set under the lock, and it is never cleared, so any WaitFor called after Set
  // returns true at once.
  void Set() {
    std::lock_guard<std::mutex> l(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // Returns false only when the limit passes before Set.
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

TEST_F(GatewayTest, StopWithARequestNotYetRoutedServesItAndReturns) {
  // The request has its header read and waits to be routed; Stop begins the
  // shutdown and only then lets it go on to the lookup.
  auto parked = std::make_shared<Latch>();
  auto release = std::make_shared<Latch>();
  // The first hook runs while a request waits to be routed and parks it until release is set, for
  // at most 30 seconds. The second hook runs when Stop begins its shutdown and sets release.
  gw->TEST_SetHooks({[parked, release] {
                       parked->Set();
                       release->WaitFor(std::chrono::seconds(30));
                     },
                     [release] { release->Set(); }});
  auto answer = std::make_shared<httpx::testing::RawResponse>();
  // The latches, the answer and the captured port and path are owned by the lambdas through
  // shared_ptr or copies. If the threads are detached below, they keep running on live objects
  // rather than on this test's stack.
  std::thread client([answer, p = port, path = Path()] { *answer = Exchange(p, "POST", path, kInitialize, kJSONPost); });
  ASSERT_TRUE(parked->WaitFor(std::chrono::seconds(10)));

  auto done = std::make_shared<std::promise<base::Status>>();
  auto stopped = done->get_future();
  // Stop runs on its own thread so that the test can give up after ten seconds instead of blocking
  // forever.
  std::thread stopper([done, g = gw.get()] { done->set_value(g->Stop()); });
  if (stopped.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Stop and the request wait for each other for good: leave both behind.
    stopper.detach();
    client.detach();
    (void)gw.release();
    FAIL() << "Stop hangs while a request waits to be routed";
  }
  stopper.join();
  client.join();
  const base::Status st = stopped.get();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(answer->status, 200);  // served by its workspace, within the grace
  EXPECT_NE(answer->body.find("\"serverInfo\""), std::string::npos) << answer->body;
  EXPECT_FALSE(gw->Running());
  EXPECT_TRUE(gw->Instances().empty());
}

// A tool that faults, reached through the gateway and the workspace's batch
// session, whose tools run on the worker pool: the fault is reported with the
// pool's label and a stack, and the process ends with status 3.
// A tool called straight through the gateway runs on an HTTP handler
// thread; one called through the workspace's batch session runs on the
// worker pool. A fault in either is reported with that thread's label.
TEST(GatewayCrashTest, FaultInAToolIsReportedWithItsThreadsLabel) {
  // A fresh process: a forked one would lack the worker threads of any pool
  // an earlier test started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* tool;
    const char* label;
  };
  // Each case runs in a fresh child process. via_batch reaches null_write through the workspace
  // server's CallTool, on the worker pool, while null_write called directly runs on the HTTP
  // handler thread.
  for (const Case& c : {Case{"via_batch", "worker-pool"}, Case{"null_write", "http-handler"}}) {
    SCOPED_TRACE(c.tool);
    // The expected report is a regular expression: ".*" skips over the frame text between "#0" and
    // the function's name.
    const std::string report = std::string("panic in ") + c.label +
                               ": signal SIGSEGV: segmentation violation at address 0x10\n  #0 .*"
                               "GatewayTestWriteThroughNull";
    // Within the child, exit codes 10 and 11 mark setup failures and 0 marks a call that returned.
    // Only the crash handler's status of 3, together with the matching output, passes.
    EXPECT_EXIT(
        {
          crash::InstallThreadStartGuard();  // as main does, before any thread
          Workspace ws;
          auto g = Gateway::New(ws.Manager(), {EntryFor("ffffffff-0000-4000-8000-000000000000", ws.root)});
          if (!g) _exit(10);
          (*g)->SetListenAddress("127.0.0.1", 0);
          if (!(*g)->Start()) _exit(11);
          auto inst = (*g)->Instances().at(0);
          auto& m = inst.Server->McpServer();
          (void)tools::registerMonitoredTool(m, ObjectTool("null_write"), [](const base::Context&, const mcp::CallToolRequest&) {
            GatewayTestWriteThroughNull();
            return base::Result<mcp::CallToolResult>(mcp::TextResult("unreachable"));
          });
          (void)tools::registerMonitoredTool(
              m, ObjectTool("via_batch"), [srv = inst.Server.get()](const base::Context& ctx, const mcp::CallToolRequest&) {
                // Calls the faulting tool by name through the workspace server, which runs it on
                // the worker pool.
                return srv->CallTool(ctx, "null_write", "{}");
              });
          (void)Exchange((*g)->Port(), "POST", "/mcp/ffffffff-0000-4000-8000-000000000000",
                         ToolsCall(c.tool, bj::object{}), kJSONPost);
          _exit(0);  // the call came back: nothing was reported
        },
        ::testing::ExitedWithCode(3),
        // The logger's line on the console, then the report written straight
        // to standard error, each with the label and the stack.
        " - " + report + ".*\\[crash\\] " + report);
  }
}

}  // namespace
}  // namespace nuvra::gateway
