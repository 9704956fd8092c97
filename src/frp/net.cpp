// The network side of the tunnel: one control connection per service (TCP,
// TLS verified against the system's or a given CA), the frp login, the
// encrypted control stream, NewProxy/CloseProxy with their answers, work
// connections spliced to 127.0.0.1:<LocalPort>, and heartbeats. With tcpMux
// the control stream and the work connections are streams of one
// multiplexed connection instead of connections of their own. Everything
// of one service runs on one thread (its Run call) through one io_context.
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <fstream>
#include <set>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <fmt/format.h>

#include "frp/client.h"
#include "frp/mux.h"
#include "frp/wire.h"

namespace nuvra::frp {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Limits the connect or TLS handshake and, separately, the wait for the login answer;
// kAnswerTimeout bounds each proxy answer awaited by UpdateProxies.
constexpr auto kConnectTimeout = 10s;
constexpr auto kAnswerTimeout = 10s;
// A ping goes out every 30 s; the control connection is closed when no pong has arrived for more
// than 90 s.
constexpr auto kHeartbeat = 30s;
constexpr auto kHeartbeatTimeout = 90s;
constexpr std::string_view kVersion = "0.61.0";

// Unix time in seconds, used as the timestamp field and as input to PrivilegeKey.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// tcp proxies get remote_port only; any other type gets custom_domains and locations.
// UpdateProxies compares these serialized bodies, so a change only to LocalPort, which the body
// omits, publishes nothing anew, yet work connections made later use the new port.
boost::json::object proxyBody(const ProxyConfig& p) {
  boost::json::object o{{"proxy_name", p.ProxyName}, {"proxy_type", p.ProxyType},
                        {"use_encryption", false}, {"use_compression", false}};
  if (p.ProxyType == "tcp") {
    o["remote_port"] = p.RemotePort;
  } else {
    boost::json::array d, l;
    for (const auto& x : p.CustomDomains) d.emplace_back(x);
    for (const auto& x : p.Locations) l.emplace_back(x);
    o["custom_domains"] = std::move(d);
    o["locations"] = std::move(l);
  }
  return o;
}

// Missing or non-string values read as empty, so an absent "error" field means success.
std::string text(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// A byte stream to the server: a connection of its own, or one stream of
// a multiplexed session.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual awaitable<std::size_t> ReadSome(asio::mutable_buffer b) = 0;
  virtual awaitable<void> Write(const std::string& data) = 0;
  // Ends both directions; pending reads and writes fail.
  virtual void Close() = 0;

  // Reads exactly n bytes, taking any already buffered first.
  awaitable<std::string> ReadExact(std::size_t n) {
    while (buf_.size() < n) {
      std::vector<char> tmp(16384);
      std::size_t got = co_await ReadSome(asio::buffer(tmp));
      buf_.append(tmp.data(), got);
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    co_return out;
  }
  // A plain (unencrypted) message.
  awaitable<wire::Message> ReadMessage() {
    std::string h = co_await ReadExact(wire::kHeaderSize);
    auto n = wire::BodyLength(h);
    if (!n) throw std::runtime_error(n.error().message());
    std::string body = co_await ReadExact(static_cast<std::size_t>(*n));
    auto m = wire::Decode(h[0], body);
    if (!m) throw std::runtime_error(m.error().message());
    co_return std::move(*m);
  }
  // Hands over bytes read past the last message, needed whenever another reader takes over the
  // stream (the decrypting loop, the pump).
  std::string TakeBuffered() { return std::exchange(buf_, {}); }

 private:
  std::string buf_;
};

// One connection to the server, with or without TLS.
class Conn : public Stream {
 public:
  explicit Conn(asio::io_context& io) : sock_(io) {}

  // Resolves, then tries endpoints in turn; with TLS it verifies the peer chain against CAFile or
  // the system store and the host name against ServerName or the address.
  awaitable<void> Connect(const CommonConfig& c) {
    tcp::resolver r(sock_.get_executor());
    auto eps = co_await r.async_resolve(c.ServerAddr, std::to_string(c.ServerPort), use_awaitable);
    co_await asio::async_connect(sock_, eps, use_awaitable);
    sock_.set_option(tcp::no_delay(true));
    if (!c.TLS.Enable) co_return;
    ctx_ = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx_->set_verify_mode(ssl::verify_peer);
    if (!c.TLS.CAFile.empty())
      ctx_->load_verify_file(c.TLS.CAFile);
    else
      ctx_->set_default_verify_paths();
    std::string name = c.TLS.ServerName.empty() ? c.ServerAddr : c.TLS.ServerName;
    ctx_->set_verify_callback(ssl::host_name_verification(name));
    // The TLS stream holds sock_ by reference; sock_ is declared before tls_, so it is destroyed
    // after it.
    tls_ = std::make_unique<ssl::stream<tcp::socket&>>(sock_, *ctx_);
    boost::system::error_code ec;
    // SNI is set only when the name does not parse as an IP address.
    asio::ip::make_address(name, ec);
    if (ec) SSL_set_tlsext_host_name(tls_->native_handle(), name.c_str());
    co_await tls_->async_handshake(ssl::stream_base::client, use_awaitable);
  }

  awaitable<std::size_t> ReadSome(asio::mutable_buffer b) override {
    if (tls_) co_return co_await tls_->async_read_some(b, use_awaitable);
    co_return co_await sock_.async_read_some(b, use_awaitable);
  }
  awaitable<void> Write(const std::string& data) override {
    if (tls_)
      co_await asio::async_write(*tls_, asio::buffer(data), use_awaitable);
    else
      co_await asio::async_write(sock_, asio::buffer(data), use_awaitable);
  }
  // Errors are ignored; closing the socket makes pending reads and writes on it, TLS ones
  // included, fail, which is how timeouts and shutdown end them.
  void Close() override {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

 private:
  tcp::socket sock_;
  std::unique_ptr<ssl::context> ctx_;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls_;
};

class MuxSession;

// One stream of a multiplexed session. Runs on the session's thread only.
class MuxStream : public Stream {
 public:
  MuxStream(asio::io_context& io, MuxSession* s, std::uint32_t id)
      : session_(s), id_(id), readWake_(io), writeWake_(io) {}

  awaitable<std::size_t> ReadSome(asio::mutable_buffer b) override;
  awaitable<void> Write(const std::string& data) override;
  void Close() override;

  std::uint32_t id() const { return id_; }

 private:
  friend class MuxSession;
  // Cancelling the timer completes a pending wait; a cancel with no waiter is lost, so every
  // waiter re-checks its loop condition before waiting again.
  static void wake(asio::steady_timer& t) { t.cancel(); }
  // The wait ends only through wake, since the expiry never arrives; its error code is ignored on
  // purpose.
  awaitable<void> wait(asio::steady_timer& t) {
    t.expires_at(std::chrono::steady_clock::time_point::max());
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  // The session ended or the server reset the stream.
  void kill(const std::string& why) {
    if (!dead_.empty()) return;
    dead_ = why;
    wake(readWake_);
    wake(writeWake_);
  }

  MuxSession* session_;
  std::uint32_t id_;
  asio::steady_timer readWake_, writeWake_;
  std::string in_;
  std::uint32_t recvWindow_ = mux::kInitialWindow;  // what the server may still send
  std::uint32_t unacked_ = 0;                       // read by us, not yet granted back
  // Bytes we may still send on this stream; Write spends it and the server's window updates refill
  // it.
  std::uint32_t sendWindow_ = mux::kInitialWindow;
  bool remoteFin_ = false;
  bool closed_ = false;
  std::string dead_;
};

// A multiplexed session over one connection: a reader that dispatches
// frames to streams, a writer that sends frames in queue order, and a
// keep-alive ping. Runs on one thread (the service's io_context).
class MuxSession : public std::enable_shared_from_this<MuxSession> {
 public:
  MuxSession(asio::io_context& io, std::unique_ptr<Conn> conn, std::chrono::milliseconds keepalive)
      : io_(io), conn_(std::move(conn)), keepalive_(keepalive), wake_(io), ping_(io) {}

  // Each coroutine holds self, so the session lives while any of them runs. A reader error ends
  // the session with its message; a write error ends it with a fixed one; keepalive errors are
  // dropped.
  void Start() {
    auto self = shared_from_this();
    asio::co_spawn(io_, reader(), [self](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const boost::system::system_error& ex) {
        self->Fail(fmt::format("connection: {}", ex.code().message()));
      } catch (const std::exception& ex) {
        self->Fail(ex.what());
      }
    });
    asio::co_spawn(io_, writer(), [self](std::exception_ptr e) {
      if (e) self->Fail("connection: write failed");
    });
    asio::co_spawn(io_, keepalive(), asio::detached);
  }

  // A new client stream (odd id), announced by a window update with SYN.
  std::shared_ptr<MuxStream> Open() {
    if (!failure_.empty()) throw std::runtime_error(failure_);
    auto s = std::make_shared<MuxStream>(io_, this, nextID_);
    nextID_ += 2;
    streams_[s->id()] = s;
    send({mux::kWindowUpdate, mux::kSYN, s->id(), 0});
    return s;
  }

  // Ends the session and every stream in it.
  void Fail(const std::string& why) {
    if (!failure_.empty()) return;
    failure_ = "multiplexed session ended: " + why;
    for (auto& [id, s] : streams_) s->kill(failure_);
    streams_.clear();
    conn_->Close();
    wake_.cancel();
    ping_.cancel();
  }

  // After a failure frames are dropped; otherwise the frame is queued and the writer woken.
  void send(const mux::Header& h, std::string_view payload = {}) {
    if (!failure_.empty()) return;
    std::string f = mux::Encode(h);
    f.append(payload);
    out_.push_back(std::move(f));
    wake_.cancel();
  }
  // Later frames for this id take onStreamFrame's unknown-stream path.
  void forget(std::uint32_t id) { streams_.erase(id); }

 private:
  // One write at a time in queue order, so frames never interleave; the queue is drained before
  // failure_ is checked, and a failing write ends the session through Start's handler.
  awaitable<void> writer() {
    auto self = shared_from_this();
    for (;;) {
      while (!out_.empty()) {
        std::string f = std::move(out_.front());
        out_.pop_front();
        co_await conn_->Write(f);
      }
      if (!failure_.empty()) co_return;
      wake_.expires_at(std::chrono::steady_clock::time_point::max());
      boost::system::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(use_awaitable, ec));
      if (!failure_.empty()) co_return;
    }
  }

  // One ping per interval; a ping still unanswered at the next tick ends
  // the session.
  awaitable<void> keepalive() {
    auto self = shared_from_this();
    for (;;) {
      ping_.expires_after(keepalive_);
      boost::system::error_code ec;
      co_await ping_.async_wait(asio::redirect_error(use_awaitable, ec));
      if (!failure_.empty()) co_return;
      if (pingOut_) {
        Fail("keep-alive ping unanswered");
        co_return;
      }
      pingOut_ = ++pingValue_;
      send({mux::kPing, mux::kSYN, 0, pingOut_});
    }
  }

  // A header that fails to decode or an oversized data frame first queues a go-away with the
  // protocol-error code, then throws so Start's handler ends the session.
  awaitable<void> reader() {
    auto self = shared_from_this();
    for (;;) {
      std::string hb = co_await conn_->ReadExact(mux::kHeaderSize);
      if (!failure_.empty()) co_return;
      auto h = mux::Decode(hb);
      if (!h) {
        send({mux::kGoAway, 0, 0, mux::kGoAwayProtocolError});
        throw std::runtime_error(h.error().message());
      }
      switch (h->type) {
        case mux::kPing:
          // A ping with SYN is echoed back with ACK and the same value; an ACK clears only the
          // outstanding ping, so a stale one is ignored.
          if (h->flags & mux::kSYN) send({mux::kPing, mux::kACK, 0, h->length});
          if ((h->flags & mux::kACK) && h->length == pingOut_) pingOut_ = 0;
          break;
        case mux::kGoAway:
          throw std::runtime_error(fmt::format("the server sent go away (code {})", h->length));
        case mux::kWindowUpdate:
        case mux::kData: {
          std::string payload;
          if (h->type == mux::kData) {
            // Refused before reading the payload, so one frame can never make the reader buffer
            // more than one window, 256 KiB.
            if (h->length > mux::kInitialWindow) {
              send({mux::kGoAway, 0, 0, mux::kGoAwayProtocolError});
              throw std::runtime_error(fmt::format("mux: data frame of {} bytes is larger than a window", h->length));
            }
            if (h->length) payload = co_await conn_->ReadExact(h->length);
            if (!failure_.empty()) co_return;
          }
          co_await onStreamFrame(*h, std::move(payload));
          break;
        }
      }
    }
  }

  // Unknown ids: a SYN is answered with RST, since only the client opens streams, and anything
  // else is dropped. RST kills and forgets the stream. A window update adds its length to the send
  // window; data spends the receive window; FIN is applied after any data in the same frame.
  awaitable<void> onStreamFrame(const mux::Header& h, std::string payload) {
    auto it = streams_.find(h.stream);
    if (it == streams_.end()) {
      // The server opens no streams here; a late frame of a stream we have
      // closed is dropped.
      if (h.flags & mux::kSYN) send({mux::kWindowUpdate, mux::kRST, h.stream, 0});
      co_return;
    }
    auto s = it->second;
    if (h.flags & mux::kRST) {
      s->kill("stream reset by the server");
      forget(h.stream);
      co_return;
    }
    if (h.type == mux::kWindowUpdate) {
      s->sendWindow_ += h.length;
      MuxStream::wake(s->writeWake_);
    } else if (!payload.empty()) {
      if (payload.size() > s->recvWindow_) {
        send({mux::kGoAway, 0, 0, mux::kGoAwayProtocolError});
        throw std::runtime_error(fmt::format("mux: stream {} sent past its window", h.stream));
      }
      s->recvWindow_ -= static_cast<std::uint32_t>(payload.size());
      s->in_ += payload;
      MuxStream::wake(s->readWake_);
    }
    if (h.flags & mux::kFIN) {
      s->remoteFin_ = true;
      MuxStream::wake(s->readWake_);
    }
  }

  asio::io_context& io_;
  std::unique_ptr<Conn> conn_;
  std::chrono::milliseconds keepalive_;
  asio::steady_timer wake_, ping_;
  std::deque<std::string> out_;
  std::map<std::uint32_t, std::shared_ptr<MuxStream>> streams_;
  std::uint32_t nextID_ = 1;
  std::uint32_t pingValue_ = 0, pingOut_ = 0;
  std::string failure_;
};

// Waits for data, FIN, the stream's death or a local Close. Buffered data is still returned after
// FIN; eof comes only once it is drained. Trace: after 131072 bytes read (half of 262144), one
// window update of that size goes out and recvWindow_ is refilled by it.
awaitable<std::size_t> MuxStream::ReadSome(asio::mutable_buffer b) {
  while (in_.empty() && !remoteFin_ && dead_.empty() && !closed_) co_await wait(readWake_);
  if (!dead_.empty()) throw std::runtime_error(dead_);
  if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
  if (in_.empty()) throw boost::system::system_error(asio::error::eof);
  std::size_t n = std::min(b.size(), in_.size());
  std::memcpy(b.data(), in_.data(), n);
  in_.erase(0, n);
  unacked_ += static_cast<std::uint32_t>(n);
  // Grant the window back once half of it is read, as the server expects.
  if (unacked_ >= mux::kInitialWindow / 2) {
    session_->send({mux::kWindowUpdate, 0, id_, unacked_});
    recvWindow_ += unacked_;
    unacked_ = 0;
  }
  co_return n;
}

// Splits into data frames of at most 64 KiB and the current send window; e.g. 200 KiB with a full
// window gives 64, 64, 64 and 8 KiB. Blocks while the window is 0 and returns once every frame is
// queued, not once written.
awaitable<void> MuxStream::Write(const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    while (sendWindow_ == 0 && dead_.empty() && !closed_) co_await wait(writeWake_);
    if (!dead_.empty()) throw std::runtime_error(dead_);
    if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
    std::size_t n = std::min<std::size_t>({data.size() - off, sendWindow_, 64 * 1024});
    session_->send({mux::kData, 0, id_, static_cast<std::uint32_t>(n)},
                   std::string_view(data).substr(off, n));
    sendWindow_ -= static_cast<std::uint32_t>(n);
    off += n;
  }
}

// Sends FIN and forgets the stream unless it is already dead, then wakes its own waiters so they
// throw operation_aborted.
void MuxStream::Close() {
  if (closed_) return;
  closed_ = true;
  if (dead_.empty()) {
    session_->send({mux::kWindowUpdate, mux::kFIN, id_, 0});
    session_->forget(id_);
  }
  wake(readWake_);
  wake(writeWake_);
}

// One login session: all network state lives on the thread that calls Run; m_ guards the state
// that UpdateProxies and Close touch from other threads.
class NetService : public Service, public std::enable_shared_from_this<NetService> {
 public:
  explicit NetService(CommonConfig c) : cfg_(std::move(c)), wake_(io_), idle_(io_) {}

