/*
 * Checks frp tunnel settings, turns them into client options with one HTTP route per enabled
 * workspace, works out the public URL, and picks idle routes to drop. FrpTunnel owns one client at
 * a time: StartTunnel, StopTunnel, Touch and LeaseTick take opMu_ for their whole run, while mu_
 * guards the shared fields only in short sections, and the client is called outside mu_. A lease
 * thread started with the tunnel runs LeaseTick each period, dropping routes idle too long down to
 * a retained minimum. Touch records use and puts a dropped route back. The access token is
 * resolved once, created and written into the configuration file if absent, and cached.
 */
#include "app/tunnel.h"

#include <algorithm>
#include <filesystem>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/config.h"
#include "crash/crash.h"
#include "logging/logging.h"
#include "secrets/protect.h"

namespace nuvra::app {
namespace {

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// "/", backslash, a code of 32 or below, or 127; bytes above 127 pass.
bool hasUnsafeFRPText(std::string_view s) {
  // The byte is unsigned, so comparing with 32 catches the space and every control code.
  for (unsigned char c : s)
    if (c == '/' || c == '\\' || c <= 32 || c == 127) return true;
  return false;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty pattern would be found at every position and never advance, so the text is returned
  // as it is.
  if (from.empty()) return s;
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // scanned again; replacing "a" by "aa" in "aa" gives "aaaa" and stops.
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
    s.replace(p, from.size(), to);
  return s;
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  // {"a", "b"} gives "a, b"; an empty list gives "".
  for (const auto& x : v) out += (out.empty() ? "" : ", ") + x;
  return out;
}

// Cuts to at most n bytes without splitting a UTF-8 character.
std::string cutAtCharacter(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// 32 random bytes, base64url without padding.
std::string newAccessToken() {
  // 32 bytes encode to 44 base64 characters, the last one padding, so 43 remain after stripping.
  std::string t = base::Base64Encode(base::RandomBytes(32));
  while (!t.empty() && t.back() == '=') t.pop_back();
  for (char& ch : t) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  return t;
}

// Stores frp.accessToken into the configuration file, leaving every other
// key as the file has it (the loaded record carries resolved defaults and
// overrides that must not be written back).
base::Status storeAccessToken(const std::string& path, const std::string& stored) {
  boost::json::object root;
  // With no file yet, the object starts empty and the file is created with only this key.
  if (base::files::Exists(path)) {
    auto text = base::files::ReadFile(path);
    if (!text) return base::Fail(text.error());
    auto v = base::json::Parse(*text);
    if (!v) return base::Fail(v.error());
    if (!v->is_object()) return base::Failf("{} does not hold a JSON object", path);
    root = std::move(v->as_object());
  }
  // A missing or non-object frp entry is replaced by an empty object, so the token always has a
  // place to go.
  boost::json::value& frp = root["frp"];
  if (!frp.is_object()) frp = boost::json::object{};
  frp.as_object()["accessToken"] = stored;
  base::files::AtomicWriteOptions o;
  // Only the owner may read or write the rewritten file.
  o.mode = 0600;
  o.temp_prefix = ".config-";
  return base::files::WriteAtomic(path, base::json::WriteIndent(root) + "\n", o);
}

class NetClient : public TunnelClient {
 public:
  // Adapts frp::Client to TunnelClient; every method forwards straight to the wrapped client.
  explicit NetClient(frp::Options o) : c_(frp::Client::New(std::move(o))) {}
  std::string Status() const override { return c_->GetStatus(); }
  base::Status Start(const base::Context& ctx) override { return c_->Start(ctx); }
  base::Status UpdateProxies(const std::vector<frp::ProxyConfig>& p) override {
    return c_->UpdateProxies(p);
  }
  void Stop() override { c_->Stop(); }

 private:
  std::shared_ptr<frp::Client> c_;
};

}  // namespace

base::Status validatePublicBaseURL(std::string_view text) {
  std::string t(base::TrimSpace(text));
  // A blank value means no public URL is set and is accepted.
  if (t.empty()) return base::Ok();
  auto u = boost::urls::parse_uri_reference(t);
  if (!u) return base::Failf("public_base_url is invalid: {}", u.error().message());
  std::string scheme(u->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  if (scheme != "http" && scheme != "https")
    return base::Failf("public_base_url must use http or https");
  if (u->host().empty()) return base::Failf("public_base_url must include a host");
  if (u->has_userinfo()) return base::Failf("public_base_url must not include userinfo");
  if (u->has_query() || u->has_fragment())
    return base::Failf("public_base_url must not include query or fragment");
  return base::Ok();
}

base::Status TunnelConfig::Validate() const {
  // Checks run in order and the first failure is the one reported.
  if (blank(ServerAddr) || hasUnsafeFRPText(ServerAddr)) return base::Failf("server_addr is invalid");
  if (ServerPort < 1 || ServerPort > 65535 || RemotePort < 1 || RemotePort > 65535)
    return base::Failf("server_port and remote_port must be within 1..65535");
  if (blank(Token) || blank(ProxyNamePrefix))
    return base::Failf("token and proxy_name_prefix are required");
  if (Token == config::kPlaceholderFRPToken)
    return base::Failf(
        "token must not be the placeholder of a new configuration; set your frp server's token");
  if (hasUnsafeFRPText(ProxyNamePrefix)) return base::Failf("proxy_name_prefix is invalid");
  if (ProxyType != "http" && ProxyType != "tcp") return base::Failf("proxy_type must be http or tcp");
  // Only HTTP routing needs a domain; a tcp proxy may have none.
  if (ProxyType == "http" && CustomDomains.empty())
    return base::Failf("HTTP proxy requires at least one custom domain");
  for (const auto& d : CustomDomains)
    if (blank(d) || hasUnsafeFRPText(d)) return base::Failf("custom_domains contains an invalid domain");
  // An empty server name has no unsafe byte and passes.
  if (hasUnsafeFRPText(TLS.ServerName)) return base::Failf("tls.server_name is invalid");
  return validatePublicBaseURL(PublicBaseURL);
}

base::Result<frp::Options> buildFRPOptions(const TunnelConfig* cfg, int local_port,
                                           const std::vector<std::string>& locations) {
  if (!cfg) return base::Failf("FRP config is missing");
  if (auto st = cfg->Validate(); !st) return base::Fail(base::Wrap(st.error(), "invalid FRP config"));
  if (local_port < 1 || local_port > 65535)
    return base::Failf("local MCP port {} is invalid (must be within 1..65535)", local_port);
  frp::Options o;
  o.ServerAddr = cfg->ServerAddr;
  o.ServerPort = cfg->ServerPort;
  o.Token = cfg->Token;
  // The proxy's name is the configured prefix, and it receives the given locations.
  o.Proxy = {cfg->ProxyNamePrefix, cfg->ProxyType, local_port, cfg->CustomDomains, locations, 0};
  // TLS is switched on in every built configuration.
  o.TLS = {true, cfg->TLS.ServerName, cfg->TLS.CAFile};
  o.TCPMux = cfg->TCPMux;
  o.RemotePort = cfg->RemotePort;
  return o;
}

base::Result<WorkspaceRoutes> buildWorkspaceProxyConfigs(const std::vector<workspace::Entry>& entries,
                                                         const std::string& base_name,
                                                         const std::string& type, int local_port,
                                                         const std::vector<std::string>& domains) {
  WorkspaceRoutes r;
  // A tcp proxy, or no workspaces, yields no routes, and the caller keeps its single proxy.
  if (type != "http" || entries.empty()) return r;
  for (const auto& e : entries) {
    // The limit of 62 leaves room for the "-" joiner; a 36-character UUID loses its four hyphens,
    // so the prefix is cut to 63 - 32 = 31 bytes and the name is at most 64 bytes.
    std::string id = replaceAll(e.ID, "-", "");
    if (id.size() > 62) return base::Failf("workspace id {:?} is too long for a tunnel route", e.ID);
    std::string name = cutAtCharacter(base_name, 63 - id.size()) + "-" + id;
    // The route's location keeps the identifier with its hyphens, matching the "/mcp/<id>"
    // locations StartTunnel builds.
    frp::ProxyConfig p{name, type, local_port, domains, {"/mcp/" + e.ID}, 0};
    r.byID[e.ID] = p;
    r.list.push_back(std::move(p));
  }
  return r;
}

std::string resolvePublicBaseURL(std::string_view settings, std::string_view config) {
  // A value from the settings wins over the one in the configuration file; both are trimmed.
  if (!blank(settings)) return std::string(base::TrimSpace(settings));
  if (!blank(config)) return std::string(base::TrimSpace(config));
  return "";
}

frpPublicConfig buildFRPPublicConfig(const TunnelConfig& cfg, const std::string& base_name,
                                     const std::string& config_public_base) {
  return {cfg.ServerAddr, base_name, cfg.ProxyType, cfg.RemotePort, cfg.CustomDomains,
          resolvePublicBaseURL(cfg.PublicBaseURL, config_public_base)};
}

std::string publicURL(const frpPublicConfig* pub) {
  if (!pub) return "";
  if (!blank(pub->PublicBaseURL)) {
    std::string s(base::TrimSpace(pub->PublicBaseURL));
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  }
  // Without an explicit base, a remote port is needed: tcp uses the server address, HTTP the first
  // custom domain; an HTTP proxy with no domain, or a port of 0, gives "".
  if (pub->RemotePort > 0) {
    if (pub->ProxyType == "tcp") return fmt::format("http://{}:{}", pub->ServerAddr, pub->RemotePort);
    if (!pub->CustomDomains.empty())
      return fmt::format("http://{}:{}", pub->CustomDomains.front(), pub->RemotePort);
  }
  return "";
}

std::vector<std::string> selectIdleWorkspaceEvictions(const std::map<std::string, TimePoint>& last_use,
                                                      const std::map<std::string, bool>& active,
                                                      const std::map<std::string, int>& order,
                                                      int retained, std::chrono::minutes idle,
                                                      TimePoint now) {
  struct candidate {
    std::string id;
    TimePoint used;
    int order;
  };
  int activeCount = 0;
  std::vector<candidate> cands;
  // Every active route counts toward the total, but only those last used at least idle ago become
  // candidates.
  for (const auto& [id, on] : active) {
    if (!on) continue;
    ++activeCount;
    auto it = last_use.find(id);
    // A route with no recorded use, or a zero time, is never evicted.
    if (it == last_use.end() || it->second == TimePoint{} || now - it->second < idle) continue;
    auto o = order.find(id);
    cands.push_back({id, it->second, o == order.end() ? 0 : o->second});
  }
  // At least one route is always retained.
  if (retained <= 0) retained = 1;
  if (activeCount <= retained) return {};
  std::sort(cands.begin(), cands.end(), [](const candidate& a, const candidate& b) {
    if (a.used != b.used) return a.used < b.used;
    // Oldest use first; on equal times the one later in the registry order goes first.
    return a.order > b.order;
  });
  // Eviction never takes the active count below retained: with 4 active, retained 2 and 3 idle,
  // the 2 oldest idle routes go.
  std::size_t n = std::min(cands.size(), static_cast<std::size_t>(activeCount - retained));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(cands[i].id);
  return out;
}

// --- the tunnel object ------------------------------------------------------

FrpTunnel::FrpTunnel(FrpTunnelOptions o) : opts(std::move(o)) {
  // Without a factory, a real network client is built; without a clock, system time is used.
  if (!opts.factory)
    opts.factory = [](frp::Options fo) { return std::make_shared<NetClient>(std::move(fo)); };
  if (!opts.now) opts.now = [] { return std::chrono::system_clock::now(); };
}

FrpTunnel::~FrpTunnel() {
  // Taking opMu_ keeps teardown from overlapping a start, touch or lease tick still running.
  std::lock_guard op(opMu_);
  stopLocked();
}

void FrpTunnel::logLine(std::string_view level, const std::string& msg) const {
  std::string tok;
  {
    std::lock_guard l(mu_);
    tok = token;
  }
  std::string access;
  {
    std::lock_guard l(mu_);
    access = accessToken;
  }
  // Both secrets are copied under mu_ and then replaced in the message; an empty secret leaves it
  // unchanged.
  std::string m = replaceAll(replaceAll(msg, tok, "[redacted]"), access, "[redacted]");
  std::string lv(level);
  std::transform(lv.begin(), lv.end(), lv.begin(), ::tolower);
  if (lv == "error")
    logging::Error("[frp] {}", m);
  else if (lv == "warn" || lv == "warning")
    logging::Warn("[frp] {}", m);
  else
    logging::Info("[frp] {}", m);
}

bool FrpTunnel::Active() const {
  std::lock_guard l(mu_);
  // Active turns true when the client is stored, before it starts, and stays so until a failed
  // start or a stop clears it.
  return client != nullptr;
}

base::Status FrpTunnel::StartTunnel() {
  std::lock_guard op(opMu_);
  {
    std::lock_guard l(mu_);
    if (client) return base::Failf("frp tunnel is already started");
  }
  auto c = opts.cfg->Get();
  if (!c) return base::Failf("frp: no configuration");
  const auto& f = c->FRP;
  TunnelConfig tc{f.ServerAddr,  f.ServerPort,    f.Token,
                  f.ProxyType,   f.ProxyName,     f.RemotePort,
                  f.CustomDomains, {f.TLS.ServerName, f.TLS.CAFile}, f.TCPMux,
                  f.PublicBaseURL};
  // The stored token may be plain or protected; only a protected one is decrypted.
  if (secrets::IsProtected(tc.Token)) {
    auto plain = secrets::UnprotectString(tc.Token);
    if (!plain) return base::Fail(base::Wrap(plain.error(), "frp: resolve token"));
    tc.Token = *plain;
  }
  // Connections from the tunnel go to the gateway's own listener for them,
  // where the access token is asked for; never to the open local one.
  int local_port = c->Port;
  {
    // The source is copied under mu_ and called outside it; without one, the configured Port is
    // used.
    std::function<int()> source;
    {
      std::lock_guard l(mu_);
      source = localPortSource;
    }
    if (source) {
      local_port = source();
      if (local_port <= 0) return base::Failf("frp: the MCP gateway is not listening for the tunnel");
    }
  }
  std::vector<workspace::Entry> kept;
  std::vector<std::string> locations;
  // Only HTTP routing needs workspaces; one location is made per enabled entry, and having none is
  // an error.
  if (tc.ProxyType == "http") {
    if (auto loaded = opts.registry->Load(); !loaded)
      return base::Fail(base::Wrap(loaded.error(), "frp: load workspace registry"));
    for (const auto& e : opts.registry->Entries())
      if (!e.Disabled) kept.push_back(e);
    if (kept.empty()) return base::Failf("frp: no enabled workspace UUIDs");
    for (const auto& e : kept) locations.push_back("/mcp/" + e.ID);
  }
  auto fo = buildFRPOptions(&tc, local_port, locations);
  if (!fo) return base::Fail(base::Wrap(fo.error(), "frp: settings"));
  auto rs = buildWorkspaceProxyConfigs(kept, fo->Proxy.ProxyName, fo->Proxy.ProxyType,
                                       fo->Proxy.LocalPort, fo->Proxy.CustomDomains);
  if (!rs) return base::Fail(base::Wrap(rs.error(), "frp: settings"));
  // The per-workspace route list is handed to the client only when routes were built.
  if (!rs->list.empty()) fo->Proxies = rs->list;
  // The access token is resolved, and created and stored if absent, before any client exists; a
  // failure aborts the start with nothing changed.
  if (auto access = resolveAccessToken(true); !access)
    return base::Fail(base::Wrap(access.error(), "frp: access token"));
  if (!c->DataDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(c->DataDir + "/logs", ec);
    fo->LogFile = c->DataDir + "/logs/frpc.log";
  }
  // The log callback works through a weak pointer, so once no shared_ptr owns the tunnel its lines
  // are dropped instead of touching freed memory.
  std::weak_ptr<FrpTunnel> weak = weak_from_this();
  fo->Log = [this, weak](std::string_view level, const std::string& msg) {
    if (auto self = weak.lock()) logLine(level, msg);
  };
  {
    std::lock_guard l(mu_);
    token = tc.Token;  // before the client can log anything
  }
  auto cl = opts.factory(*fo);
  auto now = opts.now();
  {
    std::lock_guard l(mu_);
    token = tc.Token;
    client = cl;
    pub.reset();
    routes = rs->byID;
    activeRoutes.clear();
    lastUse.clear();
    generation.clear();
    order.clear();
    // Each route starts active with last use now, and its position in the registry list breaks
    // ties in eviction.
    for (std::size_t k = 0; k < kept.size(); ++k) {
      if (!routes.count(kept[k].ID)) continue;
      activeRoutes[kept[k].ID] = true;
      lastUse[kept[k].ID] = now;
      order[kept[k].ID] = static_cast<int>(k);
    }
    retain = kRetainedWorkspaceTunnels;
  }
  // Start runs outside mu_; on failure every route field is cleared again and the token is removed
  // from the reported message.
  auto st = cl->Start(base::Context::Background());
  if (!st) {
    std::string msg = replaceAll(st.error().message(), tc.Token, "[redacted]");
    {
      std::lock_guard l(mu_);
      client.reset();
      pub.reset();
      routes.clear();
      activeRoutes.clear();
      lastUse.clear();
      generation.clear();
      order.clear();
    }
    logging::Error("[frp] start failed: {}", msg);
    return base::Failf("frp tunnel failed to start: {}", msg);
  }
  // The public settings are recorded only after a successful start.
  frpPublicConfig p = buildFRPPublicConfig(tc, fo->Proxy.ProxyName, f.PublicBaseURL);
  {
    std::lock_guard l(mu_);
    pub = p;
    stopReason.clear();
    // One lease thread serves the tunnel; it runs LeaseTick every lease period until its context
    // is cancelled by a stop.
    if (!leaseCtx) {
      leaseCtx = base::Context::Background().WithCancel();
      auto ctx = *leaseCtx;
      if (leaseThread.joinable()) leaseThread.join();
      leaseThread = std::thread([this, ctx] {
        crash::Guard("frp-lease", [&] {
          while (!ctx.WaitFor(opts.lease_period)) LeaseTick();
        });
      });
    }
  }
  logging::Info("[frp] tunnel started: {} (proxy {:?})", publicURL(&p), fo->Proxy.ProxyName);
  return base::Ok();
}

// The caller must hold opMu_. Fields are swapped out under mu_, then the lease context is
// cancelled, its thread ended and the client stopped, all outside mu_.
void FrpTunnel::stopLocked() {
  std::shared_ptr<TunnelClient> cl;
  std::optional<base::Context> lc;
  std::thread lt;
  {
    std::lock_guard l(mu_);
    cl = std::move(client);
    client.reset();
    lc = std::move(leaseCtx);
    leaseCtx.reset();
    lt = std::move(leaseThread);
    pub.reset();
    routes.clear();
    activeRoutes.clear();
    lastUse.clear();
    generation.clear();
    order.clear();
  }
  if (lc) lc->Cancel();
  if (lt.joinable()) {
    // When this runs on the lease thread itself, joining would wait on its own thread, so it is
    // detached instead.
    if (lt.get_id() == std::this_thread::get_id())
      lt.detach();
    else
      lt.join();
  }
  if (cl) cl->Stop();
}

void FrpTunnel::StopTunnel() {
  std::lock_guard op(opMu_);
  stopLocked();
}

// A cached token is returned at once. Otherwise the configured one is used, decrypted if
// protected; with none stored and create set, a new one is made, protected and written to the
// configuration file.
base::Result<std::string> FrpTunnel::resolveAccessToken(bool create) const {
  {
    std::lock_guard l(mu_);
    if (!accessToken.empty()) return accessToken;
  }
  auto c = opts.cfg->Get();
  std::string stored = c ? c->FRP.AccessToken : std::string();
  std::string plain;
  if (!stored.empty()) {
    if (secrets::IsProtected(stored)) {
      auto p = secrets::UnprotectString(stored);
      if (!p) return base::Fail(base::Wrap(p.error(), "resolve"));
      plain = *p;
    } else {
      plain = stored;
    }
  } else if (create) {
    plain = newAccessToken();
    auto prot = secrets::ProtectString(plain);
    if (!prot) return base::Fail(base::Wrap(prot.error(), "protect"));
    if (auto st = storeAccessToken(opts.cfg->Path(), *prot); !st)
      return base::Fail(base::Wrap(st.error(), "store in {}", opts.cfg->Path()));
  }
  // With nothing stored and create false the result is "", and nothing is cached.
  if (plain.empty()) return plain;
  std::lock_guard l(mu_);
  // If another call cached a token meanwhile, that one is kept and returned.
  if (accessToken.empty()) accessToken = plain;
  return accessToken;
}

std::string FrpTunnel::AccessToken() const {
  // Never creates a token; any failure reads as "".
  auto t = resolveAccessToken(false);
  return t ? *t : std::string();
}

void FrpTunnel::SetLocalPortSource(std::function<int()> source) {
  std::lock_guard l(mu_);
  localPortSource = std::move(source);
}

void FrpTunnel::NoteManualStop() {
  std::lock_guard l(mu_);
  // Shown as the State reason while no client exists; a later successful start clears it.
  stopReason = "manual";
}

std::string FrpTunnel::PublicBaseURL() const {
  std::shared_ptr<TunnelClient> cl;
  std::optional<frpPublicConfig> p;
  {
    std::lock_guard l(mu_);
    cl = client;
    p = pub;
  }
  // A URL is given only while the client reports "connected".
  if (!cl || cl->Status() != "connected" || !p) return "";
  return publicURL(&*p);
}

std::optional<boost::json::object> FrpTunnel::State() const {
  std::shared_ptr<TunnelClient> cl;
  std::optional<frpPublicConfig> p;
  std::string reason;
  {
    std::lock_guard l(mu_);
    cl = client;
    p = pub;
    reason = stopReason;
  }
  std::string status = cl ? cl->Status() : "disconnected";
  // AccessToken and PublicBaseURL take mu_ themselves, so they are called after the copies above,
  // outside the lock.
  return boost::json::object{
      {"accessToken", AccessToken()},
      {"enabled", cl != nullptr},
      {"idleTimeoutMinutes", 30},
      {"proxyName", p ? p->ProxyName : ""},
      {"publicUrl", PublicBaseURL()},
      {"reason", cl ? "active" : (reason.empty() ? "stopped" : reason)},
      {"running", status == "connected"},
      {"serverAddr", p ? p->ServerAddr : ""},
      {"status", status}};
}

void FrpTunnel::Touch(const std::string& id) {
  {
    std::lock_guard l(mu_);
    // Unknown identifiers, an empty one, or no client make the call do nothing.
    if (!client || id.empty() || !routes.count(id)) return;
    lastUse[id] = opts.now();
    // The generation bump lets a LeaseTick running at the same time see that this route was used.
    ++generation[id];
    if (activeRoutes[id]) return;
  }
  std::lock_guard op(opMu_);
  std::shared_ptr<TunnelClient> cl;
  std::vector<frp::ProxyConfig> list;
  {
    std::lock_guard l(mu_);
    // Rechecked under opMu_, since a lease tick, a stop or another Touch may have changed things
    // while the first lock was released.
    if (!client || !routes.count(id) || activeRoutes[id]) return;
    cl = client;
    // The client receives the full set of active routes plus this one.
    for (const auto& [wid, on] : activeRoutes)
      if (on && wid != id) list.push_back(routes[wid]);
    list.push_back(routes[id]);
  }
  if (auto st = cl->UpdateProxies(list); !st) {
    logLine("warn", fmt::format("unable to restore workspace route {}: {}", id, st.error().message()));
    return;
  }
  std::lock_guard l(mu_);
  // If the tunnel was stopped or restarted during the update, the newer state is left untouched.
  if (client == cl) {
    activeRoutes[id] = true;
    lastUse[id] = opts.now();
  }
}

// Evicts in two steps. Chosen routes are left out of a first update; any of them touched
// meanwhile, seen by a changed generation, is added back in a second update, and marked inactive
// if that fails. Untouched ones become inactive.
void FrpTunnel::LeaseTick() {
  std::lock_guard op(opMu_);
  std::shared_ptr<TunnelClient> cl;
  std::vector<std::string> evicted;
  std::map<std::string, std::uint64_t> gens;
  std::vector<frp::ProxyConfig> list;
  int kept_count = 0;
  {
    std::lock_guard l(mu_);
    if (!client || activeRoutes.empty()) return;
    // At least one route is retained even if retain was set to zero or less.
    kept_count = std::max(retain, 1);
    evicted = selectIdleWorkspaceEvictions(lastUse, activeRoutes, order, kept_count,
                                           kWorkspaceRouteIdleTimeout, opts.now());
    if (evicted.empty()) return;
    cl = client;
    for (const auto& id : evicted) gens[id] = generation[id];
    for (const auto& [id, on] : activeRoutes)
      if (on && !gens.count(id)) list.push_back(routes[id]);
  }
  if (auto st = cl->UpdateProxies(list); !st) {
    logLine("warn", fmt::format("failed to update workspace routes: {}", st.error().message()));
    return;
  }
  std::vector<std::string> keep, gone;
  {
    std::lock_guard l(mu_);
    // A tunnel stopped or restarted during the update makes the result stale, so nothing is
    // recorded.
    if (client != cl) return;
    for (const auto& id : evicted) {
      if (generation[id] != gens[id]) {
        keep.push_back(id);
        list.push_back(routes[id]);
      } else {
        activeRoutes[id] = false;
        gone.push_back(id);
      }
    }
  }
  if (!keep.empty()) {
    if (auto st = cl->UpdateProxies(list); !st) {
      {
        std::lock_guard l(mu_);
        if (client == cl)
          for (const auto& id : keep) activeRoutes[id] = false;
      }
      logLine("warn", fmt::format("failed to preserve recently used workspace routes: {}",
                                  st.error().message()));
    } else {
      logLine("info", fmt::format("kept recently used workspace routes after concurrent activity: {}",
                                  join(keep)));
    }
  }
  if (!gone.empty())
    logLine("info", fmt::format("evicted idle workspace routes (retaining at least {}): {}", kept_count,
                                join(gone)));
}

std::vector<std::string> FrpTunnel::ActiveRoutes() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  // Only routes switched on are listed, in the map's ascending identifier order.
  for (const auto& [id, on] : activeRoutes)
    if (on) out.push_back(id);
  return out;
}

}  // namespace nuvra::app
