/*
 * Tests the panel handler by calling it directly with in-memory requests and a recording writer,
 * checking exact statuses, headers and JSON bodies. PanelTest takes its hub from HubFixture and
 * builds the handler with the admin port. Tests that change the config or the static-file options
 * rebuild the hub and handler themselves. Send makes each request name the panel: a loopback Host
 * on the admin port, and a JSON content type on POSTs unless a case supplies its own, so only the
 * cases under test trip the guard. Most tests are case tables traced by name. Two tests go beyond
 * the direct call: one stalls the registry lock from a peer, and one uses a real listener with a
 * socket owned by another uid.
 */
#include "panel/panel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/test_support.h"
#include "base/json.h"
#include "base/strings.h"
#include "httpx/test_util.h"
#include "memory/store.h"
#include "panel/frame.h"
#include "server/server.h"
#include "workspace/test_lock_holder.h"

namespace nuvra::panel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using app::testing::HubFixture;
using namespace std::chrono_literals;

// Every request's Host is built from this value and the handler is made with it. The guard refuses
// any other port, so the two must agree. It differs from the 18901 that the state bodies report as
// the MCP server port.
constexpr int kAdminPort = 18902;

// Collects what a handler writes so tests can compare it whole. Flush does nothing, since nothing
// is sent anywhere.
class Recorder : public httpx::ResponseWriter {
 public:
  httpx::HeaderMap& Header() override { return header; }
  void WriteHeader(int s) override {
    // Only the first status sticks; later WriteHeader calls are ignored.
    if (status == 0) status = s;
  }
  base::Result<std::size_t> Write(std::string_view bytes) override {
    // A body written with no WriteHeader call counts as 200, so a handler that only writes still
    // gives a status.
    if (status == 0) status = 200;
    body.append(bytes);
    return bytes.size();
  }
  base::Status Flush() override { return base::Ok(); }

  httpx::HeaderMap header;
  int status = 0;
  std::string body;
};

// The parts of a reply the tests compare. content_type is empty when the handler set none.
struct Reply {
  int status;
  std::string body;
  std::string content_type;
  httpx::HeaderMap header;
};

// Splits the target at the first '?': "/x/memory?q=a" gives path "/x/memory" and raw_query "q=a",
// while target keeps the whole string. The loopback Host on kAdminPort makes a bare request pass
// the host check.
httpx::Request MakeRequest(std::string method, std::string target, std::string body = "") {
  httpx::Request r;
  r.method = std::move(method);
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.target = target;
  r.proto = "HTTP/1.1";
  r.host = "127.0.0.1:" + std::to_string(kAdminPort);
  r.SetBody(std::move(body));
  return r;
}

class PanelTest : public HubFixture {
 public:
  // tunnel is cleared before NewHub, so the hub has no tunnel; the "frp without a tunnel" case
  // depends on this. The handler is built with opts, which is still default here. A test that sets
  // opts must build a new handler.
  void SetUp() override {
    HubFixture::SetUp();
    tunnel = nullptr;  // as in the program: no tunnel is built in
    hub = NewHub();
    handler = NewHandler(*hub, kAdminPort, opts);
  }

  // A "Host" entry replaces r.host instead of being added as a header. Every other entry is added
  // as given.
  Reply Send(std::string method, std::string target, std::string body = "",
             std::vector<httpx::HeaderMap::Field> headers = {}) {
    httpx::Request r = MakeRequest(std::move(method), std::move(target), std::move(body));
    bool has_type = false;
    for (auto& [k, v] : headers) {
      if (base::EqualFold(k, "Host"))
        r.host = v;
      else
        r.header.Add(k, v);
      has_type = has_type || base::EqualFold(k, "Content-Type");
    }
    // A POST gets application/json only when the case gave no Content-Type. Cases with text/plain
    // or a form type therefore reach the guard's 415.
    if (r.method == "POST" && !has_type) r.header.Add("Content-Type", "application/json");
    // Written after the loop so the Host header always equals r.host, including when a case
    // overrode it.
    r.header.Set("Host", r.host);
    Recorder w;
    handler(r, w);
    return {w.status, w.body, w.header.Get("Content-Type"), w.header};
  }

  // Builds the exact body of an error reply, with its trailing newline. For example Err("x") gives
  // {"error":"x","ok":false} followed by "\n".
  static std::string Err(std::string_view message) {
    return base::json::Write(boost::json::object{{"error", message}, {"ok", false}}) + "\n";
  }
  static std::string Q(std::string_view s) { return base::json::QuoteString(s); }

  Options opts;
  std::unique_ptr<app::App> hub;
  httpx::Handler handler;
};

// --- Frame and state -------------------------------------------------------

TEST_F(PanelTest, GoldenStateOfAFreshHubOnTheWildcardHost) {
  // The config is rewritten and then hub and handler are rebuilt, because the ones from SetUp were
  // made from the earlier config.
  WriteConfig([](config::Config& c) { c.Host = "0.0.0.0"; });
  hub = NewHub();
  handler = NewHandler(*hub, kAdminPort);
  auto r = Send("GET", "/panel/api/state");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  // The guides are produced by the same server function with the same port and host, so the golden
  // body does not restate their text.
  const std::string guides =
      base::json::Write(base::json::Encode(server::GetClientGuides(18901, "0.0.0.0")));
  EXPECT_EQ(r.body,
            "{\"bridges\":[],\"clientGuides\":" + guides + ",\"configPath\":" + Q(dir.Sub("c.json")) +
                ",\"enabled\":false,\"endpoint\":\"http://127.0.0.1:18901/mcp\","
                "\"frp\":{\"enabled\":false,\"idleTimeoutMinutes\":30,\"proxyName\":\"\","
                "\"publicUrl\":\"\",\"reason\":\"stopped\",\"running\":false,\"serverAddr\":\"\","
                "\"status\":\"disconnected\"},\"host\":\"0.0.0.0\",\"lsp\":null,"
                "\"minRetainedWorkspaces\":3,\"port\":18901,\"registeredTools\":[],"
                "\"resources\":{\"agents\":[],\"enabled\":{\"agent\":{},\"skill\":{}},\"root\":\"\","
                "\"serverRunning\":false,\"skills\":[],\"status\":\"Resource Root not configured\"},"
                "\"running\":false,\"stats\":{\"total\":0,\"success\":0,\"error\":0,\"pending\":0},"
                "\"toolStats\":{},\"toolsTotal\":0,\"version\":\"2.5.27\",\"workspaceCallStats\":{},"
                "\"workspaceRoot\":" +
                Q(dir.Sub("w")) + ",\"workspaces\":[]}\n");
}

