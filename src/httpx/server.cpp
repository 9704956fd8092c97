// The network side of the server. Each connection has its own strand; the
// network threads wait for request headers (asynchronously, under the header
// and idle time-outs) and read small bodies, so an idle or slow connection
// costs no thread. Once a request is in, the connection belongs to one
// handler task on the worker pool, which reads what is left of the body and
// writes the answer with plain blocking system calls on the descriptor (no
// asynchronous operation is pending on it meanwhile), then parks the
// connection in the handler pool's own epoll set, where an idle handler
// thread takes its next request (so a busy kept-alive connection never
// passes through the network threads); a connection that stays quiet is
// handed back by starting the strand's header read. Nothing the parser
// throws leaves the connection it came from.
#include "httpx/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <array>
#include <charconv>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <expected>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/thread_hook.h"
#include "httpx/request_parser.h"

namespace nuvra::httpx {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Bytes a handler's writes collect before they go out on their own.
constexpr std::size_t kWriteBuffer = 64 * 1024;
// A connection keeps its answer buffer for the next request up to this size.
constexpr std::size_t kKeepWriteBuffer = 16 * 1024;
// The most header fields a connection's request or answer keeps room for.
constexpr std::size_t kKeepFields = 64;
// How long a connection closed with unread request bytes keeps reading them
// before it is cut, so the client sees the answer rather than a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// The most a connection reads past of a body its handler did not read.
constexpr std::size_t kDrainLimit = 64 * 1024;
// Bytes asked of the socket per read.
constexpr std::size_t kReadChunk = 16 * 1024;
// After a request whose body was at least this large, freed memory is handed
// back to the system (at most once per kTrimInterval), so a burst of large
// bodies does not leave the process holding its peak.
constexpr std::size_t kTrimAfterBody = 1 << 20;
constexpr auto kTrimInterval = std::chrono::seconds(1);
// A connection buffer grown past this by one request is shrunk after it.
constexpr std::size_t kKeepBuffer = 64 * 1024;
// Accept failures (out of descriptors, mostly) back off between these, and
// are logged at most once per kAcceptLogInterval.
constexpr auto kAcceptBackoffMin = std::chrono::milliseconds(10);
constexpr auto kAcceptBackoffMax = std::chrono::milliseconds(100);
constexpr auto kAcceptLogInterval = std::chrono::seconds(1);

class ServerImpl;

// The cores this process may run on (fewer than the machine's when pinned).
std::size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

struct Conn {
  Conn(ServerImpl* s, tcp::socket sock)
      : server(s), socket(std::move(sock)), timer(socket.get_executor()) {
    fd = socket.native_handle();
  }
  // A descriptor out of the network loop's hands is not closed by the
  // socket object.
  ~Conn() {
    if (detached && fd >= 0) ::close(fd);
  }

  ServerImpl* const server;
  tcp::socket socket;
  asio::steady_timer timer;
  beast::flat_buffer buffer;
  std::optional<RequestParser> parser;
  std::string remote;
  std::string local;  // the listener's end, in the same form
  const std::shared_ptr<detail::ConnFacts> facts = std::make_shared<detail::ConnFacts>();
  // Which arming of timer is current, so a wait that completed just before
  // being re-armed does nothing. Armed by the connection's owner, read by
  // the completions on the strand.
  std::atomic<std::uint64_t> timer_gen{0};
  // When the header of the current request must be complete; unset until
  // its first byte arrives.
  std::optional<std::chrono::steady_clock::time_point> header_deadline;
  // Body bytes read before the handler ran (see Options::prefetch_body_bytes)
  // and the share of the server's budget they hold. Used by whoever owns the
  // connection at the time.
  std::optional<std::string> prefetched;
  std::atomic<std::size_t> reserved{0};
  // The last answer's buffers, kept for the next one (see ConnWriter); used
  // by the handler task that owns the connection.
  std::string head_buf;
  std::string write_buf;
  HeaderMap answer_header;
  // A whole answer made and not yet sent (see HandlerPool::Hold): its head
  // and body, kept by the handler task and then by whoever sends it.
  bool held = false;
  std::string held_head;
  std::string held_body;
  // Nonzero while a handler task owns the socket: the number of the
  // dispatch that gave it away (see dispatches). Set and cleared by the
  // strand and the handler task in turn, read by Shutdown.
  std::atomic<std::uint64_t> active{0};
  std::uint64_t dispatches = 0;  // on the strand only
  // Whether the descriptor is out of the network loop's hands (see
  // ServerImpl::Detach); used by whoever owns the connection.
  bool detached = false;
  // The key under which the descriptor is registered in the handler pool's
  // set of parked connections, 0 when it is not; used by the owner.
  std::uint64_t park_key = 0;
  bool v6 = false;

  // Guards fd against reuse: Shutdown may cut a connection from its own
  // thread, and must never touch a number the system has handed out again.
  std::mutex fd_mu;
  int fd = -1;       // guarded by fd_mu; -1 once closed
  bool closed = false;  // guarded by fd_mu
};

// The Date field's value; made once per second per thread.
const std::string& HttpDate() {
  thread_local time_t last = -1;
  thread_local std::string text;
  time_t now = time(nullptr);
  if (now == last) return text;
  last = now;
  struct tm tm;
  gmtime_r(&now, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  text = fmt::format("{}, {:02d} {} {} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string base_lower(std::string_view v) {
  std::string out(v);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// A target of path characters only, with no escape, query or empty
// segment, is its own decoded path: the usual request needs no URL parser.
bool PlainOriginPath(std::string_view t) {
  static constexpr auto kPathChar = [] {
    std::array<bool, 256> ok{};
    for (int c = 'a'; c <= 'z'; ++c) ok[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) ok[c] = true;
    for (int c = '0'; c <= '9'; ++c) ok[c] = true;
    for (char c : std::string_view("-._~!$&'()*+,;=:@/")) ok[static_cast<unsigned char>(c)] = true;
    return ok;
  }();
  if (t.empty() || t.front() != '/') return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!kPathChar[static_cast<unsigned char>(t[i])]) return false;
    if (t[i] == '/' && i + 1 < t.size() && t[i + 1] == '/') return false;
  }
  return true;
}

// A Host value: a name or address and an optional port, nothing else (no
// user information, path or spaces). Empty passes: HTTP/1.0 may omit it.
bool ValidAuthority(std::string_view h) {
  for (char ch : h) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c >= 0x7f) return false;
    if (ch == '@' || ch == '/' || ch == '\\' || ch == '?' || ch == '#' || ch == ',') return false;
  }
  return true;
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c >= 0x7f || ch == ':') return false;
  }
  return true;
}

// Appends v with its line breaks as spaces: a value with them would start a
// new header line.
void AppendCleanFieldValue(std::string& out, std::string_view v) {
  const std::size_t at = out.size();
  out += v;
  for (std::size_t i = at; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

// Empties r for its connection's next request (body, context and all),
// keeping the room its strings and fields took, within reason, which spares
// their allocations then.
void Recycle(Request& r) {
  constexpr std::size_t kKeepString = 4096;
  for (std::string* s : {&r.method, &r.target, &r.path, &r.raw_query, &r.proto, &r.host, &r.remote_addr,
                         &r.local_addr}) {
    if (s->capacity() > kKeepString) {
      std::string().swap(*s);
    } else {
      s->clear();
    }
  }
  if (r.header.fields().capacity() > kKeepFields) {
    r.header = HeaderMap();
  } else {
    r.header.clear();
  }
  r.content_length = -1;
  r.ctx = base::Context::Background();
  r.body.reset();
  r.parsed_body.reset();
  r.conn.reset();
}

base::Error TooLarge() { return base::Error(kBodyTooLarge, kBodyTooLarge.name); }

// The whole answer the server gives on its own before closing a connection.
std::string FixedAnswer(int status) {
  return fmt::format("HTTP/1.1 {0} {1}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
                     "close\r\n\r\n{0} {1}",
                     status, StatusText(status));
}

// Moves the body bytes the parser finds in c.buffer into out (drops them
// when out is null), at most `room` of them, lowering room by the count.
// Stops at the end of the body, when the buffer holds no complete element,
// or when room runs out. Throws what the parser throws (a trailer field
// too long to store).
beast::error_code PumpBuffered(Conn& c, std::string* out, std::size_t& room) {
  auto& p = *c.parser;
  std::array<char, kReadChunk> tmp;
  beast::error_code result;
  while (!p.is_done() && c.buffer.size() > 0 && room > 0) {
    std::size_t want = std::min(tmp.size(), room);
    p.body_buffer(tmp.data(), want);
    beast::error_code ec;
    std::size_t used = p.put(c.buffer.data(), ec);
    c.buffer.consume(used);
    std::size_t got = want - p.body_room();
    if (out) out->append(tmp.data(), got);
    room -= got;
    if (ec == http::error::need_buffer) continue;
    if (ec == http::error::need_more) break;
    if (ec) {
      result = ec;
      break;
    }
    if (used == 0 && got == 0) break;
  }
  p.body_buffer(nullptr, 0);
  return result;
}

enum class ReadNow { kData, kNone, kClosed };

// Appends what c's socket (fd) holds now to c.buffer, without waiting:
// kNone when nothing has arrived (or the call was interrupted), kClosed when
// the peer closed or the socket failed.
ReadNow ReadAvailable(Conn& c, int fd) {
  auto space = c.buffer.prepare(kReadChunk);
  ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
  if (n > 0) {
    c.buffer.commit(static_cast<std::size_t>(n));
    return ReadNow::kData;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return ReadNow::kNone;
  return ReadNow::kClosed;
}

enum class ReadWait { kData, kTimeout, kClosed };

// Blocks until c's socket gives bytes (appended to c.buffer), the peer
// closes, or `idle` passes without a byte (zero: no limit).
ReadWait WaitAndRead(Conn& c, std::chrono::milliseconds idle) {
  const int fd = c.fd;
  if (fd < 0) return ReadWait::kClosed;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, idle.count() > 0 ? static_cast<int>(idle.count()) : -1);
    if (r == 0) return ReadWait::kTimeout;
    if (r < 0) {
      if (errno == EINTR) continue;
      return ReadWait::kClosed;
    }
    switch (ReadAvailable(c, fd)) {
      case ReadNow::kData: return ReadWait::kData;
      case ReadNow::kClosed: return ReadWait::kClosed;
      case ReadNow::kNone: continue;
    }
  }
}

// Writes every byte of `pieces` to c's socket with plain system calls (the
// handler's thread never goes through the network loop's socket object, so
// the descriptor can be taken out of the loop while a worker owns it).
// Waits for room when the socket is full. Fails with the system's error.
std::error_code WriteAll(Conn& c, std::span<const std::string_view> pieces) {
  std::array<iovec, 8> iov;
  std::size_t n = 0;
  for (auto piece : pieces) {
    if (piece.empty()) continue;
    if (n == iov.size()) return std::make_error_code(std::errc::invalid_argument);
    iov[n++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  std::size_t first = 0;
  while (first < n) {
    const int fd = c.fd;
    if (fd < 0) return std::make_error_code(std::errc::bad_file_descriptor);
    msghdr msg{};
    msg.msg_iov = &iov[first];
    msg.msg_iovlen = n - first;
    ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return std::error_code(errno, std::system_category());
        continue;
      }
      return std::error_code(errno, std::system_category());
    }
    auto left = static_cast<std::size_t>(sent);
    while (first < n && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < n) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

// Tells handlers when their client has gone away: one thread polls the
// sockets of running handlers for the peer's close (POLLRDHUP), which costs
// nothing while the peer stays. Only sockets whose body has been read in full
// are watched, so a pending request body is never mistaken for anything.
//
// Registering must stay cheap, since every request does it: while handlers
// come and go the thread re-reads the set every kWatchRefresh instead of being
// woken for each one, and it is only woken when it had gone to sleep after a
// quiet second. A handler's client is therefore noticed gone within about
// kWatchRefresh of its close.
class DisconnectWatcher {
 public:
  static constexpr int kWatchRefreshMs = 20;

  DisconnectWatcher() {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { base::RunThreadBody("http-watch", [this] { Loop(); }); });
  }
  ~DisconnectWatcher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    Wake();
    thread_.join();
    if (wake_ >= 0) ::close(wake_);
  }

  // Watches fd until Unwatch; cancels ctx when the peer closes. Returns the
  // registration to hand to Unwatch.
  uint64_t Watch(int fd, base::Context ctx) {
    uint64_t id;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      id = ++next_id_;
      if (auto it = watched_.find(fd); it != watched_.end()) {
        it->second = Entry{id, std::move(ctx)};
      } else if (!spare_.empty()) {
        auto node = std::move(spare_.back());
        spare_.pop_back();
        node.key() = fd;
        node.mapped() = Entry{id, std::move(ctx)};
        watched_.insert(std::move(node));
      } else {
        watched_.emplace(fd, Entry{id, std::move(ctx)});
      }
      if (sleeping_) {
        sleeping_ = false;
        wake = true;
      }
    }
    if (wake) Wake();
    return id;
  }
  // Ends a registration. The loop may still poll the old descriptor until
  // its next refresh; an event on it then finds no matching registration and
  // is dropped.
  void Unwatch(int fd, uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = watched_.find(fd);
    if (it == watched_.end() || it->second.id != id) return;
    auto node = watched_.extract(it);
    if (spare_.size() < kSpareNodes) {
      node.mapped().ctx.reset();
      spare_.push_back(std::move(node));
    }
  }

 private:
  // Registrations ended keep their map node for the next ones, so a request
  // allocates nothing here; at most this many.
  static constexpr std::size_t kSpareNodes = 64;

  struct Entry {
    uint64_t id;
    std::optional<base::Context> ctx;  // empty only in a spare node
  };

  void Wake() {
    uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

  void Loop() {
    using Clock = std::chrono::steady_clock;
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    auto last_busy = Clock::now();
    for (;;) {
      fds.clear();
      ids.clear();
      fds.push_back({wake_, POLLIN, 0});
      int timeout = kWatchRefreshMs;
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        for (auto& [fd, e] : watched_) {
          fds.push_back({fd, POLLRDHUP, 0});
          ids.push_back(e.id);
        }
        auto now = Clock::now();
        if (!watched_.empty()) last_busy = now;
        if (watched_.empty() && now - last_busy > std::chrono::seconds(1)) {
          sleeping_ = true;
          timeout = -1;
        }
      }
      if (::poll(fds.data(), fds.size(), timeout) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        uint64_t n;
        (void)!::read(wake_, &n, sizeof n);
      }
      std::lock_guard lock(mu_);
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
        auto it = watched_.find(fds[i].fd);
        if (it == watched_.end() || it->second.id != ids[i - 1]) continue;
        it->second.ctx->Cancel();
        watched_.erase(it);
      }
      // Any other event (a descriptor closed since the list was built)
      // simply leads to a fresh list.
    }
  }

  int wake_ = -1;
  std::mutex mu_;
  std::unordered_map<int, Entry> watched_;  // guarded by mu_
  std::vector<std::unordered_map<int, Entry>::node_type> spare_;  // guarded by mu_
  uint64_t next_id_ = 0;                    // guarded by mu_
  bool sleeping_ = false;                   // guarded by mu_
  bool stop_ = false;                       // guarded by mu_
  std::thread thread_;
};

