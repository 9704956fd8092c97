#include "mcp/streamable.h"

#include <arpa/inet.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <thread>

#include <boost/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "base/thread_hook.h"
#include "httpx/client.h"

namespace nuvra::mcp {

namespace {

using jsonrpc::RpcError;

// A media type without its parameters and the space around it.
std::string_view BareMediaType(std::string_view v) { return base::TrimSpace(v.substr(0, v.find(';'))); }

// The same, lower-cased.
std::string BaseMediaType(std::string_view v) { return base::AsciiLower(BareMediaType(v)); }

// The first value of the header field `name`, or null when there is none
// (an empty value is still a value).
const std::string* FirstValue(const httpx::HeaderMap& h, std::string_view name) {
  for (const auto& [k, v] : h.fields())
    if (base::EqualFoldAscii(k, name)) return &v;
  return nullptr;
}

void WriteJSON(httpx::ResponseWriter& w, int status, const bj::value& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string text = base::json::Write(body);
  text += '\n';  // in place: answers may be megabytes
  (void)w.Write(text);
}

void WriteRpcError(httpx::ResponseWriter& w, int status, int code, std::string message) {
  WriteJSON(w, status, jsonrpc::EncodeError(nullptr, RpcError{code, std::move(message), std::nullopt}));
}

// The host part of "host", "host:port", "[v6]" or "[v6]:port".
std::string_view HostPart(std::string_view h) {
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    return close == std::string_view::npos ? std::string_view() : h.substr(1, close - 1);
  }
  auto colon = h.find(':');
  if (colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos) return h.substr(0, colon);
  return h;
}

bool IsLoopback(std::string_view host) {
  // What every local client sends, told without the copy and the parse.
  if (host == "127.0.0.1" || host == "localhost") return true;
  std::string h = base::AsciiLower(host);
  if (h == "localhost" || base::EndsWith(h, ".localhost")) return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// The host of an Origin value ("http://localhost:3000"); empty when it has
// no scheme and host (the "null" origin included).
std::string_view OriginHost(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  return HostPart(rest);
}

// Where the dispatcher's messages for one POST go: straight onto the wire as
// events, or collected (as written text) for one JSON answer.
class HttpPeer final : public Peer {
 public:
  HttpPeer(httpx::ResponseWriter& w, bool stream) : w_(w), stream_(stream) {}

  void Send(bj::object message) override {
    // A JSON answer cannot carry notifications; only replies are kept.
    if (!stream_ && message.contains("method")) return;
    // Moved into a value: handing the object itself to Write would copy it.
    Put(base::json::Write(bj::value(std::move(message))));
  }
  // Only replies come as text.
  void SendText(std::string json) override { Put(std::move(json)); }

  // Writes the JSON answer (after every request has replied).
  void Finish(bool batch) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stream_) return;
    if (!batch && replies_ == 0) return;
    std::string text;
    if (batch) {
      std::size_t n = 3 + first_.size();
      for (const auto& r : more_) n += r.size() + 1;
      text.reserve(n);
      text += '[';
      text += first_;
      for (const auto& r : more_) {
        text += ',';
        text += r;
      }
      text += ']';
    } else {
      text = std::move(first_);
    }
    text += '\n';
    w_.Header().Set("Content-Type", "application/json");
    w_.WriteHeader(200);
    (void)w_.WriteOwned(std::move(text));
  }

 private:
  void Put(std::string json) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stream_) {
      if (replies_++ == 0)
        first_ = std::move(json);
      else
        more_.push_back(std::move(json));
      return;
    }
    if (!started_) {
      w_.Header().Set("Content-Type", "text/event-stream");
      w_.Header().Set("Cache-Control", "no-cache");
      w_.WriteHeader(200);
      started_ = true;
    }
    (void)w_.Write("event: message\ndata: " + json + "\n\n");
    (void)w_.Flush();
  }

  std::mutex mu_;
  httpx::ResponseWriter& w_;
  const bool stream_;
  bool started_ = false;              // guarded by mu_
  // The written replies, in order: the first (a single request's only one)
  // without a list. Guarded by mu_.
  std::size_t replies_ = 0;
  std::string first_;
  std::vector<std::string> more_;
};

