/*
 * Routes /mcp/<id> requests to per-workspace MCP servers held in a table keyed by workspace ID.
 * Start builds one router and serves it on two listeners: the configured host:port, and a loopback
 * port on an ephemeral port whose requests must first pass a bearer-token check. Each listener's
 * Serve runs on its own guarded thread, which marks a shared ServeTask when Serve returns so Stop
 * can wait for it. lifecycleMu orders Start against Stop and is taken before mu. mu guards the
 * table and listeners, and is held shared only for lookups.
 */
#include "gateway/gateway.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>

#include <boost/json.hpp>

#include "crash/crash.h"
#include "httpx/peer.h"
#include "logging/logging.h"
#include "monitor/monitor.h"

namespace nuvra::gateway {

namespace bj = boost::json;

namespace {
// Atomic because the test setter and Start may run on different threads; a value of 0 or less
// makes Start use the default.
std::atomic<std::int64_t> tunnelHeaderMillis{0};  // 0: kTunnelHeaderTimeout
}  // namespace

void SetTunnelHeaderTimeoutForTest(std::chrono::milliseconds timeout) { tunnelHeaderMillis = timeout.count(); }

// Shared by the serving thread and the gateway, so whichever outlives the other still holds a
// valid flag and condition variable.
struct Gateway::ServeTask {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;  // guarded by mu
};

base::Result<std::unique_ptr<Gateway>> Gateway::New(std::shared_ptr<config::Manager> cfg,
                                                    const std::vector<workspace::Entry>& entries) {
  std::unique_ptr<Gateway> g(new Gateway(std::move(cfg)));
  for (const auto& e : entries) {
    // Stop has no listener to shut down yet, so it only stops the servers added so far.
    if (auto st = g->AddInstance(e); !st) {
      (void)g->Stop();
      return base::Fail(st.error());
    }
  }
  return g;
}

Gateway::~Gateway() { (void)Stop(); }

// The duplicate check runs twice: first under the shared lock to fail before the costly build,
// then again under the exclusive lock, because a concurrent AddInstance may have inserted the same
// ID meanwhile.
base::Status Gateway::AddInstance(const workspace::Entry& entry) {
  {
    std::shared_lock lock(mu);
    if (instances.contains(entry.ID)) return base::Failf("workspace instance {} already exists", entry.ID);
  }
  // The server is built outside the lock (tool registration, resource scan,
  // batch session), so routing for the other workspaces goes on meanwhile.
  auto mgr = config::NewManagerWithWorkspace(cfg->Path(), entry.Root);
  if (auto loaded = mgr->Load(); !loaded) return base::Fail(base::Wrap(loaded.error(), "load workspace {}", entry.Root));
  mgr->SetWorkspaceID(entry.ID);
  mgr->SetOutsideAccess(entry.OutsideAccess);
  auto srv = server::Server::New(mgr);
  if (!srv) return base::Fail(srv.error());

  std::unique_lock lock(mu);
  if (instances.contains(entry.ID)) {
    // The losing server is stopped after unlocking, so routing is not blocked while it stops.
    lock.unlock();
    (void)(*srv)->Stop();
    return base::Failf("workspace instance {} already exists", entry.ID);
  }
  (*srv)->SetPublicRequestHook(publicRequestHook);
  instances.emplace(entry.ID, Instance{entry, mgr, *srv});
  return base::Ok();
}

base::Status Gateway::RemoveInstance(const std::string& id) {
  std::shared_ptr<server::Server> srv;
  {
    std::unique_lock lock(mu);
    auto it = instances.find(id);
    if (it == instances.end()) return base::Failf("workspace instance {} is not loaded", id);
    srv = it->second.Server;
    instances.erase(it);
  }
  // Stopped after removal and unlocking; requests that already copied the shared pointer keep the
  // server alive until they finish.
  return srv->Stop();
}

void Gateway::SetPublicRequestHook(server::PublicRequestHook hook) {
  std::unique_lock lock(mu);
  publicRequestHook = std::move(hook);
  for (auto& [id, inst] : instances) inst.Server->SetPublicRequestHook(publicRequestHook);
}

void Gateway::SetListenAddress(std::string host, int port) {
  std::unique_lock lock(mu);
  listenOverride.emplace(std::move(host), port);
}

void Gateway::TEST_SetHooks(TestHooks hooks) {
  std::lock_guard lock(testMu);
  // Never reset to false, so once any routing hook has been set, every request checks testHooks.
  if (hooks.before_route) routeHooked = true;
  testHooks = std::move(hooks);
}

base::Status Gateway::Start() {
  std::lock_guard life(lifecycleMu);
  std::unique_lock lock(mu);
  // A non-null http means already started, which makes a second Start a no-op.
  if (http) return base::Ok();
  router = httpx::ServeMux();
  router.Handle("/mcp/", [this](httpx::Request& r, httpx::ResponseWriter& w) { routeMCP(r, w); });
  router.Handle("/mcp", [](httpx::Request& r, httpx::ResponseWriter& w) { logUnrouted(r, w); });
  router.Handle("/health", [](httpx::Request&, httpx::ResponseWriter& w) { (void)w.Write("{\"status\":\"ok\"}"); });

  std::string host;
  int port = 0;
  if (listenOverride) {
    std::tie(host, port) = *listenOverride;
  } else if (auto c = cfg->Get()) {
    host = c->Host;
    port = c->Port;
  }
  const std::string address = fmt::format("{}:{}", host, port);

  // Only the tunnel listener passes a header time-out, and it also serves as the idle time-out;
  // the main listener keeps the httpx defaults.
  auto newServer = [](httpx::Handler h, std::optional<std::chrono::milliseconds> header = {}) {
    httpx::Server::Options opts;
    opts.error_log = [](std::string_view line) { logging::WriterAdapter().Write(line); };
    if (header) {
      opts.header_timeout = *header;
      opts.idle_timeout = *header;
    }
    return httpx::Server::New(std::move(h), std::move(opts));
  };
  auto srv = newServer([this](httpx::Request& r, httpx::ResponseWriter& w) { router.Serve(r, w); });
  // Nothing is stored on failure, so http stays null, Running stays false and Start may be
  // retried.
  if (auto bound = srv->Listen(host, port); !bound) return base::Fail(base::Wrap(bound.error(), "listen {}", address));
  // Published requests come only through this listener: what marks them is
  // the connection they arrive on, never anything the client sends.
  std::chrono::milliseconds tunnelHeader{tunnelHeaderMillis.load()};
  if (tunnelHeader.count() <= 0) tunnelHeader = kTunnelHeaderTimeout;
  auto tsrv = newServer([this](httpx::Request& r, httpx::ResponseWriter& w) { serveTunnelled(r, w); }, tunnelHeader);
  if (auto bound = tsrv->Listen("127.0.0.1", 0); !bound)
    return base::Fail(base::Wrap(bound.error(), "listen 127.0.0.1:0"));

  // ended is set under the task's mutex after Serve returns, so Stop's wait cannot miss the
  // notification.
  auto spawn = [](const char* name, httpx::Server* s) {
    auto task = std::make_shared<ServeTask>();
    crash::SpawnGuarded(name, [s, task] {
      s->Serve();
      std::lock_guard<std::mutex> l(task->mu);
      task->ended = true;
      task->cv.notify_all();
    });
    return task;
  };
  serveTask = spawn("gateway-serve", srv.get());
  tunnelTask = spawn("gateway-tunnel-serve", tsrv.get());
  // Published only after both listeners are bound and serving, so Port and TunnelPort are either
  // both 0 or both set.
  http = std::move(srv);
  tunnelHttp = std::move(tsrv);
  return base::Ok();
}

base::Status Gateway::Stop() {
  std::lock_guard life(lifecycleMu);
  std::unique_ptr<httpx::Server> srv, tsrv;
  std::shared_ptr<ServeTask> task, ttask;
  {
    // Moving the listeners out under mu makes Running report false at once, and lets a second Stop
    // find nothing to shut down.
    std::unique_lock lock(mu);
    srv = std::move(http);
    task = std::move(serveTask);
    tsrv = std::move(tunnelHttp);
    ttask = std::move(tunnelTask);
  }
  std::optional<base::Error> kept;
  // The tunnel goes first so public requests stop before the main listener does; ttask is non-null
  // whenever tsrv is, since Start sets them together.
  if (tsrv) {
    if (auto st = tsrv->Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownGrace)); !st)
      kept = st.error();
    std::unique_lock<std::mutex> l(ttask->mu);
    ttask->cv.wait(l, [&] { return ttask->ended; });
  }
  tsrv.reset();
  if (srv) {
    // Shut down with the lock released: a request already past its header may
    // still be on its way to the lookup, and the shutdown (and the server's
    // destruction) waits for it.
    std::function<void()> hook;
    {
      std::lock_guard l(testMu);
      hook = testHooks.before_shutdown;
    }
    if (hook) hook();
    // Only the first error is kept: a tunnel shutdown failure wins over a main one, and both win
    // over instance Stop failures.
    if (auto st = srv->Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownGrace)); !st && !kept)
      kept = st.error();
    {
      std::unique_lock<std::mutex> l(task->mu);
      task->cv.wait(l, [&] { return task->ended; });
    }
    srv.reset();
  }
  std::map<std::string, Instance, std::less<>> stopping;
  {
    std::unique_lock lock(mu);
    // Swapped out under the lock and stopped outside it, so the table is empty before any server's
    // Stop runs.
    stopping.swap(instances);
  }
  for (auto& [id, inst] : stopping) {
    if (auto st = inst.Server->Stop(); !st && !kept) kept = st.error();
  }
  if (kept) return base::Fail(*kept);
  return base::Ok();
}

