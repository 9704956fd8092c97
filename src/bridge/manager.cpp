/*
 * Keeps one live client session per enabled bridge entry and mirrors each remote server's tools
 * onto the local servers. Apply compares the new entry list with the running sessions by trimmed
 * name and connection settings. It closes changed or removed sessions, starts a reconnect loop for
 * each new one, and only rediscovers the unchanged ones. Each loop connects through opts.connect,
 * registers tools, blocks until the session ends and retries with doubling delays. The Manager
 * mutex guards the entry list, server list, session map and stop flag, and each session's own
 * mutex guards its client, status and registered names; session locks are taken while the Manager
 * mutex is held, so nothing may take the Manager mutex while holding a session mutex.
 */
#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "bridge/bridge.h"
#include "crash/crash.h"
#include "mcp/streamable.h"
#include "mcp/transport.h"
#include "platform/process.h"
#include "secrets/protect.h"
#include "tools/registration.h"

namespace nuvra::bridge {

namespace {

bool sameStrings(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

// Every entry of `next` has the same value in `prev`, a missing name counting
// as an empty value.
bool sameHeaders(const std::map<std::string, std::string>& next,
                 const std::map<std::string, std::string>& prev) {
  // Equal sizes plus every key of next matching decide equality, e.g. {A:1} against {A:1} is equal
  // but {A:1} against {A:1, B:2} fails on size here.
  if (next.size() != prev.size()) return false;
  for (const auto& [k, v] : next) {
    auto it = prev.find(k);
    if ((it == prev.end() ? std::string() : it->second) != v) return false;
  }
  return true;
}

// A blank transport counts as http, so an entry changing from empty to "http" compares unchanged
// and keeps its session.
std::string transportOf(const config::BridgeServerConfig& c) {
  return base::TrimSpace(c.Transport).empty() ? std::string("http") : c.Transport;
}

// An entry is connected only if enabled and named; a URL is enough for any transport, while
// without one it needs the stdio transport and a non-blank command.
bool wanted(const config::BridgeServerConfig& c) {
  if (!c.Enabled || base::TrimSpace(c.Name).empty()) return false;
  if (!base::TrimSpace(c.URL).empty()) return true;
  return c.Transport == "stdio" && !base::TrimSpace(c.Command).empty();
}

}  // namespace

std::string SanitizeName(std::string_view text) { return tools::sanitizeToolName(text); }

// Capitalizes the first letter and each letter after a dash and lowers the rest, e.g. "x-API-key"
// becomes "X-Api-Key"; any other character clears the flag, so "x-1a" gives "X-1a".
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z' && upper) c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z' && !upper) c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Decides whether Apply can keep a running session: any change to URL, transport, command, working
// directory, arguments, headers or environment forces a reconnect, while Enabled and Name are not
// compared here.
bool sameBridgeConfig(const config::BridgeServerConfig& next, const config::BridgeServerConfig& prev) {
  return next.URL == prev.URL && transportOf(next) == transportOf(prev) && next.Command == prev.Command &&
         next.Cwd == prev.Cwd && sameStrings(next.Args, prev.Args) && sameHeaders(next.Headers, prev.Headers) &&
         sameHeaders(next.Env, prev.Env);
}

base::Result<Connection> connectSession(const config::BridgeServerConfig& cfg,
                                        std::function<void()> on_tools_changed) {
  // Secret references in headers and environment are resolved before anything is spawned or
  // dialed, so a failed lookup returns its error with no process started.
  auto headers = secrets::ResolveValues(cfg.Headers);
  if (!headers) return base::Fail(headers.error());
  auto env = secrets::ResolveValues(cfg.Env);
  if (!env) return base::Fail(env.error());

  std::shared_ptr<mcp::Transport> transport;
  std::shared_ptr<mcp::StderrTail> tail;
  if (cfg.Transport == "stdio") {
    platform::SpawnOptions so;
    so.argv.push_back(cfg.Command);
    so.argv.insert(so.argv.end(), cfg.Args.begin(), cfg.Args.end());
    so.dir = cfg.Cwd;
    // Names compare exactly, as the environment does here; an empty map
    // leaves the child our environment as it is.
    so.env_extra = std::move(*env);
    // The stdio child runs in its own process group, and its standard error is kept in a tail for
    // error reporting.
    so.new_process_group = true;
    tail = std::make_shared<mcp::StderrTail>();
    auto t = mcp::NewCommandTransport(std::move(so), tail);
    if (!t) return base::Fail(t.error());
    transport = std::move(*t);
  } else {
    // Any transport other than stdio, including a blank one, is dialed as a streamable HTTP client
    // at cfg.URL.
    mcp::StreamableClientOptions so;
    // Header names are canonicalized before being set, so "authorization" goes out as
    // "Authorization".
    for (const auto& [k, v] : *headers) so.headers.Set(canonicalHeaderName(k), v);
    so.max_retries = 3;
    transport = mcp::NewStreamableClientTransport(cfg.URL, std::move(so));
  }
  mcp::Client::Options co;
  co.implementation = {std::string(kClientName), std::string(kClientVersion)};
  co.keepalive = kKeepalive;
  co.on_tools_changed = std::move(on_tools_changed);
  // The handshake runs under kHandshakeDeadline on a fresh background context, and the
  // tools-changed callback is handed to the client here.
  auto c = mcp::Client::Connect(base::Context::Background().WithTimeout(kHandshakeDeadline), transport,
                                std::move(co));
  if (!c) {
    // A child that failed says why on its standard error ("command not
    // found"); its last line is worth more than "connection closed".
    if (tail) {
      // The transport is closed before the tail is read; an empty last line leaves the handshake
      // error unchanged.
      transport->Close();
      if (std::string last = tail->LastLine(); !last.empty())
        return base::Fail(base::Errorf("{}: {}", c.error().message(), last));
    }
    return base::Fail(c.error());
  }
  return Connection(std::move(*c));
}

base::Result<std::vector<mcp::Tool>> listAllTools(const base::Context& ctx, mcp::Client& conn) {
  // The client follows nextCursor page by page under the one context.
  return conn.ListTools(ctx);
}

// Names are copied and cleared under the session lock, and removal from each server runs after the
// lock is released; a session with nothing registered makes no calls.
void removeRegistration(session& s, const ServerList& servers) {
  std::vector<std::string> names;
  {
    std::lock_guard lk(s.mu);
    names.assign(s.registered.begin(), s.registered.end());
    s.registered.clear();
    s.tools.clear();
  }
  if (names.empty()) return;
  for (const auto& srv : servers)
    if (srv) srv->RemoveTools(names);
}

bool session::isClosed() {
  std::lock_guard lk(mu);
  return closed;
}

Manager::Manager(Options o) : opts(std::move(o)) {}

std::shared_ptr<Manager> NewManager(Options opts) {
  // Without a caller-supplied connect function, the real transport setup is used.
  if (!opts.connect) opts.connect = connectSession;
  return std::make_shared<Manager>(std::move(opts));
}

bool Manager::isStopped() {
  std::lock_guard lk(mu);
  return stopped;
}

void Manager::Apply(const std::vector<config::BridgeServerConfig>& list, const ServerList& srvs) {
  {
    std::lock_guard lk(mu);
    // Status reads cfgs, so every entry is recorded here, including disabled and duplicate ones.
    if (stopped) return;
    cfgs = list;
    servers = srvs;
  }
  std::vector<std::pair<std::string, const config::BridgeServerConfig*>> want;
  std::map<std::string, const config::BridgeServerConfig*> byKey;
  for (const auto& c : list) {
    if (!wanted(c)) continue;
    // Sessions are keyed by trimmed name and the first entry wins, e.g. " a" and "a" both map to
    // "a" and the later one is ignored.
    std::string key(base::TrimSpace(c.Name));
    if (byKey.contains(key)) continue;
    byKey[key] = &c;
    want.emplace_back(key, &c);
  }

  std::vector<std::shared_ptr<session>> created, kept;
  std::vector<Connection> dropped;
  {
    std::lock_guard lk(mu);
    // Close may have run while the lock was released to build the keys.
    if (stopped) return;
    for (auto it = sessions.begin(); it != sessions.end();) {
      auto w = byKey.find(it->first);
      const std::shared_ptr<session>& s = it->second;
      // An unchanged session is kept and rediscovered below, so its tools reach a server list that
      // may have changed.
      if (w != byKey.end() && sameBridgeConfig(*w->second, s->cfg)) {
        kept.push_back(s);
        ++it;
        continue;
      }
      Connection conn;
      {
        std::lock_guard sl(s->mu);
        // Marking closed and moving the client out under the session lock stops runLoop from
        // storing or using it; the notify interrupts a pending backoff sleep.
        s->closed = true;
        conn = std::move(s->conn);
        s->conn.reset();
      }
      s->wake.notify_all();
      if (conn) conn->Close();
      // Tools of a dropped session leave every server here, not when its loop notices the close.
      removeRegistration(*s, servers);
      // The client is destroyed (its threads joined) outside the lock.
      if (conn) dropped.push_back(std::move(conn));
      it = sessions.erase(it);
    }
    for (const auto& [key, c] : want) {
      if (sessions.contains(key)) continue;
      auto s = std::make_shared<session>(*c);
      // New sessions start as connecting, which Status shows until the loop reports otherwise.
      s->status = "connecting";
      sessions[key] = s;
      created.push_back(s);
    }
  }
  dropped.clear();
  auto self = shared_from_this();
  // Each new session gets its own reconnect loop and each kept one a single rediscovery, both on
  // guarded threads that keep the Manager alive.
  for (auto& s : created) crash::SpawnGuarded("bridge-session", [self, s] { self->startSession(s); });
  for (auto& s : kept) crash::SpawnGuarded("bridge-rediscover", [self, s] { self->rediscover(s); });
}

void Manager::Close() {
  std::vector<std::shared_ptr<session>> all;
  {
    std::lock_guard lk(mu);
    stopped = true;
    for (auto& [_, s] : sessions) all.push_back(s);
  }
  // Sessions stay in the map; clients are copied rather than moved, so Close makes runLoop's Wait
  // return and the loop then exits on the closed flag.
  for (auto& s : all) {
    Connection conn;
    {
      std::lock_guard sl(s->mu);
      s->closed = true;
      conn = s->conn;
    }
    s->wake.notify_all();
    if (conn) conn->Close();
  }
}

void Manager::startSession(const std::shared_ptr<session>& s) {
  {
    // The count rises before the thread is spawned, so WaitLoopsForTest cannot see zero while a
    // loop is still starting.
    std::lock_guard lk(loopsMu);
    ++loops;
  }
  crash::SpawnGuarded("bridge-reconnect", [self = shared_from_this(), s] {
    self->runLoop(s);
    std::lock_guard lk(self->loopsMu);
    --self->loops;
    self->loopsCv.notify_all();
  });
}

void Manager::WaitLoopsForTest() {
  std::unique_lock lk(loopsMu);
  loopsCv.wait(lk, [&] { return loops == 0; });
}

void Manager::sleepFor(const std::shared_ptr<session>& s, std::chrono::milliseconds d) {
  // A caller-supplied sleep replaces the wait entirely and cannot be cut short by a close.
  if (opts.sleep) {
    opts.sleep(d);
    return;
  }
  std::unique_lock lk(s->mu);
  // Returns early when the session is closed, so Apply and Close end a backoff at once.
  s->wake.wait_for(lk, d, [&] { return s->closed; });
}

void Manager::runLoop(const std::shared_ptr<session>& s) {
  std::chrono::milliseconds delay = opts.first_delay;
  std::weak_ptr<Manager> wm = weak_from_this();
  std::weak_ptr<session> ws = s;
  for (;;) {
    if (isStopped() || s->isClosed()) return;
    // The notice handler runs on the client's reader thread: it only starts
    // a task, and holds the session weakly (the session holds the client).
    auto connected = opts.connect(s->cfg, [wm, ws] {
      auto m = wm.lock();
      auto ss = ws.lock();
      if (!m || !ss) return;
      crash::SpawnGuarded("bridge-rediscover", [m, ss] { m->rediscover(ss); });
    });
    bool ended = false;
    if (connected) {
      Connection conn = *connected;
      {
        std::unique_lock sl(s->mu);
        // A close that arrived during the connect attempt wins: the new client is closed and never
        // stored.
        if (s->closed) {
          sl.unlock();
          conn->Close();
          return;
        }
        s->conn = conn;
        s->status = "connected";
        s->lastErr.clear();
      }
      // Tools are registered before blocking; Wait returns only when the session ends, and a
      // session that got this far resets the backoff.
      rediscover(s);
      conn->Wait();
      delay = opts.first_delay;
      ended = true;
    }
    if (isStopped() || s->isClosed()) return;
    {
      std::lock_guard sl(s->mu);
      // Status is left alone once closed, so a late failure cannot overwrite what Apply or Close
      // set.
      if (!s->closed) {
        if (ended) {
          s->status = "reconnecting";
          s->lastErr = "session ended; reconnecting";
          s->conn.reset();
        } else {
          s->status = "error";
          s->lastErr = connected.error().message();
        }
      }
    }
    sleepFor(s, delay);
    // Backoff doubles while below kDoubleBelow, e.g. a first delay of 1s gives 1s, 2s, 4s and so
    // on, and the last doubling may pass kDoubleBelow before growth stops.
    if (delay < kDoubleBelow) delay *= 2;
  }
}

}  // namespace nuvra::bridge