TEST_F(PanelTest, StateRowsEscapeNamesAndLeadTheEndpoint) {
  auto e = Register(*hub, "one");
  ASSERT_TRUE(hub->SetWorkspaceName(e.ID, "a<&>\u2028b"));
  auto r = Send("GET", "/panel/api/state");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("\"name\":\"a\\u003c\\u0026\\u003e\\u2028b\""));
  // With a workspace registered, the top-level endpoint is that workspace's /mcp/<id>, and it sits
  // directly before the "frp" key.
  EXPECT_THAT(r.body, HasSubstr("\"endpoint\":\"http://127.0.0.1:18901/mcp/" + e.ID + "\",\"frp\""));
  // The guides name the first workspace's endpoint.
  EXPECT_THAT(r.body, HasSubstr("/mcp/" + e.ID + "\\\""));
}

TEST_F(PanelTest, StateBracketsAnIPv6Host) {
  for (std::string host : {"::1", "::"}) {
    SCOPED_TRACE(host);
    WriteConfig([&](config::Config& c) { c.Host = host; });
    hub = NewHub();
    handler = NewHandler(*hub, kAdminPort);
    auto e = Register(*hub, "v6");
    auto v = base::json::Parse(Send("GET", "/panel/api/state").body);
    ASSERT_TRUE(v);
    const std::string shown = host == "::" ? "127.0.0.1" : "[::1]";
    EXPECT_EQ(v->at("workspaces").at(0).at("endpoint").as_string(), "http://" + shown + ":18901/mcp/" + e.ID);
    EXPECT_EQ(v->at("host").as_string(), host);
    (void)hub->RemoveWorkspace(e.ID);
  }
}

// A registry file that no longer parses gives null workspaces and the bare /mcp endpoint instead
// of a failed reply.
TEST_F(PanelTest, UnreadableRegistryGivesNullWorkspacesAndTheFallbackEndpoint) {
  Register(*hub, "one");
  ASSERT_TRUE(base::files::WriteFile(hub->Registry().path(), "{not json"));
  auto v = base::json::Parse(Send("GET", "/panel/api/state").body);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->at("workspaces").is_null());
  EXPECT_EQ(v->at("endpoint"), "http://127.0.0.1:18901/mcp");
}

TEST_F(PanelTest, LogsOfAFreshProcessAreAnEmptyList) {
  auto r = Send("GET", "/panel/api/logs");
  EXPECT_EQ(r.body,
            "{\"logs\":[],\"summary\":{\"total\":0,\"success\":0,\"error\":0,\"pending\":0}}\n");
}

