// The HTTP/1.1 server every listener of the process stands on (gateway,
// workspace servers, control panel). Go-like: a handler gets the request once
// its header has arrived and pulls the body itself, so a hook can run between
// the two (a small declared body may already have been read by then, so a
// slow client holds no handler thread; a large one, or one awaiting
// "100 Continue", is still unread and can be refused unread); it answers through a ResponseWriter that writes the status once,
// writes bytes and can flush them to the client at once (chunked when no
// Content-Length was set), which event streams need.
//
// Handlers run on handler threads, never on a network thread: a handler may
// block (a long tool call writing pings) without stalling other connections.
// The network code stays inside the .cpp files so no other package compiles
// the asio and beast headers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/worker_pool.h"
#include "httpx/header.h"

namespace boost::json {
class value;
}  // namespace boost::json

namespace nuvra::httpx {

// Kind of the error ReadBody gives when the body passes the limit; its text
// is "http: request body too large".
inline constexpr base::ErrorKind kBodyTooLarge{"http: request body too large"};
// Kind of the error Shutdown gives when its grace period ran out.
inline constexpr base::ErrorKind kShutdownTimeout{"server shutdown timed out"};
// Kind of a write to a client that has gone away (or a closed connection).
inline constexpr base::ErrorKind kConnectionClosed{"connection closed"};
// Kind of the error ReadBody gives when the client stopped sending its body
// for longer than the body idle time-out; the server has answered 408.
inline constexpr base::ErrorKind kBodyTimeout{"http: request body read timed out"};
// Kind of the error ReadBody gives when too many handlers wait for their
// clients' bodies already (Options::body_reader_threads); the server has
// answered 503 and closes the connection.
inline constexpr base::ErrorKind kBodyReadersBusy{"http: too many request bodies being read"};

// How long a client may take over the whole header block of a request,
// counted from its first byte.
inline constexpr std::chrono::seconds kHeaderTimeout{10};
// How long a connection may sit without a request (kept alive or new).
inline constexpr std::chrono::seconds kIdleTimeout{120};
// How long a request body may go without a byte before the request is
// answered 408 and the connection closed.
inline constexpr std::chrono::seconds kBodyIdleTimeout{30};
// Bodies declared at most this long (and the start of chunked ones) are read
// by the network threads before the handler runs, so a slow client holds no
// handler thread while it sends them.
inline constexpr std::size_t kPrefetchBodyBytes = 64 * 1024;
// The most memory all connections together hold in bodies read that way;
// past it, bodies are left to the handler to read.
inline constexpr std::size_t kPrefetchTotalBytes = 64 << 20;

namespace detail {
// Where a request's body comes from: the connection, or bytes in memory.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads at most `limit` bytes and the end of the body; more than `limit`
  // bytes is kBodyTooLarge. Called by one thread at a time.
  virtual base::Result<std::string> ReadAll(std::size_t limit) = 0;
};

// What holds for every request of one connection, worked out at most once.
struct ConnFacts {
  // Whether the client may be served (see PeerAllowed in httpx/peer.h): 1
  // yes, 0 no, -1 not known yet. The client's socket, and so its owner, is
  // the same for the life of the connection.
  std::atomic<int> peer_allowed{-1};
};
}  // namespace detail

// One request. Copies share the body (a clone reads the same bytes), the way
// a routed request is handed on with a new path and headers. (The server
// reuses one connection's Request for its next request: a new member needs
// resetting in Recycle, server.cpp.)
struct Request {
  std::string method;      // "GET", "POST", ... as sent
  std::string target;      // the request target as sent: "/mcp/x?a=1"
  std::string path;        // the target's path, percent-decoded: "/mcp/x"
  std::string raw_query;   // the part after "?", as sent, without the "?"
  std::string proto;       // "HTTP/1.1" or "HTTP/1.0"
  std::string host;        // the Host header's value
  HeaderMap header;        // every header field as sent, Host included
  std::string remote_addr; // "127.0.0.1:54321"
  std::string local_addr;  // the listener's end of the connection: "127.0.0.1:18765"
  // The body length the client declared, or -1 when unknown (chunked).
  std::int64_t content_length = -1;
  // Cancelled when the client is found gone, when the handler returns and
  // when the server is shut down past its grace period.
  base::Context ctx = base::Context::Background();

