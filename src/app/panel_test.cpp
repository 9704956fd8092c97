/*
 * Drives the panel handler directly with requests built in memory. No socket is involved. Send
 * addresses each request to the admin port and adds a JSON content type to any POST that names
 * none. Recorder captures the status, body and content type. The tests check exact JSON bodies,
 * the host, origin and content-type gates, method and path refusals, registry writes failed
 * through a file fault hook, and a peer process holding the registry lock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>

#include "app/app.h"
#include "app/test_support.h"
#include "base/json.h"
#include "base/strings.h"
#include "workspace/test_lock_holder.h"

namespace nuvra::app {
namespace {

using ::testing::HasSubstr;
using testing::HubFixture;
using namespace std::chrono_literals;

// Only needs to agree between NewHandler and the Host that Send builds; the handler never listens
// on it.
constexpr int kAdminPort = 18902;

// Behaves like an HTTP writer: the first status wins, and writing a body without a header implies
// 200.
class Recorder : public httpx::ResponseWriter {
 public:
  httpx::HeaderMap& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  base::Result<std::size_t> Write(std::string_view bytes) override {
    if (status == 0) status = 200;
    body.append(bytes);
    return bytes.size();
  }
  base::Status Flush() override { return base::Ok(); }

  httpx::HeaderMap header;
  int status = 0;
  std::string body;
};

struct Reply {
  int status;
  std::string body;
  std::string content_type;
};

class PanelTest : public HubFixture {
 public:
  void SetUp() override {
    HubFixture::SetUp();
    hub = NewHub();
    // The handler captures the hub by reference. handler is declared after hub, so it is destroyed
    // first and the reference never dangles.
    handler = NewHandler(*hub, kAdminPort);
  }

  Reply Send(std::string method, std::string path, std::string body = "",
             std::vector<httpx::HeaderMap::Field> headers = {}) {
    httpx::Request r;
    r.method = std::move(method);
    r.path = path;
    r.target = path;
    r.proto = "HTTP/1.1";
    r.host = "127.0.0.1:" + std::to_string(kAdminPort);
    bool has_type = false;
    for (auto& [k, v] : headers) {
      // The handler checks r.host, so a "Host" field replaces it instead of being added as a
      // second header.
      if (base::EqualFold(k, "Host"))
        r.host = v;
      else
        r.header.Add(k, v);
      has_type = has_type || base::EqualFold(k, "Content-Type");
    }
    // A JSON type is added only when the caller sets none, so the gate cases can send form or text
    // types.
    if (r.method == "POST" && !has_type) r.header.Add("Content-Type", "application/json");
    r.header.Set("Host", r.host);
    r.SetBody(std::move(body));
    Recorder w;
    handler(r, w);
    return {w.status, w.body, w.header.Get("Content-Type")};
  }

  std::unique_ptr<App> hub;
  httpx::Handler handler;
};

// Keys appear in ascending order, followed by a trailing newline, as writeJSON writes them.
TEST_F(PanelTest, StateCarriesWhatTheCommandLineReads) {
  auto r = Send("GET", "/panel/api/state");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, "{\"bridges\":[],\"configPath\":" + base::json::QuoteString(dir.Sub("c.json")) +
                        ",\"enabled\":false,\"host\":\"127.0.0.1\",\"port\":18901,"
                        "\"running\":false,\"workspaceRoot\":" +
                        base::json::QuoteString(dir.Sub("w")) + ",\"workspaces\":[]}\n");
}

TEST_F(PanelTest, AddWorkspaceAnswersWithItsRecord) {
  // The response's workspace must equal the hub's own record for the single registered entry.
  auto r = Send("POST", "/panel/api/workspaces",
                "{\"root\":" + base::json::QuoteString(dir.Sub("p")) + ",\"name\":\"P\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = base::json::Parse(r.body);
  ASSERT_TRUE(v);
  auto& o = v->as_object();
  EXPECT_EQ(o.at("ok"), true);
  auto entries = hub->Registry().Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(base::json::Write(o.at("workspace")),
            base::json::Write(hub->WorkspaceRecord(entries[0])));
  EXPECT_EQ(o.at("workspace").at("root").as_string(), dir.Sub("p"));
  EXPECT_EQ(o.at("workspace").at("name"), "P");
}

// Each case up to "over 1 MiB" fails inside the handler: parsing fails, the root is empty or
// absent, textField rejects a non-text value, or the value is not an object. The oversized body
// exceeds the 1 MiB read limit and gets 413. A blank root passes the handler but the hub refuses
// it.
TEST_F(PanelTest, AddWorkspaceRefusals) {
  ASSERT_TRUE(base::files::WriteFile(dir.Sub("file"), "x"));
  const std::string required = "{\"error\":\"root is required\",\"ok\":false}\n";
  struct {
    const char* name;
    std::string body;
    int want_status;
    std::string want_body;
  } cases[] = {
      {"not json", "{root", 400, required},
      {"empty root", "{\"root\":\"\"}", 400, required},
      {"no root", "{\"name\":\"x\"}", 400, required},
      {"root not text", "{\"root\":5}", 400, required},
      {"not an object", "[\"/x\"]", 400, required},
      {"two values", "{\"root\":\"/tmp/a\"} {\"root\":\"/tmp/b\"}", 400, required},
      {"over 1 MiB", "{\"root\":\"" + std::string(1 << 20, 'a') + "\"}", 413,
       "{\"error\":\"http: request body too large\",\"ok\":false}\n"},
      {"blank root", "{\"root\":\"   \"}", 400,
       "{\"error\":\"workspace path is required\",\"ok\":false}\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send("POST", "/panel/api/workspaces", c.body);
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.body, c.want_body);
    EXPECT_EQ(r.content_type, "application/json");
  }
  // A hub failure is answered with its text.
  auto r = Send("POST", "/panel/api/workspaces",
                "{\"Root\":" + base::json::QuoteString(dir.Sub("file") + "/x") + "}");
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("\"error\":\"create workspace directory \\\""));
  EXPECT_TRUE(hub->Registry().Entries().empty());
}

TEST_F(PanelTest, ToggleSwitchesAndReports) {
  Register(*hub, "one");
  // The toggle route never reads the body.
  auto r = Send("POST", "/panel/api/toggle", "ignored");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"enabled\":true,\"ok\":true,\"running\":true}\n");
  r = Send("POST", "/panel/api/toggle");
  EXPECT_EQ(r.body, "{\"enabled\":false,\"ok\":true,\"running\":false}\n");

  // With the start scripted to fail, the toggle answers 500 with the hub's prefixed message.
  script->on_start = [] { return base::Status(base::Failf("listen: in use")); };
  r = Send("POST", "/panel/api/toggle");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"Failed to start MCP Server: listen: in use\",\"ok\":false}\n");
}

TEST_F(PanelTest, RefusesRequestsThatDoNotNameThePanel) {
  const std::string port = std::to_string(kAdminPort);
  struct {
    const char* name;
    std::string method;
    std::vector<httpx::HeaderMap::Field> headers;
    int want_status;
    std::string want_error;  // empty: served
  } cases[] = {
      {"loopback address", "GET", {}, 200, ""},
      {"localhost", "GET", {{"Host", "localhost:" + port}}, 200, ""},
      {"ipv6 loopback", "GET", {{"Host", "[::1]:" + port}}, 200, ""},
      {"foreign host", "GET", {{"Host", "evil.example:" + port}}, 403, "host not allowed"},
      {"rebinding name", "GET", {{"Host", "127.0.0.1.evil.example:" + port}}, 403,
       "host not allowed"},
      {"other port", "GET", {{"Host", "127.0.0.1:18765"}}, 403, "host not allowed"},
      {"no port", "GET", {{"Host", "127.0.0.1"}}, 403, "host not allowed"},
      {"own origin", "POST", {{"Origin", "http://127.0.0.1:" + port}}, 200, ""},
      {"foreign origin", "POST", {{"Origin", "http://evil.example"}}, 403, "origin not allowed"},
      {"null origin", "POST", {{"Origin", "null"}}, 403, "origin not allowed"},
      {"form post", "POST", {{"Content-Type", "application/x-www-form-urlencoded"}}, 415,
       "content type must be application/json"},
      {"text post", "POST", {{"Content-Type", "text/plain"}}, 415,
       "content type must be application/json"},
      {"json with charset", "POST", {{"Content-Type", "Application/JSON; charset=utf-8"}}, 200,
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The GET cases ask for state; the POST cases add workspace x, which succeeds whenever the
    // gates let it through.
    const std::string path = c.method == "GET" ? "/panel/api/state" : "/panel/api/workspaces";
    auto r = Send(c.method, path, "{\"root\":" + base::json::QuoteString(dir.Sub("x")) + "}",
                  c.headers);
    EXPECT_EQ(r.status, c.want_status) << r.body;
    if (!c.want_error.empty()) {
      EXPECT_EQ(r.body, "{\"error\":\"" + c.want_error + "\",\"ok\":false}\n");
    }
  }
}

TEST_F(PanelTest, WrongMethodsAndPaths) {
  EXPECT_EQ(Send("POST", "/panel/api/state", "{}").status, 405);
  EXPECT_EQ(Send("GET", "/panel/api/toggle").status, 405);
  EXPECT_EQ(Send("GET", "/panel/api/nope").status, 404);
  // The toggle sent with GET was refused, so the hub is still switched off.
  EXPECT_FALSE(hub->Enabled());
}

// A disk that fails while the registry is saved is the server's failure,
// whichever route saves it.
TEST_F(PanelTest, RegistrySaveFailuresAreServerErrors) {
  // Writes to the temporary registry file fail with each errno in turn, and both routes must
  // answer 500 with text ending in that errno's message.
  for (int err : {ENOSPC, EIO, EPERM, EROFS}) {
    SCOPED_TRACE(base::ErrnoText(err));
    base::files::ScopedFaultHook hook([&](base::files::Op op, const std::string& p) {
      return op == base::files::Op::Write && p.find("/.workspaces-") != std::string::npos ? err
                                                                                          : 0;
    });
    const std::string tail = ": " + base::ErrnoText(err) + "\",\"ok\":false}\n";
    auto r = Send("POST", "/panel/api/workspaces",
                  "{\"root\":" + base::json::QuoteString(dir.Sub("p")) + "}");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_THAT(r.body, ::testing::StartsWith(
                            "{\"error\":\"write temporary workspace registry: write "));
    EXPECT_THAT(r.body, ::testing::EndsWith(tail));
    // Switching on registers the configured folder first.
    r = Send("POST", "/panel/api/toggle");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_THAT(r.body, ::testing::StartsWith("{\"error\":\"Failed to start MCP Server: write "
                                              "temporary workspace registry: write "));
    EXPECT_THAT(r.body, ::testing::EndsWith(tail));
    // Nothing is registered after either failure.
    EXPECT_TRUE(hub->Registry().Entries().empty());
  }
}

// Another process stopped while holding the registry's file lock: the state
// route still answers while an add waits, and the add gives up with a
// server error after the time-out.
TEST_F(PanelTest, StalledPeerDoesNotFreezeTheStateRoute) {
  Register(*hub, "one");
  // Holds the registry's lock file as another process would.
  workspace::testing::LockHolder peer(hub->Registry().path() + ".lock");
  ASSERT_TRUE(peer.held());
  const std::string add = "{\"root\":" + base::json::QuoteString(dir.Sub("two")) + "}";

  // A short time-out makes the first add give up quickly with the time-out text.
  hub->Registry().SetLockTimeout(250ms);
  auto r = Send("POST", "/panel/api/workspaces", add);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "{\"error\":\"lock workspace registry: timed out after 250ms\",\"ok\":false}\n");

  std::promise<void> at_lock;
  std::atomic<bool> told{false};
  // Signals once, when the add opens the lock file. exchange makes sure set_value runs only once,
  // since a second call would throw. The hook returns 0, so no fault is injected.
  base::files::ScopedFaultHook hook([&](base::files::Op op, const std::string& p) {
    if (op == base::files::Op::Open && p == hub->Registry().path() + ".lock" &&
        !told.exchange(true))
      at_lock.set_value();
    return 0;
  });
  // A long time-out keeps the add waiting while the state route is asked.
  hub->Registry().SetLockTimeout(60s);
  auto waiting = std::async(std::launch::async, [&] { return Send("POST", "/panel/api/workspaces", add); });
  at_lock.get_future().wait();
  auto state = std::async(std::launch::async, [&] { return Send("GET", "/panel/api/state"); });
  // Bounded only so that a regression fails instead of hanging.
  const bool answered = state.wait_for(10s) == std::future_status::ready;
  // Checked at the same point, so it shows the add was still blocked while state answered.
  const bool add_waiting = waiting.wait_for(0s) != std::future_status::ready;
  // Releasing the lock lets both async tasks finish. Their futures block when destroyed, so a
  // failing run would otherwise hang.
  if (!answered) peer.Release();
  ASSERT_TRUE(answered) << "the state route waited for the peer's lock";
  EXPECT_TRUE(add_waiting);
  auto s = state.get();
  EXPECT_EQ(s.status, 200);
  EXPECT_THAT(s.body, HasSubstr(base::json::QuoteString(dir.Sub("one"))));

  peer.Release();
  // Once the lock is free, the waiting add completes and the registry holds two entries.
  EXPECT_EQ(waiting.get().status, 200);
  EXPECT_EQ(hub->Registry().Entries().size(), 2u);
}

}  // namespace
}  // namespace nuvra::app
