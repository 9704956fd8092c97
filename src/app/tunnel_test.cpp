/*
 * Tests the tunnel's settings checks, the public-address and route-name helpers, the idle-lease
 * eviction rule, and FrpTunnel itself, which is driven through fake clients and a clock that a
 * test sets by hand. The settings tables start from one passing TunnelConfig, change one thing per
 * case and compare the exact error message. TunnelFixture writes a configuration and a registry
 * into a temp dir and injects a factory that keeps the client it made, so a test can read the
 * options the tunnel built and every proxy set it published. TunnelHubTest builds a whole App
 * whose tunnel makes RecordingClients and can hold one login open with two latches, so a test can
 * interleave the operator's toggles with a start that is still in flight.
 */
#include "app/tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "app/test_support.h"

#include "base/files.h"
#include "base/json.h"
#include "base/test_util.h"
#include "config/config.h"
#include "config/manager.h"
#include "logging/logging.h"
#include "secrets/protect.h"
#include "secrets/test_env.h"

namespace nuvra::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testing::Latch;

// The aggregate follows TunnelConfig's field order: server address, port, token, proxy type, name
// prefix, remote port, domains, TLS, TCPMux and public base URL. Each validation case starts from
// this passing value.
TunnelConfig valid() {
  return {"frp.example.com", 7000, "s3cret", "http", "web", 8080, {"ws.example.com"}, {}, true, ""};
}

// Each case breaks the base config in one way and names the exact message Validate must return. An
// empty err means the changed config must still pass.
TEST(TunnelSettings, ValidateInRuleOrder) {
  struct Case {
    std::string name;
    std::function<void(TunnelConfig&)> change;
    std::string err;  // empty: valid
  } cases[] = {
      {"valid", [](TunnelConfig&) {}, ""},
      {"blank addr", [](TunnelConfig& c) { c.ServerAddr = "  "; }, "server_addr is invalid"},
      {"addr with slash", [](TunnelConfig& c) { c.ServerAddr = "a/b"; }, "server_addr is invalid"},
      {"addr with space", [](TunnelConfig& c) { c.ServerAddr = "a b"; }, "server_addr is invalid"},
      {"addr with port", [](TunnelConfig& c) { c.ServerAddr = "a:1"; }, ""},
      {"new config ports", [](TunnelConfig& c) { c.RemotePort = 0; c.ProxyType = ""; },
       "server_port and remote_port must be within 1..65535"},
      {"server port high", [](TunnelConfig& c) { c.ServerPort = 65536; },
       "server_port and remote_port must be within 1..65535"},
      {"blank token", [](TunnelConfig& c) { c.Token = " \t"; }, "token and proxy_name_prefix are required"},
      {"token with spaces", [](TunnelConfig& c) { c.Token = "a b"; }, ""},
      {"placeholder token", [](TunnelConfig& c) { c.Token = std::string(config::kPlaceholderFRPToken); },
       "token must not be the placeholder of a new configuration; set your frp server's token"},
      {"placeholder and bad type", [](TunnelConfig& c) {
         // Both the placeholder token and an empty proxy type are wrong here, yet the expected
         // message names only the token. So the placeholder check must run before the proxy-type
         // check.
         c.Token = std::string(config::kPlaceholderFRPToken);
         c.ProxyType = "";
       }, "token must not be the placeholder of a new configuration; set your frp server's token"},
      {"prefix unsafe", [](TunnelConfig& c) { c.ProxyNamePrefix = "a\\b"; }, "proxy_name_prefix is invalid"},
      {"type case", [](TunnelConfig& c) { c.ProxyType = "HTTP"; }, "proxy_type must be http or tcp"},
      {"http no domain", [](TunnelConfig& c) { c.CustomDomains.clear(); },
       "HTTP proxy requires at least one custom domain"},
      {"tcp no domain", [](TunnelConfig& c) { c.ProxyType = "tcp"; c.CustomDomains.clear(); }, ""},
      {"tcp bad domain", [](TunnelConfig& c) { c.ProxyType = "tcp"; c.CustomDomains = {"x y"}; },
       "custom_domains contains an invalid domain"},
      {"domain above 127", [](TunnelConfig& c) { c.CustomDomains = {"bücher.example"}; }, ""},
      {"tls name", [](TunnelConfig& c) { c.TLS.ServerName = "a\x7f"; }, "tls.server_name is invalid"},
      {"url scheme", [](TunnelConfig& c) { c.PublicBaseURL = "ftp://x"; }, "public_base_url must use http or https"},
      {"url caps", [](TunnelConfig& c) { c.PublicBaseURL = "HTTPS://x/base/"; }, ""},
      {"url userinfo", [](TunnelConfig& c) { c.PublicBaseURL = "https://u@x"; },
       "public_base_url must not include userinfo"},
      {"url query", [](TunnelConfig& c) { c.PublicBaseURL = "https://x/?a"; },
       "public_base_url must not include query or fragment"},
      {"url fragment", [](TunnelConfig& c) { c.PublicBaseURL = "https://x/#a"; },
       "public_base_url must not include query or fragment"},
      {"url no host", [](TunnelConfig& c) { c.PublicBaseURL = "https:///p"; }, "public_base_url must include a host"},
  };
  // All cases share one loop, so SCOPED_TRACE labels any failure with the case name.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TunnelConfig c = valid();
    tc.change(c);
    auto st = c.Validate();
    // On an unexpected failure, the stream shows the error message.
    if (tc.err.empty())
      EXPECT_TRUE(st) << st.error().message();
    else {
      // ASSERT rather than EXPECT, because st.error() on the next line may only be read once st is
      // known to have failed.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), tc.err);
    }
  }
}