bool Gateway::Running() const {
  std::shared_lock lock(mu);
  return http != nullptr;
}

int Gateway::Port() const {
  std::shared_lock lock(mu);
  // The port actually bound, so listening on port 0 reports the picked port.
  return http ? http->port() : 0;
}

int Gateway::TunnelPort() const {
  std::shared_lock lock(mu);
  return tunnelHttp ? tunnelHttp->port() : 0;
}

void Gateway::SetTunnelTokenSource(std::function<std::string()> source) {
  std::lock_guard l(tokenMu);
  tunnelToken = std::move(source);
}

namespace {

// Compares in time that depends on the lengths only, so the answer's timing
// tells nothing of how much of a guess was right.
bool SameSecret(std::string_view a, std::string_view b) {
  // Sizes are compared first; equal lengths are then compared by OR-ing the XOR of every byte
  // pair, which is zero only if all pairs match.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string_view BearerOf(std::string_view value) {
  constexpr std::string_view kScheme = "bearer ";
  // Also rejects the bare scheme, so "Bearer " with nothing after it gives an empty token.
  if (value.size() <= kScheme.size()) return {};
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(value[i])) != kScheme[i]) return {};
  // "bearer  abc " becomes "abc": leading spaces and trailing spaces or tabs are trimmed after the
  // case-insensitive scheme.
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

}  // namespace