// The server's own threads for handlers: about one per core runs the work
// from a queue, which keeps quick requests from paying for a thread each
// (and the switches among them). A long call must still not make others
// wait behind it: when work has waited for stall_time while no task finished,
// and fewer of the running tasks than the core count are actually running
// or waiting for a core (the rest are asleep: blocked in a call), a thread
// is started for each task waiting (up to the cap); such extra threads end
// soon after the work is gone. Tasks that are runnable but descheduled (a
// loaded or pinned machine) are not taken for blocked ones: more threads
// would only queue for the same cores. Thread-safe.
//
// A thread waiting for its client to send a request body is not counted
// against the core count or the cap (the way a thread in a system call is
// not counted as running): a thousand clients trickling bodies would
// otherwise take every thread and leave a quick request queued behind them.
// Such waiters have a cap of their own, so the threads stay bounded.
class HandlerPool {
 public:
  HandlerPool(std::size_t core_threads, std::size_t max_threads, std::size_t max_waiting,
              std::chrono::seconds idle_exit, std::chrono::milliseconds stall_time)
      : max_(max_threads == 0 ? 1 : max_threads),
        core_(std::clamp<std::size_t>(core_threads, 1, max_)),
        max_waiting_(max_waiting),
        idle_exit_(idle_exit),
        stall_time_(stall_time) {}
  // Finishes the queued work, then waits for every thread to end.
  ~HandlerPool() { Stop(); }
  // The same, keeping the pool usable by tasks still running until then;
  // Submit must not be called again.
  void Stop() {
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
      cv_.notify_all();
      watch_cv_.notify_all();
      WakePoller();
      done_cv_.wait(lock, [&] { return threads_ == 0; });
    }
    if (watcher_.joinable()) watcher_.join();
    if (ep_ >= 0) ::close(ep_);
    if (ev_ >= 0) ::close(ev_);
    ep_ = ev_ = -1;
  }

  // Lets idle threads wait for parked descriptors (see Park) along with
  // queued work: one idle thread at a time waits on the set, the way a
  // single-threaded event loop does, so a busy kept-alive connection is
  // served without any thread being woken for it. `ready` runs on a pool
  // thread, as a task, for the key of a parked descriptor that became
  // readable (or closed); `sweep` runs before each wait and returns the
  // milliseconds until it wants to run again, or -1. `send_held` sends the
  // answers of connections given to Hold and takes them on from there. Call
  // before any Submit.
  void EnableParking(std::function<void(std::uint64_t)> ready, std::function<int()> sweep,
                     std::function<void(std::vector<std::shared_ptr<Conn>>&)> send_held) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    ev_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kWakeKey;
    if (ep_ < 0 || ev_ < 0 || epoll_ctl(ep_, EPOLL_CTL_ADD, ev_, &e) != 0) {
      if (ep_ >= 0) ::close(ep_);
      if (ev_ >= 0) ::close(ev_);
      ep_ = ev_ = -1;
      return;
    }
    ready_ = std::move(ready);
    sweep_ = std::move(sweep);
    send_held_ = std::move(send_held);
  }
  bool parking() const { return ep_ >= 0; }

  // Adds fd to the set under key (never 0): `ready` runs for the key each
  // time bytes (or the peer's close) arrive on it, so the key's owner
  // decides which of those find it parked. Registered once for as long as
  // the descriptor is with the pool, which spares a system call per request.
  bool Park(int fd, std::uint64_t key) {
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    e.data.u64 = key;
    return epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e) == 0;
  }
  void Unpark(int fd) {
    epoll_event e{};
    (void)epoll_ctl(ep_, EPOLL_CTL_DEL, fd, &e);
  }
  // The count of parked descriptors, kept by the owner of the keys.
  void Parked(long delta) { parked_.fetch_add(delta, std::memory_order_relaxed); }

  // Whether the calling task may leave its finished answer unsent for a
  // moment (see Hold): only on a thread of this pool with parking, while
  // more work is queued for the thread to go on with. A lone answer goes
  // out at once, as holding it would gain nothing.
  bool MayHold() const {
    return send_held_ && self_ != nullptr && current_ == this &&
           queue_len_.load(std::memory_order_relaxed) > 0 && self_->held_n < kMaxHeld;
  }
  // Takes a connection whose answer is ready but unsent: the thread sends
  // the answers it holds together before it waits or ends, so a client with
  // many connections is woken once for several. The thread may meanwhile
  // run tasks that block; the stall check then sends them (see Watch), so
  // an answer waits at most about the stall time. Only after MayHold.
  void Hold(std::shared_ptr<Conn> c) {
    {
      std::lock_guard lock(self_->held_mu);
      if (self_->held.empty()) self_->held_since = std::chrono::steady_clock::now();
      self_->held.push_back(std::move(c));
      ++self_->held_n;
    }
    held_total_.fetch_add(1, std::memory_order_relaxed);
  }
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Queues fn; `first` puts it before the tasks already waiting.
  void Submit(std::function<void()> fn, bool first = false) {
    std::unique_lock lock(mu_);
    if (first) {
      queue_.push_front(std::move(fn));
    } else {
      queue_.push_back(std::move(fn));
    }
    queue_len_.store(queue_.size(), std::memory_order_relaxed);
    if (idle_ >= queue_.size()) {
      if (queue_.size() + (poller_ ? 1 : 0) > idle_) {
        // The only idle thread left waits on the parked set.
        WakePoller();
        return;
      }
      // Woken after the lock is let go, so the thread does not wake only to
      // wait for it.
      lock.unlock();
      cv_.notify_one();
      return;
    }
    if (threads_ - waiting_ < core_) {
      Spawn();
      return;
    }
    // Every thread is busy: the task waits its turn, watched in case the
    // busy ones are blocked.
    StartWatching();
  }

  // Marks the calling thread of this pool, for as long as it lives, as about
  // to be back at work within moments (a short wait for the next request of
  // its connection), so the stall check counts it as running.
  class ShortWait {
   public:
    ShortWait() {
      if (self_ != nullptr) self_->short_wait.store(true, std::memory_order_relaxed);
    }
    ~ShortWait() {
      if (self_ != nullptr) self_->short_wait.store(false, std::memory_order_relaxed);
    }
    ShortWait(const ShortWait&) = delete;
    ShortWait& operator=(const ShortWait&) = delete;
  };

  // Marks the calling thread of this pool, for as long as it lives, as
  // waiting for its client; another thread takes queued work meanwhile.
  // ok() is false when too many threads wait so already: the caller must not
  // wait then. On a thread of no such pool (a pool given in the options, or a
  // thread the handler started) it counts nothing and is always ok.
  class ClientWait {
   public:
    ClientWait() : pool_(current_) {
      if (pool_ == nullptr || depth_++ > 0) return;
      if (!pool_->EnterWait()) {
        --depth_;
        pool_ = nullptr;
        ok_ = false;
      }
    }
    ~ClientWait() {
      if (pool_ == nullptr) return;
      if (--depth_ == 0) pool_->LeaveWait();
    }
    ClientWait(const ClientWait&) = delete;
    ClientWait& operator=(const ClientWait&) = delete;
    bool ok() const { return ok_; }

   private:
    HandlerPool* pool_;
    bool ok_ = true;
  };

 private:
  struct Worker;

  // Whether the oldest answer w holds has waited kHoldFor; by w's thread.
  static bool HeldTooLong(Worker& w) {
    std::lock_guard lock(w.held_mu);
    return !w.held.empty() && std::chrono::steady_clock::now() - w.held_since >= kHoldFor;
  }

  // Takes the connections whose answers w holds out of its hands.
  std::vector<std::shared_ptr<Conn>> TakeHeld(Worker& w) {
    std::vector<std::shared_ptr<Conn>> conns;
    {
      std::lock_guard lock(w.held_mu);
      conns.swap(w.held);
      w.held_n = 0;
    }
    held_total_.fetch_sub(static_cast<long>(conns.size()), std::memory_order_relaxed);
    return conns;
  }

  // Sends the answers w holds (see Hold); without mu_ held, with w alive.
  void SendHeld(Worker& w) {
    std::vector<std::shared_ptr<Conn>> conns = TakeHeld(w);
    if (conns.empty()) return;
    send_held_(conns);
    // The owner's vector keeps its room for the next batch.
    conns.clear();
    std::lock_guard lock(w.held_mu);
    if (w.held.empty()) w.held.swap(conns);
  }

  // With mu_ held: has the stall check run (see Watch).
  void StartWatching() {
    if (watching_) return;
    watching_ = true;
    if (!watcher_.joinable()) {
      try {
        watcher_ = std::thread([this] { base::RunThreadBody("http-pool-watch", [this] { Watch(); }); });
      } catch (const std::system_error&) {
        watching_ = false;  // out of threads: the queue is served by those running
      }
    } else {
      watch_cv_.notify_one();
    }
  }

  // With mu_ held: wakes the thread waiting on the parked set, once.
  void WakePoller() {
    if (ev_ < 0 || wake_pending_) return;
    wake_pending_ = true;
    std::uint64_t one = 1;
    (void)!::write(ev_, &one, sizeof one);
  }

  // Parked descriptors that became readable while no thread waited on the
  // set cannot be seen by the stall check: with mu_ held.
  bool HiddenWork() const {
    return ep_ >= 0 && !poller_ && parked_.load(std::memory_order_relaxed) > 0;
  }

  // With mu_ held: queues a task for each readable parked descriptor in
  // evs (and takes the wake-up), returning the count queued.
  std::size_t QueueReady(std::span<const epoll_event> evs) {
    std::size_t added = 0;
    for (const auto& e : evs) {
      if (e.data.u64 == kWakeKey) {
        std::uint64_t n;
        (void)!::read(ev_, &n, sizeof n);
        wake_pending_ = false;
        continue;
      }
      queue_.push_back([this, key = e.data.u64] { ready_(key); });
      ++added;
    }
    queue_len_.store(queue_.size(), std::memory_order_relaxed);
    return added;
  }

  // Waits on the parked set as the one idle thread doing so; with mu_
  // held by lock. False when the thread is to end (idle for idle_for).
  bool Poll(std::unique_lock<std::mutex>& lock, std::chrono::seconds idle_for) {
    poller_ = true;
    ++idle_;
    const bool spin = spin_;
    lock.unlock();
    const int idle_ms = static_cast<int>(std::chrono::milliseconds(idle_for).count());
    int timeout = sweep_ ? sweep_() : -1;
    const bool idle_wait = timeout < 0 || timeout >= idle_ms;
    if (idle_wait) timeout = idle_ms;
    std::array<epoll_event, kPollBatch> evs;
    // A client going through its calls one at a time sends the next one
    // moments after its answer. While the last wait ended that soon, the
    // set is polled for that long first: being woken from a wait costs more
    // than the polls (much more on a virtual machine), and an idle server
    // stops polling after one such stretch.
    const auto began = std::chrono::steady_clock::now();
    int n = 0;
    if (spin && timeout != 0) {
      const auto until = began + kSpin;
      do {
        n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 0);
      } while (n <= 0 && std::chrono::steady_clock::now() < until);
    }
    if (n <= 0) n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), timeout);
    if (n < 0) n = 0;
    const bool soon = std::chrono::steady_clock::now() - began < kSpin;
    lock.lock();
    spin_ = soon;
    --idle_;
    poller_ = false;
    const std::size_t added = QueueReady({evs.data(), static_cast<std::size_t>(n)});
    // This thread takes one task; others are woken for the rest (and for
    // the set) only while cores are free for them: on one core a single
    // thread serves every ready connection in turn with no switch between
    // threads, and the stall check stands in if its task blocks.
    const std::size_t busy = threads_ - idle_ - waiting_;
    std::size_t wake = cpus_ > busy ? std::min({cpus_ - busy, idle_, added}) : 0;
    if (HiddenWork()) StartWatching();
    if (n == 0 && idle_wait && parked_.load(std::memory_order_relaxed) <= 0 && queue_.empty()) return false;
    if (wake > 0) {
      lock.unlock();
      while (wake-- > 0) cv_.notify_one();
      lock.lock();
    }
    return true;
  }

  // Starts a thread for the queued work; with mu_ held.
  void Spawn() {
    ++threads_;
    try {
      std::thread([this] {
        base::RunThreadBody("http-handler", [this] {
          current_ = this;
          Worker me;
          me.tid = static_cast<pid_t>(::syscall(SYS_gettid));
          self_ = &me;
          {
            std::lock_guard lock(mu_);
            workers_.push_back(&me);
          }
          Loop();  // takes the entry out before the thread count drops
          self_ = nullptr;
        });
      }).detach();
    } catch (const std::system_error&) {
      // Out of threads: the work waits in the queue for a running one.
      --threads_;
      if (threads_ == 0) done_cv_.notify_all();
    }
  }

  bool EnterWait() {
    // Answers this thread holds are not kept while it waits for a client.
    if (self_ != nullptr && self_->held_n > 0) SendHeld(*self_);
    std::lock_guard lock(mu_);
    if (waiting_ >= max_waiting_) return false;
    ++waiting_;
    if (self_ != nullptr) self_->waiting = true;
    if (queue_.size() > idle_ && threads_ - waiting_ < core_) Spawn();
    return true;
  }
  void LeaveWait() {
    std::lock_guard lock(mu_);
    --waiting_;
    if (self_ != nullptr) self_->waiting = false;
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      // Held answers go out before the thread waits or ends, and once the
      // oldest has waited a moment (a queue that never runs dry must not
      // keep them) or there are as many as may be held.
      if (self_ != nullptr && self_->held_n > 0 &&
          (queue_.empty() || threads_ - waiting_ > max_ || self_->held_n >= kMaxHeld || HeldTooLong(*self_))) {
        lock.unlock();
        SendHeld(*self_);
        lock.lock();
        continue;
      }
      // A thread back from waiting for its client may leave more threads
      // than the cap free to run: the surplus ends.
      if (threads_ - waiting_ > max_) break;
      if (queue_.empty()) {
        if (stopping_) break;
        // Threads started for blocked work do not stay for long.
        auto idle_for = threads_ - waiting_ > core_ ? kExtraIdleExit : idle_exit_;
        if (ep_ >= 0 && !poller_) {
          // Only while a core is free for it: a thread woken from the set
          // would otherwise just take turns on the core with the busy ones,
          // which come back to the set soon. A task running past the stall
          // time is taken as blocked, leaving its core free.
          if (RunningOthers() < cpus_) {
            if (!Poll(lock, idle_for)) break;
            continue;
          }
          ++idle_;
          cv_.wait_for(lock, stall_time_, [&] { return stopping_ || !queue_.empty(); });
          --idle_;
          continue;
        }
        ++idle_;
        bool woke = cv_.wait_for(lock, idle_for, [&] {
          return stopping_ || !queue_.empty() || (HiddenWork() && threads_ - idle_ - waiting_ < cpus_);
        });
        --idle_;
        if (!woke) break;  // nothing to do for a while: end this thread
        continue;
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      queue_len_.store(queue_.size(), std::memory_order_relaxed);
      // What this thread took from the parked set and left queued, and the
      // answers it holds, wait for it: watched in case this task blocks.
      if (HiddenWork() || (ep_ >= 0 && !queue_.empty()) || (self_ != nullptr && self_->held_n > 0)) {
        StartWatching();
      }
      if (self_ != nullptr) {
        self_->busy = true;
        if (ep_ >= 0) self_->started = std::chrono::steady_clock::now();
      }
      lock.unlock();
      fn();
      fn = nullptr;  // destroy what the task holds before taking the lock
      lock.lock();
      if (self_ != nullptr) self_->busy = false;
      ++finished_;
    }
    if (self_ != nullptr) std::erase(workers_, self_);
    --threads_;
    done_cv_.notify_all();
  }

  // The other threads running a task that started less than the stall
  // time ago; with mu_ held.
  std::size_t RunningOthers() const {
    const auto since = std::chrono::steady_clock::now() - stall_time_;
    std::size_t n = 0;
    for (const Worker* w : workers_) {
      if (w != self_ && w->busy && !w->waiting && w->started > since) ++n;
    }
    return n;
  }

  // Whether at least core_ of the busy threads are running or runnable
  // (state R in the system's view), or about to be back (ShortWait); with
  // mu_ held by `lock`, let go while the states are read.
  bool CoresBusy(std::unique_lock<std::mutex>& lock) {
    std::vector<pid_t> tids;
    std::size_t running = 0;
    for (Worker* w : workers_) {
      if (!w->busy || w->waiting) continue;
      if (w->short_wait.load(std::memory_order_relaxed)) {
        ++running;
      } else {
        tids.push_back(w->tid);
      }
    }
    if (running >= core_) return true;
    lock.unlock();
    for (pid_t tid : tids) {
      if (ThreadRunnable(tid) && ++running >= core_) break;
    }
    lock.lock();
    return running >= core_;
  }

  // The CPU time the whole process has used.
  static std::chrono::nanoseconds ProcessCpu() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

  // Whether the thread's state is R; false when it cannot be read.
  static bool ThreadRunnable(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    // "tid (name) S ...": the name may hold spaces and parentheses.
    const char* close = std::strrchr(buf, ')');
    return close != nullptr && close[1] == ' ' && close[2] == 'R';
  }

  // While work waits: each time stall_time_ passes without a task finishing,
  // starts a thread for every task still waiting.
  void Watch() {
    std::unique_lock lock(mu_);
    for (;;) {
      watch_cv_.wait(lock, [&] { return stopping_ || watching_; });
      if (stopping_) return;
      const std::uint64_t before = finished_;
      const auto cpu_before = ProcessCpu();
      const auto wall_before = std::chrono::steady_clock::now();
      watch_cv_.wait_for(lock, stall_time_, [&] { return stopping_; });
      if (stopping_) return;
      const bool holding = held_total_.load(std::memory_order_relaxed) > 0;
      if (holding) SendStuckHeld(lock);
      const bool hidden = HiddenWork();
      if (queue_.empty() && !hidden) {
        if (!holding) watching_ = false;
        continue;
      }
      if (queue_.size() <= idle_ && !hidden && ep_ < 0) {
        watching_ = false;
        continue;
      }
      if (finished_ != before) continue;  // the queue moves: keep watching
      if (hidden) {
        // No thread waits on the parked set and none finished a task: take
        // what became readable into the queue, where idle threads and the
        // rule below see it.
        std::array<epoll_event, kPollBatch> evs;
        const int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 0);
        if (n > 0) {
          (void)QueueReady({evs.data(), static_cast<std::size_t>(n)});
        }
      }
      if (ep_ >= 0 && idle_ > 0 && !queue_.empty()) {
        // Work a thread took from the parked set for itself (see Poll) and
        // is stuck behind: the idle threads take it.
        for (std::size_t k = std::min(idle_, queue_.size()); k > 0; --k) cv_.notify_one();
        continue;
      }
      if (queue_.size() <= idle_) continue;
      // The process kept its cores busy all along: its threads wait for
      // them, not for something outside.
      const auto wall = std::chrono::steady_clock::now() - wall_before;
      if ((ProcessCpu() - cpu_before) * 4 >= wall * 3 * static_cast<long>(cpus_)) continue;
      if (CoresBusy(lock)) continue;  // waiting for cores, not blocked
      if (stopping_) return;
      if (queue_.size() <= idle_) continue;
      for (std::size_t n = queue_.size() - idle_; n > 0 && threads_ - waiting_ < max_; --n) {
        const std::size_t had = threads_;
        Spawn();
        if (threads_ == had) break;  // out of threads
      }
    }
  }

  // Hands the answers held by threads whose task has run for the stall
  // time to a task of their own: the thread may be blocked, and they are
  // not its to keep waiting. This thread does no I/O itself, as a client
  // that reads nothing could stop it. With mu_ held by lock, let go between.
  void SendStuckHeld(std::unique_lock<std::mutex>& lock) {
    const auto since = std::chrono::steady_clock::now() - stall_time_;
    for (;;) {
      Worker* stuck = nullptr;
      for (Worker* w : workers_) {
        if (w->busy && w->started <= since && w->held_n > 0) {
          stuck = w;
          break;
        }
      }
      if (stuck == nullptr) return;
      // Taken under mu_, so the thread cannot end (its entry is removed
      // under mu_) before its answers are out of its hands.
      std::vector<std::shared_ptr<Conn>> conns = TakeHeld(*stuck);
      lock.unlock();
      Submit([this, conns = std::move(conns)]() mutable { send_held_(conns); }, true);
      lock.lock();
    }
  }

  // How long a thread started past the core count waits for work.
  static constexpr std::chrono::seconds kExtraIdleExit{2};
  // The key of the pool's own wake-up in the parked set.
  static constexpr std::uint64_t kWakeKey = 0;
  // Readable descriptors taken from the set at once.
  static constexpr int kPollBatch = 64;
  // How long the set is polled before a wait (see Poll).
  static constexpr std::chrono::microseconds kSpin{100};
  // Answers a thread holds at most (see Hold), and for how long before it
  // sends them between two tasks.
  static constexpr std::size_t kMaxHeld = kPollBatch;
  static constexpr std::chrono::microseconds kHoldFor{200};

  // One thread of the pool, on that thread's stack.
  struct Worker {
    pid_t tid = 0;
    bool busy = false;     // guarded by mu_: running a task
    bool waiting = false;  // guarded by mu_: inside a ClientWait
    std::chrono::steady_clock::time_point started{};  // guarded by mu_: of the task running
    std::atomic<bool> short_wait{false};
    // Connections whose answers this thread holds (see Hold), and their
    // count, which the thread itself may read without the lock.
    std::mutex held_mu;
    std::vector<std::shared_ptr<Conn>> held;  // guarded by held_mu
    std::chrono::steady_clock::time_point held_since{};  // guarded by held_mu: of held.front()
    std::atomic<std::size_t> held_n{0};       // written under held_mu
  };
  static thread_local Worker* self_;  // this thread's entry, when a pool thread

  static thread_local HandlerPool* current_;  // the pool this thread belongs to
  static thread_local int depth_;             // nested ClientWaits on this thread

  const std::size_t max_;
  const std::size_t core_;
  const std::size_t cpus_ = UsableCores();
  const std::size_t max_waiting_;
  const std::chrono::seconds idle_exit_;
  const std::chrono::milliseconds stall_time_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::condition_variable watch_cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::vector<Worker*> workers_;             // guarded by mu_
  std::size_t threads_ = 0;                  // guarded by mu_
  std::uint64_t finished_ = 0;               // guarded by mu_: tasks run to their end
  bool watching_ = false;                    // guarded by mu_: Watch is timing the queue
  std::thread watcher_;                      // started under mu_, joined by the destructor
  std::size_t idle_ = 0;                     // guarded by mu_
  std::size_t waiting_ = 0;                  // guarded by mu_: threads inside a ClientWait
  bool stopping_ = false;                    // guarded by mu_
  // The parked set (see EnableParking): -1 when not used.
  int ep_ = -1;
  int ev_ = -1;
  std::function<void(std::uint64_t)> ready_;
  std::function<int()> sweep_;
  std::function<void(std::vector<std::shared_ptr<Conn>>&)> send_held_;
  std::atomic<long> parked_{0};
  std::atomic<std::size_t> queue_len_{0};  // queue_.size(), for reading without mu_
  std::atomic<long> held_total_{0};        // answers held by all threads
  bool poller_ = false;        // guarded by mu_: a thread waits on the set
  bool spin_ = false;          // guarded by mu_: the last wait on the set ended within kSpin
  bool wake_pending_ = false;  // guarded by mu_: ev_ written and not yet read
};