  // Reads the whole body, at most `limit` bytes of it; a longer body fails
  // with kBodyTooLarge ("http: request body too large") and the connection
  // is closed after the answer; a declared length past the limit fails at
  // once, unread. A client that sends nothing for the body idle time-out
  // fails it with kBodyTimeout, after the server has answered 408 itself. A client that sent "Expect: 100-continue"
  // gets "100 Continue" only now, on the first read, and not at all when the
  // declared length already passes the limit. After a successful read the
  // body stays in memory, so later reads (by handlers further in) give the
  // same bytes. A request without a body reads as the empty text. When too
  // many handlers wait for their bodies already (Options::body_reader_threads)
  // a body still on its way fails with kBodyReadersBusy, unread (without
  // "100 Continue"), after the server has answered 503 itself.
  base::Result<std::string> ReadBody(std::size_t limit) const;
  // Replaces the body with bytes in memory.
  void SetBody(std::string bytes);

  std::shared_ptr<detail::BodySource> body;  // null: empty body
  // The body as JSON, when a handler further out has parsed it successfully
  // already: a handler further in takes it instead of parsing again (and may
  // move from it). Cleared by SetBody.
  std::shared_ptr<boost::json::value> parsed_body;
  // Shared by the requests of one connection; null for a request built in
  // process.
  std::shared_ptr<detail::ConnFacts> conn;
};

// A copy of r with another path (target rebuilt from it and the query) and
// the given header fields set, each as the single value for its name.
Request CloneWithPath(const Request& r, std::string_view path,
                      const std::vector<HeaderMap::Field>& set_headers = {});

// How a handler answers. The server's writer is used by one handler thread at
// a time; a handler that writes from several threads serialises them itself,
// and nothing may use the writer once the handler has returned.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header fields to send; changes after the status is written have no
  // effect.
  virtual HeaderMap& Header() = 0;
  // Sends the status line and header. Only the first call counts; later ones
  // are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending status 200 first when none was written.
  // Returns the count written; fails with kConnectionClosed once the client
  // is gone.
  virtual base::Result<std::size_t> Write(std::string_view bytes) = 0;
  // Write of bytes the writer may keep rather than copy (a whole answer
  // made in one string, say); the same bytes on the wire.
  virtual base::Result<std::size_t> WriteOwned(std::string&& bytes) { return Write(bytes); }
  // Puts everything written so far on the wire at once. Without a
  // Content-Length field the body goes out chunked from then on.
  virtual base::Status Flush() = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// The standard plain-text error answer: Content-Type "text/plain;
// charset=utf-8", X-Content-Type-Options "nosniff", the status, and the
// message followed by a line feed.
void WriteError(ResponseWriter& w, std::string_view message, int status);
// 404 "404 page not found".
void NotFound(Request& r, ResponseWriter& w);

// The reason phrase of a status code ("Not Found"), empty when unknown.
std::string_view StatusText(int status);

// A small router: a pattern ending in "/" matches every path below it, any
// other pattern matches its path exactly; the longest matching pattern wins;
// no match gives NotFound. Register routes before serving; Handle is not
// meant to race with requests.
class ServeMux {
 public:
  void Handle(std::string pattern, Handler h);
  // Sets what answers unmatched paths (NotFound by default).
  void SetNotFound(Handler h);
  void Serve(Request& r, ResponseWriter& w) const;
  // A handler that serves through this mux; the mux must outlive it.
  Handler AsHandler() const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
  Handler not_found_;
};