void Gateway::serveTunnelled(httpx::Request& r, httpx::ResponseWriter& w) {
  std::string want;
  {
    std::function<std::string()> source;
    {
      std::lock_guard l(tokenMu);
      // The source is copied under tokenMu and called outside it, so a slow source never blocks
      // SetTunnelTokenSource.
      source = tunnelToken;
    }
    if (source) want = source();
  }
  const std::string auth = r.header.Get("Authorization");
  const std::string_view got = BearerOf(auth);
  // An unset or empty expected token refuses every request, even one carrying a token.
  if (want.empty() || got.empty() || !SameSecret(got, want)) {
    // The refusal is a JSON-RPC error object with a null id, sent with status 401 and a Bearer
    // challenge.
    bj::object err{{"code", -32001}, {"message", "Unauthorized: a bearer access token is required"}};
    bj::object body{{"error", std::move(err)}, {"id", nullptr}, {"jsonrpc", "2.0"}};
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("WWW-Authenticate", "Bearer");
    w.WriteHeader(401);
    (void)w.Write(bj::serialize(body) + "\n");
    return;
  }
  // After the token check, requests take the same router as the main listener, including its peer
  // check.
  router.Serve(r, w);
}

std::vector<Instance> Gateway::Instances() const {
  std::shared_lock lock(mu);
  std::vector<Instance> out;
  out.reserve(instances.size());
  // Copies of each Instance; the shared pointers keep the config and server alive beyond later
  // removal.
  for (const auto& [id, inst] : instances) out.push_back(inst);
  return out;
}

void Gateway::routeMCP(httpx::Request& r, httpx::ResponseWriter& w) {
  // A workspace endpoint acts as this user, and loopback is open to every
  // account of the machine.
  if (!httpx::CheckPeer(r, w)) return;
  // The path must reduce to exactly "mcp/<id>": "/mcp/ws1/" gives id "ws1", while "/mcp/a/b" and
  // "/mcp/" are unrouted.
  std::string_view p = r.path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  auto slash = p.find('/');
  if (slash == std::string_view::npos || p.substr(0, slash) != "mcp" ||
      p.find('/', slash + 1) != std::string_view::npos) {
    logUnrouted(r, w);
    return;
  }
  const std::string_view id = p.substr(slash + 1);
  if (routeHooked.load(std::memory_order_acquire)) {
    std::function<void()> hook;
    {
      std::lock_guard l(testMu);
      hook = testHooks.before_route;
    }
    if (hook) hook();
  }
  std::shared_ptr<server::Server> srv;
  {
    std::shared_lock lock(mu);
    // Only the shared pointer is copied under the shared lock; the request then runs without mu.
    if (auto it = instances.find(id); it != instances.end()) srv = it->second.Server;
  }
  if (!srv) {
    logUnrouted(r, w);
    return;
  }
  // Rewritten in place, not copied: nothing looks at the request's own path
  // once it is routed, and a copy of the whole request costs every call.
  r.header.Set("X-Nuvra-Workspace-Id", id);
  r.header.Set("X-Nuvra-Original-Path", r.path);
  r.path = "/mcp";
  // The target is rebuilt with the original query, so "/mcp/ws1?x=1" reaches the server as
  // "/mcp?x=1".
  r.target = r.path;
  if (!r.raw_query.empty()) r.target += "?" + r.raw_query;
  srv->Handler()(r, w);
}

void Gateway::logUnrouted(httpx::Request& r, httpx::ResponseWriter& w) {
  monitor::Monitor& mon = monitor::Default();
  // Each unrouted request is recorded as a monitor call with its method, path and user agent, then
  // marked failed once the 404 is written.
  const std::int64_t id = mon.StartCall(
      std::string(kUnroutedLabel),
      bj::object{{"method", r.method}, {"urlPath", r.path}, {"userAgent", r.header.Get("User-Agent")}}, "");
  httpx::WriteError(w, "404 page not found", 404);
  mon.FailCall(id, "HTTP 404");
}

}  // namespace nuvra::gateway
