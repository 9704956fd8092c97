// Pieces of the request path of a workspace server that the middleware and
// the keep-alive wrapper share, exposed for their tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "httpx/server.h"

namespace nuvra::server::detail {

struct AcceptsBoth {
  bool json = false;
  bool stream = false;
};
// What the Accept values admit, as the MCP handler reads them; no Accept
// value at all admits both.
AcceptsBoth mirrorStreamableAccepts(const httpx::HeaderMap& h);

// Rewrites Accept to "application/json, text/event-stream" when its first
// value does not contain "application/json".
void fixAccept(httpx::HeaderMap& h);

// Whether the headers allow an early event stream at all: a JSON body, and
// a client that takes both JSON and event streams.
bool earlyStreamHeaders(const httpx::HeaderMap& h);

// A tools/call with an id, sent as JSON by a client that takes both JSON
// and event streams: answered with an early event stream.
// parsed_body, when not null, is body already parsed.
bool earlyStreamCandidate(const httpx::HeaderMap& h, std::string_view body,
                          const boost::json::value* parsed_body = nullptr);

// What the monitor records about a request body.
struct BodyProbe {
  std::string method;  // "unknown" when the body is not a JSON object (or list)
  std::string name;    // params.name
  std::string label;   // the method, or "tools/call: " + name
};
BodyProbe probeBody(std::string_view body);

// What the monitor records about a parsed request body: the probe, and the
// members of params it keeps (keys matched ignoring letter case, as the
// record decoder matches them). A member of the wrong type anywhere among
// them makes the whole body read as "unknown", with nothing kept.
struct RequestProbe {
  BodyProbe probe;
  bool decoded = false;  // the body decoded as one request
  std::optional<boost::json::object> arguments;  // params.arguments
  std::string clientName, clientVersion;         // params.clientInfo
};
// The arguments are copied onto `sp`.
RequestProbe probeRequest(const base::Result<boost::json::value>& parsed, boost::json::storage_ptr sp = {});

// Records the status and byte count of an answer.
class statusRecorder final : public httpx::ResponseWriter {
 public:
  explicit statusRecorder(httpx::ResponseWriter& w) : w_(w) {}
  httpx::HeaderMap& Header() override { return w_.Header(); }
  void WriteHeader(int code) override;
  base::Result<std::size_t> Write(std::string_view bytes) override;
  base::Result<std::size_t> WriteOwned(std::string&& bytes) override;
  base::Status Flush() override { return w_.Flush(); }

  int status = 200;
  std::int64_t bytes = 0;
  bool wroteHeader = false;

 private:
  httpx::ResponseWriter& w_;
};

// Serialises writes and flushes of two threads (the handler and the pings).
class lockingResponseWriter final : public httpx::ResponseWriter {
 public:
  explicit lockingResponseWriter(httpx::ResponseWriter& w) : w_(w) {}
  httpx::HeaderMap& Header() override { return w_.Header(); }
  void WriteHeader(int code) override { w_.WriteHeader(code); }
  base::Result<std::size_t> Write(std::string_view bytes) override;
  base::Result<std::size_t> WriteOwned(std::string&& bytes) override;
  base::Status Flush() override;
  httpx::ResponseWriter& Unwrap() { return w_; }

 private:
  std::mutex mu_;
  httpx::ResponseWriter& w_;
};

}  // namespace nuvra::server::detail