// The cases pin publicURL's rules. A tcp proxy uses the server address with the remote port. An
// http proxy uses its first custom domain. A set PublicBaseURL wins, trimmed of spaces and
// trailing slashes. An http proxy with remote port 0 and no base URL yields an empty string.
TEST(TunnelSettings, PublicURL) {
  struct Case {
    frpPublicConfig pub;
    std::string want;
  } cases[] = {
      {{"frp.host", "web", "tcp", 6000, {}, ""}, "http://frp.host:6000"},
      {{"frp.host", "web", "http", 8080, {"ws.example", "b"}, ""}, "http://ws.example:8080"},
      {{"frp.host", "web", "http", 8080, {"ws.example"}, " https://pub.example/base/// "}, "https://pub.example/base"},
      {{"frp.host", "web", "http", 0, {"ws.example"}, ""}, ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(publicURL(&tc.pub), tc.want);
  // A null config gives an empty address rather than a failure.
  EXPECT_EQ(publicURL(nullptr), "");
  // A blank settings value falls back to the config value, which is trimmed too.
  EXPECT_EQ(resolvePublicBaseURL("  ", " https://b "), "https://b");
}

// A route name is the base name, a dash, then the workspace id with its dashes dropped. The
// route's only location is /mcp/ followed by the id with its dashes kept.
TEST(TunnelSettings, RouteNames) {
  workspace::Entry e;
  e.ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string base, want;
  } cases[] = {
      {"web", "web-0f8fad5bd9cb469fa16570867728950e"},
      {std::string(40, 'a'), std::string(31, 'a') + "-0f8fad5bd9cb469fa16570867728950e"},
      // A 2-byte character across the cut at 31 bytes is left out whole.
      {std::string(30, 'a') + "\xc3\xa9" + "zzz", std::string(30, 'a') + "-0f8fad5bd9cb469fa16570867728950e"},
  };
  // For the 40-byte base, the base is cut to 31 bytes before the dash, so the name is 31 + 1 + 32
  // = 64 bytes. In the third case the two-byte character starts at byte 31, so it is dropped whole
  // and 30 bytes remain.
  for (const auto& tc : cases) {
    auto r = buildWorkspaceProxyConfigs({e}, tc.base, "http", 18765, {"d"});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->list.size(), 1u);
    EXPECT_EQ(r->list[0].ProxyName, tc.want);
    EXPECT_THAT(r->list[0].Locations, ElementsAre("/mcp/" + e.ID));
  }
  // A tcp proxy gets no per-workspace routes: the call succeeds with entries present, but the list
  // is empty.
  EXPECT_TRUE(buildWorkspaceProxyConfigs({e}, "web", "tcp", 1, {})->list.empty());
  workspace::Entry lng;
  lng.ID = std::string(63, 'x');
  // A 63-byte id is rejected with an error that names it; the build fails instead of shortening
  // the id.
  auto bad = buildWorkspaceProxyConfigs({lng}, "web", "http", 1, {"d"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "workspace id \"" + lng.ID + "\" is too long for a tunnel route");
}

TEST(TunnelLeases, EvictionTable) {
  // now sits far from the clock's epoch, so old (31 minutes back, one past the 30-minute limit)
  // stays well above the zero TimePoint, which marks a route that is never a candidate.
  TimePoint now = TimePoint{} + std::chrono::hours(1000);
  auto old = now - 31min;
  // The three maps have the same types as FrpTunnel's lastUse, activeRoutes and order fields.
  struct Case {
    std::string name;
    std::map<std::string, TimePoint> last;
    std::map<std::string, bool> active;
    std::map<std::string, int> order;
    int retained;
    std::vector<std::string> want;
  } cases[] = {
      {"three never evict", {{"a", old}, {"b", old}, {"c", old}}, {{"a", true}, {"b", true}, {"c", true}}, {}, 3, {}},
      {"five idle: two go, later order first on ties",
       {{"a", old}, {"b", old - 1min}, {"c", old}, {"d", old}, {"e", old}},
       {{"a", true}, {"b", true}, {"c", true}, {"d", true}, {"e", true}},
       {{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}, {"e", 4}}, 3, {"b", "e"}},
      {"recent stay", {{"a", now}, {"b", now}, {"c", now}, {"d", old}}, {{"a", true}, {"b", true}, {"c", true}, {"d", true}}, {}, 3, {"d"}},
      {"inactive not counted", {{"a", old}, {"b", old}, {"c", old}, {"d", old}}, {{"a", true}, {"b", true}, {"c", true}, {"d", false}}, {}, 3, {}},
      {"zero time never a candidate", {{"a", TimePoint{}}, {"b", old}}, {{"a", true}, {"b", true}}, {}, 1, {"b"}},
      {"retained 0 counts as 1", {{"a", old}, {"b", old}}, {{"a", true}, {"b", true}}, {{"a", 0}, {"b", 1}}, 0, {"b"}},
  };
  // Worked case "five idle": five active routes and three retained, so two go. b has been idle
  // longest and comes first; then, among the tied a, c, d and e, the highest order, e. "retained 0
  // counts as 1": two active routes minus one retained leaves one to evict, and of the tied pair
  // the later order, b, goes.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(selectIdleWorkspaceEvictions(tc.last, tc.active, tc.order, tc.retained, 30min, now), tc.want);
  }
}