// Each case is sent with body "{}" and the default JSON type. Allow appears only on a 405 and
// lists the methods the path takes. An empty expected body means the body is not compared; HEAD
// replies and binary files fall under this. The "/" case expects the folder listing with both
// files, sorted by name.
TEST_F(PanelTest, MethodAndPathTable) {
  struct {
    std::string method, path;
    int status;
    std::string allow, type, body;
  } cases[] = {
      {"GET", "/panel/api/toggle", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/panel/api/nope", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/panel/", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/panel/api/workspaces/browse/mkdir", 404, "", "text/plain; charset=utf-8",
       "404 page not found\n"},
      {"POST", "/panel/api/state", 405, "GET, HEAD", "text/plain; charset=utf-8",
       "Method Not Allowed\n"},
      {"PUT", "/panel/api/toggle", 405, "GET, HEAD, POST", "text/plain; charset=utf-8",
       "Method Not Allowed\n"},
      {"DELETE", "/panel/api/workspaces/x/remove", 405, "GET, HEAD, POST",
       "text/plain; charset=utf-8", "Method Not Allowed\n"},
      {"POST", "/panel/api/workspaces/x/memory", 405, "GET, HEAD", "text/plain; charset=utf-8",
       "Method Not Allowed\n"},
      {"POST", "/nothing", 405, "GET, HEAD", "text/plain; charset=utf-8", "Method Not Allowed\n"},
      {"HEAD", "/panel/api/logs", 200, "", "application/json", ""},
      {"GET", "/panel/logo.png", 200, "", "image/png", ""},
      {"GET", "/logo.png", 200, "", "image/png", ""},
      {"GET", "/panel.html", 200, "", "text/html; charset=utf-8", ""},
      {"HEAD", "/panel", 200, "", "text/html; charset=utf-8", ""},
      {"GET", "/", 200, "", "text/html; charset=utf-8",
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"logo.png\">logo.png</a>\n<a href=\"panel.html\">panel.html</a>\n</pre>\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = Send(c.method, c.path, "{}");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header.Get("Allow"), c.allow);
    EXPECT_EQ(r.content_type, c.type);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    // Every plain-text reply, whether 404 or 405, must carry nosniff.
    if (c.type.starts_with("text/plain")) {
      EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
    }
  }
  // The table sent PUT to /panel/api/toggle. Since the server stays off, the 405 was answered
  // before the route ran.
  EXPECT_FALSE(hub->Enabled()) << "a refused method must not reach the route";
  // The page and the static folder are never cached.
  EXPECT_EQ(Send("GET", "/panel").header.Get("Cache-Control"), "no-cache");
  // A missing static file also carries no-cache, since serveStatic sets it before deciding.
  EXPECT_EQ(Send("GET", "/nope.png").header.Get("Cache-Control"), "no-cache");
  EXPECT_THAT(Send("GET", "/panel").body, StartsWith("<!doctype html>"));
  // The logo body must begin with the PNG signature bytes, which shows the real file was served
  // and not an error text.
  EXPECT_THAT(Send("GET", "/panel/logo.png").body, StartsWith("\x89PNG"));
}

TEST_F(PanelTest, MissingPageAndLogoArePlainTextErrors) {
  // A hook that finds nothing replaces the embedded files entirely, so both page and logo are
  // missing.
  opts.static_file = [](std::string_view) { return std::optional<std::string_view>(); };
  handler = NewHandler(*hub, kAdminPort, opts);
  auto page = Send("GET", "/panel");
  EXPECT_EQ(page.status, 500);
  EXPECT_EQ(page.body, "panel page missing\n");
  auto logo = Send("GET", "/panel/logo.png");
  EXPECT_EQ(logo.status, 404);
  EXPECT_EQ(logo.body, "logo missing\n");
  EXPECT_EQ(logo.header.Get("X-Content-Type-Options"), "nosniff");
}

// A target for the JSON decoders, described so they can fill fields by name. Using optional<bool>
// lets a missing or null "flag" be told apart from false.
struct DecodeTarget {
  std::string root;
  std::optional<bool> flag;
};
BOOST_DESCRIBE_STRUCT(DecodeTarget, (), (root, flag))

TEST(Decoders, Table) {
  struct {
    const char* name;
    std::string body;
    bool optional;
    std::string want_error;  // empty: decodes
    std::string want_root;
    std::optional<bool> want_flag;
  } cases[] = {
      {"one object", "{\"root\":\"a\",\"flag\":true}", false, "", "a", true},
      {"trailing blanks", "{\"root\":\"a\"} \n\t\r\n", false, "", "a", std::nullopt},
      {"other case", "{\"ROOT\":\"a\"}", false, "", "a", std::nullopt},
      {"a later key wins", "{\"root\":\"a\",\"Root\":\"b\"}", false, "", "b", std::nullopt},
      {"null leaves unset", "{\"root\":null,\"flag\":null}", false, "", "", std::nullopt},
      {"unknown keys", "{\"other\":[1,2]}", false, "", "", std::nullopt},
      {"empty", "", false, "EOF", "", std::nullopt},
      {"blank", " \n ", false, "EOF", "", std::nullopt},
      {"empty optional", "", true, "", "", std::nullopt},
      {"blank optional", "  ", true, "", "", std::nullopt},
      {"two objects", "{\"root\":\"a\"} {\"root\":\"b\"}", false,
       "request body must contain exactly one JSON value", "", std::nullopt},
      {"object then number", "{} 5", false, "request body must contain exactly one JSON value", "",
       std::nullopt},
      {"trailing text", "{} x", false, "invalid JSON", "", std::nullopt},
      {"unfinished second", "{} {", false, "invalid JSON", "", std::nullopt},
      {"not json", "{root", false, "invalid JSON", "", std::nullopt},
      {"wrong type", "{\"root\":5}", false, "cannot decode root: expected string, got number", "",
       std::nullopt},
      {"not an object", "[\"a\"]", false, "cannot decode value: expected object, got array", "",
       std::nullopt},
      {"limit plus one", "\"" + std::string(kMaxRequestBody - 1, 'a') + "\"", false,
       "http: request body too large", "", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MakeRequest("POST", "/", c.body);
    DecodeTarget t;
    // decodeOptionalJSON accepts an empty or blank body as no value; decodeRequestJSON requires
    // one.
    auto st = c.optional ? decodeOptionalJSON(r, t) : decodeRequestJSON(r, t);
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(t.root, c.want_root);
      EXPECT_EQ(t.flag, c.want_flag);
    } else {
      ASSERT_FALSE(st);
      // Compared by prefix, because the message may carry detail after the expected start.
      EXPECT_THAT(st.error().message(), StartsWith(c.want_error));
    }
  }
  // A body of exactly the limit is read.
  auto at_limit = MakeRequest("POST", "/", "\"" + std::string(kMaxSingleBody - 2, 'a') + "\"");
  std::string s;
  EXPECT_TRUE(decodeSingleJSON(at_limit, s));
  auto past = MakeRequest("POST", "/", "\"" + std::string(kMaxSingleBody - 1, 'a') + "\"");
  EXPECT_FALSE(decodeSingleJSON(past, s));
}

TEST_F(PanelTest, WorkspaceLookups) {
  auto e = Register(*hub, "one", /*disabled=*/true);
  // An unknown id does not fail. It gives an object with only that id.
  EXPECT_EQ(base::json::Write(workspaceSnapshotByID(*hub, "nope")), "{\"id\":\"nope\"}");
  EXPECT_EQ(workspaceSnapshotByID(*hub, e.ID).at("root").as_string(), dir.Sub("one"));
  EXPECT_EQ(workspaceEnabledByID(*hub, e.ID), false);
  auto missing = workspaceEnabledByID(*hub, "a\"b");
  ASSERT_FALSE(missing);
  // The id is quoted in the message with its inner quote escaped, so a"b appears as "a\"b".
  EXPECT_EQ(missing.error().message(), "workspace \"a\\\"b\" is not registered");
}

// --- Guard -----------------------------------------------------------------

TEST_F(PanelTest, RefusesRequestsThatDoNotNameThePanel) {
  const std::string port = std::to_string(kAdminPort);
  struct {
    const char* name;
    std::string method, path;
    std::vector<httpx::HeaderMap::Field> headers;
    int want_status;
    std::string want_error;  // empty: served
  } cases[] = {
      {"loopback address", "GET", "/panel/api/state", {}, 200, ""},
      {"localhost", "GET", "/panel/api/state", {{"Host", "localhost:" + port}}, 200, ""},
      {"ipv6 loopback", "GET", "/panel/api/state", {{"Host", "[::1]:" + port}}, 200, ""},
      {"foreign host", "GET", "/panel/api/state", {{"Host", "evil.example:" + port}}, 403,
       "host not allowed"},
      {"foreign host on the page", "GET", "/panel", {{"Host", "evil.example:" + port}}, 403,
       "host not allowed"},
      {"foreign host on the folder", "GET", "/", {{"Host", "evil.example:" + port}}, 403,
       "host not allowed"},
      {"rebinding name", "GET", "/panel/api/state", {{"Host", "127.0.0.1.evil.example:" + port}},
       403, "host not allowed"},
      {"other port", "GET", "/panel/api/state", {{"Host", "127.0.0.1:18765"}}, 403,
       "host not allowed"},
      {"no port", "GET", "/panel/api/state", {{"Host", "127.0.0.1"}}, 403, "host not allowed"},
      {"own origin", "POST", "/panel/api/workspaces", {{"Origin", "http://127.0.0.1:" + port}}, 200,
       ""},
      {"foreign origin", "POST", "/panel/api/workspaces", {{"Origin", "http://evil.example"}}, 403,
       "origin not allowed"},
      {"foreign origin on a GET", "GET", "/panel/api/state", {{"Origin", "http://evil.example"}},
       403, "origin not allowed"},
      {"null origin", "POST", "/panel/api/workspaces", {{"Origin", "null"}}, 403,
       "origin not allowed"},
      {"form post", "POST", "/panel/api/workspaces",
       {{"Content-Type", "application/x-www-form-urlencoded"}}, 415,
       "content type must be application/json"},
      {"text post", "POST", "/panel/api/workspaces", {{"Content-Type", "text/plain"}}, 415,
       "content type must be application/json"},
      {"text post without a body", "POST", "/panel/api/toggle", {{"Content-Type", "text/plain"}},
       415, "content type must be application/json"},
      {"json with charset", "POST", "/panel/api/workspaces",
       {{"Content-Type", "Application/JSON; charset=utf-8"}}, 200, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case carries a root under dir, so each accepted POST to /panel/api/workspaces really
    // registers a workspace.
    auto r = Send(c.method, c.path, "{\"root\":" + Q(dir.Sub("x")) + "}", c.headers);
    EXPECT_EQ(r.status, c.want_status) << r.body;
    if (!c.want_error.empty()) {
      EXPECT_EQ(r.body, Err(c.want_error));
    }
  }
  // The toggle in the table was refused with 415 before the route ran, so the server must still be
  // off.
  EXPECT_FALSE(hub->Enabled()) << "a refused toggle switched the server";
}

// A client socket owned by another account, through the real listener.
TEST_F(PanelTest, RefusesAnotherAccount) {
  // Giving a socket to another uid needs root. Without it the test is skipped, not failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a socket as another uid";
  // The panel checks the Host against its port, known once it listens.
  httpx::Handler inner;
  // The server forwards to inner through a reference, so the handler can be assigned after Listen
  // reports the port that the Host check needs.
  auto real = httpx::Server::New([&](httpx::Request& r, httpx::ResponseWriter& w) { inner(r, w); });
  auto port = real->Listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  inner = NewHandler(*hub, *port);
  real->Start();
  // A complete toggle request with an empty body that closes the connection, so ReadResponse can
  // read to the end.
  const std::string req = "POST /panel/api/toggle HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(*port) +
                          "\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
                          "Connection: close\r\n\r\n";
  // The unprivileged 65534 goes first, so its 403 is checked while the server is still off. Then
  // the test's own uid must be served.
  for (uid_t uid : {uid_t(65534), ::geteuid()}) {
    SCOPED_TRACE(uid);
    std::unique_ptr<httpx::testing::RawConn> c;
    // The socket is opened on a separate thread while that thread's fs uid is uid, so it is
    // created under that uid. The fs uid is then set back.
    std::thread([&] {
      setfsuid(uid);
      c = std::make_unique<httpx::testing::RawConn>(*port);
      setfsuid(::geteuid());
    }).join();
    ASSERT_TRUE(c->connected());
    c->Send(req);
    auto resp = c->ReadResponse();
    // Another account gets 403 "peer not allowed", and its toggle must not switch the server. The
    // same request from the own account gets 200.
    if (uid == 65534) {
      EXPECT_EQ(resp.status, 403);
      EXPECT_EQ(resp.body, Err("peer not allowed"));
      EXPECT_FALSE(hub->Enabled());
    } else {
      EXPECT_EQ(resp.status, 200) << resp.body;
    }
  }
  (void)real->Shutdown(500ms);
}

// --- Server, tunnel, resources, bridges --------------------------------------

TEST_F(PanelTest, ToggleSwitchesAndReports) {
  Register(*hub, "one");
  // The toggle route does not read its body, so a body that is not JSON still switches the server.
  // The second toggle switches it back off.
  auto r = Send("POST", "/panel/api/toggle", "ignored");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"enabled\":true,\"ok\":true,\"running\":true}\n");
  r = Send("POST", "/panel/api/toggle");
  EXPECT_EQ(r.body, "{\"enabled\":false,\"ok\":true,\"running\":false}\n");

  // When start fails, the reply is a 500 carrying the listener's error. The stored state is left
  // with both the server and the tunnel switched off.
  script->on_start = [] { return base::Status(base::Failf("listen: in use")); };
  r = Send("POST", "/panel/api/toggle");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Err("Failed to start MCP Server: listen: in use"));
  auto [st, found] = hub->Store().Load();
  ASSERT_TRUE(found);
  EXPECT_FALSE(st.Enabled);
  EXPECT_FALSE(st.FrpEnabled);
}

