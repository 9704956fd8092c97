#include "server/middleware.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <optional>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "base/json.h"
#include "base/json_scratch.h"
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

// Bodies up to this size are parsed onto a scratch arena.
constexpr std::size_t kScratchParseBytes = 64 << 10;

std::atomic<std::int64_t> keepaliveMillis{std::chrono::milliseconds(kKeepaliveInterval).count()};

struct streamProbe {
  bj::value id;
  std::string method;
};
BOOST_DESCRIBE_STRUCT(streamProbe, (), (id, method))

std::string_view keyOf(const bj::key_value_pair& kv) { return {kv.key().data(), kv.key().size()}; }

// Walks the members of `o` whose keys are one of `names` in the order they
// come: an exact match first, else the first name equal ignoring case (as
// the record decoder does). `f(index, value)` returns false to stop, and
// that is the result.
template <std::size_t N, class F>
bool forMembers(const bj::object& o, const std::string_view (&names)[N], F&& f) {
  for (const auto& kv : o) {
    const std::string_view key = keyOf(kv);
    std::size_t at = N;
    for (std::size_t i = 0; i < N && at == N; ++i)
      if (names[i] == key) at = i;
    if (at == N) {
      // The names are ASCII: against an ASCII key, folding is only A-Z.
      const bool ascii = std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      for (std::size_t i = 0; i < N && at == N; ++i)
        if (ascii ? base::EqualFoldAscii(names[i], key) : base::EqualFold(names[i], key)) at = i;
    }
    if (at != N && !f(at, kv.value())) return false;
  }
  return true;
}

// A string member as the record decoder takes it: null leaves the text as
// it is, anything but a string fails.
bool takeString(const bj::value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out.assign(v.get_string().data(), v.get_string().size());
  return true;
}

constexpr std::string_view kRequestKeys[] = {"method", "params"};
constexpr std::string_view kParamsKeys[] = {"name", "arguments", "clientInfo"};
constexpr std::string_view kClientKeys[] = {"name", "version"};

// One request body, read member by member: nothing but what the record
// keeps is copied. Bodies come from the parser, never deeper than it
// allows, so no nesting limit of the decoder is reached here.
bool decodeRequest(const bj::object& o, detail::RequestProbe& out, const bj::storage_ptr& sp) {
  return forMembers(o, kRequestKeys, [&](std::size_t at, const bj::value& v) {
    if (at == 0) return takeString(v, out.probe.method);
    if (v.is_null()) return true;
    if (!v.is_object()) return false;
    return forMembers(v.get_object(), kParamsKeys, [&](std::size_t p, const bj::value& pv) {
      switch (p) {
        case 0:
          return takeString(pv, out.probe.name);
        case 1:
          if (pv.is_null()) {
            out.arguments.reset();
            return true;
          }
          if (!pv.is_object()) return false;
          out.arguments.emplace(pv.get_object(), sp);
          return true;
        default:
          if (pv.is_null()) return true;
          if (!pv.is_object()) return false;
          return forMembers(pv.get_object(), kClientKeys, [&](std::size_t c, const bj::value& cv) {
            return takeString(cv, c == 0 ? out.clientName : out.clientVersion);
          });
      }
    });
  });
}

// The method of the first item of a list whose every item is an object with
// a string (or null) method, or null itself, or nothing.
std::optional<std::string> firstListMethod(const bj::array& a) {
  if (a.empty()) return std::nullopt;
  std::string first;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].is_null()) continue;
    if (!a[i].is_object()) return std::nullopt;
    std::string method;
    if (!forMembers(a[i].get_object(), kRequestKeys, [&](std::size_t at, const bj::value& v) {
          return at != 0 || takeString(v, method);
        }))
      return std::nullopt;
    if (i == 0) first = std::move(method);
  }
  return first;
}

}  // namespace

namespace detail {

RequestProbe probeRequest(const base::Result<bj::value>& parsed, bj::storage_ptr sp) {
  RequestProbe out;
  if (parsed && parsed->is_object()) {
    out.decoded = decodeRequest(parsed->get_object(), out, sp);
    if (!out.decoded) out = RequestProbe{};
  }
  if (!out.decoded) out.probe.method = "unknown";
  if ((out.probe.method == "unknown" || out.probe.method.empty()) && parsed && parsed->is_array())
    if (auto m = firstListMethod(parsed->get_array())) out.probe.method = std::move(*m);
  out.probe.label = out.probe.name.empty() ? out.probe.method : "tools/call: " + out.probe.name;
  return out;
}

}  // namespace detail