// A client that records what it publishes.
struct FakeClient : TunnelClient {
  // m guards only updates.
  std::mutex m;
  std::string status = "disconnected";
  // startResult sets both what Start returns and whether status becomes connected. A failure here
  // makes a start fail after the client has been built.
  base::Status startResult = base::Ok();
  // Each entry is one UpdateProxies call, reduced to the sorted workspace ids of its routes.
  std::vector<std::vector<std::string>> updates;
  // onUpdate runs before the set is recorded. A failing status is returned unrecorded, and the
  // hook may call back into the tunnel in the middle of an update.
  std::function<base::Status()> onUpdate;
  // The factory sets opts to the options the tunnel built.
  frp::Options opts;
  std::string Status() const override { return status; }
  base::Status Start(const base::Context&) override {
    if (startResult) status = "connected";
    return startResult;
  }
  base::Status UpdateProxies(const std::vector<frp::ProxyConfig>& ps) override {
    std::vector<std::string> names;
    // substr(5) drops the "/mcp/" prefix of the first location, leaving the workspace id. at(0)
    // throws if a route has no location.
    for (const auto& p : ps) names.push_back(p.Locations.at(0).substr(5));
    // Sorting makes the record independent of the order in which the tunnel lists its routes.
    std::sort(names.begin(), names.end());
    if (onUpdate)
      if (auto st = onUpdate(); !st) return st;
    std::lock_guard l(m);
    updates.push_back(names);
    return base::Ok();
  }
  void Stop() override { status = "disconnected"; }
};

// Function-local statics set up logging once per test process, so every test shares one file. That
// is why fixtures remember logStart and read only what was appended after it.
std::string logPath() {
  static base::testing::TempDir d;
  static std::string p = [&] {
    std::string path = d.Sub("hub.log");
    EXPECT_TRUE(logging::Setup(path, logging::Level::Info));
    return path;
  }();
  return p;
}
std::string readLog() {
  auto r = base::files::ReadFile(logPath());
  // A missing or unreadable log reads as empty here instead of failing.
  return r ? *r : "";
}

struct TunnelFixture {
  base::testing::TempDir dir;
  std::shared_ptr<config::Manager> cfg;
  std::unique_ptr<workspace::Registry> reg;
  std::shared_ptr<FakeClient> client;
  std::shared_ptr<FrpTunnel> t;
  // The tunnel reads this clock through opts.now. It moves only when a test adds to it.
  TimePoint now = TimePoint{} + std::chrono::hours(1000);
  std::vector<std::string> ids;
  // The log size when the fixture was built; NewLog returns only the text written after this
  // point.
  std::size_t logStart = 0;

  // Writes a valid http config with one custom domain, applies the test's change, loads it, and
  // registers the folders w0, w1 and so on as workspaces. The tunnel is built but not started.
  TunnelFixture(int workspaces, const std::function<void(config::Config&)>& change = {}) {
    logStart = readLog().size();
    config::Config c = config::Default();
    c.Port = 18901;
    c.DataDir = dir.Sub("data");
    c.FRP.ServerAddr = "127.0.0.1";
    c.FRP.ServerPort = 7000;
    c.FRP.Token = "tok-SECRET-123";
    c.FRP.ProxyType = "http";
    c.FRP.ProxyName = "web";
    c.FRP.RemotePort = 8080;
    c.FRP.CustomDomains = {"ws.example"};
    if (change) change(c);
    EXPECT_TRUE(base::files::WriteFile(dir.Sub("c.json"), config::EncodeIndented(c)));
    (void)base::files::MkdirAll(dir.Sub("w"));
    cfg = config::NewManagerWithWorkspace(dir.Sub("c.json"), dir.Sub("w"));
    auto loaded = cfg->Load();
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message());
    reg = workspace::New(dir.Sub("data/workspaces.json"));
    for (int i = 0; i < workspaces; ++i) {
      (void)base::files::MkdirAll(dir.Sub("w" + std::to_string(i)));
      auto e = reg->AddNamed(dir.Sub("w" + std::to_string(i)), "");
      EXPECT_TRUE(e);
    }
    // ids follow the registry's entry order; the lease tests treat ids[3] and ids[4] as the later
    // routes.
    for (const auto& e : reg->Entries()) ids.push_back(e.ID);
    // The one-hour lease period is far longer than any test runs; the tests call LeaseTick
    // themselves.
    FrpTunnelOptions o{cfg, reg.get(), nullptr, std::chrono::hours(1), nullptr};
    // Each client made is kept in the fixture, so f.client is the newest one. It stays null if the
    // tunnel never builds a client.
    o.factory = [this](frp::Options fo) {
      client = std::make_shared<FakeClient>();
      client->opts = std::move(fo);
      return client;
    };
    o.now = [this] { return now; };
    t = std::make_shared<FrpTunnel>(std::move(o));
  }
  std::string NewLog() { return readLog().substr(logStart); }
};

// Two workspaces give two routes. With no local port source set, both point at the configured hub
// port 18901, and frpc's log goes under the data dir.
TEST(TunnelHub, StartsWithARoutePerEnabledWorkspace) {
  TunnelFixture f(2);
  ASSERT_TRUE(f.t->StartTunnel());
  ASSERT_TRUE(f.client);
  EXPECT_EQ(f.client->opts.Proxies.size(), 2u);
  EXPECT_EQ(f.client->opts.Proxies[0].LocalPort, 18901);
  EXPECT_EQ(f.client->opts.LogFile, f.dir.Sub("data") + "/logs/frpc.log");
  auto st = *f.t->State();
  EXPECT_EQ(st.at("enabled").as_bool(), true);
  EXPECT_EQ(st.at("status").as_string(), "connected");
  EXPECT_EQ(st.at("publicUrl").as_string(), "http://ws.example:8080");
  EXPECT_EQ(f.t->PublicBaseURL(), "http://ws.example:8080");
  // A second start while running fails with a fixed message.
  auto again = f.t->StartTunnel();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "frp tunnel is already started");
  f.t->StopTunnel();
  // After a stop noted as manual, State reports the reason "manual" and no public URL.
  f.t->NoteManualStop();
  st = *f.t->State();
  EXPECT_EQ(st.at("reason").as_string(), "manual");
  EXPECT_EQ(st.at("publicUrl").as_string(), "");
}