TEST_F(PanelTest, ServerResourceAndBridgeRouteStatuses) {
  // Builds two skills, plus two agents: top.md at the top and dev/a.md in the dev folder. Reload
  // therefore reports 2 and 2.
  ASSERT_TRUE(base::files::MkdirAll(dir.Sub("res/skills/s1")));
  ASSERT_TRUE(base::files::WriteFile(dir.Sub("res/skills/s1/SKILL.md"), "x"));
  ASSERT_TRUE(base::files::MkdirAll(dir.Sub("res/skills/s2")));
  ASSERT_TRUE(base::files::WriteFile(dir.Sub("res/skills/s2/SKILL.md"), "x"));
  ASSERT_TRUE(base::files::MkdirAll(dir.Sub("res/agents/dev")));
  ASSERT_TRUE(base::files::WriteFile(dir.Sub("res/agents/top.md"), "x"));
  ASSERT_TRUE(base::files::WriteFile(dir.Sub("res/agents/dev/a.md"), "x"));
  // The resource root comes from the config, so hub and handler are rebuilt after writing it.
  WriteConfig([&](config::Config& c) { c.ResourceRoot = dir.Sub("res"); });
  hub = NewHub();
  handler = NewHandler(*hub, kAdminPort);
  struct {
    const char* name;
    std::string path, body;
    int status;
    // A trailing '*' means only the text before it must start the body.
    std::string want;  // whole body, or a prefix when it ends with '*'
  } cases[] = {
      {"frp without a tunnel", "/panel/api/frp/toggle", "", 400, Err("tunnel is not available")},
      {"reload", "/panel/api/resources/reload", "", 200,
       "{\"agents\":2,\"ok\":true,\"skills\":2,\"status\":\"Loaded\"}\n"},
      {"toggle unknown kind", "/panel/api/resources/toggle", "{\"kind\":\"tool\",\"name\":\"x\"}",
       400, Err("unknown resource kind \"tool\"")},
      {"toggle blank name", "/panel/api/resources/toggle", "{\"kind\":\"skill\",\"name\":\" \"}",
       400, Err("kind and name are required")},
      {"toggle bad body", "/panel/api/resources/toggle", "[]", 400,
       Err("kind and name are required")},
      {"group no kind", "/panel/api/resources/toggle-group", "{\"kind\":\" \"}", 400,
       Err("kind is required")},
      {"group empty", "/panel/api/resources/toggle-group",
       "{\"kind\":\"agent\",\"category\":\"none\"}", 400,
       Err("no resources found in group \"none\"")},
      {"bridge save args object", "/panel/api/bridge/save",
       "{\"name\":\"b\",\"url\":\"http://x\",\"args\":{}}", 400,
       Err("cannot decode args: expected array, got object")},
      {"bridge save no name", "/panel/api/bridge/save", "{\"name\":\" \",\"url\":\"http://x\"}", 400,
       Err("bridge name is required")},
      {"bridge save", "/panel/api/bridge/save",
       "{\"name\":\"b\",\"url\":\"http://127.0.0.1:1/mcp\"}", 200, "{\"bridges\":[*"},
      {"bridge remove no name", "/panel/api/bridge/remove", "{}", 400, Err("name is required")},
      {"bridge remove other case", "/panel/api/bridge/remove", "{\"name\":\"B\"}", 200,
       "{\"bridges\":[*"},
      {"bridge remove unknown", "/panel/api/bridge/remove", "{\"name\":\"b\"}", 400,
       Err("bridge \"b\" is not configured")},
      {"bridge test stdio", "/panel/api/bridge/test", "{\"transport\":\"stdio\"}", 400,
       Err("command is required for stdio transport")},
      {"bridge test STDIO", "/panel/api/bridge/test",
       "{\"transport\":\"STDIO\",\"command\":\"x\"}", 400, Err("url is required")},
      {"bridge test unreachable", "/panel/api/bridge/test", "{\"url\":\"http://127.0.0.1:1/mcp\"}",
       502, "{\"error\":*"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.want.ends_with('*'))
      EXPECT_TRUE(r.body.starts_with(c.want.substr(0, c.want.size() - 1))) << r.body;
    else
      EXPECT_EQ(r.body, c.want);
  }

  // A name sent with blanks is stored trimmed, so it switches the skill.
  auto r = Send("POST", "/panel/api/resources/toggle",
                "{\"kind\":\"skill\",\"name\":\" s1 \",\"enabled\":false}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = base::json::Parse(r.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(base::json::Write(v->at("resources").at("enabled")),
            "{\"agent\":{},\"skill\":{\"s1\":false}}");
  EXPECT_EQ(base::json::Write(v->at("resources").at("skills").at(0)),
            "{\"description\":\"\",\"executable\":false,\"name\":\"s1\"}");
  // The skill group is every skill, whatever the category.
  r = Send("POST", "/panel/api/resources/toggle-group",
           "{\"kind\":\"skill\",\"category\":\"none\",\"enabled\":false}");
  v = base::json::Parse(r.body);
  ASSERT_TRUE(v) << r.body;
  EXPECT_EQ(base::json::Write(v->at("resources").at("enabled").at("skill")),
            "{\"s1\":false,\"s2\":false}");
  // A top-level agent is in the general group.
  r = Send("POST", "/panel/api/resources/toggle-group",
           "{\"kind\":\"agent\",\"category\":\"通用\",\"enabled\":false}");
  v = base::json::Parse(r.body);
  ASSERT_TRUE(v) << r.body;
  EXPECT_EQ(base::json::Write(v->at("resources").at("enabled").at("agent")),
            "{\"top\":false}");
}