thread_local HandlerPool* HandlerPool::current_ = nullptr;
thread_local int HandlerPool::depth_ = 0;
thread_local HandlerPool::Worker* HandlerPool::self_ = nullptr;

class ServerImpl : public Server {
 public:
  ServerImpl(Handler handler, Options options)
      : handler_(std::move(handler)),
        opts_(std::move(options)),
        work_(asio::make_work_guard(ioc_)),
        acceptor_(asio::make_strand(ioc_)) {
    if (opts_.io_threads == 0) opts_.io_threads = 1;
    if (opts_.pool == nullptr) {
      std::size_t core = opts_.core_handler_threads;
      if (core == 0) core = std::max<std::size_t>(2, UsableCores());
      own_pool_ = std::make_unique<HandlerPool>(core, opts_.handler_threads, opts_.body_reader_threads,
                                                std::chrono::seconds(30), opts_.stall_time);
      if (opts_.worker_linger.count() > 0) {
        own_pool_->EnableParking([this](std::uint64_t key) { Resume(key); }, [this] { return SweepParked(); },
                                 [this](std::vector<std::shared_ptr<Conn>>& conns) { SendHeld(conns); });
      }
    }
  }

  ~ServerImpl() override {
    (void)Shutdown(std::chrono::milliseconds(0));
    {
      std::unique_lock lock(mu_);
      idle_cv_.wait(lock, [&] { return active_ == 0; });
    }
    // Tasks of the pool use it until they end.
    if (own_pool_) own_pool_->Stop();
    own_pool_.reset();
    StopLoop();
    std::lock_guard lock(mu_);
    conns_.clear();
  }