namespace {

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

AcceptsBoth mirrorStreamableAccepts(const httpx::HeaderMap& h) {
  const mcp::AcceptedTypes a = mcp::AcceptedTypesOf(h);
  return {a.json, a.stream};
}

void fixAccept(httpx::HeaderMap& h) {
  if (h.Find("Accept").find("application/json") == std::string_view::npos)
    h.Set("Accept", "application/json, text/event-stream");
}

bool earlyStreamHeaders(const httpx::HeaderMap& h) {
  if (!mcp::MediaTypeIs(h.Find("Content-Type"), "application/json")) return false;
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

BodyProbe probeBody(std::string_view body) { return probeRequest(base::json::Parse(body)).probe; }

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

base::Result<std::size_t> statusRecorder::WriteOwned(std::string&& b) {
  if (!wroteHeader) wroteHeader = true;
  auto n = w_.WriteOwned(std::move(b));
  if (n) bytes += static_cast<std::int64_t>(*n);
  return n;
}

base::Result<std::size_t> lockingResponseWriter::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  return w_.Write(bytes);
}

base::Result<std::size_t> lockingResponseWriter::WriteOwned(std::string&& bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  return w_.WriteOwned(std::move(bytes));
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
  if (auto h = hook()) h(r.header.Find("X-Nuvra-Workspace-Id"));
  detail::fixAccept(r.header);
  // The headers do not change again before the record is opened.
  const std::string_view workspaceID = r.header.Find("X-Nuvra-Workspace-Id");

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
  // A usual body goes onto a scratch arena, its many small parts one
  // allocation: the request is served on this thread, and the MCP layer
  // hands the tool its arguments on the default storage. A large one is
  // parsed as usual, as its arguments are then copied off the arena whole.
  auto parsed = body->size() <= kScratchParseBytes ? base::json::ParseScratch(*body) : base::json::Parse(*body);
  // The record's parameters are built on an arena the monitor keeps with
  // the record: it lets go of them in one piece, long after this request.
  auto arena = std::make_unique<monitor::RecordArena>();
  const bj::storage_ptr sp(arena.get());
  detail::RequestProbe probed = detail::probeRequest(parsed, sp);
  if (parsed) r.parsed_body = std::make_shared<bj::value>(std::move(*parsed));
  const std::string& method = probed.probe.method;
  const std::string& name = probed.probe.name;
  bj::value arguments(sp);
  if (probed.arguments) arguments = std::move(*probed.arguments);
  if (name.starts_with("memory_")) arguments = bj::object({{"redacted", "memory tool arguments"}}, sp);
  std::string_view sessionID = r.header.Find("Mcp-Session-Id");
  if (sessionID.empty()) sessionID = "stateless";

  // Built in place: a brace list would copy every value, the arguments too.
  // Room for the details attached later as well (the HTTP status and size,
  // a tool's facts), so attaching them does not grow the table.
  bj::object params(12, sp);
  params.emplace("method", method);
  params.emplace("name", name.empty() ? method : name);
  params.emplace("arguments", std::move(arguments));
  params.emplace("sessionId", sessionID);
  params.emplace("userAgent", r.header.Find("User-Agent"));
  params.emplace("workspaceId", workspaceID);
  params.emplace("urlPath", r.header.Find("X-Nuvra-Original-Path"));
  if (!probed.clientName.empty()) {
    bj::object info(2, sp);
    info.emplace("name", probed.clientName);
    info.emplace("version", probed.clientVersion);
    params.emplace("clientInfo", std::move(info));
  }

  monitor::Monitor& mon = monitor::Default();
  // The label and the name are not looked at again: the monitor takes them.
  const std::int64_t id =
      mon.StartCall(std::move(probed.probe.label), std::move(params), std::move(probed.probe.name), std::move(arena));
  detail::statusRecorder rec(w);
  r.ctx = tools::WithLogID(r.ctx, id);
  mux.Serve(r, rec);

  // The monitor keeps the first finish of a record, so a tool wrapper's own
  // finish stands; this only completes records nobody else finished.
  mon.FinishHttp(id, rec.status, rec.bytes);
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