// --- Workspaces ----------------------------------------------------------------

TEST_F(PanelTest, AddWorkspaceAnswersWithItsRow) {
  auto r = Send("POST", "/panel/api/workspaces",
                "{\"root\":" + Q(dir.Sub("p/q")) + ",\"name\":\"P\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto entries = hub->Registry().Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(r.body, "{\"ok\":true,\"workspace\":" +
                        base::json::Write(hub->WorkspaceRecord(entries[0])) + "}\n");
  // Registered again: the existing row, with its old name.
  r = Send("POST", "/panel/api/workspaces", "{\"root\":" + Q(dir.Sub("p/q")) + ",\"name\":\"Z\"}");
  EXPECT_THAT(r.body, HasSubstr("\"name\":\"P\""));
}

TEST_F(PanelTest, AddWorkspaceRefusals) {
  ASSERT_TRUE(base::files::WriteFile(dir.Sub("file"), "x"));
  // Every body that does not decode to a non-empty string root gives the same "root is required".
  // This covers bad JSON, an empty body, a missing or non-string root, an array and two values.
  // Only oversize differs, with 413.
  const std::string required = Err("root is required");
  struct {
    const char* name;
    std::string body;
    int want_status;
    std::string want_body;
  } cases[] = {
      {"not json", "{root", 400, required},
      {"empty body", "", 400, required},
      {"empty root", "{\"root\":\"\"}", 400, required},
      {"no root", "{\"name\":\"x\"}", 400, required},
      {"root not text", "{\"root\":5}", 400, required},
      {"not an object", "[\"/x\"]", 400, required},
      {"two values", "{\"root\":\"/tmp/a\"} {\"root\":\"/tmp/b\"}", 400, required},
      {"over 1 MiB", "{\"root\":\"" + std::string(1 << 20, 'a') + "\"}", 413,
       Err("http: request body too large")},
      {"blank root", "{\"root\":\"   \"}", 400, Err("workspace path is required")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send("POST", "/panel/api/workspaces", c.body);
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.body, c.want_body);
    EXPECT_EQ(r.content_type, "application/json");
  }
  // "Root" matches the root key regardless of case. Creating a folder under a regular file fails,
  // the error names the creation step, and nothing is registered.
  auto r = Send("POST", "/panel/api/workspaces", "{\"Root\":" + Q(dir.Sub("file") + "/x") + "}");
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("\"error\":\"create workspace directory \\\""));
  EXPECT_TRUE(hub->Registry().Entries().empty());
}