// An http tunnel needs at least one enabled workspace to route to, and the settings check catches
// a placeholder token. In both cases the start fails before the factory is called, so no client
// exists to log in with.
TEST(TunnelHub, StartFailures) {
  struct Case {
    std::string name;
    int workspaces;
    std::function<void(config::Config&)> change;
    std::string err;
  } cases[] = {
      {"http without enabled workspace", 0, {}, "frp: no enabled workspace UUIDs"},
      {"placeholder token", 1, [](config::Config& c) { c.FRP.Token = std::string(config::kPlaceholderFRPToken); },
       "token must not be the placeholder of a new configuration; set your frp server's token"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TunnelFixture f(tc.workspaces, tc.change);
    auto st = f.t->StartTunnel();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(tc.err));
    EXPECT_FALSE(f.client);  // no client, so no login
    EXPECT_FALSE(f.t->Active());
    EXPECT_EQ(f.t->State()->at("enabled").as_bool(), false);
  }
}

TEST(TunnelHub, FailedStartRedactsTheToken) {
  TunnelFixture f(1);
  // The next client fails with a message that quotes the token.
  auto base = f.t;
  // A second tunnel on the fixture's config, whose factory makes a client that fails Start with a
  // message quoting the token.
  FrpTunnelOptions o{f.cfg, f.reg.get(), nullptr, std::chrono::hours(1), nullptr};
  o.factory = [](frp::Options fo) {
    auto c = std::make_shared<FakeClient>();
    // The message is formatted from the token in the options the tunnel built, so it holds the
    // real token unless the tunnel scrubs it.
    c->startResult = base::Failf("frp tunnel failed: bad key {}", fo.Token);
    // fo.Log is the log callback the tunnel passes in the options. Calling it here shows that
    // lines written through it are redacted too.
    fo.Log("info", "login with " + fo.Token);
    return c;
  };
  auto t = std::make_shared<FrpTunnel>(std::move(o));
  auto st = t->StartTunnel();
  ASSERT_FALSE(st);
  // The tunnel prefixes the client's error with its own context and replaces the token with
  // [redacted].
  EXPECT_EQ(st.error().message(), "frp tunnel failed to start: frp tunnel failed: bad key [redacted]");
  auto log = f.NewLog();
  EXPECT_THAT(log, HasSubstr(" - login with [redacted]"));
  EXPECT_THAT(log, HasSubstr(" - start failed: frp tunnel failed: bad key [redacted]"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("tok-SECRET-123")));
}

// The bearer token published requests need: made on the first start that
// gets past the settings, stored protected beside the other keys, the same
// one after a restart, shown in the panel's view and never in a log line.
TEST(TunnelHub, AccessTokenMadeOnFirstStartAndStoredProtected) {
  // The protect and unprotect calls below run under this scoped config home.
  secrets::testing::ScopedConfigHome home;
  TunnelFixture f(1);
  // Reads the frp object straight from the file on disk, so the checks see what was stored. A read
  // or parse failure fails the test and yields an empty object.
  auto fileFRP = [&] {
    auto text = base::files::ReadFile(f.dir.Sub("c.json"));
    EXPECT_TRUE(text);
    auto v = base::json::Parse(text ? *text : "{}");
    EXPECT_TRUE(v);
    return v ? v->as_object().at("frp").as_object() : boost::json::object{};
  };
  // Before any start, no token exists, and asking for it does not create one.
  EXPECT_EQ(f.t->AccessToken(), "");
  EXPECT_EQ(f.t->State()->at("accessToken").as_string(), "");
  EXPECT_FALSE(fileFRP().contains("accessToken"));

  // A failed settings check makes none.
  {
    // A separate fixture with the placeholder token fails its settings check, and no token is made
    // for it.
    TunnelFixture bad(1, [](config::Config& c) { c.FRP.Token = std::string(config::kPlaceholderFRPToken); });
    ASSERT_FALSE(bad.t->StartTunnel());
    EXPECT_EQ(bad.t->AccessToken(), "");
  }

  // With a port source set, the route points at that port instead of the hub's configured port.
  f.t->SetLocalPortSource([] { return 40123; });
  ASSERT_TRUE(f.t->StartTunnel());
  ASSERT_EQ(f.client->opts.Proxies.size(), 1u);
  EXPECT_EQ(f.client->opts.Proxies[0].LocalPort, 40123);  // the gateway's tunnel listener
  const std::string tok = f.t->AccessToken();
  // The regex accepts exactly 43 characters from the URL-safe base64 alphabet, the unpadded length
  // of 32 encoded bytes.
  EXPECT_THAT(tok, ::testing::MatchesRegex("[A-Za-z0-9_-]{43}"));
  EXPECT_EQ(f.t->State()->at("accessToken").as_string(), tok);
  auto frp = fileFRP();
  const std::string stored(frp.at("accessToken").as_string());
  // The token is stored in protected form and unprotects back to the plain token the tunnel
  // reports.
  EXPECT_TRUE(secrets::IsProtected(stored)) << stored;
  EXPECT_EQ(secrets::UnprotectString(stored).value_or(""), tok);
  // Storing the token leaves the other frp fields in the file as they were.
  EXPECT_EQ(frp.at("token").as_string(), "tok-SECRET-123");  // the rest as it was
  EXPECT_EQ(frp.at("serverPort").as_int64(), 7000);
  f.t->StopTunnel();

  // A restart of the process reads it back; starting again keeps it.
  ASSERT_TRUE(f.cfg->Reload());
  FrpTunnelOptions o{f.cfg, f.reg.get(), nullptr, std::chrono::hours(1), nullptr};
  o.factory = [](frp::Options) { return std::make_shared<FakeClient>(); };
  auto again = std::make_shared<FrpTunnel>(std::move(o));
  EXPECT_EQ(again->AccessToken(), tok);
  ASSERT_TRUE(again->StartTunnel());
  EXPECT_EQ(fileFRP().at("accessToken").as_string(), stored);
  again->StopTunnel();
  // The plain token must not appear in anything logged since the fixture was built.
  EXPECT_THAT(f.NewLog(), ::testing::Not(HasSubstr(tok)));
}