void Serve(Server& server, const StreamableOptions& opts, httpx::Request& r, httpx::ResponseWriter& w) {
  if (!HostAllowed(r.host.empty() ? r.header.Find("Host") : std::string_view(r.host), opts.allowed_hosts)) {
    httpx::WriteError(w, "Forbidden: invalid Host header", 403);
    return;
  }
  for (const auto& [k, origin] : r.header.fields()) {
    if (!base::EqualFoldAscii(k, "Origin")) continue;
    if (!HostAllowed(OriginHost(origin), opts.allowed_hosts)) {
      httpx::WriteError(w, "Forbidden: invalid Origin header", 403);
      return;
    }
  }
  if (r.method != "POST") {
    w.Header().Set("Allow", "POST");
    WriteRpcError(w, 405, jsonrpc::kServerError, "Method Not Allowed: stateless server, use POST");
    return;
  }
  if (!MediaTypeIs(r.header.Find("Content-Type"), "application/json")) {
    httpx::WriteError(w, "Unsupported Media Type: Content-Type must be application/json", 415);
    return;
  }
  if (r.content_length > static_cast<std::int64_t>(opts.max_body_bytes)) {
    httpx::WriteError(w, "Payload Too Large", 413);
    return;
  }
  // A body parsed further out was read whole already; with its declared
  // length within the limit its reading cannot fail, and the text is not
  // needed again.
  const bool read_before = r.parsed_body && r.content_length >= 0;
  auto body = read_before ? base::Result<std::string>(std::string()) : r.ReadBody(opts.max_body_bytes);
  if (!body) {
    if (body.error().Is(httpx::kBodyTooLarge))
      httpx::WriteError(w, "Payload Too Large", 413);
    else
      httpx::WriteError(w, "Bad Request: " + body.error().message(), 400);
    return;
  }
  std::string version(kDefaultHttpVersion);
  if (const std::string* asked = FirstValue(r.header, "MCP-Protocol-Version")) {
    version = std::string(base::TrimSpace(*asked));
    if (!IsSupportedVersion(version)) {
      std::vector<std::string> all(SupportedVersions().begin(), SupportedVersions().end());
      WriteRpcError(w, 400, jsonrpc::kInvalidRequest,
                    fmt::format("Bad Request: unsupported protocol version {} (supported: {})",
                                base::json::QuoteString(version), base::Join(all, ", ")));
      return;
    }
  }
  // A handler further out may have parsed the body already.
  base::Result<bj::value> parsed = r.parsed_body ? base::Result<bj::value>(std::move(*r.parsed_body))
                                                 : base::json::Parse(*body);
  r.parsed_body.reset();
  if (!parsed && parsed.error().Is(base::json::kNumberOutOfRange)) {
    // JSON, but holding a number no value keeps (an id of 1e999, say).
    WriteRpcError(w, 400, jsonrpc::kInvalidRequest, "Invalid Request: number out of range");
    return;
  }
  if (!parsed) {
    WriteRpcError(w, 400, jsonrpc::kParseError, "Parse error: " + parsed.error().message());
    return;
  }
  bool batch = parsed->is_array();
  // Takes the params only out of a valid message: a refused item still
  // holds the id its error answer names. The message is handed to `keep`
  // to be constructed from, so its params stay on their storage.
  const auto decode = [&](bj::value& item, auto&& keep) {
    auto m = jsonrpc::Decode(std::move(item));
    if (!m) {
      WriteJSON(w, 400, jsonrpc::EncodeError(jsonrpc::ReplyId(item), RpcError{jsonrpc::kInvalidRequest, "Invalid Request: " + m.error().message(), std::nullopt}));
      return false;
    }
    keep(std::move(*m));
    return true;
  };
  // One message (the usual case) is decoded in place, without lists.
  std::optional<jsonrpc::Message> one;
  std::vector<jsonrpc::Message> many;
  if (batch) {
    if (!AllowsBatches(version)) {
      WriteRpcError(w, 400, jsonrpc::kInvalidRequest,
                    fmt::format("Bad Request: batches are not allowed in protocol version {}", version));
      return;
    }
    auto& items = parsed->get_array();
    if (items.empty()) {
      WriteRpcError(w, 400, jsonrpc::kInvalidRequest, "Bad Request: empty batch");
      return;
    }
    many.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
      if (!decode(items[i], [&](jsonrpc::Message&& m) { many.push_back(std::move(m)); })) return;
  } else if (!decode(*parsed, [&](jsonrpc::Message&& m) { one.emplace(std::move(m)); })) {
    return;
  }
  const std::span<jsonrpc::Message> msgs = batch ? std::span<jsonrpc::Message>(many) : std::span<jsonrpc::Message>(&*one, 1);
  bool any_request = false;
  for (const auto& m : msgs) any_request = any_request || m.is_request();
  if (!any_request) {
    for (auto& m : msgs) server.HandleStateless(r.ctx, std::move(m), version, nullptr);
    w.WriteHeader(202);
    return;
  }
  AcceptedTypes acc = AcceptedTypesOf(r.header);
  auto peer = std::make_shared<HttpPeer>(w, acc.stream);
  for (auto& m : msgs) server.HandleStateless(r.ctx, std::move(m), version, peer);
  peer->Finish(batch);
}

}  // namespace