  base::Result<int> Listen(std::string_view host, int port) override {
    beast::error_code ec;
    asio::ip::address addr;
    if (host.empty()) {
      addr = asio::ip::address_v4::any();
    } else {
      std::string h(host);
      if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
      addr = asio::ip::make_address(h, ec);
      if (ec) {
        tcp::resolver resolver(ioc_);
        auto results = resolver.resolve(h, "", ec);
        if (ec || results.empty()) {
          return base::Failf("lookup {}: {}", host, ec ? ec.message() : "no such host");
        }
        addr = results.begin()->endpoint().address();
      }
    }
    tcp::endpoint ep(addr, static_cast<unsigned short>(port));
    auto fail = [&](std::string_view op) { return base::Fail(base::FromErrno(ec.value(), op)); };
    acceptor_.open(ep.protocol(), ec);
    if (ec) return fail("socket");
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor_.bind(ep, ec);
    if (ec) {
      beast::error_code ignored;
      acceptor_.close(ignored);
      return fail("bind");
    }
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      beast::error_code ignored;
      acceptor_.close(ignored);
      return fail("listen");
    }
    port_ = acceptor_.local_endpoint(ec).port();
    return port_.load();
  }

  void Start() override {
    if (!BeginServing()) return;
    std::lock_guard lock(threads_mu_);
    for (std::size_t i = 0; i < opts_.io_threads; ++i) {
      threads_.emplace_back([this] { base::RunThreadBody("http-io", [this] { RunLoop(); }); });
    }
  }

  void Serve() override {
    if (!BeginServing()) return;
    {
      std::lock_guard lock(threads_mu_);
      for (std::size_t i = 1; i < opts_.io_threads; ++i) {
        threads_.emplace_back([this] { base::RunThreadBody("http-io", [this] { RunLoop(); }); });
      }
    }
    RunLoop();
  }

  base::Status Shutdown(std::chrono::milliseconds grace) override {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return base::Ok();
      stopping_ = true;
    }
    CloseAcceptor();
    std::vector<std::shared_ptr<Conn>> conns;
    {
      std::lock_guard lock(mu_);
      conns.assign(conns_.begin(), conns_.end());
    }
    for (auto& c : conns) {
      asio::post(c->socket.get_executor(), [this, c] {
        if (!c->active) Close(c);
      });
    }
    std::size_t still_running = 0;
    {
      std::unique_lock lock(mu_);
      idle_cv_.wait_for(lock, grace, [&] { return active_ == 0; });
      still_running = active_;
    }
    if (still_running > 0) root_.Cancel();
    // Whatever is still open now is cut at the socket, which also wakes a
    // handler blocked in a read or write on it.
    {
      std::lock_guard lock(mu_);
      conns.assign(conns_.begin(), conns_.end());
    }
    for (auto& c : conns) Cut(*c);
    StopLoop();
    if (still_running > 0) {
      return base::Fail(base::Errorf(kShutdownTimeout,
                                     "http: server shutdown timed out after {}ms with {} requests running",
                                     grace.count(), still_running));
    }
    return base::Ok();
  }

  int port() const override { return port_; }

  // --- used by the connection code ---

  void Log(std::string_view line) {
    if (opts_.error_log) opts_.error_log(line);
  }

  // Runs the network loop on this thread. A completion that throws is caught
  // where it runs (the connection is closed there); this only keeps a stray
  // exception from ending the thread, and with it the process.
  void RunLoop() {
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        Log(fmt::format("http: network thread caught: {}", e.what()));
      } catch (...) {
        Log("http: network thread caught an unknown exception");
      }
    }
  }

  // Takes n bytes of the prefetch budget; false when it is spent.
  bool Reserve(std::size_t n) {
    std::size_t cur = prefetch_used_.load();
    do {
      if (cur + n > opts_.prefetch_total_bytes) return false;
    } while (!prefetch_used_.compare_exchange_weak(cur, cur + n));
    return true;
  }
  void Release(Conn& c) {
    if (std::size_t n = c.reserved.exchange(0)) prefetch_used_ -= n;
  }

  // Hands freed memory back to the system after a large body, rarely.
  void MaybeTrim() {
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto last = last_trim_.load();
    if (now - last < std::chrono::steady_clock::duration(kTrimInterval).count()) return;
    if (!last_trim_.compare_exchange_strong(last, now)) return;
    malloc_trim(0);
  }

  struct Outcome {
    bool keep = false;    // the connection can carry the next request
    bool linger = false;  // request bytes may still arrive: drain before closing
    bool large = false;   // the body was large: give freed memory back
  };
  enum class Next { kRequest, kHandedBack };

  void NewParser(Conn& c);
  // Runs fn for connection c on the network side; anything it throws is
  // logged and ends that connection only.
  template <class F>
  void Guard(const std::shared_ptr<Conn>& c, F&& fn);
  // Arms c's timer to run fn after d (on the strand); Disarm stops it.
  void Arm(const std::shared_ptr<Conn>& c, std::chrono::steady_clock::duration d, std::function<void()> fn);
  void Disarm(Conn& c);
  // On the connection's strand: waits for the next request header.
  void ReadHeader(const std::shared_ptr<Conn>& c, bool fresh);
  void ContinueHeader(const std::shared_ptr<Conn>& c);
  // Arms the header or idle timer and reads on for the header; false when
  // the header's time is up (the caller closes). On the strand, or by the
  // worker handing the connection back (nothing else uses it then).
  bool WaitForHeader(const std::shared_ptr<Conn>& c);
  void HeaderError(const std::shared_ptr<Conn>& c, beast::error_code ec);
  // Whether req's body is to be read before its handler runs.
  bool WantsPrefetch(Conn& c, const Request& req);
  // On the strand: reads the body (see WantsPrefetch), then dispatches.
  void Prefetch(const std::shared_ptr<Conn>& c, std::shared_ptr<Request> req);
  // On the strand: hands the request to a handler task.
  void Dispatch(const std::shared_ptr<Conn>& c, Request req);
  // Fills req (new, or emptied by Recycle) with the request whose header the
  // parser holds; 0, or the status to refuse it with.
  int BuildRequest(Conn& c, Request& req);
  // On a worker: runs requests of one connection until it goes back to the
  // network threads.
  void ServeConn(const std::shared_ptr<Conn>& c, Request req);
  // Leaves req emptied by Recycle, its storage kept for the next request.
  Outcome RunHandler(const std::shared_ptr<Conn>& c, Request& req);
  // With `resume`, c comes from the parked set and its parser is set up.
  Next NextInWorker(const std::shared_ptr<Conn>& c, Request& out, bool resume = false);
  // Gives c back to the network threads to wait for its next header (from
  // the connection's owner, not the strand).
  Next HandBack(const std::shared_ptr<Conn>& c);
  // A connection answered and kept alive waits for its next request in the
  // handler pool's parked set for up to worker_linger, costing no thread;
  // one then quiet goes back to the network threads, which keep its idle
  // time-out. kReadAgain: bytes arrived while it was being served, so it is
  // not parked; kFailed: it could not be (the caller owns it either way).
  enum class ParkResult { kParked, kReadAgain, kFailed };
  ParkResult Park(const std::shared_ptr<Conn>& c);
  // Takes the connection parked under key; null when it is not parked (an
  // owner serving it then reads again before parking it).
  std::shared_ptr<Conn> TakeParked(std::uint64_t key);
  // Takes c out of the parked set for good; by its owner.
  void LeaveParkSet(Conn& c);
  // On a pool thread: serves the parked connection that became readable.
  void Resume(std::uint64_t key);
  // Sends c's held answer, waiting for room in the socket or not (kPending:
  // the rest of it is still held).
  enum class HeldSend { kSent, kPending, kFailed };
  HeldSend SendHeldAnswer(Conn& c, bool wait);
  // After a held answer was sent: the connection waits for its next request.
  void AfterHeld(const std::shared_ptr<Conn>& c);
  // Sends the held answers of conns and takes each connection on.
  void SendHeld(std::vector<std::shared_ptr<Conn>>& conns);
  // Hands back connections parked past worker_linger; returns the
  // milliseconds until the next one is due, or -1.
  int SweepParked();
  void Close(const std::shared_ptr<Conn>& c);
  // A worker waiting for the next request on its connection takes the
  // descriptor out of the network loop first: the loop is told of every
  // arrival on a registered socket (edge-triggered), pending read or not, so
  // each request the worker reads itself would also wake a network thread.
  // Reattach hands it back before the network side uses the socket again;
  // false when the loop refused it (Close then closes the descriptor).
  // Only by the connection's owner.
  void Detach(Conn& c);
  bool Reattach(Conn& c);
  // Hands c back to its strand to run fn there, reattached first.
  template <class F>
  void PostBack(const std::shared_ptr<Conn>& c, F fn);
  void LingerClose(const std::shared_ptr<Conn>& c);
  void Drain(const std::shared_ptr<Conn>& c, std::shared_ptr<std::array<char, 16 * 1024>> buf);

  DisconnectWatcher& watcher() { return watcher_; }

 private:
  bool BeginServing() {
    {
      std::lock_guard lock(mu_);
      if (serving_ || stopping_) return false;
      serving_ = true;
    }
    asio::post(acceptor_.get_executor(), [this] { Accept(); });
    return true;
  }

  void Accept() {
    acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket sock) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (ec) {
        // Out of descriptors the pending connection stays queued and every
        // retry fails at once: wait longer each time, and say so rarely.
        accept_backoff_ = accept_backoff_.count() == 0 ? kAcceptBackoffMin
                                                       : std::min(accept_backoff_ * 2, kAcceptBackoffMax);
        auto now = std::chrono::steady_clock::now();
        if (!accept_logged_ || now - last_accept_log_ >= kAcceptLogInterval) {
          Log(accept_errors_ > 0
                  ? fmt::format("http: accept error: {}; retrying in {}ms ({} more since the last report)",
                                ec.message(), accept_backoff_.count(), accept_errors_)
                  : fmt::format("http: accept error: {}; retrying in {}ms", ec.message(), accept_backoff_.count()));
          accept_logged_ = true;
          last_accept_log_ = now;
          accept_errors_ = 0;
        } else {
          ++accept_errors_;
        }
        auto t = std::make_shared<asio::steady_timer>(acceptor_.get_executor(), accept_backoff_);
        t->async_wait([this, t](beast::error_code) {
          if (acceptor_.is_open()) Accept();
        });
        return;
      }
      accept_backoff_ = std::chrono::milliseconds(0);
      beast::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      auto c = std::make_shared<Conn>(this, std::move(sock));
      auto ep = c->socket.remote_endpoint(ignored);
      c->remote = ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                       : fmt::format("{}:{}", ep.address().to_string(), ep.port());
      auto lep = c->socket.local_endpoint(ignored);
      c->v6 = lep.address().is_v6();
      c->local = lep.address().is_v6()
                     ? fmt::format("[{}]:{}", lep.address().to_string(), lep.port())
                     : fmt::format("{}:{}", lep.address().to_string(), lep.port());
      bool refuse = false;
      {
        std::lock_guard lock(mu_);
        if (stopping_) {
          refuse = true;
        } else {
          conns_.insert(c);
        }
      }
      if (refuse) {
        Close(c);
        return;
      }
      asio::post(c->socket.get_executor(), [this, c] { ReadHeader(c, true); });
      Accept();
    });
  }

  void CloseAcceptor() {
    bool serving;
    {
      std::lock_guard lock(mu_);
      serving = serving_ && !loop_stopped_;
    }
    if (!serving) {
      beast::error_code ignored;
      acceptor_.close(ignored);
      return;
    }
    std::promise<void> done;
    asio::post(acceptor_.get_executor(), [&] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      done.set_value();
    });
    done.get_future().wait();
  }

  void Cut(Conn& c) {
    std::lock_guard lock(c.fd_mu);
    if (!c.closed && c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  }

  void StopLoop() {
    {
      std::lock_guard lock(mu_);
      loop_stopped_ = true;
    }
    work_.reset();
    ioc_.stop();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(threads_mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) {
      if (t.get_id() != std::this_thread::get_id()) t.join();
      else t.detach();
    }
  }

 public:
  // Request bookkeeping, used by RunHandler.
  // These run several times per request on every thread, so they use
  // atomics instead of mu_; only a shutdown waiting for the count needs the
  // lock and the wake-up. (Shutdown sets stopping_ before it reads active_,
  // End lowers active_ before it reads stopping_: one of them sees the other.)
  void Begin() { ++active_; }
  void End() {
    if (--active_ == 0 && stopping_) {
      std::lock_guard lock(mu_);
      idle_cv_.notify_all();
    }
  }
  bool stopping() const { return stopping_; }
  std::size_t queued() const { return queued_; }
  bool MayHold() const { return own_pool_ && own_pool_->MayHold(); }
  void Forget(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu_);
    conns_.erase(c);
  }
  base::Context NewRequestContext() { return root_.WithCancel(); }
  const Options& options() const { return opts_; }
  void Submit(std::function<void()> fn) {
    if (own_pool_) {
      own_pool_->Submit(std::move(fn));
    } else {
      opts_.pool->Submit(std::move(fn));
    }
  }
  const Handler& handler() const { return handler_; }

 private:
  asio::io_context ioc_;  // first: outlives every socket and timer below
  Handler handler_;
  Options opts_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  std::atomic<int> port_{0};
  base::Context root_ = base::Context::Background().WithCancel();
  DisconnectWatcher watcher_;

  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::set<std::shared_ptr<Conn>> conns_;  // guarded by mu_
  std::atomic<std::size_t> active_{0};     // handler tasks queued or running
  std::atomic<std::size_t> queued_{0};     // handler tasks not yet started
  std::atomic<std::size_t> prefetch_used_{0};
  std::atomic<std::chrono::steady_clock::rep> last_trim_{0};
  bool serving_ = false;                   // guarded by mu_
  std::atomic<bool> stopping_{false};      // written under mu_
  bool loop_stopped_ = false;              // guarded by mu_

  std::mutex threads_mu_;
  std::vector<std::thread> threads_;  // guarded by threads_mu_

  // On the acceptor's strand only.
  std::chrono::milliseconds accept_backoff_{0};
  std::chrono::steady_clock::time_point last_accept_log_{};
  std::size_t accept_errors_ = 0;  // failures not yet reported
  bool accept_logged_ = false;

  // Connections in the parked set (see Park), one slot each for as long as
  // they are registered: a key is the slot's generation (high half, never 0)
  // and index, so a readiness that comes after the slot was given up finds
  // another generation. The order of parking is the order of deadlines; an
  // entry counts only while its slot is parked with the same sequence.
  enum class SlotState { kFree, kParked, kOwned, kOwnedPending };
  struct ParkSlot {
    std::shared_ptr<Conn> conn;
    std::uint32_t gen = 0;
    SlotState state = SlotState::kFree;
    std::uint64_t seq = 0;
  };
  struct ParkEntry {
    std::uint64_t key;
    std::uint64_t seq;
    std::chrono::steady_clock::time_point deadline;
  };
  std::mutex park_mu_;
  std::vector<ParkSlot> park_slots_;      // guarded by park_mu_
  std::vector<std::uint32_t> park_free_;  // guarded by park_mu_
  std::deque<ParkEntry> park_order_;      // guarded by park_mu_
  std::uint64_t park_seq_ = 0;            // guarded by park_mu_

  std::unique_ptr<HandlerPool> own_pool_;
};

