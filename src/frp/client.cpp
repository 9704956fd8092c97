/*
 * Keeps an FRP tunnel up. Start builds a Service from the options and the proxy list, installs it
 * as the current service, and runs it on a "frp-run" thread. It then waits until the server
 * answers the login and hands over to a "frp-supervisor" thread, which rebuilds the service after
 * each exit with a doubling delay capped at max_reconnect. Chan carries the run thread's login and
 * result to whoever waits. proxyMu guards the proxy list and, wherever both are held, is taken
 * before mu, which guards status, svc, cancel and stopReq. Stop cancels the run context and closes
 * the current service.
 */
#include "frp/client.h"

#include <fmt/format.h>

#include "crash/crash.h"
#include "logging/logging.h"

namespace nuvra::frp {

// What a run task reports: the login answer, then the run's end.
struct Client::Chan {
  // m guards login, done and result; cv is notified on each change and by the context callback.
  std::mutex m;
  std::condition_variable cv;
  bool login = false;
  bool done = false;
  base::Status result;

  enum class Event { kContext, kLogin, kResult, kTimeout };
  // Waits for the run's end, the login (when wanted) or ctx, up to `d`.
  Event Wait(const base::Context& ctx, std::optional<std::chrono::milliseconds> d, bool want_login) {
    // The callback only takes m and notifies. Because it takes m, a waiter between checking ready
    // and sleeping cannot miss the wakeup. It is kept in cb for the whole call.
    auto cb = ctx.OnDone([this] {
      std::lock_guard l(m);
      cv.notify_all();
    });
    std::unique_lock l(m);
    // ctx.Done() is read directly, since the callback only wakes the waiter.
    auto ready = [&] { return done || (want_login && login) || ctx.Done(); };
    if (d) {
      // wait_for returns false only if ready is still false when d has run out.
      if (!cv.wait_for(l, *d, ready)) return Event::kTimeout;
    } else {
      cv.wait(l, ready);
    }
    if (ctx.Done()) return Event::kContext;
    if (done) return Event::kResult;
    return Event::kLogin;
  }
  bool LoggedIn() {
    std::lock_guard l(m);
    return login;
  }
};

// 2000 ms gives "2s", 1500 ms gives "1500ms", and 0 gives "0s".
std::string FormatSeconds(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

namespace {

std::string firstOf(const std::vector<std::string>& v) { return v.empty() ? "" : v.front(); }

}  // namespace

// Returns a shared_ptr because Start later calls shared_from_this to keep the client alive in the
// supervisor thread.
std::shared_ptr<Client> Client::New(Options opts) {
  return std::shared_ptr<Client>(new Client(std::move(opts)));
}

// Fills in missing defaults: a logger at info level, NetLibrary, and a sleep that waits on the
// context. In supervise, a true result from sleep means stop.
Client::Client(Options o) : opts(std::move(o)) {
  if (!opts.Log)
    opts.Log = [](std::string_view, const std::string& msg) { logging::Info("[frp] {}", msg); };
  if (!opts.library) opts.library = NetLibrary();
  if (!opts.timing.sleep)
    opts.timing.sleep = [](const base::Context& ctx, std::chrono::milliseconds d) {
      return ctx.WaitFor(d);
    };
  // With an empty Proxies list, the single Proxy becomes a one-element list.
  proxies = opts.Proxies.empty() ? std::vector<ProxyConfig>{opts.Proxy} : opts.Proxies;
}

Client::~Client() = default;

void Client::log(std::string_view level, const std::string& msg) const { opts.Log(level, msg); }

Status Client::GetStatus() const {
  std::lock_guard l(mu);
  return status;
}

// Compares and stores under mu but logs after releasing it, so the Log callback never runs with mu
// held.
void Client::setStatus(const Status& s) {
  bool changed = false;
  {
    std::lock_guard l(mu);
    if (status != s) {
      status = s;
      changed = true;
    }
  }
  if (changed) log("info", fmt::format("frp status -> {}", s));
}

// The status is "disconnected" when Stop was called or the run ended, and "error" otherwise. The
// flag is returned so that callers can choose their message.
bool Client::setStartFailureStatus(const base::Context& run) {
  bool stop = false;
  {
    std::lock_guard l(mu);
    stop = stopReq || run.Done();
  }
  setStatus(stop ? "disconnected" : "error");
  return stop;
}

// Clearing cancel makes any later installService in this run fail, since installService requires
// cancel to be set.
void Client::cleanupFailedStart() {
  std::lock_guard p(proxyMu);
  std::lock_guard l(mu);
  svc.reset();
  cancel.reset();
}

// Closes s only if it is still the current service; Stop may already have taken it and closed it.
// Close runs outside both locks.
void Client::closeServiceIfOwned(const std::shared_ptr<Service>& s) {
  bool owned = false;
  {
    std::lock_guard p(proxyMu);
    std::lock_guard l(mu);
    if (s && svc == s) {
      svc.reset();
      owned = true;
    }
  }
  if (owned) s->Close();
}

// Also drops cancel and reports "disconnected" when the run context has ended.
void Client::cleanupRun(const base::Context& run, const std::shared_ptr<Service>& s) {
  bool owned = false;
  {
    std::lock_guard p(proxyMu);
    std::lock_guard l(mu);
    if (s && svc == s) {
      svc.reset();
      owned = true;
    }
    if (run.Done()) cancel.reset();
  }
  if (owned) s->Close();
  if (run.Done()) setStatus("disconnected");
}

bool Client::stopRequested() const {
  std::lock_guard l(mu);
  return stopReq;
}

// Works on the given list, not the stored one. Any type other than http or tcp fails, and so does
// an empty list. A tcp entry takes the client-wide RemotePort and loses its domains and locations;
// for example, {tcp, domains {"a"}} becomes {tcp, RemotePort = opts.RemotePort, no domains}.
base::Result<std::vector<ProxyConfig>> Client::buildProxyConfigs(
    const std::vector<ProxyConfig>& in) const {
  if (in.empty()) return base::Failf("at least one FRP proxy is required");
  std::vector<ProxyConfig> out;
  for (const auto& p : in) {
    if (p.ProxyType != "http" && p.ProxyType != "tcp")
      return base::Failf("unsupported proxy type {:?}", p.ProxyType);
    ProxyConfig c = p;
    if (c.ProxyType == "tcp") {
      c.RemotePort = opts.RemotePort;
      c.CustomDomains.clear();
      c.Locations.clear();
    }
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<std::shared_ptr<Service>> Client::buildService() {
  CommonConfig common{opts.ServerAddr, opts.ServerPort, opts.Token, opts.TLS, opts.TCPMux,
                      opts.LogFile, opts.timing.mux_keepalive};
  std::vector<ProxyConfig> set;
  {
    // The proxy list is copied under proxyMu, but the service itself is created outside the lock.
    std::lock_guard p(proxyMu);
    auto built = buildProxyConfigs(proxies);
    if (!built) return base::Fail(built.error());
    set = std::move(*built);
  }
  auto s = opts.library->NewService(common);
  if (!s) return base::Fail(s.error());
  if (auto st = (*s)->UpdateProxies(set); !st) return base::Fail(st.error());
  return s;
}

// proxyMu is held from building the list to setting svc, so UpdateProxies, which takes it too,
// cannot change the list in between. The list is rebuilt because it may have changed since
// buildService. Under mu, the install is refused with kCanceled if Stop ran, if a cleanup cleared
// cancel, or if the context ended.
base::Status Client::installService(const base::Context& ctx, const std::shared_ptr<Service>& s) {
  std::lock_guard p(proxyMu);
  if (auto e = ctx.Err()) return base::Fail(*e);
  auto built = buildProxyConfigs(proxies);
  if (!built) return base::Fail(built.error());
  if (auto st = s->UpdateProxies(*built); !st) return base::Fail(st.error());
  std::lock_guard l(mu);
  if (stopReq || !cancel || ctx.Done()) return base::Fail(base::Error(base::kCanceled, "context canceled"));
  svc = s;
  return base::Ok();
}

// The Chan is shared by the thread and the waiter: the login callback sets login, and the return
// of Run sets done and result.
std::shared_ptr<Client::Chan> Client::spawnRun(const base::Context& run,
                                               const std::shared_ptr<Service>& s) {
  auto ch = std::make_shared<Chan>();
  crash::SpawnGuarded("frp-run", [run, s, ch] {
    auto r = s->Run(run, [ch] {
      std::lock_guard l(ch->m);
      ch->login = true;
      ch->cv.notify_all();
    });
    std::lock_guard l(ch->m);
    ch->done = true;
    ch->result = std::move(r);
    ch->cv.notify_all();
  });
  return ch;
}

base::Status Client::Start(const base::Context& ctx) {
  // startMu makes concurrent Start calls run one after another.
  std::lock_guard startLock(startMu);
  if (auto e = ctx.Err()) return base::Fail(*e);
  base::Context run = ctx.WithCancel();
  {
    std::unique_lock l(mu);
    // Refused while already connecting or connected, or after Stop; "error" and "disconnected"
    // allow a new start.
    if (stopReq || status == "connected" || status == "connecting") {
      l.unlock();
      run.Cancel();
      return base::Failf("FrpClient already started");
    }
    // Stored so that Stop can cancel this run.
    cancel = run;
  }
  setStatus("connecting");

  auto built = buildService();
  if (!built) {
    // Status is set before cancelling, so a plain build failure reads "error", not "disconnected".
    setStartFailureStatus(run);
    run.Cancel();
    cleanupFailedStart();
    return base::Fail(built.error());
  }
  auto s = *built;
  if (auto st = installService(run, s); !st) {
    setStartFailureStatus(run);
    s->Close();
    run.Cancel();
    cleanupFailedStart();
    return base::Fail(st.error());
  }
  auto ch = spawnRun(run, s);

  // The context ended first: the service closes if it is still current, and the context's own
  // error is returned.
  auto contextEnded = [&]() -> base::Status {
    closeServiceIfOwned(s);
    auto err = run.Err().value_or(base::Error(base::kCanceled, "context canceled"));
    run.Cancel();
    cleanupFailedStart();
    setStatus("disconnected");
    return base::Fail(err);
  };
  // Run returned before connecting: a stop is reported as such, a failed run is wrapped, and a
  // clean return counts as unexpected.
  auto resultArrived = [&]() -> base::Status {
    closeServiceIfOwned(s);
    bool stop = setStartFailureStatus(run);
    run.Cancel();
    cleanupFailedStart();
    if (stop) return base::Failf("frp tunnel stopped before connecting");
    base::Status r;
    {
      std::lock_guard l(ch->m);
      r = ch->result;
    }
    if (!r) return base::Fail(base::Wrap(r.error(), "frp tunnel failed"));
    return base::Failf("frp tunnel stopped unexpectedly");
  };

  // Waits up to the check time for an early failure or the context's end; a login alone does not
  // end this wait.
  auto ev = ch->Wait(run, opts.timing.check, false);
  if (ev == Chan::Event::kContext) return contextEnded();
  if (ev == Chan::Event::kResult) return resultArrived();
  // The check time passed with the service running; it counts as connected
  // only once the server has answered the login.
  if (!ch->LoggedIn()) {
    // A login that was not answered within the check time is then waited for without a limit.
    ev = ch->Wait(run, std::nullopt, true);
    if (ev == Chan::Event::kContext) return contextEnded();
    if (ev == Chan::Event::kResult) return resultArrived();
  }
  {
    std::unique_lock l(mu);
    // Rechecked under mu, since the context may end between the wait and this point.
    if (run.Done()) {
      l.unlock();
      return contextEnded();
    }
    // Stop or a cleanup happened meanwhile: return Ok without marking connected and leave the
    // status to them.
    if (stopReq || !cancel) return base::Ok();
    bool changed = status != "connected";
    status = "connected";
    l.unlock();
    if (changed) log("info", "frp status -> connected");
  }
  // The message names opts.Proxy, not the current proxy list.
  log("info", fmt::format("frp tunnel started: http://{}{} (proxy {:?} -> 127.0.0.1:{})",
                          firstOf(opts.Proxy.CustomDomains), firstOf(opts.Proxy.Locations),
                          opts.Proxy.ProxyName, opts.Proxy.LocalPort));
  auto self = shared_from_this();
  crash::SpawnGuarded("frp-supervisor", [self, run, s, ch] { self->supervise(run, s, ch); });
  return base::Ok();
}

void Client::supervise(base::Context run, std::shared_ptr<Service> cur, std::shared_ptr<Chan> ch) {
  for (;;) {
    // With want_login false, only the context's end or the run's result ends this wait.
    if (ch->Wait(run, std::nullopt, false) == Chan::Event::kContext) {
      cleanupRun(run, cur);
      return;
    }
    base::Status r;
    {
      std::lock_guard l(ch->m);
      r = ch->result;
    }
    cleanupRun(run, cur);
    if (stopRequested() || run.Done()) {
      setStatus("disconnected");
      return;
    }
    // The delay starts at reconnect and doubles after each failed attempt, up to max_reconnect.
    // With 1 s and a cap of 8 s, the sleeps are 1, 2, 4, 8, 8 s. The next outer round starts again
    // at 1 s.
    auto delay = opts.timing.reconnect;
    if (!r)
      log("warn", fmt::format("frp tunnel exited: {}; reconnect in {}", r.error().message(),
                              FormatSeconds(delay)));
    else
      log("warn", fmt::format("frp tunnel exited; reconnect in {}", FormatSeconds(delay)));
    setStatus("disconnected");

    for (;;) {
      // Returns as soon as the sleep says stop or the run context has ended.
      if (opts.timing.sleep(run, delay) || run.Done()) {
        cleanupRun(run, cur);
        return;
      }
      auto next = std::min(delay * 2, opts.timing.max_reconnect);
      auto built = buildService();
      if (!built) {
        log("error", fmt::format("frp rebuild error: {}; retry in {}", built.error().message(),
                                 FormatSeconds(next)));
        delay = next;
        continue;
      }
      auto s = *built;
      // Refused installs close the new service; they end the loop only if the context ended or
      // Stop was called.
      if (auto st = installService(run, s); !st) {
        s->Close();
        if (run.Done() || stopRequested()) {
          cleanupRun(run, cur);
          return;
        }
        log("warn", fmt::format("frp service install failed: {}; retry in {}",
                                st.error().message(), FormatSeconds(next)));
        delay = next;
        continue;
      }
      cur = s;
      ch = spawnRun(run, s);
      // A replacement counts as connected once its login is answered; one
      // that ends before that is a failed rebuild.
      auto ev = ch->Wait(run, std::nullopt, true);
      // Here the login, not the check time, decides whether the replacement counts as connected.
      if (ev == Chan::Event::kContext) {
        cleanupRun(run, cur);
        return;
      }
      if (ev == Chan::Event::kResult) {
        base::Status rr;
        {
          std::lock_guard l(ch->m);
          rr = ch->result;
        }
        cleanupRun(run, cur);
        if (stopRequested() || run.Done()) {
          setStatus("disconnected");
          return;
        }
        log("error", fmt::format("frp rebuild error: {}; retry in {}",
                                 rr ? std::string("login not answered") : rr.error().message(),
                                 FormatSeconds(next)));
        delay = next;
        continue;
      }
      break;
    }
    {
      std::unique_lock l(mu);
      // Stop or a cleanup may have run while the login was awaited; then the status is not set to
      // connected.
      if (run.Done() || stopReq || !cancel) {
        l.unlock();
        cleanupRun(run, cur);
        return;
      }
      bool changed = status != "connected";
      status = "connected";
      l.unlock();
      if (changed) log("info", "frp status -> connected");
    }
  }
}

// The new list is checked before any lock. The previous list is rebuilt so that it can be restored
// if the running service rejects the new one, and the stored list changes only after the update is
// accepted. Holding proxyMu keeps installService from pushing a stale list.
base::Status Client::UpdateProxies(const std::vector<ProxyConfig>& next) {
  auto built = buildProxyConfigs(next);
  if (!built) return base::Fail(built.error());
  std::lock_guard p(proxyMu);
  if (stopRequested()) return base::Failf("FRP client has been stopped");
  auto prevBuilt = buildProxyConfigs(proxies);
  if (!prevBuilt) return base::Fail(base::Wrap(prevBuilt.error(), "build previous proxy configuration"));
  std::shared_ptr<Service> s;
  {
    std::lock_guard l(mu);
    s = svc;
  }
  if (s) {
    if (auto st = s->UpdateProxies(*built); !st) {
      std::string msg = fmt::format("update running proxy configuration: {}", st.error().message());
      if (auto rs = s->UpdateProxies(*prevBuilt); !rs)
        msg += fmt::format("\nrestore running proxy configuration: {}", rs.error().message());
      return base::Fail(base::Error(std::move(msg)));
    }
  }
  proxies = next;
  return base::Ok();
}

std::vector<ProxyConfig> Client::Proxies() const {
  std::lock_guard p(proxyMu);
  return proxies;
}

// Takes proxyMu and then mu like the other paths. Once stopReq is set, Start and UpdateProxies
// refuse. The cancel and the close run outside the locks.
void Client::Stop() {
  std::shared_ptr<Service> s;
  std::optional<base::Context> c;
  {
    std::lock_guard p(proxyMu);
    std::lock_guard l(mu);
    stopReq = true;
    s = std::move(svc);
    svc.reset();
    c = cancel;
  }
  if (c) c->Cancel();
  if (s) s->Close();
  setStatus("disconnected");
}

}  // namespace nuvra::frp
