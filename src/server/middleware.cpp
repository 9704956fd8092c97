#include "server/middleware.h"

#include <atomic>
#include <condition_variable>
#include <optional>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "base/json.h"
#include "base/record.h"
#include "base/strings.h"
#include "crash/crash.h"
#include "mcp/jsonrpc.h"
#include "mcp/protocol.h"
#include "mcp/streamable.h"
#include "monitor/monitor.h"
#include "server/server.h"
#include "tools/registration.h"

namespace nuvra::server {

namespace bj = boost::json;

namespace {

std::atomic<std::int64_t> keepaliveMillis{std::chrono::milliseconds(kKeepaliveInterval).count()};

// Only these members of a body are read; the rest is ignored. Keys match
// ignoring letter case, as the record decoder does.
struct clientInfoProbe {
  std::string name;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(clientInfoProbe, (), (name, version))

struct paramsProbe {
  std::string name;
  std::optional<bj::object> arguments;
  clientInfoProbe clientInfo;
};
BOOST_DESCRIBE_STRUCT(paramsProbe, (), (name, arguments, clientInfo))

struct requestProbe {
  std::string method;
  paramsProbe params;
};
BOOST_DESCRIBE_STRUCT(requestProbe, (), (method, params))

struct methodProbe {
  std::string method;
};
BOOST_DESCRIBE_STRUCT(methodProbe, (), (method))

struct streamProbe {
  bj::value id;
  std::string method;
};
BOOST_DESCRIBE_STRUCT(streamProbe, (), (id, method))

struct Probed {
  detail::BodyProbe probe;
  std::optional<requestProbe> request;
};

Probed Probe(const base::Result<bj::value>& parsed) {
  Probed out;
  std::optional<requestProbe> req;
  if (parsed && parsed->is_object())
    if (auto r = base::json::Decode<requestProbe>(*parsed)) req = std::move(*r);
  if (req) {
    // Taken: the rest of the request probe keeps what the record needs.
    out.probe.method = std::move(req->method);
    out.probe.name = std::move(req->params.name);
  } else {
    out.probe.method = "unknown";
  }
  if ((out.probe.method == "unknown" || out.probe.method.empty()) && parsed && parsed->is_array()) {
    auto list = base::json::Decode<std::vector<methodProbe>>(*parsed);
    if (list && !list->empty()) out.probe.method = list->front().method;
  }
  out.probe.label = out.probe.name.empty() ? out.probe.method : "tools/call: " + out.probe.name;
  out.request = std::move(req);
  return out;
}

// The host of an Origin value ("http://localhost:3000"); empty when it has
// no scheme and host.
std::string OriginHost(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

// True when the MCP handler would refuse the request at the HTTP level
// (Host, Origin, body size, protocol version, malformed message): such a
// request must get its real status, not a 200 stream.
bool RefusedByHandler(const httpx::Request& r, std::string_view body, const std::vector<std::string>& allowed) {
  if (!mcp::HostAllowed(r.host.empty() ? r.header.Get("Host") : r.host, allowed)) return true;
  for (const auto& origin : r.header.Values("Origin"))
    if (!mcp::HostAllowed(OriginHost(origin), allowed)) return true;
  if (body.size() > kMaxMCPBody) return true;
  if (r.header.Has("MCP-Protocol-Version") &&
      !mcp::IsSupportedVersion(base::TrimSpace(r.header.Get("MCP-Protocol-Version"))))
    return true;
  if (r.parsed_body) return !mcp::jsonrpc::Decode(*r.parsed_body);
  auto parsed = base::json::Parse(body);
  return !parsed || !mcp::jsonrpc::Decode(*parsed);
}

}  // namespace

void SetKeepaliveIntervalForTest(std::chrono::milliseconds interval) { keepaliveMillis = interval.count(); }

namespace detail {

std::string baseMediaType(std::string_view v) {
  return base::AsciiLower(base::TrimSpace(v.substr(0, v.find(';'))));
}

namespace {

// baseMediaType(v) == lower, without the lower-cased copy (looked at on
// every request).
bool mediaTypeIs(std::string_view v, std::string_view lower) {
  return base::EqualFoldAscii(base::TrimSpace(v.substr(0, v.find(';'))), lower);
}

}  // namespace

AcceptsBoth mirrorStreamableAccepts(const httpx::HeaderMap& h) {
  auto values = h.Values("Accept");
  if (values.empty()) return {true, true};
  AcceptsBoth a;
  for (const auto& v : values) {
    std::string_view rest(v);
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = rest.substr(0, comma);
      if (mediaTypeIs(piece, "application/json") || mediaTypeIs(piece, "application/*")) a.json = true;
      if (mediaTypeIs(piece, "text/event-stream") || mediaTypeIs(piece, "text/*")) a.stream = true;
      if (mediaTypeIs(piece, "*/*")) a.json = a.stream = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return a;
}

void fixAccept(httpx::HeaderMap& h) {
  if (h.Find("Accept").find("application/json") == std::string_view::npos)
    h.Set("Accept", "application/json, text/event-stream");
}

bool earlyStreamHeaders(const httpx::HeaderMap& h) {
  if (!mediaTypeIs(h.Get("Content-Type"), "application/json")) return false;
  AcceptsBoth a = mirrorStreamableAccepts(h);
  return a.json && a.stream;
}

bool earlyStreamCandidate(const httpx::HeaderMap& h, std::string_view body, const bj::value* parsed_body) {
  if (!earlyStreamHeaders(h)) return false;
  if (base::TrimSpace(body).empty()) return false;
  base::Result<bj::value> parsed = parsed_body ? base::Result<bj::value>(bj::value()) : base::json::Parse(body);
  if (!parsed) return false;
  const bj::value& v = parsed_body ? *parsed_body : *parsed;
  if (!v.is_object()) return false;
  auto p = base::json::Decode<streamProbe>(v);
  return p && p->method == "tools/call" && !p->id.is_null();
}

BodyProbe probeBody(std::string_view body) { return Probe(base::json::Parse(body)).probe; }

void statusRecorder::WriteHeader(int code) {
  if (wroteHeader) return;
  status = code;
  wroteHeader = true;
  w_.WriteHeader(code);
}

base::Result<std::size_t> statusRecorder::Write(std::string_view b) {
  if (!wroteHeader) wroteHeader = true;  // the wrapped writer answers 200 by itself
  auto n = w_.Write(b);
  if (n) bytes += static_cast<std::int64_t>(*n);
  return n;
}

base::Result<std::size_t> lockingResponseWriter::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  return w_.Write(bytes);
}

base::Status lockingResponseWriter::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  return w_.Flush();
}

}  // namespace detail

void Server::monitorMiddleware(httpx::Request& r, httpx::ResponseWriter& w) {
  if (r.method != "POST" || r.path != "/mcp") {
    mux.Serve(r, w);
    return;
  }
  const std::string workspaceID = r.header.Get("X-Nuvra-Workspace-Id");
  if (auto h = hook()) h(workspaceID);
  detail::fixAccept(r.header);

  // A declared length the MCP layer refuses anyway is not read here: the
  // record is opened, and the MCP handler answers 413 without buffering it.
  const bool refusedUnread = r.content_length > static_cast<std::int64_t>(kMaxMCPBody) &&
                             r.content_length <= static_cast<std::int64_t>(kMaxMonitoredBody);
  auto body = refusedUnread ? base::Result<std::string>(std::string()) : r.ReadBody(kMaxMonitoredBody);
  if (!body) {
    httpx::WriteError(w, "request body too large or unreadable: " + body.error().message(), 413);
    return;
  }

  // Parsed once: the handlers further in take the value from the request.
  auto parsed = base::json::Parse(*body);
  Probed probed = Probe(parsed);
  if (parsed) r.parsed_body = std::make_shared<bj::value>(std::move(*parsed));
  const std::string& method = probed.probe.method;
  const std::string& name = probed.probe.name;
  bj::value arguments;
  if (probed.request && probed.request->params.arguments) arguments = std::move(*probed.request->params.arguments);
  if (name.starts_with("memory_")) arguments = bj::object{{"redacted", "memory tool arguments"}};
  std::string_view sessionID = r.header.Find("Mcp-Session-Id");
  if (sessionID.empty()) sessionID = "stateless";

  // Built in place: a brace list would copy every value, the arguments too.
  // Room for the details attached later as well (the HTTP status and size,
  // a tool's facts), so attaching them does not grow the table.
  bj::object params(12);
  params.emplace("method", method);
  params.emplace("name", name.empty() ? method : name);
  params.emplace("arguments", std::move(arguments));
  params.emplace("sessionId", sessionID);
  params.emplace("userAgent", r.header.Find("User-Agent"));
  params.emplace("workspaceId", workspaceID);
  params.emplace("urlPath", r.header.Find("X-Nuvra-Original-Path"));
  if (probed.request && !probed.request->params.clientInfo.name.empty()) {
    bj::object info(2);
    info.emplace("name", probed.request->params.clientInfo.name);
    info.emplace("version", probed.request->params.clientInfo.version);
    params.emplace("clientInfo", std::move(info));
  }

  monitor::Monitor& mon = monitor::Default();
  // The label and the name are not looked at again: the monitor takes them.
  const std::int64_t id = mon.StartCall(std::move(probed.probe.label), std::move(params), std::move(probed.probe.name));
  detail::statusRecorder rec(w);
  r.ctx = tools::WithLogID(r.ctx, id);
  mux.Serve(r, rec);

  mon.AttachMeta(id, bj::object{{"httpStatus", rec.status}, {"respBytes", rec.bytes}});
  // The monitor keeps the first finish of a record, so a tool wrapper's own
  // finish stands; this only completes records nobody else finished.
  std::string result = fmt::format("HTTP {}", rec.status);
  if (rec.status >= 400)
    mon.FailCall(id, std::move(result));
  else
    mon.CompleteCall(id, std::move(result));
}

void Server::withSSEKeepalive(httpx::Request& r, httpx::ResponseWriter& w) {
  if (r.method != "POST" || r.content_length > static_cast<std::int64_t>(kMaxMCPBody)) {
    mcpHandler(r, w);
    return;
  }
  // A body parsed further out was read whole already, so its reading cannot
  // fail here: when the headers rule out an early stream, the copy of it is
  // not needed.
  if (r.parsed_body && !detail::earlyStreamHeaders(r.header)) {
    mcpHandler(r, w);
    return;
  }
  auto body = r.ReadBody(std::numeric_limits<std::size_t>::max());
  if (!body) {
    httpx::WriteError(w, "failed to read body", 400);
    return;
  }
  if (!detail::earlyStreamCandidate(r.header, *body, r.parsed_body.get()) || RefusedByHandler(r, *body, allowedHosts)) {
    mcpHandler(r, w);
    return;
  }

  w.Header().Set("Cache-Control", "no-cache, no-transform");
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Connection", "keep-alive");
  w.Header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  detail::lockingResponseWriter lw(w);
  (void)lw.Write(": ok\n\n");
  (void)lw.Flush();

  struct PingTask {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;   // guarded by mu
    bool ended = false;  // guarded by mu
  };
  auto task = std::make_shared<PingTask>();
  const std::chrono::milliseconds interval(keepaliveMillis.load());
  // The task uses lw, which lives until the task has said it ended.
  crash::SpawnGuarded("sse-keepalive", [task, &lw, interval] {
    std::unique_lock<std::mutex> lock(task->mu);
    while (!task->cv.wait_for(lock, interval, [&] { return task->stop; })) {
      lock.unlock();
      (void)lw.Write(": ping\n\n");
      (void)lw.Flush();
      lock.lock();
    }
    task->ended = true;
    task->cv.notify_all();
  });

  mcpHandler(r, lw);

  std::unique_lock<std::mutex> lock(task->mu);
  task->stop = true;
  task->cv.notify_all();
  task->cv.wait(lock, [&] { return task->ended; });
}

}  // namespace nuvra::server