// The body of one request, read from the connection by the handler's task
// (after what the network threads may already have read of it).
class NetBody : public detail::BodySource {
 public:
  NetBody(std::shared_ptr<Conn> c, bool expect_continue, std::optional<std::uint64_t> declared,
          std::optional<std::string> prefix, std::chrono::milliseconds idle)
      : c_(std::move(c)),
        expect_continue_(expect_continue),
        declared_(declared),
        idle_(idle),
        prefix_(std::move(prefix).value_or(std::string())) {}

  base::Result<std::string> ReadAll(std::size_t limit) override {
    std::lock_guard lock(mu_);
    if (cached_) {
      if (cached_->size() > limit) return Refuse();
      return *cached_;
    }
    if (failed_) return base::Fail(*failed_);
    auto& parser = *c_->parser;
    if (declared_ && *declared_ > limit) return Refuse();
    if (parser.is_done()) {
      if (prefix_.size() > limit) return Refuse();
      cached_ = std::move(prefix_);
      return *cached_;
    }
    std::optional<HandlerPool::ClientWait> wait;  // taken before the first wait for the client
    if (expect_continue_ && !sent_continue_) {
      // Turned away before the client is asked for its body, when too many
      // threads wait for bodies already.
      if (!answer_started_ && !wait.emplace().ok()) return Busy();
      sent_continue_ = true;
      if (answer_started_) {
        // The final answer is already on its way; the client must not send
        // the body now.
        failed_ = base::Errorf("http: request body read after the answer started");
        return base::Fail(*failed_);
      }
      const std::string_view piece = "HTTP/1.1 100 Continue\r\n\r\n";
      if (auto ec = WriteAll(*c_, {&piece, 1})) return IoFailed(fmt::format("write: {}", ec.message()));
    }
    std::string out = std::move(prefix_);
    for (;;) {
      if (out.size() > limit) return Refuse();
      std::size_t room = limit - out.size();
      if (room < std::numeric_limits<std::size_t>::max()) ++room;  // one more shows the overrun
      beast::error_code ec;
      try {
        ec = PumpBuffered(*c_, &out, room);
      } catch (const std::exception& e) {
        return IoFailed(fmt::format("read body: {}", e.what()));
      }
      if (ec) return IoFailed(fmt::format("read body: {}", ec.message()));
      if (out.size() > limit) return Refuse();
      if (parser.is_done()) break;
      if (!wait && !wait.emplace().ok()) return Busy();
      switch (WaitAndRead(*c_, idle_)) {
        case ReadWait::kData: break;
        case ReadWait::kTimeout: return TimedOut();
        case ReadWait::kClosed: return IoFailed("read body: unexpected end of stream");
      }
    }
    cached_ = std::move(out);
    if (on_complete_) on_complete_();
    return *cached_;
  }

  // Runs once the body has been read to its end (not for an empty body,
  // which is complete from the start).
  void OnComplete(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    on_complete_ = std::move(fn);
  }

  // Reads and drops what is left of a body nobody read, when that is known to
  // be at most `max` bytes, so the connection can carry another request.
  // True when the connection is then at the start of the next request.
  bool Drain(std::size_t max) {
    std::lock_guard lock(mu_);
    auto& parser = *c_->parser;
    if (cached_ || parser.is_done()) return true;
    // A body refused for its size ends the connection, as does a client
    // still waiting for "100 Continue" (it sends nothing more).
    if (failed_ || (expect_continue_ && !sent_continue_) || parser.chunked()) return false;
    auto left = parser.content_length_remaining();
    if (!left || *left > max) return false;
    std::optional<HandlerPool::ClientWait> wait;
    while (!parser.is_done()) {
      std::size_t room = max + 1;
      try {
        if (PumpBuffered(*c_, nullptr, room)) return false;
      } catch (const std::exception&) {
        return false;
      }
      if (parser.is_done()) break;
      // Too many threads wait for clients already: the connection ends
      // after the answer instead.
      if (!wait && !wait.emplace().ok()) return false;
      if (WaitAndRead(*c_, idle_) != ReadWait::kData) {
        io_failed_ = true;
        return false;
      }
    }
    return true;
  }

  // Whether the connection is at the start of the next request.
  bool Complete() {
    std::lock_guard lock(mu_);
    return CompleteLocked();
  }
  // Whether bytes of this body may still be on their way to us.
  bool Unread() {
    std::lock_guard lock(mu_);
    if (cached_ || c_->parser->is_done()) return false;
    // A client still waiting for "100 Continue" sends nothing more.
    return !(expect_continue_ && !sent_continue_);
  }
  // Whether a read was refused for the body's size: the connection ends.
  bool Refused() {
    std::lock_guard lock(mu_);
    return refused_;
  }
  // The status the server answered with itself (408 or 503), 0 when none:
  // the handler's answer must not follow.
  int ServerAnswered() {
    std::lock_guard lock(mu_);
    return server_answered_;
  }
  void AnswerStarted() {
    std::lock_guard lock(mu_);
    answer_started_ = true;
  }
  // What the answer's header needs, told under one lock: the status the
  // server answered with itself (see ServerAnswered; the answer has not
  // started then), else the answer counts as started (AnswerStarted) and
  // whether the connection must end with it (not Complete(), or Refused()).
  struct AnswerStart {
    int server_answered = 0;
    bool must_close = false;
  };
  AnswerStart StartAnswer() {
    std::lock_guard lock(mu_);
    if (server_answered_) return {server_answered_, false};
    answer_started_ = true;
    return {0, !CompleteLocked() || refused_};
  }
  // Complete(), Refused(), Unread() and size() at once, for the end of the
  // request.
  struct Ending {
    bool complete = false;
    bool refused = false;
    bool unread = false;
    std::size_t size = 0;
  };
  Ending End() {
    std::lock_guard lock(mu_);
    const bool at_end = cached_.has_value() || c_->parser->is_done();
    return {!io_failed_ && at_end, refused_, !at_end && !(expect_continue_ && !sent_continue_),
            cached_ ? cached_->size() : 0};
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return cached_ ? cached_->size() : 0;
  }

 private:
  bool CompleteLocked() const {
    if (io_failed_) return false;
    return cached_.has_value() || c_->parser->is_done();
  }
  base::Result<std::string> Refuse() {
    refused_ = true;
    if (!failed_) failed_ = TooLarge();
    return base::Fail(TooLarge());
  }
  base::Result<std::string> IoFailed(std::string text) {
    failed_ = base::Error(kConnectionClosed, std::move(text));
    io_failed_ = true;
    return base::Fail(*failed_);
  }
  base::Result<std::string> TimedOut() { return AnswerAndFail(kBodyTimeout, 408); }
  // Too many threads wait for their clients' bodies: this one is not read.
  base::Result<std::string> Busy() { return AnswerAndFail(kBodyReadersBusy, 503); }
  // Fails the read and its connection, and answers the client with status
  // unless the handler's answer has started.
  base::Result<std::string> AnswerAndFail(const base::ErrorKind& kind, int status) {
    io_failed_ = true;
    failed_ = base::Error(kind, kind.name);
    if (!answer_started_) {
      answer_started_ = true;
      server_answered_ = status;
      const std::string answer = FixedAnswer(status);
      const std::string_view piece = answer;
      (void)WriteAll(*c_, {&piece, 1});
    }
    return base::Fail(*failed_);
  }