TEST_F(PanelTest, WorkspaceRouteStatuses) {
  // a and b are registered enabled. The table is ordered: "toggle flips" disables a, "toggle back"
  // enables it, and then a is pinned.
  auto a = Register(*hub, "a");
  auto b = Register(*hub, "b");
  const std::string base = "/panel/api/workspaces/";
  const std::string nope = Err("workspace \"nope\" is not registered");
  struct {
    const char* name;
    std::string path, body;
    int status;
    std::string want;
  } cases[] = {
      {"toggle unknown, no body", base + "nope/toggle", "", 404, nope},
      {"toggle unknown, a value", base + "nope/toggle", "{\"enabled\":true}", 400, nope},
      {"toggle bad body", base + "nope/toggle", "{\"enabled\":1}", 400,
       Err("cannot decode enabled: expected boolean, got number")},
      {"toggle flips", base + a.ID + "/toggle", "", 200, "{\"enabled\":false,\"ok\":true}\n"},
      {"toggle back", base + a.ID + "/toggle", "{\"enabled\":true}", 200,
       "{\"enabled\":true,\"ok\":true}\n"},
      {"pin empty body", base + a.ID + "/pin", "", 400, Err("pinned is required")},
      {"pin null", base + "nope/pin", "{\"pinned\":null}", 400, Err("pinned is required")},
      {"pin unknown", base + "nope/pin", "{\"pinned\":true}", 400, nope},
      {"pin", base + a.ID + "/pin", "{\"PINNED\":true}", 200, "{\"ok\":true,\"pinned\":true}\n"},
      {"reorder empty body", base + "reorder", "", 400, Err("ids is required")},
      {"reorder bad ids", base + "reorder", "{\"ids\":\"x\"}", 400, Err("ids is required")},
      {"reorder nothing", base + "reorder", "{}", 200, "{\"ok\":true}\n"},
      {"update nothing", base + a.ID + "/update", "{\"other\":1}", 400,
       Err("root, name or outsideAccess is required")},
      {"update unknown", base + "nope/update", "{\"name\":\"x\"}", 400, nope},
      {"open unknown", base + "nope/open", "", 400, nope},
      {"remove unknown", base + "nope/remove", "", 400, nope},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }

  // Reversed order keeps the pinned row first.
  ASSERT_EQ(Send("POST", base + "reorder", "{\"ids\":[" + Q(b.ID) + "," + Q(a.ID) + "]}").status,
            200);
  auto rows = hub->WorkspaceSnapshot();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->at(0).at("id").as_string(), a.ID);

  // Update: the name is applied, then the empty root is refused.
  auto r = Send("POST", base + b.ID + "/update", "{\"name\":\"B\",\"root\":\"\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, Err("root cannot be empty"));
  EXPECT_EQ(workspaceSnapshotByID(*hub, b.ID).at("name"), "B");
  // Upper-case "WRITE" does not set write access; the row stays at read. Lower-case "write" does,
  // and the reply row equals the snapshot.
  r = Send("POST", base + b.ID + "/update", "{\"outsideAccess\":\"WRITE\"}");
  EXPECT_THAT(r.body, HasSubstr("\"outsideAccess\":\"read\""));
  r = Send("POST", base + b.ID + "/update", "{\"outsideAccess\":\"write\"}");
  EXPECT_EQ(r.body, "{\"ok\":true,\"workspace\":" +
                        base::json::Write(workspaceSnapshotByID(*hub, b.ID)) + "}\n");
  EXPECT_THAT(r.body, HasSubstr("\"outsideAccess\":\"write\""));

  // Opening replies with the root and hands it to the fixture's opener, recorded in opened.
  r = Send("POST", base + a.ID + "/open");
  EXPECT_EQ(r.body, "{\"ok\":true,\"root\":" + Q(dir.Sub("a")) + "}\n");
  EXPECT_EQ(opened, std::vector<std::string>{dir.Sub("a")});

  // Removing a leaves b as the only workspace, which cannot be removed.
  ASSERT_EQ(Send("POST", base + a.ID + "/remove").body, "{\"ok\":true}\n");
  EXPECT_EQ(Send("POST", base + b.ID + "/remove").body,
            Err("cannot remove the last workspace; register another one first"));
}