  // A Close before Run makes it return Ok without connecting. The work guard keeps io_.run going
  // until the session coroutine finishes; its handler shuts everything down so the detached
  // coroutines end too and run returns.
  base::Status Run(const base::Context& ctx, std::function<void()> on_login) override {
    {
      std::lock_guard l(m_);
      if (closed_) return base::Ok();
      running_ = true;
    }
    auto guard = asio::make_work_guard(io_);
    std::string failure;
    auto self = shared_from_this();
    asio::co_spawn(io_, session(std::move(on_login)), [&](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          failure = ex.what();
        }
      }
      shutdownAll();
      guard.reset();
    });
    // cb must outlive io_.run so that ending ctx closes the session.
    auto cb = ctx.OnDone([this] { Close(); });
    io_.run();
    {
      std::lock_guard l(m_);
      running_ = false;
      // Releases pending UpdateProxies calls with an error instead of leaving them to time out.
      for (auto& w : waiters_) w.second.set_value("tunnel closed");
      waiters_.clear();
    }
    // A session ended by Close or by ctx is reported as Ok even though the session coroutine
    // threw.
    if (!failure.empty() && !closedByUs()) {
      note("session ended: " + failure);
      return base::Failf("{}", failure);
    }
    return base::Ok();
  }

  // Before login the set is only recorded, to be sent at login. After login, removed holds names
  // gone or changed and added holds names new or changed, so a changed proxy is closed and then
  // re-created. Trace: current {a, b}, next {a, c} gives one CloseProxy for b, one NewProxy for c
  // and one awaited answer.
  base::Status UpdateProxies(const std::vector<ProxyConfig>& next) override {
    std::vector<std::string> added;
    std::vector<std::future<std::string>> answers;
    {
      std::lock_guard l(m_);
      std::map<std::string, ProxyConfig> want;
      for (const auto& p : next) want[p.ProxyName] = p;
      if (!running_ || !loggedIn_) {
        proxies_ = std::move(want);
        return base::Ok();
      }
      std::vector<std::string> removed;
      for (const auto& [name, p] : proxies_)
        if (!want.count(name)) removed.push_back(name);
      for (const auto& [name, p] : want)
        if (!proxies_.count(name) || boost::json::serialize(proxyBody(proxies_[name])) !=
                                         boost::json::serialize(proxyBody(p))) {
          if (proxies_.count(name)) removed.push_back(name);
          added.push_back(name);
        }
      for (const auto& name : added) {
        std::promise<std::string> pr;
        answers.push_back(pr.get_future());
        // A multimap, so two pending updates may wait on the same name; each answer resolves one
        // of them.
        waiters_.emplace(name, std::move(pr));
      }
      auto prevProxies = std::move(proxies_);
      proxies_ = std::move(want);
      // Sending is posted because the queue and cipher belong to the io thread. proxies_ is read
      // again when the task runs, so names replaced by a later update are skipped; CloseProxy goes
      // out before NewProxy, freeing a changed proxy's name first.
      asio::post(io_, [this, removed, added] {
        for (const auto& n : removed) send(wire::kCloseProxy, {{"proxy_name", n}});
        std::lock_guard l(m_);
        for (const auto& n : added)
          if (auto it = proxies_.find(n); it != proxies_.end())
            send(wire::kNewProxy, proxyBody(it->second));
      });
    }
    std::string failures;
    // The waits run without m_ held and one after another, each up to 10 s; failures are joined
    // with "; ".
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (answers[i].wait_for(kAnswerTimeout) != std::future_status::ready) {
        failures += fmt::format("{}proxy {:?}: no answer from the server", failures.empty() ? "" : "; ", added[i]);
        continue;
      }
      std::string err = answers[i].get();
      if (!err.empty())
        failures += fmt::format("{}proxy {:?}: {}", failures.empty() ? "" : "; ", added[i], err);
    }
    if (!failures.empty()) return base::Failf("{}", failures);
    return base::Ok();
  }

  // closed_ is set under m_ so a later Run returns at once and a running one reports no failure;
  // shutdownAll is posted because the sockets belong to the io thread.
  void Close() override {
    {
      std::lock_guard l(m_);
      closed_ = true;
    }
    // Closing every socket ends every task of the session, and with them
    // Run's loop.
    asio::post(io_, [this] { shutdownAll(); });
  }

 private:
  // One line of the library log: connection events only, never the token
  // or a message body.
  void note(const std::string& line) {
    if (cfg_.LogFile.empty()) return;
    std::ofstream f(cfg_.LogFile, std::ios::app);
    auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    char ts[32];
    std::strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", std::gmtime(&t));
    f << ts << " " << line << "\n";
  }

  bool closedByUs() {
    std::lock_guard l(m_);
    return closed_;
  }

  // closing_ makes writer, heartbeat and workConn return after their current wait; closing the
  // control stream and each open work stream fails their pending I/O.
  void shutdownAll() {
    closing_ = true;
    if (ctl_) ctl_->Close();
    for (auto* c : open_) c->Close();
    if (mux_) mux_->Fail("closed");
    boost::system::error_code ec;
    wake_.cancel();
    idle_.cancel();
  }

  // Queues one control message, encrypted in queue order.
  void send(char type, const boost::json::object& body) {
    std::string frame = wire::Encode(type, body);
    if (enc_) enc_->Apply(frame);
    out_.push_back(std::move(frame));
    wake_.cancel();
  }

  // The 24 h expiry is only a long wait; send's cancel is what wakes it.
  awaitable<void> writer() {
    for (;;) {
      while (!out_.empty()) {
        std::string f = std::move(out_.front());
        out_.pop_front();
        co_await ctl_->Write(f);
      }
      wake_.expires_after(24h);
      boost::system::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(use_awaitable, ec));
      if (closing_) co_return;
    }
  }

  // lastPong_ is set at login and refreshed by each pong; closing the control stream makes the
  // session's read loop fail.
  awaitable<void> heartbeat() {
    for (;;) {
      idle_.expires_after(kHeartbeat);
      co_await idle_.async_wait(use_awaitable);
      if (closing_) co_return;
      if (std::chrono::steady_clock::now() - lastPong_ > kHeartbeatTimeout) {
        ctl_->Close();
        co_return;
      }
      auto ts = nowSeconds();
      send(wire::kPing, {{"privilege_key", wire::PrivilegeKey(cfg_.Token, ts)}, {"timestamp", ts}});
    }
  }

  // If op takes longer than 10 s, the stream is closed so op fails instead of hanging.
  awaitable<void> withTimeout(awaitable<void> op, Stream& c) {
    asio::steady_timer t(io_);
    t.expires_after(kConnectTimeout);
    t.async_wait([&c](boost::system::error_code ec) {
      if (!ec) c.Close();
    });
    co_await std::move(op);
    t.cancel();
  }

  // Order: connect, optionally start the multiplexer, log in in plain text, then queue the client
  // IV, announce the recorded proxies, run on_login, start the writer and heartbeat, and decrypt
  // the server's messages until an error ends the session.
  awaitable<void> session(std::function<void()> on_login) {
    {
      auto conn = std::make_unique<Conn>(io_);
      try {
        co_await withTimeout(conn->Connect(cfg_), *conn);
      } catch (const boost::system::system_error& e) {
        throw std::runtime_error(fmt::format("connect to {}:{}: {}", cfg_.ServerAddr,
                                             cfg_.ServerPort, e.code().message()));
      }
      // A Close during connect ends the session here without logging in.
      if (closing_) co_return;
      if (cfg_.TCPMux) {
        // The control stream and every work connection become streams of
        // this one connection.
        mux_ = std::make_shared<MuxSession>(io_, std::move(conn), cfg_.MuxKeepalive);
        mux_->Start();
        // The control stream is the first stream opened, so it gets id 1.
        ctl_ = mux_->Open();
      } else {
        ctl_ = std::move(conn);
      }
    }
    auto ts = nowSeconds();
    boost::json::object login{{"version", kVersion}, {"hostname", ""}, {"os", "linux"},
                              {"arch", "amd64"}, {"user", ""},
                              {"privilege_key", wire::PrivilegeKey(cfg_.Token, ts)},
                              {"timestamp", ts}, {"run_id", ""},
                              {"metas", boost::json::object{}}, {"pool_count", 1}};
    co_await ctl_->Write(wire::Encode(wire::kLogin, login));
    wire::Message resp;
    {
      asio::steady_timer t(io_);
      t.expires_after(kConnectTimeout);
      t.async_wait([this](boost::system::error_code ec) {
        if (!ec) ctl_->Close();
      });
      try {
        resp = co_await ctl_->ReadMessage();
      } catch (const boost::system::system_error& e) {
        throw std::runtime_error(fmt::format("login: {}", e.code().message()));
      }
      t.cancel();
    }
    // Any error while awaiting the answer, the timeout included, ends Run with a failure.
    if (resp.type != wire::kLoginResp) throw std::runtime_error("login: unexpected answer");
    if (auto err = text(resp.body, "error"); !err.empty())
      throw std::runtime_error(fmt::format("login to server failed: {}", err));
    runID_ = text(resp.body, "run_id");
    note(fmt::format("logged in to {}:{}", cfg_.ServerAddr, cfg_.ServerPort));
    lastPong_ = std::chrono::steady_clock::now();

    // The IV goes out unencrypted as the first queued item, ahead of every encrypted frame.
    auto key = wire::DeriveKey(cfg_.Token);
    auto iv = wire::RandomIV();
    out_.push_back(std::string(reinterpret_cast<const char*>(iv.data()), iv.size()));
    enc_ = std::make_unique<wire::Cfb>(key, iv, true);
    {
      std::lock_guard l(m_);
      // loggedIn_ is set under the same lock that sends the recorded set, so a concurrent
      // UpdateProxies either recorded its set before (published here) or diffs against this one.
      loggedIn_ = true;
      for (const auto& [name, p] : proxies_) send(wire::kNewProxy, proxyBody(p));
    }
    // Runs once the NewProxy messages are queued, before their answers arrive.
    if (on_login) on_login();

    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, writer(), asio::detached);
    asio::co_spawn(ex, heartbeat(), asio::detached);

    // The server's IV, then its encrypted frames.
    std::string ivIn = co_await ctl_->ReadExact(16);
    std::array<unsigned char, 16> siv{};
    std::memcpy(siv.data(), ivIn.data(), 16);
    wire::Cfb dec(key, siv, false);
    std::string plain = ctl_->TakeBuffered();
    dec.Apply(plain);
    for (;;) {
      // Handles only complete messages; a partial one stays in plain until more bytes arrive.
      while (plain.size() >= wire::kHeaderSize) {
        auto n = wire::BodyLength(std::string_view(plain).substr(0, wire::kHeaderSize));
        if (!n) throw std::runtime_error(n.error().message());
        if (plain.size() < wire::kHeaderSize + *n) break;
        auto m = wire::Decode(plain[0], std::string_view(plain).substr(wire::kHeaderSize, *n));
        plain.erase(0, wire::kHeaderSize + *n);
        if (!m) throw std::runtime_error(m.error().message());
        handle(*m);
      }
      std::vector<char> tmp(16384);
      std::size_t got = 0;
      try {
        got = co_await ctl_->ReadSome(asio::buffer(tmp));
      } catch (const boost::system::system_error& e) {
        throw std::runtime_error(fmt::format("control connection: {}", e.code().message()));
      }
      std::string chunk(tmp.data(), got);
      dec.Apply(chunk);
      plain += chunk;
    }
  }

  // A NewProxy answer resolves one waiter for its name with the error text, empty on success; a
  // work-connection request starts a work connection; a pong refreshes lastPong_; other types are
  // ignored.
  void handle(const wire::Message& m) {
    switch (m.type) {
      case wire::kNewProxyResp: {
        std::lock_guard l(m_);
        std::string perr = text(m.body, "error");
        note(fmt::format("proxy {:?}: {}", text(m.body, "proxy_name"), perr.empty() ? "published" : perr));
        auto it = waiters_.find(text(m.body, "proxy_name"));
        if (it != waiters_.end()) {
          it->second.set_value(text(m.body, "error"));
          waiters_.erase(it);
        }
        break;
      }
      case wire::kReqWorkConn:
        asio::co_spawn(io_, workConn(), asio::detached);
        break;
      case wire::kPong:
        lastPong_ = std::chrono::steady_clock::now();
        break;
      default:
        break;
    }
  }

  // Bytes that arrived with the start message are written first. Any error closes the local
  // socket, which also ends pumpBack's read.
  awaitable<void> pump(Stream& from, tcp::socket& to) {
    std::vector<char> buf(16384);
    try {
      std::string rest = from.TakeBuffered();
      if (!rest.empty()) co_await asio::async_write(to, asio::buffer(rest), use_awaitable);
      for (;;) {
        std::size_t n = co_await from.ReadSome(asio::buffer(buf));
        co_await asio::async_write(to, asio::buffer(buf.data(), n), use_awaitable);
      }
    } catch (...) {
    }
    boost::system::error_code ec;
    to.close(ec);
  }
  // Any error closes the server-side stream, which also ends pump's read.
  awaitable<void> pumpBack(tcp::socket& from, Stream& to) {
    std::vector<char> buf(16384);
    try {
      for (;;) {
        std::size_t n = co_await from.async_read_some(asio::buffer(buf), use_awaitable);
        co_await to.Write(std::string(buf.data(), n));
      }
    } catch (...) {
    }
    to.Close();
  }

  // Sent unencrypted on the work connection; run_id ties it to this login.
  std::string newWorkConnFrame(std::int64_t ts) const {
    return wire::Encode(wire::kNewWorkConn,
                        {{"run_id", runID_},
                         {"privilege_key", wire::PrivilegeKey(cfg_.Token, ts)},
                         {"timestamp", ts}});
  }

  // Opens a mux stream or a connection of its own, tracked in open_ so shutdownAll can close it.
  // After NewWorkConn it waits for StartWorkConn; an error or an unknown proxy name drops the
  // connection. LocalPort is looked up at that moment, then both directions are spliced.
  awaitable<void> workConn() {
    std::shared_ptr<Stream> c;
    std::shared_ptr<Conn> own;
    try {
      if (mux_) {
        c = mux_->Open();
      } else {
        own = std::make_shared<Conn>(io_);
        c = own;
      }
    } catch (...) {
      co_return;
    }
    open_.insert(c.get());
    struct Untrack {
      NetService* s;
      Stream* c;
      ~Untrack() { s->open_.erase(c); }
    } untrack{this, c.get()};
    try {
      if (own) co_await withTimeout(own->Connect(cfg_), *own);
      auto ts = nowSeconds();
      co_await c->Write(newWorkConnFrame(ts));
      wire::Message start = co_await c->ReadMessage();
      if (start.type != wire::kStartWorkConn || !text(start.body, "error").empty()) co_return;
      int port = 0;
      {
        std::lock_guard l(m_);
        auto it = proxies_.find(text(start.body, "proxy_name"));
        if (it == proxies_.end()) co_return;
        port = it->second.LocalPort;
      }
      tcp::socket local(io_);
      co_await local.async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
          use_awaitable);
      auto ex = co_await asio::this_coro::executor;
      auto done = std::make_shared<asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
      int left = 2;
      auto finish = [done, &left](std::exception_ptr) {
        if (--left == 0) done->cancel();
      };
      // Checked after the local connect suspended, since a Close during it would otherwise leave
      // an untracked splice running.
      if (closing_) co_return;
      asio::co_spawn(ex, pump(*c, local), finish);
      asio::co_spawn(ex, pumpBack(local, *c), finish);
      boost::system::error_code ec;
      // The pumps reference c and local in this frame, so the loop keeps waiting until both have
      // finished, even if a wait ends early.
      co_await done->async_wait(asio::redirect_error(use_awaitable, ec));
      while (left > 0) {
        done->expires_at(std::chrono::steady_clock::time_point::max());
        co_await done->async_wait(asio::redirect_error(use_awaitable, ec));
      }
    } catch (...) {
    }
  }

  CommonConfig cfg_;
  asio::io_context io_;
  asio::steady_timer wake_;
  asio::steady_timer idle_;
  std::shared_ptr<MuxSession> mux_;  // with tcpMux only
  std::shared_ptr<Stream> ctl_;
  // Null until the login is answered.
  std::unique_ptr<wire::Cfb> enc_;
  // Frames waiting for the writer, already encrypted, except the client IV at the front.
  std::deque<std::string> out_;
  // Raw pointers to live work streams, used on the io thread only.
  std::set<Stream*> open_;
  std::string runID_;
  std::chrono::steady_clock::time_point lastPong_;

  std::mutex m_;  // guards the fields below
  bool closing_ = false;  // io thread only
  bool running_ = false;
  bool loggedIn_ = false;
  bool closed_ = false;
  std::map<std::string, ProxyConfig> proxies_;
  // Pending NewProxy answers keyed by proxy name, each carrying the error text or an empty string.
  std::multimap<std::string, std::promise<std::string>> waiters_;
};

// Building a service never fails; connection errors surface only from Run.
class NetLib : public Library {
 public:
  base::Result<std::shared_ptr<Service>> NewService(const CommonConfig& common) override {
    return std::shared_ptr<Service>(std::make_shared<NetService>(common));
  }
};

}  // namespace

std::shared_ptr<Library> NetLibrary() { return std::make_shared<NetLib>(); }

}  // namespace nuvra::frp