  std::mutex mu_;
  std::shared_ptr<Conn> c_;
  const bool expect_continue_;
  const std::optional<std::uint64_t> declared_;
  const std::chrono::milliseconds idle_;
  std::string prefix_;                   // guarded by mu_: read before the handler ran
  bool sent_continue_ = false;           // guarded by mu_
  bool answer_started_ = false;          // guarded by mu_
  bool refused_ = false;                 // guarded by mu_
  int server_answered_ = 0;             // guarded by mu_
  std::optional<std::string> cached_;    // guarded by mu_
  std::optional<base::Error> failed_;    // guarded by mu_
  bool io_failed_ = false;               // guarded by mu_: the connection itself failed
  std::function<void()> on_complete_;    // guarded by mu_
};

// The writer handed to a handler. One thread at a time (see the header).
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(std::shared_ptr<Conn> c, std::shared_ptr<NetBody> body, base::Context ctx, bool head,
             bool http11, bool keep_alive)
      : c_(std::move(c)),
        body_(std::move(body)),
        ctx_(std::move(ctx)),
        head_(head),
        http11_(http11),
        close_(!keep_alive) {
    // The connection's buffer and header fields from its last answer, so a
    // small answer allocates nothing for its body or its usual fields.
    buf_.swap(c_->write_buf);
    header_ = std::move(c_->answer_header);
  }
  ~ConnWriter() override {
    HeaderMap& fields = wrote_header_ ? sent_header_ : header_;
    if (fields.fields().capacity() <= kKeepFields) {
      fields.clear();
      c_->answer_header = std::move(fields);
    }
    if (buf_.capacity() > kKeepWriteBuffer) return;
    buf_.clear();
    c_->write_buf.swap(buf_);
  }
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  HeaderMap& Header() override {
    if (header_taken_) {
      // Changes after the status have no effect: they go to a copy.
      header_ = sent_header_;
      header_taken_ = false;
    }
    return header_;
  }

  void WriteHeader(int status) override {
    if (wrote_header_) return;
    if (status < 100 || status > 999) status = 500;
    wrote_header_ = true;
    status_ = status;
    // The fields are taken, not copied: Header() copies them back only when
    // asked for after this.
    sent_header_ = std::move(header_);
    header_.clear();
    header_taken_ = true;
    std::string_view cl = sent_header_.Find("Content-Length");
    if (!cl.empty()) {
      std::int64_t n = 0;
      bool ok = true;
      for (char ch : cl) {
        if (ch < '0' || ch > '9' || n > (INT64_MAX - 9) / 10) {
          ok = false;
          break;
        }
        n = n * 10 + (ch - '0');
      }
      if (ok) {
        declared_ = n;
      } else {
        DropSent("Content-Length");
      }
    }
    if (!BodyAllowed()) DropSent("Transfer-Encoding");
  }

  base::Result<std::size_t> Write(std::string_view bytes) override {
    if (auto st = Admit(bytes.size()); !st) return base::Fail(st.error());
    if (head_ && !BodyAllowed()) return bytes.size();
    // A large piece goes out as it is, behind what is buffered, never copied.
    if (buf_.size() + bytes.size() >= kWriteBuffer) {
      if (auto st = Send(false, bytes); !st) return base::Fail(st.error());
      return bytes.size();
    }
    buf_.append(bytes);
    return bytes.size();
  }

  base::Result<std::size_t> WriteOwned(std::string&& bytes) override {
    // Only the first piece of a body that is buffered whole is taken as it
    // is; the connection keeps its own buffer for its next answer.
    if (!buf_.empty() || bytes.size() >= kWriteBuffer) return Write(bytes);
    const std::size_t n = bytes.size();
    if (auto st = Admit(n); !st) return base::Fail(st.error());
    if (head_ && !BodyAllowed()) return n;
    c_->write_buf.swap(buf_);
    buf_.swap(bytes);
    return n;
  }

  base::Status Flush() override {
    if (!wrote_header_) WriteHeader(200);
    if (failed_) return base::Fail(*failed_);
    return Send(false);
  }

  // Ends the answer after the handler returned.
  void Finish() {
    if (!wrote_header_) WriteHeader(200);
    if (failed_) return;
    (void)Send(true);
  }

  // Whether the connection can carry another request.
  bool Reusable() const { return !failed_ && !close_; }
  bool header_sent() const { return header_sent_; }
  void Fail500() {
    if (header_sent_) {
      // Too late for a status: the client must see a broken answer.
      close_ = true;
      failed_ = base::Errorf("handler failed");
      return;
    }
    header_.clear();
    header_taken_ = false;
    wrote_header_ = false;
    buf_.clear();
    written_ = 0;
    declared_ = -1;
    close_ = true;
    WriteError(*this, "Internal Server Error", 500);
  }

 private:
  bool BodyAllowed() const {
    return !head_ && !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304;
  }

  // The checks every body write passes first; counts the bytes as written.
  // A HEAD answer takes the bytes and sends none (the caller's to tell).
  base::Status Admit(std::size_t size) {
    if (!wrote_header_) WriteHeader(200);
    if (failed_) return base::Fail(*failed_);
    if (!BodyAllowed()) {
      if (head_) return base::Ok();
      return base::Failf("http: request method or response status code does not allow body");
    }
    if (declared_ >= 0 && written_ + static_cast<std::int64_t>(size) > declared_) {
      return base::Failf("http: wrote more than the declared Content-Length");
    }
    written_ += static_cast<std::int64_t>(size);
    return base::Ok();
  }

  // Leaves a field out of the answer while Header() keeps showing it.
  void DropSent(std::string_view name) {
    if (!sent_header_.Has(name)) return;
    (void)Header();
    sent_header_.Del(name);
  }

  // Sends the header when due, the buffered bytes followed by `more`, and
  // with `final` the end of the body.
  base::Status Send(bool final, std::string_view more = {}) {
    std::string& out = c_->head_buf;
    out.clear();
    const bool whole = final && !header_sent_;
    if (!header_sent_) {
      const NetBody::AnswerStart start = body_->StartAnswer();
      if (start.server_answered) return AlreadyAnswered(start.server_answered);
      bool allowed = BodyAllowed();
      if (declared_ < 0 && allowed) {
        if (final) {
          declared_ = written_;
          add_length_ = true;  // after the handler's fields, as if set last
        } else if (http11_) {
          chunked_ = true;
        } else {
          close_ = true;  // the end of the body is the end of the connection
        }
      }
      if (sent_header_.Find("Connection").find("close") != std::string_view::npos) close_ = true;
      // Bytes of the request body that nobody read would be taken for the
      // next request: say now that the connection ends with this answer.
      if (start.must_close) close_ = true;
      HeaderBlock(out);
      header_sent_ = true;
    } else if (int answered = body_->ServerAnswered()) {
      return AlreadyAnswered(answered);
    }
    const std::size_t body = buf_.size() + more.size();
    std::string tail;
    if (body > 0 && chunked_) {
      out += fmt::format("{:x}\r\n", body);
      tail = "\r\n";
    }
    if (final) {
      if (chunked_) tail += "0\r\n\r\n";
      // A body shorter than declared leaves the client waiting for the rest.
      if (BodyAllowed() && declared_ >= 0 && written_ != declared_) close_ = true;
    }
    if (out.empty() && body == 0 && tail.empty()) return base::Ok();
    if (whole && more.empty() && tail.empty() && !close_ && buf_.size() <= kKeepWriteBuffer &&
        c_->server->MayHold()) {
      // The whole answer, sent by the server with others (see
      // HandlerPool::Hold). The body's buffer goes with it and comes back
      // to the connection once sent. Only a small one: many large ones
      // held at once would each keep memory the heap does not give back.
      c_->held_head.swap(out);
      c_->held_body = std::move(buf_);
      buf_ = std::string();
      c_->held = true;
      return base::Ok();
    }
    const std::array<std::string_view, 4> pieces{out, buf_, more, tail};
    auto ec = WriteAll(*c_, pieces);
    // A handler that streams its answer keeps no file it left to close.
    base::files::CloseQueued();
    buf_.clear();
    if (out.capacity() > kKeepWriteBuffer) std::string().swap(out);
    if (ec) {
      failed_ = base::Errorf(kConnectionClosed, "write: {}", ec.message());
      ctx_.Cancel();
      return base::Fail(*failed_);
    }
    return base::Ok();
  }

  base::Status AlreadyAnswered(int answered) {
    failed_ = base::Errorf(kConnectionClosed, "write: the request was already answered ({})",
                           answered == 408 ? "body timed out" : "server busy");
    return base::Fail(*failed_);
  }

  // Appends the status line and header fields to out.
  void HeaderBlock(std::string& out) {
    std::string_view reason = StatusText(status_);
    // Sized once for the usual answer: every response passes here.
    std::size_t want = 120;
    for (const auto& [k, v] : sent_header_.fields()) want += k.size() + v.size() + 4;
    out.reserve(want);
    char code[16];
    const std::string_view status(code, static_cast<std::size_t>(std::to_chars(code, code + sizeof code, status_).ptr - code));
    out += "HTTP/1.1 ";
    out += status;
    out += ' ';
    if (reason.empty()) {
      out += "status code ";
      out += status;
    } else {
      out += reason;
    }
    out += "\r\n";
    bool has_date = false, has_connection = false;
    for (const auto& [k, v] : sent_header_.fields()) {
      if (!ValidFieldName(k)) continue;
      std::string_view name = k;
      if (beast::iequals(name, "Transfer-Encoding")) continue;  // ours to set
      if (beast::iequals(name, "Date")) has_date = true;
      if (beast::iequals(name, "Connection")) {
        // A connection we are about to close is never offered for reuse.
        if (close_ && v.find("close") == std::string::npos) continue;
        has_connection = true;
      }
      out += k;
      out += ": ";
      AppendCleanFieldValue(out, v);
      out += "\r\n";
    }
    if (add_length_) {
      char n[24];
      out += "Content-Length: ";
      out.append(n, static_cast<std::size_t>(std::to_chars(n, n + sizeof n, declared_).ptr - n));
      out += "\r\n";
    }
    if (!has_date) {
      out += "Date: ";
      out += HttpDate();
      out += "\r\n";
    }
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    if (!has_connection) {
      if (close_) {
        out += "Connection: close\r\n";
      } else if (!http11_) {
        out += "Connection: keep-alive\r\n";
      }
    }
    out += "\r\n";
  }

  std::shared_ptr<Conn> c_;
  std::shared_ptr<NetBody> body_;
  base::Context ctx_;
  const bool head_;
  const bool http11_;
  HeaderMap header_;
  HeaderMap sent_header_;
  bool header_taken_ = false;  // header_ moved to sent_header_, not yet copied back
  bool add_length_ = false;    // the answer's Content-Length is ours: declared_
  bool wrote_header_ = false;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool close_;
  int status_ = 0;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  std::string buf_;
  std::optional<base::Error> failed_;
};

void WriteFixedAndClose(ServerImpl* s, const std::shared_ptr<Conn>& c, int status) {
  auto msg = std::make_shared<std::string>(FixedAnswer(status));
  asio::async_write(c->socket, asio::buffer(*msg), [s, c, msg](beast::error_code, std::size_t) {
    s->LingerClose(c);
  });
}

void ServerImpl::NewParser(Conn& c) {
  c.parser.emplace();
  c.parser->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(opts_.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  c.parser->body_limit(boost::none);
  c.header_deadline.reset();
}

template <class F>
void ServerImpl::Guard(const std::shared_ptr<Conn>& c, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    Log(fmt::format("http: connection from {} failed: {}", c->remote, e.what()));
    Close(c);
  } catch (...) {
    Log(fmt::format("http: connection from {} failed", c->remote));
    Close(c);
  }
}

void ServerImpl::Arm(const std::shared_ptr<Conn>& c, std::chrono::steady_clock::duration d,
                     std::function<void()> fn) {
  const std::uint64_t gen = ++c->timer_gen;
  c->timer.expires_after(d);
  c->timer.async_wait([this, c, gen, fn = std::move(fn)](beast::error_code ec) {
    if (ec || gen != c->timer_gen) return;
    Guard(c, fn);
  });
}

void ServerImpl::Disarm(Conn& c) {
  ++c.timer_gen;
  c.timer.cancel();
}

void ServerImpl::ReadHeader(const std::shared_ptr<Conn>& c, bool fresh) {
  if (stopping()) {
    Close(c);
    return;
  }
  c->active = 0;
  if (fresh) NewParser(*c);
  ContinueHeader(c);
}