TEST_F(PanelTest, MemoryRouteStatuses) {
  // b exists so that a can later be removed without hitting the last-workspace rule.
  auto a = Register(*hub, "a");
  Register(*hub, "b");
  const std::string base = "/panel/api/workspaces/";
  const std::string nope = Err("workspace \"nope\" is not registered");
  struct {
    const char* name;
    std::string method, path, body;
    int status;
    std::string want;
  } cases[] = {
      {"view unknown", "GET", base + "nope/memory?q=x", "", 404, nope},
      {"view fresh", "GET", base + a.ID + "/memory", "", 200,
       "{\"count\":0,\"enabled\":true,\"entries\":[],\"query\":\"\"}\n"},
      {"delete blank id on unknown", "POST", base + "nope/memory/delete", "{\"entryId\":\" \"}",
       400, Err("entryId is required")},
      {"delete unknown workspace", "POST", base + "nope/memory/delete", "{\"entryId\":\"e\"}", 404,
       nope},
      {"delete past 64 KiB", "POST", base + a.ID + "/memory/delete",
       "{\"entryId\":\"" + std::string(64 << 10, 'e') + "\"}", 413,
       Err("http: request body too large")},
      {"enabled missing", "POST", base + "nope/memory/enabled", "{}", 400,
       Err("enabled is required")},
      {"enabled unknown", "POST", base + "nope/memory/enabled", "{\"enabled\":true}", 404, nope},
      {"disable", "POST", base + a.ID + "/memory/enabled", "{\"enabled\":false}", 200,
       "{\"enabled\":false,\"ok\":true}\n"},
      {"view disabled", "GET", base + a.ID + "/memory", "", 200,
       "{\"count\":0,\"enabled\":false,\"entries\":[],\"query\":\"\"}\n"},
      {"enable", "POST", base + a.ID + "/memory/enabled", "{\"enabled\":true}", 200,
       "{\"enabled\":true,\"ok\":true}\n"},
      {"clear as text", "POST", base + a.ID + "/memory/clear", "{\"confirm\":\"true\"}", 400,
       Err("confirm=true is required to clear memory history")},
      {"clear false", "POST", base + a.ID + "/memory/clear", "{\"confirm\":false}", 400,
       Err("confirm=true is required to clear memory history")},
      {"clear unknown", "POST", base + "nope/memory/clear", "{\"confirm\":true}", 404, nope},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }

  // Opens the same scoped store the panel reads for workspace a and writes two entries into it
  // directly.
  auto store = memory::NewScoped(dir.Sub("data"), a.ID, dir.Sub("a"));
  ASSERT_TRUE(store);
  auto first = store->Record("task", "alpha note", "one");
  auto second = store->Record("task", "beta note", "two");
  ASSERT_TRUE(first && second);

  // Blanks list everything, newest first; a query searches.
  auto all = base::json::Parse(Send("GET", base + a.ID + "/memory?q=+%20").body);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at("count"), 2);
  EXPECT_EQ(all->at("query"), "");
  EXPECT_EQ(base::json::Write(all->at("entries")),
            base::json::Write(memory::EntriesJSON({*second, *first})));
  // " alpha" is trimmed to "alpha", which finds only the first entry.
  auto found = base::json::Parse(Send("GET", base + a.ID + "/memory?q=%20alpha").body);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at("query"), "alpha");
  EXPECT_EQ(base::json::Write(found->at("entries")), base::json::Write(memory::EntriesJSON({*first})));

  // Delete trims the id but answers it as sent; a missing one is 404.
  auto del = Send("POST", base + a.ID + "/memory/delete", "{\"entryId\":\" " + first->ID + " \"}");
  EXPECT_EQ(del.body, "{\"deleted\":\" " + first->ID + " \",\"ok\":true}\n");
  auto again = Send("POST", base + a.ID + "/memory/delete", "{\"entryId\":\"" + first->ID + "\"}");
  EXPECT_EQ(again.status, 404);
  // A second delete of the same id is a 404, and the error names the id in quotes.
  EXPECT_THAT(again.body, HasSubstr("\\\"" + first->ID + "\\\"\",\"ok\":false}"));

  // Only beta is left after the delete, so clear reports 1, and the store then holds no entries.
  EXPECT_EQ(Send("POST", base + a.ID + "/memory/clear", "{\"confirm\":true}").body,
            "{\"cleared\":1,\"ok\":true}\n");
  EXPECT_EQ(store->Status()->Entries, 0u);

  // A removed workspace has no memory route; its file stays.
  ASSERT_EQ(Send("POST", base + a.ID + "/remove").status, 200);
  EXPECT_EQ(Send("GET", base + a.ID + "/memory").body,
            Err("workspace " + base::Quote(a.ID) + " is not registered"));
  EXPECT_TRUE(base::files::Exists(store->path()));
}

// A disk that fails while the registry is saved is the server's failure,
// whichever route saves it.
TEST_F(PanelTest, RegistrySaveFailuresAreServerErrors) {
  // For each errno, writes to a path containing "/.workspaces-" fail while other files are
  // untouched. Both an add and a toggle must then fail with 500, with the error chain ending in
  // that errno's text. Nothing may be registered.
  for (int err : {ENOSPC, EIO, EPERM, EROFS}) {
    SCOPED_TRACE(base::ErrnoText(err));
    base::files::ScopedFaultHook hook([&](base::files::Op op, const std::string& p) {
      return op == base::files::Op::Write && p.find("/.workspaces-") != std::string::npos ? err
                                                                                          : 0;
    });
    // The expected end of each error body: the errno text, then the closing of the error reply.
    const std::string tail = ": " + base::ErrnoText(err) + "\",\"ok\":false}\n";
    auto r = Send("POST", "/panel/api/workspaces", "{\"root\":" + Q(dir.Sub("p")) + "}");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_THAT(r.body, StartsWith("{\"error\":\"write temporary workspace registry: write "));
    EXPECT_THAT(r.body, ::testing::EndsWith(tail));
    // Switching on registers the configured folder first.
    r = Send("POST", "/panel/api/toggle");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_THAT(r.body, StartsWith("{\"error\":\"Failed to start MCP Server: write "
                                   "temporary workspace registry: write "));
    EXPECT_THAT(r.body, ::testing::EndsWith(tail));
    EXPECT_TRUE(hub->Registry().Entries().empty());
  }
}

// Another process stopped while holding the registry's file lock: the state
// route still answers while an add waits, and the add gives up with a
// server error after the time-out.
TEST_F(PanelTest, StalledPeerDoesNotFreezeTheStateRoute) {
  Register(*hub, "one");
  // Another holder takes the registry's lock file, so every registry write must wait for it.
  workspace::testing::LockHolder peer(hub->Registry().path() + ".lock");
  ASSERT_TRUE(peer.held());
  const std::string add = "{\"root\":" + Q(dir.Sub("two")) + "}";

  // With a 250ms limit the add gives up, and the time-out is a 500, not a client error.
  hub->Registry().SetLockTimeout(250ms);
  auto r = Send("POST", "/panel/api/workspaces", add);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Err("lock workspace registry: timed out after 250ms"));

  std::promise<void> at_lock;
  std::atomic<bool> told{false};
  // Signals once, when the add first opens the lock file. told keeps set_value from running twice,
  // which a promise does not allow.
  base::files::ScopedFaultHook hook([&](base::files::Op op, const std::string& p) {
    if (op == base::files::Op::Open && p == hub->Registry().path() + ".lock" &&
        !told.exchange(true))
      at_lock.set_value();
    return 0;
  });
  // A long limit keeps the add blocked on the lock while the state route is tried.
  hub->Registry().SetLockTimeout(60s);
  auto waiting =
      std::async(std::launch::async, [&] { return Send("POST", "/panel/api/workspaces", add); });
  // Waits until the add has really reached the lock before asking for state.
  at_lock.get_future().wait();
  auto state = std::async(std::launch::async, [&] { return Send("GET", "/panel/api/state"); });
  // Bounded only so that a regression fails instead of hanging.
  const bool answered = state.wait_for(10s) == std::future_status::ready;
  // Checks that the add is still blocked at the moment state answered, so state did not merely run
  // after it.
  const bool add_waiting = waiting.wait_for(0s) != std::future_status::ready;
  // If state hung, the lock is released first so the blocked add can finish before the assertion
  // leaves the test.
  if (!answered) peer.Release();
  ASSERT_TRUE(answered) << "the state route waited for the peer's lock";
  EXPECT_TRUE(add_waiting);
  auto s = state.get();
  EXPECT_EQ(s.status, 200);
  EXPECT_THAT(s.body, HasSubstr(Q(dir.Sub("one"))));

  // Once the lock is freed, the waiting add completes and a second entry exists.
  peer.Release();
  EXPECT_EQ(waiting.get().status, 200);
  EXPECT_EQ(hub->Registry().Entries().size(), 2u);
}