// BaseMediaType(v) == lower, without the lower-cased copy (looked at on
// every request).
bool MediaTypeIs(std::string_view v, std::string_view lower) {
  return base::EqualFoldAscii(BareMediaType(v), lower);
}

AcceptedTypes AcceptedTypesOf(const httpx::HeaderMap& h) {
  bool any = false;
  AcceptedTypes a;
  for (const auto& [k, v] : h.fields()) {
    if (!base::EqualFoldAscii(k, "Accept")) continue;
    any = true;
    std::string_view rest(v);
    for (;;) {
      const std::size_t comma = rest.find(',');
      // The piece's type, trimmed once for the five it is told against.
      const std::string_view type = BareMediaType(rest.substr(0, comma));
      const auto is = [&](std::string_view lower) { return base::EqualFoldAscii(type, lower); };
      if (is("application/json") || is("application/*")) a.json = true;
      if (is("text/event-stream") || is("text/*")) a.stream = true;
      if (is("*/*")) a.json = a.stream = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!any) return {true, true};
  return a;
}

bool HostAllowed(std::string_view host, const std::vector<std::string>& allowed) {
  std::string_view h = HostPart(host);
  if (h.empty()) return false;
  if (IsLoopback(h)) return true;
  for (const auto& a : allowed) {
    std::string_view want = HostPart(a);
    if (!want.empty() && want.front() == '.') {
      if (h.size() > want.size() && base::EqualFoldAscii(h.substr(h.size() - want.size()), want)) return true;
      if (base::EqualFoldAscii(h, want.substr(1))) return true;
    } else if (base::EqualFoldAscii(h, want)) {
      return true;
    }
  }
  return false;
}

httpx::Handler NewStreamableHandler(Server& server, StreamableOptions opts) {
  return [&server, opts = std::move(opts)](httpx::Request& r, httpx::ResponseWriter& w) { Serve(server, opts, r, w); };
}

}  // namespace nuvra::mcp

namespace nuvra::mcp {

namespace {

// Shared by the transport and its POST threads, which may outlive it by the
// time their cancelled transfer takes to end.
struct ClientState {
  std::string url;
  StreamableClientOptions opts;
  base::Context ctx = base::Context::Background().WithCancel();

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> inbox;  // guarded by mu
  bool closed = false;            // guarded by mu
  std::string session_id;         // guarded by mu
  bool stream_started = false;    // guarded by mu: the GET stream was opened
  std::string protocol_version;   // guarded by mu
  bj::value initialize_id;        // guarded by mu
  // The POST of each request in flight, by the id's JSON, so that the
  // client's notifications/cancelled also abandons the POST.
  std::map<std::string, base::Context> posts;  // guarded by mu

  void Push(std::string m) {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return;
    // Learn the negotiated version from the initialize answer.
    if (!initialize_id.is_null())
      if (auto v = base::json::Parse(m); v && v->is_object()) {
        const bj::object& o = v->get_object();
        const bj::value* id = o.if_contains("id");
        const bj::value* res = o.if_contains("result");
        if (id && *id == initialize_id && res && res->is_object())
          if (const bj::value* pv = res->get_object().if_contains("protocolVersion"); pv && pv->is_string())
            protocol_version = std::string(pv->get_string());
      }
    inbox.push_back(std::move(m));
    cv.notify_all();
  }

  void PushMessages(const bj::value& v) {
    if (v.is_array()) {
      for (const auto& e : v.get_array()) Push(base::json::Write(e));
    } else {
      Push(base::json::Write(v));
    }
  }

  // The server forgot our session: nothing sent from now on can succeed.
  void End() {
    {
      std::lock_guard<std::mutex> lock(mu);
      closed = true;
      cv.notify_all();
    }
    ctx.Cancel();
  }

