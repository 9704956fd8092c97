// Outbound HTTP on libcurl: one exchange per call with its own easy handle,
// so calls from different threads never share state. Only http and https
// are spoken, on the first request and on every redirect. Redirects are
// followed by this code, not by libcurl, so a caller can vet each one.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpx/header.h"

namespace nuvra::httpx {

// Kind of the error a response body longer than max_response_bytes gives.
inline constexpr base::ErrorKind kResponseTooLarge{"response body too large"};
// Kind of a URL whose scheme is neither http nor https.
inline constexpr base::ErrorKind kUnsupportedProtocol{"unsupported protocol scheme"};
// Kind of a redirect refused by the limit or the caller's check.
inline constexpr base::ErrorKind kRedirectRefused{"redirect refused"};
// Kind of a transfer that passed its time limit (the request's own; a
// context deadline gives base::kDeadlineExceeded instead).
inline constexpr base::ErrorKind kTimeout{"timeout"};

struct ClientResponse {
  int status = 0;            // 200
  std::string status_text;   // "200 OK": the code and the reason as received
  HeaderMap header;          // of the last response
  std::string body;          // empty when ClientRequest::on_body took the bytes
  std::string final_url;     // the address of the last request made
  bool truncated = false;    // the body was cut at max_response_bytes
};

// One redirect about to be followed.
struct Redirect {
  std::string from;    // the address that answered with the redirect
  std::string to;      // the absolute address it points to
  int status = 0;      // 301, 302, 303, 307 or 308
  int requests_sent = 0;  // requests of the chain made so far (the first one included)
};

// The peer a request is about to be sent to, once its connection is up.
struct ConnectedPeer {
  std::string url;   // the address of this request of the chain
  std::string ip;    // the address connected to (a proxy's, when one is used)
  int port = 0;
  std::string local_ip;
  int local_port = 0;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  HeaderMap header;
  std::string body;  // sent when not empty, or always for POST and PUT

  // Limit for the whole exchange (connecting, every redirect, the body);
  // zero: none besides the context's deadline.
  std::chrono::milliseconds timeout{0};
  // Limit for each connection set-up; zero: libcurl's default.
  std::chrono::milliseconds connect_timeout{0};

  // Whether a 301/302/303/307/308 answer with a Location is followed. When
  // not, that answer is returned as it is.
  bool follow_redirects = true;
  // A redirect is refused once this many requests of the chain have been
  // sent, with "stopped after N redirects" (N this number).
  int max_requests = 10;
  // Called before each redirect is followed; an error refuses it and is
  // returned from Do.
  std::function<base::Status(const Redirect&)> check_redirect;
  // Called for each request of the chain once its connection is made and
  // before anything is sent, with the address actually connected (which a
  // name alone cannot tell); an error ends the exchange and is returned.
  std::function<base::Status(const ConnectedPeer&)> check_connected;

  // Cap on the body bytes kept; zero: none. Passing it aborts the transfer
  // with kResponseTooLarge, or, with truncate_body, stops reading and returns
  // the first max_response_bytes bytes with truncated set.
  std::size_t max_response_bytes = 0;
  bool truncate_body = false;

  // Called once the final response's status and header have arrived, before
  // any body byte; an error aborts the transfer and is returned from Do.
  std::function<base::Status(const ClientResponse&)> on_response;
  // When set, body bytes go here as they arrive instead of into
  // ClientResponse::body; an error aborts the transfer and is returned.
  std::function<base::Status(std::string_view)> on_body;
};

// Performs the exchange. Any HTTP status is an answer; failures are
// transport faults, refused redirects, caps and cancellation (the context's
// own error when it is done: base::kCanceled or base::kDeadlineExceeded).
base::Result<ClientResponse> Do(const base::Context& ctx, const ClientRequest& req);

// POST of a JSON text with Content-Type "application/json".
base::Result<ClientResponse> PostJSON(const base::Context& ctx, std::string_view url,
                                      std::string_view json, ClientRequest options = {});
// GET.
base::Result<ClientResponse> Get(const base::Context& ctx, std::string_view url,
                                 ClientRequest options = {});

// One event of a text/event-stream.
struct Event {
  std::string event = "message";  // the "event" field, "message" when absent
  std::string data;               // the data lines joined by line feeds
  std::string id;                 // the last event id seen in the stream
  std::optional<long> retry;      // a "retry" field of this event, if any
};

// Incremental event-stream parser: feed it bytes as they arrive, in pieces
// of any size; it calls the sink for each complete event. Lines may end in
// CR LF, LF or CR; comment lines (":") are skipped; an event without data is
// not dispatched. One caller at a time.
class EventStreamParser {
 public:
  using Sink = std::function<void(const Event&)>;
  explicit EventStreamParser(Sink sink) : sink_(std::move(sink)) {}

  void Feed(std::string_view bytes);
  // The stream ended: a last event not closed by a blank line is dropped,
  // as the event-stream format says.
  void Finish();

 private:
  void Line(std::string_view line);

  Sink sink_;
  std::string line_;         // the incomplete line so far
  bool after_cr_ = false;    // the last byte was a CR (a LF may follow)
  bool started_ = false;     // past a leading byte-order mark
  std::string data_;
  std::string event_;
  std::string last_id_;
  std::optional<long> retry_;
  bool has_data_ = false;
};

}  // namespace nuvra::httpx