// The parser's verdict on a header as an HTTP status: a field line too long
// to store is thrown as a length error.
int ParseFailureStatus(const std::exception& e) {
  return dynamic_cast<const std::length_error*>(&e) != nullptr ? 431 : 400;
}

void ServerImpl::ContinueHeader(const std::shared_ptr<Conn>& c) {
  Guard(c, [&] {
    using Clock = std::chrono::steady_clock;
    if (c->buffer.size() > 0) {
      if (!c->header_deadline && opts_.header_timeout.count() > 0) {
        c->header_deadline = Clock::now() + opts_.header_timeout;
      }
      beast::error_code ec;
      std::size_t used = 0;
      try {
        used = c->parser->put(c->buffer.data(), ec);
      } catch (const std::exception& e) {
        WriteFixedAndClose(this, c, ParseFailureStatus(e));
        return;
      }
      c->buffer.consume(used);
      if (ec && ec != http::error::need_more) {
        HeaderError(c, ec);
        return;
      }
      if (c->parser->is_header_done()) {
        if (stopping()) {
          Close(c);
          return;
        }
        Request req;
        if (int status = BuildRequest(*c, req)) {
          WriteFixedAndClose(this, c, status);
          return;
        }
        if (WantsPrefetch(*c, req)) {
          Prefetch(c, std::make_shared<Request>(std::move(req)));
        } else {
          Dispatch(c, std::move(req));
        }
        return;
      }
    }
    if (!WaitForHeader(c)) Close(c);
  });
}

bool ServerImpl::WaitForHeader(const std::shared_ptr<Conn>& c) {
  using Clock = std::chrono::steady_clock;
  if (c->header_deadline) {
    // A header trickling in must still be complete in time.
    auto left = *c->header_deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    Arm(c, left, [this, c] { Close(c); });
  } else if (opts_.idle_timeout.count() > 0) {
    Arm(c, opts_.idle_timeout, [this, c] {
      if (!c->active) Close(c);
    });
  }
  c->socket.async_read_some(c->buffer.prepare(kReadChunk), [this, c](beast::error_code ec, std::size_t n) {
    c->buffer.commit(n);
    Disarm(*c);
    if (ec) {
      Close(c);
      return;
    }
    ContinueHeader(c);
  });
  return true;
}

void ServerImpl::HeaderError(const std::shared_ptr<Conn>& c, beast::error_code ec) {
  if (ec == http::error::header_limit) {
    WriteFixedAndClose(this, c, 431);
  } else if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
             ec == asio::error::eof || ec == asio::error::operation_aborted ||
             ec == asio::error::connection_reset || ec == asio::error::bad_descriptor) {
    Close(c);
  } else {
    WriteFixedAndClose(this, c, 400);
  }
}

bool ServerImpl::WantsPrefetch(Conn& c, const Request& req) {
  if (opts_.prefetch_body_bytes == 0) return false;
  auto& p = *c.parser;
  if (p.is_done()) return false;  // no body
  // Such a client sends its body only once a handler asks for it.
  if (p.version() >= 11 && beast::iequals(req.header.Find("Expect"), "100-continue")) return false;
  std::size_t want = opts_.prefetch_body_bytes;
  if (auto n = p.content_length()) {
    // Larger bodies are left to the handler, which may refuse them unread.
    if (*n > want) return false;
    want = static_cast<std::size_t>(*n);
  }
  if (!Reserve(want)) return false;
  c.reserved = want;
  c.prefetched.emplace();
  return true;
}

void ServerImpl::Prefetch(const std::shared_ptr<Conn>& c, std::shared_ptr<Request> req) {
  Guard(c, [&] {
    c->active = 0;
    const std::size_t cap = c->reserved.load();
    std::size_t room = cap > c->prefetched->size() ? cap - c->prefetched->size() : 0;
    beast::error_code ec;
    try {
      ec = PumpBuffered(*c, &*c->prefetched, room);
    } catch (const std::exception& e) {
      WriteFixedAndClose(this, c, ParseFailureStatus(e));
      return;
    }
    if (ec) {
      WriteFixedAndClose(this, c, 400);
      return;
    }
    if (c->parser->is_done() || room == 0) {
      Dispatch(c, std::move(*req));
      return;
    }
    if (stopping()) {
      Close(c);
      return;
    }
    auto timed_out = std::make_shared<bool>(false);
    if (opts_.body_idle_timeout.count() > 0) {
      Arm(c, opts_.body_idle_timeout, [c, timed_out] {
        *timed_out = true;
        beast::error_code ignored;
        c->socket.cancel(ignored);  // the read below ends, and answers
      });
    }
    c->socket.async_read_some(c->buffer.prepare(kReadChunk),
                              [this, c, req, timed_out](beast::error_code ec, std::size_t n) {
                                c->buffer.commit(n);
                                Disarm(*c);
                                if (*timed_out) {
                                  WriteFixedAndClose(this, c, 408);
                                  return;
                                }
                                if (ec) {
                                  Close(c);
                                  return;
                                }
                                Prefetch(c, req);
                              });
  });
}

void ServerImpl::Dispatch(const std::shared_ptr<Conn>& c, Request req) {
  c->active = ++c->dispatches;
  Begin();
  ++queued_;
  try {
    Submit([this, c, req = std::move(req)]() mutable {
      --queued_;
      ServeConn(c, std::move(req));
    });
  } catch (...) {
    --queued_;
    End();
    throw;  // the connection is closed by the guard around us
  }
}