// --- Directory browser ---------------------------------------------------------

TEST_F(PanelTest, BrowserListsFoldersOnly) {
  const std::string t = dir.Sub("tree");
  // The tree mixes b, A and c with a dot name, a dollar name, target (which has its own
  // subfolder), a regular file and a symlink to A.
  for (auto d : {"b", "A", "c", ".git", "$Recycle", "target/inner"})
    ASSERT_TRUE(base::files::MkdirAll(t + "/" + d));
  ASSERT_TRUE(base::files::WriteFile(t + "/file.txt", "x"));
  ASSERT_EQ(::symlink((t + "/A").c_str(), (t + "/link").c_str()), 0);
  ASSERT_TRUE(base::files::MkdirAll(dir.Sub("empty")));
  ASSERT_TRUE(base::files::WriteFile(dir.Sub("empty/only-a-file"), "x"));
  // The expected row for a child of the tree: its name and full path.
  auto entry = [&](std::string n) {
    return "{\"name\":" + Q(n) + ",\"path\":" + Q(t + "/" + n) + "}";
  };
  struct {
    const char* name;
    std::string query;
    int status;
    std::string want;
  } cases[] = {
      {"sorted, no dot, dollar, file or link", "path=" + t, 200,
       "{\"path\":" + Q(t) + ",\"parent\":" + Q(dir.path()) + ",\"dirs\":[" + entry("A") + "," +
           entry("b") + "," + entry("c") + "," + entry("target") + "]}\n"},
      {"roots", "", 200, "{\"path\":\"\",\"parent\":\"\",\"dirs\":[{\"name\":\"/\",\"path\":\"/\"}]}\n"},
      {"blank", "path=+%20", 200,
       "{\"path\":\"\",\"parent\":\"\",\"dirs\":[{\"name\":\"/\",\"path\":\"/\"}]}\n"},
      {"only files", "path=" + dir.Sub("empty"), 200,
       "{\"path\":" + Q(dir.Sub("empty")) + ",\"parent\":" + Q(dir.path()) + ",\"dirs\":[]}\n"},
      {"a file", "path=" + t + "/file.txt", 400,
       Err(base::Quote(t + "/file.txt") + " is not a directory")},
      {"missing", "path=" + t + "/gone", 400,
       Err("cannot browse " + base::Quote(t + "/gone") + ": stat " + t +
           "/gone: no such file or directory")},
      {"root has no parent", "path=/", 200, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send("GET", "/panel/api/workspaces/browse?" + c.query);
    EXPECT_EQ(r.status, c.status);
    if (!c.want.empty()) {
      EXPECT_EQ(r.body, c.want);
    }
  }
  // "/" has no parent, so parent is empty.
  EXPECT_THAT(Send("GET", "/panel/api/workspaces/browse?path=/").body,
              StartsWith("{\"path\":\"/\",\"parent\":\"\","));
  // Names compare lower-cased beyond ASCII too.
  ASSERT_TRUE(base::files::MkdirAll(dir.Sub("uni/\u00c9b")));
  ASSERT_TRUE(base::files::MkdirAll(dir.Sub("uni/\u00e9a")));
  auto uni = base::json::Parse(Send("GET", "/panel/api/workspaces/browse?path=" + dir.Sub("uni")).body);
  ASSERT_TRUE(uni);
  EXPECT_EQ(uni->at("dirs").at(0).at("name"), "\u00e9a");
  EXPECT_EQ(uni->at("dirs").at(1).at("name"), "\u00c9b");

  // "~", blanks around it, is the home folder.
  const char* old_home = getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", t.c_str(), 1);
  auto home = Send("GET", "/panel/api/workspaces/browse?path=%20~%20");
  if (old_home) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
  EXPECT_THAT(home.body, StartsWith("{\"path\":" + Q(t) + ",\"parent\":" + Q(dir.path())));

  // A relative path is resolved against the working directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  auto rel = Send("GET", "/panel/api/workspaces/browse?path=tree");
  auto made = Send("POST", "/panel/api/workspaces/browse/mkdir", "{\"path\":\"new/a/b\"}");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_THAT(rel.body, StartsWith("{\"path\":" + Q(t) + ","));
  EXPECT_EQ(made.body, "{\"ok\":true,\"path\":" + Q(dir.Sub("new/a/b")) + "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.Sub("new/a/b").c_str(), &st), 0);
  // mkdir creates the missing parents with 0755 less the umask. The lambda reads the umask by
  // setting it to 0 and putting it back.
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());
}

TEST_F(PanelTest, MkdirStatuses) {
  ASSERT_TRUE(base::files::WriteFile(dir.Sub("file"), "x"));
  struct {
    const char* name;
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"empty body", "", 400, Err("path is required")},
      {"no path", "{}", 400, Err("path is required")},
      {"not text", "{\"path\":1}", 400, Err("path is required")},
      {"existing", "{\"path\":" + Q(dir.path()) + "}", 200,
       "{\"ok\":true,\"path\":" + Q(dir.path()) + "}\n"},
      {"under a file", "{\"path\":" + Q(dir.Sub("file/x")) + "}", 400, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send("POST", "/panel/api/workspaces/browse/mkdir", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.want.empty()) {
      EXPECT_EQ(r.body, c.want);
    }
  }
}

}  // namespace
}  // namespace nuvra::panel