class Server {
 public:
  struct Options {
    // Receives one line of text per problem the server meets on its own
    // (accept failures, a handler that threw); nothing when empty.
    std::function<void(std::string_view)> error_log;
    // The pool handlers run on. When null (the usual case) the server runs
    // them on threads of its own: up to core_handler_threads take requests
    // from a queue; when requests have waited stall_time while none of the
    // running ones finished (long calls hold them all), a thread is started
    // for each waiting request, at most handler_threads in all. So a long
    // call makes a later request wait at most about stall_time while fewer
    // than handler_threads requests run.
    base::WorkerPool* pool = nullptr;
    std::size_t handler_threads = 1024;
    // Zero: one per core the process may run on, at least two.
    std::size_t core_handler_threads = 0;
    std::chrono::milliseconds stall_time{10};
    // A handler thread waiting for its client to send the body (in ReadBody)
    // does not count against handler_threads, so slow senders cannot keep
    // other requests waiting; at most this many wait so at once. A body that
    // would need one more waiter is not read: ReadBody fails with
    // kBodyReadersBusy after the server answered 503, and the connection
    // closes. Only the server's own threads are counted this way, not a
    // given pool.
    std::size_t body_reader_threads = 4096;
    // Threads running the network loop. One keeps up with many cores'
    // handlers (it only parses headers and hands requests on); each further
    // one is woken with the first for every batch of arrivals.
    std::size_t io_threads = 1;
    // Largest request line plus header accepted; more gets 431, as does a
    // single field line too long to store.
    std::size_t max_header_bytes = 1 << 20;
    // How long a connection may wait for the first byte of a request before
    // it is closed; zero keeps it open until the client or Shutdown closes it.
    std::chrono::milliseconds idle_timeout{kIdleTimeout};
    // How long the header block may take from its first byte; zero: no limit.
    std::chrono::milliseconds header_timeout{kHeaderTimeout};
    // How long a body may go without a byte (408 and close); zero: no limit.
    std::chrono::milliseconds body_idle_timeout{kBodyIdleTimeout};
    // See kPrefetchBodyBytes and kPrefetchTotalBytes; zero reads every body
    // on the handler's thread.
    std::size_t prefetch_body_bytes = kPrefetchBodyBytes;
    std::size_t prefetch_total_bytes = kPrefetchTotalBytes;
    // How long a connection kept alive stays with the handler threads,
    // waiting for its next request, before it is handed back to the network
    // threads (which then count its idle time-out); zero hands it back at
    // once. With the server's own threads a waiting connection holds no
    // thread: an idle one of them waits for all such connections at once and
    // serves each that sends its next request, with no network thread and
    // no thread switch between them. With a given pool, one of its threads
    // waits for the connection (only while no other request waits for a
    // thread). Zero: every request goes through the network threads.
    std::chrono::microseconds worker_linger{50000};
  };

  // The handler is called for every request.
  static std::unique_ptr<Server> New(Handler handler, Options options);
  static std::unique_ptr<Server> New(Handler handler) { return New(std::move(handler), Options{}); }

  // Shuts down with no grace period when still running, then waits for every
  // handler still running to return.
  virtual ~Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on host:port; port 0 picks a free port. Returns the
  // bound port. Fails with the system's text ("bind: address already in
  // use"). Call once, before Start or Serve.
  virtual base::Result<int> Listen(std::string_view host, int port) = 0;
  // Serves in background threads and returns at once.
  virtual void Start() = 0;
  // Serves on the calling thread (and the other io threads) until Shutdown.
  virtual void Serve() = 0;
  // Stops accepting at once, closes idle connections, lets running requests
  // end within `grace`, then closes what is left and cancels the contexts of
  // requests still running. Fails with kShutdownTimeout when requests were
  // still running at the end of the grace period. Safe to call twice; not
  // from a handler of this server (it would wait for itself).
  virtual base::Status Shutdown(std::chrono::milliseconds grace) = 0;

  // The bound port, 0 before Listen.
  virtual int port() const = 0;

 protected:
  Server() = default;
};

}  // namespace nuvra::httpx