int ServerImpl::BuildRequest(Conn& c, Request& req) {
  auto& p = *c.parser;
  if (p.version() != 10 && p.version() != 11) return 505;
  req.method = std::move(p.method());
  req.target = std::move(p.target());
  req.proto = p.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req.header = std::move(p.header());
  // One Host, naming a host and port only: "127.0.0.1:p@evil.example" would
  // pass a check reading the part before the first colon.
  const std::string* host = nullptr;
  for (const auto& [name, value] : req.header.fields()) {
    if (!base::EqualFoldAscii(name, "Host")) continue;
    if (host != nullptr) return 400;
    host = &value;
  }
  req.host = host ? std::string(*host) : std::string();
  if (!ValidAuthority(req.host)) return 400;
  // A body framed by anything but chunked as the one and final coding
  // cannot be delimited here; guessing would run it as the next request.
  if (auto te = req.header.Values("Transfer-Encoding"); !te.empty()) {
    std::vector<std::string> codings;
    for (const auto& v : te) {
      std::string_view rest = v;
      while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
        codings.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    if (codings.size() != 1 || !beast::iequals(codings.front(), "chunked")) return 501;
    if (p.version() < 11 || !p.chunked()) return 400;
  }
  req.remote_addr = c.remote;
  req.local_addr = c.local;
  req.conn = c.facts;
  if (auto n = c.parser->content_length()) {
    req.content_length = static_cast<std::int64_t>(*n);
  } else if (!c.parser->chunked()) {
    req.content_length = 0;
  }
  if (req.target == "*") {
    req.path = "*";
    return 0;
  }
  if (PlainOriginPath(req.target)) {
    req.path = req.target;
    return 0;
  }
  auto u = req.target.starts_with('/') ? boost::urls::parse_origin_form(req.target)
                                       : boost::urls::parse_absolute_uri(req.target);
  if (!u) return 400;
  if (!req.target.starts_with('/')) {
    // The absolute form names the host in the target; it stands in for the
    // Host field, so every Host check applies to it.
    if (!u->has_authority() || u->has_userinfo() || u->encoded_host_and_port().empty()) {
      return 400;
    }
    std::string scheme = base_lower(u->scheme());
    if (scheme != "http" && scheme != "https") return 400;
    req.host = std::string(u->encoded_host_and_port());
    if (!ValidAuthority(req.host)) return 400;
  }
  req.path = u->path();
  if (req.path.empty()) req.path = "/";
  req.raw_query = std::string(u->encoded_query());
  return 0;
}

void ServerImpl::ServeConn(const std::shared_ptr<Conn>& c, Request req) {
  for (;;) {
    Outcome out = RunHandler(c, req);
    if (out.large) MaybeTrim();
    if (c->held) {
      if (out.keep) {
        // Sent with others; the connection goes on from there, and so
        // does the request count.
        own_pool_->Hold(c);
        return;
      }
      if (SendHeldAnswer(*c, true) != HeldSend::kSent) out.linger = false;
    }
    if (!out.keep) {
      PostBack(c, [this, c, linger = out.linger] {
        if (linger) {
          LingerClose(c);
        } else {
          Close(c);
        }
      });
      End();
      return;
    }
    if (NextInWorker(c, req) == Next::kRequest) continue;
    End();
    return;
  }
}

ServerImpl::HeldSend ServerImpl::SendHeldAnswer(Conn& c, bool wait) {
  HeldSend result = HeldSend::kSent;
  if (wait) {
    const std::array<std::string_view, 2> pieces{c.held_head, c.held_body};
    if (WriteAll(c, pieces)) result = HeldSend::kFailed;
  } else {
    // As much as the socket takes now: a client that reads nothing must
    // not hold up the answers sent with its own.
    iovec iov[2] = {{c.held_head.data(), c.held_head.size()}, {c.held_body.data(), c.held_body.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t sent;
    do {
      sent = c.fd < 0 ? (errno = EBADF, -1) : ::sendmsg(c.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      result = HeldSend::kFailed;
    } else {
      const auto n = static_cast<std::size_t>(std::max<ssize_t>(sent, 0));
      const std::size_t from_head = std::min(n, c.held_head.size());
      if (n < c.held_head.size() + c.held_body.size()) {
        // The rest waits for room, sent by a task of its own.
        c.held_head.erase(0, from_head);
        c.held_body.erase(0, n - from_head);
        return HeldSend::kPending;
      }
    }
  }
  c.held = false;
  c.held_head.clear();
  if (c.held_head.capacity() > kKeepWriteBuffer) std::string().swap(c.held_head);
  // The body's buffer serves the connection's next answer.
  c.held_body.clear();
  if (c.held_body.capacity() <= kKeepWriteBuffer && c.held_body.capacity() > c.write_buf.capacity()) {
    c.write_buf.swap(c.held_body);
  }
  std::string().swap(c.held_body);
  return result;
}

void ServerImpl::AfterHeld(const std::shared_ptr<Conn>& c) {
  Request req;
  if (NextInWorker(c, req) == Next::kRequest) {
    // A request that came right behind the answer is served as a task of
    // its own: the other connections of the batch are taken on first.
    Submit([this, c, r = std::make_shared<Request>(std::move(req))] { ServeConn(c, std::move(*r)); });
    return;
  }
  End();
}

void ServerImpl::SendHeld(std::vector<std::shared_ptr<Conn>>& conns) {
  // Every answer first, so the client is woken once for them all; then
  // each connection waits for its next request, as after any answer.
  for (auto& c : conns) {
    switch (SendHeldAnswer(*c, false)) {
      case HeldSend::kSent:
        continue;
      case HeldSend::kPending:
        Submit([this, c] {
          if (SendHeldAnswer(*c, true) == HeldSend::kSent) {
            AfterHeld(c);
            return;
          }
          PostBack(c, [this, c] { Close(c); });
          End();
        });
        break;
      case HeldSend::kFailed:
        PostBack(c, [this, c] { Close(c); });
        End();
        break;
    }
    c.reset();
  }
  for (const auto& c : conns) {
    if (c) AfterHeld(c);
  }
}

ServerImpl::Next ServerImpl::HandBack(const std::shared_ptr<Conn>& c) {
  // The network side waits for the rest: the read is started from here,
  // which needs no network thread woken; the connection is the strand's
  // once it is pending (its completion may even run before this returns).
  if (stopping() || !Reattach(*c)) {
    PostBack(c, [this, c] { ReadHeader(c, false); });
    return Next::kHandedBack;
  }
  std::uint64_t mine = c->active.load();
  bool waiting = false;
  try {
    waiting = WaitForHeader(c);
  } catch (const std::exception& e) {
    Log(fmt::format("http: connection from {} failed: {}", c->remote, e.what()));
  }
  if (!waiting) {
    asio::post(c->socket.get_executor(), [this, c] { Close(c); });
    return Next::kHandedBack;
  }
  // Unless a new request has been dispatched meanwhile.
  c->active.compare_exchange_strong(mine, 0);
  return Next::kHandedBack;
}

ServerImpl::ParkResult ServerImpl::Park(const std::shared_ptr<Conn>& c) {
  Detach(*c);
  if (!c->detached || c->fd < 0) return ParkResult::kFailed;
  const auto deadline = std::chrono::steady_clock::now() + opts_.worker_linger;
  std::uint64_t key;
  {
    std::lock_guard lock(park_mu_);
    if (c->park_key != 0) {
      auto& slot = park_slots_[static_cast<std::uint32_t>(c->park_key)];
      if (slot.state == SlotState::kOwnedPending) {
        slot.state = SlotState::kOwned;
        return ParkResult::kReadAgain;
      }
      slot.state = SlotState::kParked;
      slot.seq = ++park_seq_;
      park_order_.push_back({c->park_key, slot.seq, deadline});
      own_pool_->Parked(1);
      // From here on the connection may be taken by another thread at once.
      return ParkResult::kParked;
    }
    std::uint32_t idx;
    if (park_free_.empty()) {
      park_slots_.emplace_back();
      idx = static_cast<std::uint32_t>(park_slots_.size() - 1);
    } else {
      idx = park_free_.back();
      park_free_.pop_back();
    }
    auto& slot = park_slots_[idx];
    if (++slot.gen == 0) slot.gen = 1;
    slot.conn = c;
    slot.state = SlotState::kParked;
    slot.seq = ++park_seq_;
    key = (static_cast<std::uint64_t>(slot.gen) << 32) | idx;
    c->park_key = key;
    park_order_.push_back({key, slot.seq, deadline});
    own_pool_->Parked(1);
  }
  if (own_pool_->Park(c->fd, key)) return ParkResult::kParked;
  // Never registered, so nobody else can have taken it.
  (void)TakeParked(key);
  LeaveParkSet(*c);
  return ParkResult::kFailed;
}

std::shared_ptr<Conn> ServerImpl::TakeParked(std::uint64_t key) {
  const auto idx = static_cast<std::uint32_t>(key);
  const auto gen = static_cast<std::uint32_t>(key >> 32);
  std::lock_guard lock(park_mu_);
  if (idx >= park_slots_.size()) return nullptr;
  auto& slot = park_slots_[idx];
  if (slot.gen != gen) return nullptr;
  switch (slot.state) {
    case SlotState::kParked:
      slot.state = SlotState::kOwned;
      own_pool_->Parked(-1);
      return slot.conn;
    case SlotState::kOwned:
      slot.state = SlotState::kOwnedPending;
      return nullptr;
    default:
      return nullptr;
  }
}

void ServerImpl::LeaveParkSet(Conn& c) {
  if (c.park_key == 0 || !own_pool_) return;
  if (c.fd >= 0) own_pool_->Unpark(c.fd);
  std::shared_ptr<Conn> keep;  // let go outside the lock
  {
    std::lock_guard lock(park_mu_);
    const auto idx = static_cast<std::uint32_t>(c.park_key);
    auto& slot = park_slots_[idx];
    keep = std::move(slot.conn);
    if (slot.state == SlotState::kParked) own_pool_->Parked(-1);
    slot.state = SlotState::kFree;
    if (++slot.gen == 0) slot.gen = 1;
    park_free_.push_back(idx);
  }
  c.park_key = 0;
}

int ServerImpl::SweepParked() {
  using Clock = std::chrono::steady_clock;
  std::vector<std::shared_ptr<Conn>> due;
  int wait = -1;
  {
    std::lock_guard lock(park_mu_);
    if (park_order_.empty()) return -1;
    const auto now = Clock::now();
    while (!park_order_.empty()) {
      const ParkEntry e = park_order_.front();
      auto& slot = park_slots_[static_cast<std::uint32_t>(e.key)];
      if (slot.gen != static_cast<std::uint32_t>(e.key >> 32) || slot.state != SlotState::kParked ||
          slot.seq != e.seq) {
        park_order_.pop_front();  // taken since
        continue;
      }
      if (e.deadline > now) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(e.deadline - now).count();
        wait = static_cast<int>(std::clamp<long>(ms, 1, std::numeric_limits<int>::max()));
        break;
      }
      park_order_.pop_front();
      // One whose next request has arrived is not quiet: it waits only for
      // a thread (a busy core), and its readiness is on its way to one.
      pollfd p{slot.conn->fd, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0) {
        park_order_.push_back({e.key, e.seq, now + opts_.worker_linger});
        continue;
      }
      slot.state = SlotState::kOwned;
      own_pool_->Parked(-1);
      due.push_back(slot.conn);
    }
  }
  for (auto& c : due) (void)HandBack(c);
  return wait;
}

void ServerImpl::Resume(std::uint64_t key) {
  std::shared_ptr<Conn> c = TakeParked(key);
  if (!c) return;
  Begin();
  Request req;
  if (NextInWorker(c, req, true) == Next::kRequest) {
    ServeConn(c, std::move(req));  // ends the request count itself
    return;
  }
  End();
}

ServerImpl::Next ServerImpl::NextInWorker(const std::shared_ptr<Conn>& c, Request& out, bool resume) {
  if (!resume) {
    NewParser(*c);
    c->parser->Reuse(out.target, out.header);
  }
  auto hand_back = [&] { return HandBack(c); };
  auto on_strand = [&](auto fn) {
    PostBack(c, std::move(fn));
    return Next::kHandedBack;
  };
  const bool park = own_pool_ && own_pool_->parking();
  bool read_parked = !resume;  // a resumed connection reads once first
  const auto deadline = std::chrono::steady_clock::now() + opts_.worker_linger;
  for (;;) {
    if (c->buffer.size() > 0) {
      if (!c->header_deadline && opts_.header_timeout.count() > 0) {
        c->header_deadline = std::chrono::steady_clock::now() + opts_.header_timeout;
      }
      beast::error_code ec;
      std::size_t used = 0;
      try {
        used = c->parser->put(c->buffer.data(), ec);
      } catch (const std::exception& e) {
        return on_strand([this, c, status = ParseFailureStatus(e)] { WriteFixedAndClose(this, c, status); });
      }
      c->buffer.consume(used);
      if (ec && ec != http::error::need_more) {
        return on_strand([this, c, ec] { HeaderError(c, ec); });
      }
      if (c->parser->is_header_done()) {
        if (stopping()) return on_strand([this, c] { Close(c); });
        if (int status = BuildRequest(*c, out)) {
          return on_strand([this, c, status] { WriteFixedAndClose(this, c, status); });
        }
        if (WantsPrefetch(*c, out)) {
          // Take what has arrived already; a body still on its way is
          // waited for by the network threads, not by this one.
          std::size_t room = c->reserved.load();
          beast::error_code bec;
          try {
            bec = PumpBuffered(*c, &*c->prefetched, room);
          } catch (const std::exception& e) {
            return on_strand([this, c, status = ParseFailureStatus(e)] { WriteFixedAndClose(this, c, status); });
          }
          if (bec) return on_strand([this, c] { WriteFixedAndClose(this, c, 400); });
          if (!c->parser->is_done() && room > 0) {
            return on_strand([this, c, r = std::make_shared<Request>(std::move(out))] { Prefetch(c, r); });
          }
        }
        return Next::kRequest;
      }
    }
    if (park) {
      if (stopping()) return hand_back();
      if (!read_parked) {
        read_parked = true;
        const ReadNow got = ReadAvailable(*c, c->fd);
        if (got == ReadNow::kClosed) return on_strand([this, c] { Close(c); });
        if (got == ReadNow::kData) continue;
      }
      // A header that has begun is timed by the network side.
      if (c->header_deadline || c->buffer.size() > 0) return hand_back();
      switch (Park(c)) {
        case ParkResult::kParked: return Next::kHandedBack;
        case ParkResult::kReadAgain:
          read_parked = false;
          continue;
        case ParkResult::kFailed: return hand_back();
      }
    }
    // Wait a moment for the client's next request on this thread, which
    // spares two thread switches per request; not while requests of other
    // connections are waiting for a worker.
    if (stopping() || queued() > 0) return hand_back();
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return hand_back();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    Detach(*c);
    pollfd p{c->fd, POLLIN, 0};
    int ready;
    {
      HandlerPool::ShortWait short_wait;
      ready = ::ppoll(&p, 1, &ts, nullptr);
    }
    if (ready <= 0) return hand_back();
    if (ReadAvailable(*c, c->fd) == ReadNow::kClosed) return on_strand([this, c] { Close(c); });
  }
}

ServerImpl::Outcome ServerImpl::RunHandler(const std::shared_ptr<Conn>& c, Request& req) {
  // Files the handler read are closed after its answer is sent.
  base::files::DeferredCloses closes;
  auto& p = *c->parser;
  bool expect_continue = p.version() >= 11 && beast::iequals(req.header.Find("Expect"), "100-continue");
  std::optional<std::uint64_t> declared;
  if (auto n = p.content_length()) declared = *n;
  auto body = std::make_shared<NetBody>(c, expect_continue, declared, std::move(c->prefetched),
                                       opts_.body_idle_timeout);
  c->prefetched.reset();
  req.body = body;
  auto ctx = NewRequestContext();
  req.ctx = ctx;
  ConnWriter w(c, body, ctx, req.method == "HEAD", p.version() >= 11, p.keep_alive_requested());

  // Watch for the client going away once no body bytes are pending.
  std::atomic<uint64_t> watch_id{0};
  const int fd = c->fd;
  auto watch = [&] { watch_id = watcher().Watch(fd, ctx); };
  const bool watch_later = !body->Complete();
  if (watch_later) {
    body->OnComplete(watch);
  } else {
    watch();
  }
  try {
    handler()(req, w);
  } catch (const std::exception& e) {
    Log(fmt::format("http: handler for {} {} from {} threw: {}", req.method, req.target, req.remote_addr, e.what()));
    w.Fail500();
  } catch (...) {
    Log(fmt::format("http: handler for {} {} from {} threw", req.method, req.target, req.remote_addr));
    w.Fail500();
  }
  if (watch_later) body->OnComplete(nullptr);
  // A small body the handler left unread is read past before the answer
  // goes out, so the connection stays usable.
  if (!w.header_sent() && !stopping()) (void)body->Drain(kDrainLimit);
  w.Finish();
  closes.CloseAll();
  if (uint64_t id = watch_id.load()) watcher().Unwatch(fd, id);
  ctx.Cancel();
  Release(*c);

  const NetBody::Ending ending = body->End();
  Outcome out;
  out.keep = w.Reusable() && ending.complete && !ending.refused && !stopping();
  out.linger = !out.keep && ending.unread;
  out.large = ending.size >= kTrimAfterBody;
  // One large request must not leave every idle connection holding its
  // buffer size.
  if (out.keep && c->buffer.capacity() > kKeepBuffer) c->buffer.shrink_to_fit();
  Recycle(req);
  return out;
}

void ServerImpl::Close(const std::shared_ptr<Conn>& c) {
  LeaveParkSet(*c);
  int fd;
  {
    std::lock_guard lock(c->fd_mu);
    if (c->closed) return;
    c->closed = true;
    fd = c->fd;
    c->fd = -1;
  }
  Release(*c);
  beast::error_code ignored;
  c->timer.cancel();
  if (c->detached) {
    c->detached = false;
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  } else {
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
  }
  Forget(c);
}

void ServerImpl::Detach(Conn& c) {
  if (c.detached) return;
  beast::error_code ec;
  c.socket.release(ec);
  if (!ec) c.detached = true;
}

bool ServerImpl::Reattach(Conn& c) {
  LeaveParkSet(c);
  if (!c.detached) return true;
  beast::error_code ec;
  c.socket.assign(c.v6 ? tcp::v6() : tcp::v4(), c.fd, ec);
  if (ec) return false;
  c.detached = false;
  return true;
}

template <class F>
void ServerImpl::PostBack(const std::shared_ptr<Conn>& c, F fn) {
  if (Reattach(*c)) {
    asio::post(c->socket.get_executor(), std::move(fn));
  } else {
    asio::post(c->socket.get_executor(), [this, c] { Close(c); });
  }
}

void ServerImpl::LingerClose(const std::shared_ptr<Conn>& c) {
  beast::error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  c->timer.expires_after(kLingerTime);
  c->timer.async_wait([this, c](beast::error_code) { Close(c); });
  Drain(c, std::make_shared<std::array<char, 16 * 1024>>());
}

void ServerImpl::Drain(const std::shared_ptr<Conn>& c, std::shared_ptr<std::array<char, 16 * 1024>> buf) {
  auto& b = *buf;
  c->socket.async_read_some(asio::buffer(b), [this, c, buf = std::move(buf)](beast::error_code ec, std::size_t) mutable {
    if (ec) {
      Close(c);
    } else {
      Drain(c, std::move(buf));
    }
  });
}

}  // namespace

std::unique_ptr<Server> Server::New(Handler handler, Options options) {
  return std::make_unique<ServerImpl>(std::move(handler), std::move(options));
}

}  // namespace nuvra::httpx