  void FailRequest(const bj::value& id, std::string message) {
    if (id.is_null()) return;
    Push(base::json::Write(jsonrpc::EncodeError(id, RpcError{jsonrpc::kInternalError, std::move(message), std::nullopt})));
  }
};

// The caller's headers go last so they replace the transport's own, each
// under the caller's spelling.
void SetCallerHeaders(const ClientState& st, httpx::ClientRequest& req) {
  for (const auto& [k, v] : st.opts.headers.fields()) {
    req.header.Del(k);
    req.header.Add(k, v);
  }
}

// The GET event stream of a stateful server, resumed after a break with the
// last event id it gave, at most max_retries times in a row.
void Listen(const std::shared_ptr<ClientState>& st) {
  std::string last_id;
  int failures = 0;
  for (;;) {
    httpx::ClientRequest req;
    req.method = "GET";
    req.url = st->url;
    req.follow_redirects = false;
    req.header.Set("Accept", "text/event-stream");
    {
      std::lock_guard<std::mutex> lock(st->mu);
      if (st->closed) return;
      req.header.Set("Mcp-Session-Id", st->session_id);
      if (!st->protocol_version.empty()) req.header.Set("MCP-Protocol-Version", st->protocol_version);
    }
    if (!last_id.empty()) req.header.Set("Last-Event-ID", last_id);
    SetCallerHeaders(*st, req);
    bool stream = false;
    bool got_event = false;
    std::chrono::milliseconds wait = st->opts.retry_delay;
    httpx::EventStreamParser parser([&](const httpx::Event& e) {
      if (!e.id.empty()) last_id = e.id;
      if (e.retry) wait = std::chrono::milliseconds(*e.retry);
      got_event = true;
      if (e.event != "message" || e.data.empty()) return;
      if (auto v = base::json::Parse(e.data)) st->PushMessages(*v);
    });
    req.on_response = [&](const httpx::ClientResponse& resp) -> base::Status {
      stream = resp.status == 200 && BaseMediaType(resp.header.Get("Content-Type")) == "text/event-stream";
      return base::Ok();
    };
    req.on_body = [&](std::string_view bytes) -> base::Status {
      if (stream) parser.Feed(bytes);
      return base::Ok();
    };
    auto resp = httpx::Do(st->ctx, req);
    if (st->ctx.Done()) return;
    if (resp && resp->status == 404) {
      st->End();
      return;
    }
    // 405: the server offers no stream; any other refusal is not retried.
    if (resp && !stream) return;
    if (got_event) failures = 0;
    if (++failures > st->opts.max_retries) return;
    auto woken = st->ctx.OnDone([st] {
      std::lock_guard<std::mutex> lock(st->mu);
      st->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(st->mu);
    st->cv.wait_for(lock, wait, [&] { return st->closed; });
  }
}

void Post(const std::shared_ptr<ClientState>& st, std::string message, bj::value id, base::Context ctx) {
  httpx::ClientRequest req;
  req.method = "POST";
  req.url = st->url;
  req.body = std::move(message);
  req.follow_redirects = false;
  req.max_response_bytes = st->opts.max_response_bytes;
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/json, text/event-stream");
  bool had_session = false;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    had_session = !st->session_id.empty();
    if (had_session) req.header.Set("Mcp-Session-Id", st->session_id);
    if (!st->protocol_version.empty()) req.header.Set("MCP-Protocol-Version", st->protocol_version);
  }
  SetCallerHeaders(*st, req);

  bool stream = false;
  std::string json_body;
  httpx::EventStreamParser parser([&](const httpx::Event& e) {
    if (e.event != "message" || e.data.empty()) return;
    if (auto v = base::json::Parse(e.data)) st->PushMessages(*v);
  });
  req.on_response = [&](const httpx::ClientResponse& resp) -> base::Status {
    if (auto sid = resp.header.Get("Mcp-Session-Id"); !sid.empty()) {
      std::lock_guard<std::mutex> lock(st->mu);
      st->session_id = sid;
    }
    stream = resp.status == 200 && BaseMediaType(resp.header.Get("Content-Type")) == "text/event-stream";
    return base::Ok();
  };
  req.on_body = [&](std::string_view bytes) -> base::Status {
    if (stream)
      parser.Feed(bytes);
    else
      json_body.append(bytes);
    return base::Ok();
  };
  auto resp = httpx::Do(ctx, req);
  if (!id.is_null()) {
    std::lock_guard<std::mutex> lock(st->mu);
    st->posts.erase(base::json::Write(id));
  }
  if (!resp) {
    st->FailRequest(id, fmt::format("POST {}: {}", st->url, resp.error().message()));
    return;
  }
  if (stream) {
    parser.Finish();
    return;
  }
  if (resp->status == 404 && had_session) {
    st->FailRequest(id, fmt::format("POST {}: session not found", st->url));
    st->End();
    return;
  }
  if (resp->status == 202 || (resp->status == 200 && id.is_null() && json_body.empty())) return;
  if (resp->status == 200) {
    if (auto v = base::json::Parse(json_body)) {
      st->PushMessages(*v);
      return;
    }
    st->FailRequest(id, fmt::format("POST {}: answer is not JSON", st->url));
    return;
  }
  // An error status may still carry a JSON-RPC error for the request.
  if (auto v = base::json::Parse(json_body); v && v->is_object() && v->get_object().contains("error")) {
    bj::value e = *v;
    e.get_object()["id"] = id;
    if (!id.is_null()) st->PushMessages(e);
    return;
  }
  st->FailRequest(id, fmt::format("POST {}: {} {}", st->url, resp->status_text, base::TrimSpace(json_body)));
}

class StreamableClientTransport final : public Transport {
 public:
  StreamableClientTransport(std::string url, StreamableClientOptions opts) : st_(std::make_shared<ClientState>()) {
    st_->url = std::move(url);
    st_->opts = std::move(opts);
  }
  ~StreamableClientTransport() override { Close(); }

  base::Status Send(std::string message) override {
    bj::value id;
    std::optional<base::Context> abandon;
    base::Context ctx = st_->ctx.WithCancel();
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      if (st_->closed) return base::Fail(base::Error(kClosed, "connection closed"));
      if (auto v = base::json::Parse(message); v && v->is_object()) {
        const bj::object& o = v->get_object();
        const bj::value* i = o.if_contains("id");
        const bj::value* m = o.if_contains("method");
        if (i && m) {
          id = *i;
          st_->posts.insert_or_assign(base::json::Write(id), ctx);
          if (m->is_string() && m->get_string() == "initialize") st_->initialize_id = *i;
        }
        if (!i && m && m->is_string() && m->get_string() == "notifications/initialized" &&
            !st_->session_id.empty() && !st_->stream_started) {
          st_->stream_started = true;
          std::thread([st = st_] { base::RunThreadBody("mcp-client-stream", [&] { Listen(st); }); }).detach();
        }
        if (!i && m && m->is_string() && m->get_string() == "notifications/cancelled") {
          const bj::value* p = o.if_contains("params");
          const bj::value* rid = p && p->is_object() ? p->get_object().if_contains("requestId") : nullptr;
          if (rid)
            if (auto it = st_->posts.find(base::json::Write(*rid)); it != st_->posts.end()) abandon = it->second;
        }
      }
    }
    // Each POST on its own thread: a long tool call must not hold up the
    // cancellation notice or other calls sent after it.
    std::thread([st = st_, message = std::move(message), id = std::move(id), ctx, abandon]() mutable {
      base::RunThreadBody("mcp-client-post", [&] {
        Post(st, std::move(message), std::move(id), ctx);
        // The notice went out first, so a server that reads it can answer the
        // call as cancelled; then the request's own POST is dropped.
        if (abandon) abandon->Cancel();
      });
    }).detach();
    return base::Ok();
  }

  base::Result<std::string> Receive() override {
    std::unique_lock<std::mutex> lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->closed || !st_->inbox.empty(); });
    if (st_->closed) return base::Fail(base::Error(kClosed, "connection closed"));
    std::string m = std::move(st_->inbox.front());
    st_->inbox.pop_front();
    return m;
  }

  void Close() override {
    std::string sid;
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      if (!st_->closed) sid = st_->session_id;
      st_->closed = true;
      st_->cv.notify_all();
    }
    st_->ctx.Cancel();
    if (sid.empty()) return;
    // Tell the server it may forget the session; nobody waits for the answer.
    std::thread([st = st_, sid] {
      base::RunThreadBody("mcp-client-delete", [&] {
        httpx::ClientRequest req;
        req.method = "DELETE";
        req.url = st->url;
        req.follow_redirects = false;
        req.timeout = std::chrono::seconds(2);
        req.header.Set("Mcp-Session-Id", sid);
        {
          std::lock_guard<std::mutex> lock(st->mu);
          if (!st->protocol_version.empty()) req.header.Set("MCP-Protocol-Version", st->protocol_version);
        }
        SetCallerHeaders(*st, req);
        (void)httpx::Do(base::Context::Background(), req);
      });
    }).detach();
  }

 private:
  std::shared_ptr<ClientState> st_;
};

}  // namespace

std::shared_ptr<Transport> NewStreamableClientTransport(std::string url, StreamableClientOptions opts) {
  return std::make_shared<StreamableClientTransport>(std::move(url), std::move(opts));
}

}  // namespace nuvra::mcp