// The tunnel never points at the open local listener: with the gateway not
// listening for it, nothing starts.
TEST(TunnelHub, NoStartWithoutTheGatewaysTunnelListener) {
  secrets::testing::ScopedConfigHome home;
  TunnelFixture f(1);
  // A port source that returns 0 means the gateway has no tunnel listener, so the start fails
  // before any client is made.
  f.t->SetLocalPortSource([] { return 0; });
  auto st = f.t->StartTunnel();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "frp: the MCP gateway is not listening for the tunnel");
  EXPECT_FALSE(f.client);
}

TEST(TunnelHub, LeasesEvictAndRepublish) {
  TunnelFixture f(5);
  ASSERT_TRUE(f.t->StartTunnel());
  f.now += 31min;
  f.t->Touch(f.ids[0]);  // recent
  // Worked case: five routes all start at the same time. After 31 minutes only ids[0] has been
  // touched, so four are idle and tied. Keeping three of five evicts two, taken from the highest
  // order down: ids[4], then ids[3], which is also the order in the log line.
  f.t->LeaseTick();
  // Five routes, four idle at the same time: the two later in order go.
  EXPECT_THAT(f.t->ActiveRoutes(), UnorderedElementsAre(f.ids[0], f.ids[1], f.ids[2]));
  EXPECT_THAT(f.NewLog(), HasSubstr(" - evicted idle workspace routes (retaining at least 3): " +
                                    f.ids[4] + ", " + f.ids[3]));

  // A request to an evicted route publishes it before it is served.
  f.t->Touch(f.ids[4]);
  EXPECT_THAT(f.t->ActiveRoutes(), UnorderedElementsAre(f.ids[0], f.ids[1], f.ids[2], f.ids[4]));
  std::vector<std::string> want = {f.ids[0], f.ids[1], f.ids[2], f.ids[4]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(f.client->updates.back(), want);

  // A failed republish warns and leaves it evicted.
  f.client->onUpdate = [] { return base::Failf("server said no"); };
  // With UpdateProxies failing, the restore is dropped: ids[3] stays out, four routes remain
  // active, and a warning names the id and the client's error.
  f.t->Touch(f.ids[3]);
  EXPECT_EQ(f.t->ActiveRoutes().size(), 4u);
  EXPECT_THAT(f.NewLog(), HasSubstr(" - unable to restore workspace route " + f.ids[3] + ": server said no"));
}

TEST(TunnelHub, TouchDuringEvictionKeepsTheRoute) {
  // Four routes all idle past 30 minutes, with three retained, would evict ids[3]. The hook
  // touches every id from inside the update that applies that eviction.
  TunnelFixture f(4);
  ASSERT_TRUE(f.t->StartTunnel());
  f.now += 31min;
  std::string victim;
  bool once = false;
  f.client->onUpdate = [&]() -> base::Status {
    // once limits the touches to the first update, so the republish they cause does not touch
    // again.
    if (!once) {
      once = true;
      // The request arrives while the eviction is being applied.
      for (const auto& id : f.ids) f.t->Touch(id);
    }
    return base::Ok();
  };
  // After the tick, all four routes are still active and the last set published has four entries.
  // A log line names ids[3] as kept because it was used during the eviction.
  f.t->LeaseTick();
  EXPECT_EQ(f.t->ActiveRoutes().size(), 4u);
  EXPECT_THAT(f.NewLog(), HasSubstr(" - kept recently used workspace routes after concurrent activity: " + f.ids[3]));
  EXPECT_EQ(f.client->updates.back().size(), 4u);
}

TEST(TunnelHub, TcpTunnelHasNoRoutes) {
  // A tcp tunnel publishes the single proxy from the options and no per-workspace routes. Neither
  // a tick past the idle limit nor a Touch sends an update, and its address is the server address
  // with the remote port.
  TunnelFixture f(5, [](config::Config& c) { c.FRP.ProxyType = "tcp"; });
  ASSERT_TRUE(f.t->StartTunnel());
  EXPECT_TRUE(f.client->opts.Proxies.empty());
  EXPECT_EQ(f.client->opts.Proxy.ProxyType, "tcp");
  f.now += 31min;
  f.t->LeaseTick();
  f.t->Touch(f.ids[0]);
  EXPECT_TRUE(f.client->updates.empty());
  EXPECT_EQ(f.t->PublicBaseURL(), "http://127.0.0.1:8080");
}

// --- The hub with the tunnel over a recording client ---

// A gateway that listens for the tunnel on a port of its own while running.
struct TunnelGateway : testing::FakeGateway {
  using FakeGateway::FakeGateway;
  static constexpr int kTunnelPort = 40123;
  // While the gateway is stopped, TunnelPort is 0, which the tunnel treats as having no listener
  // to point at.
  int TunnelPort() const override { return Running() ? kTunnelPort : 0; }
};

// A client that records every proxy set it is given; its Start may be held
// (the login in flight) until let go.
struct RecordingClient : TunnelClient {
  mutable std::mutex m;
  std::string status = "disconnected";
  // NewTunnelHub's factory pushes the options' proxies as sets[0] when it makes the client. Each
  // later entry is one UpdateProxies call.
  std::vector<std::vector<frp::ProxyConfig>> sets;  // the first: at construction
  bool stopped = false;
  // When set, Start opens loggingIn to tell the test a login is in flight, then blocks until
  // letLogin opens.
  std::shared_ptr<Latch> loggingIn, letLogin;  // both or neither
  std::string Status() const override {
    std::lock_guard l(m);
    return status;
  }
  base::Status Start(const base::Context&) override {
    {
      std::lock_guard l(m);
      // Set under the lock before any wait, so a State read during a held login shows
      // "connecting".
      status = "connecting";
    }
    if (loggingIn) {
      loggingIn->Open();
      // If Wait returns false, the test fails, but Start still finishes as connected.
      EXPECT_TRUE(letLogin->Wait());
    }
    std::lock_guard l(m);
    status = "connected";
    return base::Ok();
  }
  base::Status UpdateProxies(const std::vector<frp::ProxyConfig>& ps) override {
    std::lock_guard l(m);
    sets.push_back(ps);
    return base::Ok();
  }
  void Stop() override {
    std::lock_guard l(m);
    status = "disconnected";
    // Tests read this to check that the tunnel stopped this client.
    stopped = true;
  }
};

class TunnelHubTest : public testing::HubFixture {
 public:
  // DefaultEnabled makes the first run serve at once. The frp block is valid, so whether the
  // tunnel runs depends only on the operator's switch.
  void SetUp() override {
    HubFixture::SetUp();
    WriteConfig([](config::Config& c) {
      c.DefaultEnabled = true;  // a first run serves at once
      FrpBlock(c, "tok-SECRET-123");
    });
  }
  // A valid frp block: all the tunnel waits for is the switch.
  static void FrpBlock(config::Config& c, const std::string& token) {
    c.FRP.ServerAddr = "127.0.0.1";
    c.FRP.ServerPort = 7000;
    c.FRP.Token = token;
    c.FRP.ProxyType = "http";
    c.FRP.ProxyName = "web";
    c.FRP.RemotePort = 8080;
    c.FRP.CustomDomains = {"ws.example"};
  }

  // Builds an App whose gateways are TunnelGateways with every given workspace added, and whose
  // tunnel is a FrpTunnel over RecordingClients. The FrpTunnel is kept in frpTunnel so tests can
  // call LeaseTick and ActiveRoutes on it directly.
  std::unique_ptr<App> NewTunnelHub() {
    Options o;
    o.gateway_factory = [this](std::shared_ptr<config::Manager>, const std::vector<workspace::Entry>& entries)
        -> base::Result<std::shared_ptr<Gateway>> {
      auto g = std::make_shared<TunnelGateway>(script, log);
      for (auto& e : entries)
        if (auto st = g->AddInstance(e); !st) return base::Fail(st.error());
      return std::shared_ptr<Gateway>(g);
    };
    o.tunnel_factory = [this](std::shared_ptr<config::Manager> cfg, workspace::Registry* reg) {
      FrpTunnelOptions fo{cfg, reg, nullptr, std::chrono::hours(1), nullptr};
      // Each client starts its record with the proxies in its options and is appended to clients.
      // When holdNextLogin is set, this one client gets the latches and the flag is cleared, so
      // later clients log in at once.
      fo.factory = [this](frp::Options opts) {
        auto c = std::make_shared<RecordingClient>();
        c->sets.push_back(opts.Proxies);
        std::lock_guard l(clientsMu);
        if (holdNextLogin) {
          c->loggingIn = loggingIn;
          c->letLogin = letLogin;
          holdNextLogin = false;
        }
        clients.push_back(c);
        return c;
      };
      // The tunnel's clock is the fixture's, read under clientsMu and moved only by Advance.
      fo.now = [this] { return now(); };
      frpTunnel = std::make_shared<FrpTunnel>(std::move(fo));
      return std::shared_ptr<Tunnel>(frpTunnel);
    };
    // The bridge and folder hooks do nothing, so hub operations stay inside the temp dir.
    o.bridge_apply = [](const std::vector<config::BridgeServerConfig>&,
                        const std::vector<std::shared_ptr<WorkspaceServer>>&) {};
    o.open_folder = [](const std::string&) { return base::Ok(); };
    auto hub = NewWithWorkspace(dir.Sub("c.json"), dir.Sub("w"), std::move(o));
    EXPECT_TRUE(hub) << (hub ? "" : hub.error().message());
    return hub ? std::move(*hub) : nullptr;
  }

  std::vector<std::shared_ptr<RecordingClient>> Clients() {
    std::lock_guard l(clientsMu);
    return clients;
  }
  TimePoint now() {
    std::lock_guard l(clientsMu);
    return clock;
  }
  void Advance(std::chrono::minutes d) {
    std::lock_guard l(clientsMu);
    clock += d;
  }

  secrets::testing::ScopedConfigHome home;
  std::mutex clientsMu;
  std::vector<std::shared_ptr<RecordingClient>> clients;  // guarded by clientsMu
  bool holdNextLogin = false;                             // guarded by clientsMu
  // One latch pair for the fixture, handed to whichever client is made next while holdNextLogin is
  // set.
  std::shared_ptr<Latch> loggingIn = std::make_shared<Latch>();
  std::shared_ptr<Latch> letLogin = std::make_shared<Latch>();
  TimePoint clock = TimePoint{} + std::chrono::hours(1000);  // guarded by clientsMu
  std::shared_ptr<FrpTunnel> frpTunnel;
};

// What the panel shows for a tunnel switched off by hand, plus the stored switch reading false.
void ExpectSwitchedOff(App& hub) {
  auto st = hub.FrpState();
  EXPECT_EQ(st.at("enabled").as_bool(), false);
  EXPECT_EQ(st.at("running").as_bool(), false);
  EXPECT_EQ(st.at("status").as_string(), "disconnected");
  EXPECT_EQ(st.at("reason").as_string(), "manual");
  EXPECT_EQ(st.at("publicUrl").as_string(), "");
  EXPECT_FALSE(hub.Store().Load().first.FrpEnabled);
}

// A switch-off while the switch-on still waits for its login, and one while
// the tunnel reconnects: both end with the client stopped, the panel showing
// it off by hand, and false stored (after the switch-on's true).
TEST_F(TunnelHubTest, ToggleFrpWhileConnecting) {
  auto hub = NewTunnelHub();
  // The tunnel switch starts off, so the first ToggleFrp below switches it on.
  ASSERT_TRUE(hub->Store().Save({true, false}));
  ASSERT_TRUE(hub->Start());
  {
    std::lock_guard l(clientsMu);
    // Only the next client, the one the switch-on makes, holds its login.
    holdNextLogin = true;
  }
  base::Status onResult = base::Failf("not run"), offResult = base::Failf("not run");
  std::thread on([&] { onResult = hub->ToggleFrp(); });
  // Once loggingIn opens, the switch-on is blocked inside Start. Meanwhile the panel reports
  // "connecting" and no public URL.
  ASSERT_TRUE(loggingIn->Wait());
  auto during = hub->FrpState();
  EXPECT_EQ(during.at("status").as_string(), "connecting");
  EXPECT_EQ(during.at("publicUrl").as_string(), "");
  Latch offWaits;
  // The hook fires when a tunnel operation must wait for another. Its opening proves the
  // switch-off is queued behind the blocked switch-on before the login is let go.
  hub->SetFrpOpWaitHookForTest([&] { offWaits.Open(); });
  std::thread off([&] { offResult = hub->ToggleFrp(); });
  ASSERT_TRUE(offWaits.Wait());
  // Releasing the login lets the switch-on finish; then the queued switch-off stops that same
  // client, so only one client is ever made.
  letLogin->Open();
  on.join();
  off.join();
  hub->SetFrpOpWaitHookForTest(nullptr);
  EXPECT_TRUE(onResult);
  EXPECT_TRUE(offResult);
  ASSERT_EQ(Clients().size(), 1u);
  EXPECT_TRUE(Clients()[0]->stopped);
  ExpectSwitchedOff(*hub);

  // On, then the connection is lost: the toggle follows "enabled".
  ASSERT_TRUE(hub->ToggleFrp());
  EXPECT_TRUE(hub->Store().Load().first.FrpEnabled);
  auto c = Clients().back();
  {
    std::lock_guard l(c->m);
    c->status = "connecting";
  }
  ASSERT_TRUE(hub->ToggleFrp());
  EXPECT_TRUE(c->stopped);
  ExpectSwitchedOff(*hub);
  hub->Stop();
}

// A tunnel whose first look from the autostart task waits until the
// operator has switched it on and off again.
struct SlowLookTunnel : Tunnel {
  // The thread that builds the tunnel counts as the operator's. The first Active call from any
  // other thread, here the autostart task, blocks until operatorDone opens.
  std::thread::id operatorThread = std::this_thread::get_id();
  // exchange lets only one call ever block.
  mutable std::atomic<bool> looked{false};
  mutable Latch autostartLooks, operatorDone;
  std::atomic<bool> active{false};
  std::atomic<int> starts{0};
  bool Active() const override {
    if (std::this_thread::get_id() != operatorThread && !looked.exchange(true)) {
      autostartLooks.Open();
      EXPECT_TRUE(operatorDone.Wait());
    }
    return active;
  }
  base::Status StartTunnel() override {
    ++starts;
    active = true;
    return base::Ok();
  }
  void StopTunnel() override { active = false; }
  std::string PublicBaseURL() const override { return ""; }
};

TEST_F(TunnelHubTest, AutostartDoesNotUndoASwitchOff) {
  auto t = std::make_shared<SlowLookTunnel>();
  Options o;
  o.tunnel = t;
  o.gateway_factory = [this](std::shared_ptr<config::Manager>, const std::vector<workspace::Entry>&)
      -> base::Result<std::shared_ptr<Gateway>> {
    return std::shared_ptr<Gateway>(std::make_shared<TunnelGateway>(script, log));
  };
  o.bridge_apply = [](const std::vector<config::BridgeServerConfig>&,
                      const std::vector<std::shared_ptr<WorkspaceServer>>&) {};
  auto made = NewWithWorkspace(dir.Sub("c.json"), dir.Sub("w"), std::move(o));
  ASSERT_TRUE(made);
  auto& hub = **made;
  // Stored on, so Start launches the autostart task.
  ASSERT_TRUE(hub.Store().Save({true, true}));  // on at the last shutdown
  ASSERT_TRUE(hub.Start());
  // The autostart task is now blocked inside its first Active call.
  ASSERT_TRUE(t->autostartLooks.Wait());
  ASSERT_TRUE(hub.ToggleFrp());  // off: nothing runs yet, so this switches on
  ASSERT_TRUE(hub.ToggleFrp());  // and off again
  EXPECT_FALSE(hub.Store().Load().first.FrpEnabled);
  // The autostart task must now see that the switch is off and start nothing. So starts stays at
  // the one from the operator's switch-on, and the tunnel ends inactive.
  t->operatorDone.Open();
  hub.Stop();  // waits for the autostart task
  EXPECT_EQ(t->starts.load(), 1);
  EXPECT_FALSE(t->active.load());
}

// Every proxy set any client was given.
std::vector<frp::ProxyConfig> Published(const std::vector<std::shared_ptr<RecordingClient>>& cs) {
  // Sets are copied under each client's lock, in client order.
  std::vector<frp::ProxyConfig> out;
  for (const auto& c : cs) {
    std::lock_guard l(c->m);
    for (const auto& set : c->sets) out.insert(out.end(), set.begin(), set.end());
  }
  return out;
}
// The ids of the newest set a client received; substr(5) drops "/mcp/". back() needs at least one
// set, which the factory's first push provides.
std::set<std::string> LastSetIDs(const std::shared_ptr<RecordingClient>& c) {
  std::lock_guard l(c->m);
  std::set<std::string> ids;
  for (const auto& p : c->sets.back()) ids.insert(p.Locations.at(0).substr(5));
  return ids;
}

// What never reaches the public side: a switched-off workspace, a removed
// one, one outside its lease, and anything but a workspace endpoint (the
// panel, the health check, the gateway's open listener).
TEST_F(TunnelHubTest, NeverPublished) {
  auto hub = NewTunnelHub();
  ASSERT_TRUE(hub->Store().Save({true, false}));
  std::vector<workspace::Entry> ws;
  for (int i = 0; i < 5; ++i) ws.push_back(Register(*hub, "ws" + std::to_string(i)));
  // offAtStart is registered disabled, so the enabled set built below leaves it out.
  auto offAtStart = Register(*hub, "off", true);
  ASSERT_TRUE(hub->Start());
  ASSERT_TRUE(hub->ToggleFrp());
  ASSERT_EQ(Clients().size(), 1u);

  std::set<std::string> all;
  for (const auto& e : hub->Registry().Entries())
    if (!e.Disabled) all.insert(e.ID);
  // The first client's latest set holds exactly the enabled workspaces.
  EXPECT_EQ(LastSetIDs(Clients()[0]), all);
  EXPECT_FALSE(all.count(offAtStart.ID));

  // Switched off while on: the rebuilt tunnel has no route for it.
  ASSERT_TRUE(hub->SetWorkspaceEnabled(ws[0].ID, false));
  // Removed while on: gone too.
  ASSERT_TRUE(hub->RemoveWorkspace(ws[1].ID));
  // These changes rebuild the tunnel, so the checks read the newest client's last set.
  auto c = Clients().back();
  auto now = LastSetIDs(c);
  EXPECT_FALSE(now.count(ws[0].ID));
  EXPECT_FALSE(now.count(ws[1].ID));
  EXPECT_FALSE(now.count(offAtStart.ID));
  EXPECT_TRUE(now.count(ws[2].ID));

  // Outside the lease: idle routes beyond the retained three are dropped.
  Advance(31min);
  frpTunnel->LeaseTick();
  auto leased = LastSetIDs(c);
  EXPECT_EQ(leased.size(), 3u);
  for (const auto& id : now) {
    if (!leased.count(id)) {
      EXPECT_THAT(frpTunnel->ActiveRoutes(), ::testing::Not(::testing::Contains(id)));
    }
  }

  // Whatever was ever published: a workspace endpoint of an enabled
  // workspace, pointed at the gateway's tunnel listener only.
  for (const auto& p : Published(Clients())) {
    SCOPED_TRACE(p.ProxyName);
    EXPECT_EQ(p.LocalPort, TunnelGateway::kTunnelPort);
    ASSERT_EQ(p.Locations.size(), 1u);
    const std::string& loc = p.Locations[0];
    // rfind with position 0 tests that loc starts with "/mcp/".
    ASSERT_EQ(loc.rfind("/mcp/", 0), 0u) << loc;
    EXPECT_TRUE(all.count(loc.substr(5))) << loc;
    EXPECT_NE(loc.substr(5), offAtStart.ID);
  }
  hub->Stop();
}

// Nothing but the operator's switch starts a tunnel: not the first run, a
// server switch, a workspace operation, a configuration change or a
// restart of a tunnel that is off.
TEST_F(TunnelHubTest, NeverStartedWithoutTheSwitch) {
  auto hub = NewTunnelHub();
  struct Step {
    std::string name;
    std::function<void()> run;
  };
  std::string extra = dir.Sub("extra");
  ASSERT_TRUE(base::files::MkdirAll(extra));
  // The steps run in order against one hub. After each step, no client has been made and the panel
  // reports the tunnel off; the server runs after every step except "server off".
  const std::vector<Step> steps = {
      {"first run", [&] { EXPECT_TRUE(hub->Start()); }},
      {"server off", [&] { EXPECT_TRUE(hub->ToggleServer()); }},
      {"server on", [&] { EXPECT_TRUE(hub->ToggleServer()); }},
      {"workspace added", [&] { EXPECT_TRUE(hub->AddWorkspace(extra)); }},
      {"workspace switched off and on",
       [&] {
         auto id = hub->Registry().Entries().back().ID;
         EXPECT_TRUE(hub->SetWorkspaceEnabled(id, false));
         EXPECT_TRUE(hub->SetWorkspaceEnabled(id, true));
       }},
      {"workspace removed", [&] { EXPECT_TRUE(hub->RemoveWorkspace(hub->Registry().Entries().back().ID)); }},
      {"configuration changed",
       [&] {
         // A new token is written and reloaded: a configuration change alone must not start the
         // tunnel.
         WriteConfig([](config::Config& c) {
           c.DefaultEnabled = true;
           FrpBlock(c, "tok-OTHER-456");
         });
         EXPECT_TRUE(hub->Config()->Reload());
       }},
      {"shutdown and a new start", [&] {
         // hub is captured by reference and replaced here, so the final toggle acts on the new
         // hub.
         hub->Stop();
         hub = NewTunnelHub();
         EXPECT_TRUE(hub->Start());
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    EXPECT_EQ(hub->ServerRunning(), step.name != "server off");
    EXPECT_TRUE(Clients().empty());
    EXPECT_EQ(hub->FrpState().at("enabled").as_bool(), false);
  }
  // The switch does.
  auto on = hub->ToggleFrp();
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_EQ(Clients().size(), 1u);
  hub->Stop();
}

}  // namespace
}  // namespace nuvra::app
