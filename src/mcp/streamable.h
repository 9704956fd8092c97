// MCP's streamable HTTP transport, stateless: every POST stands alone (no
// session id is issued and any sent is ignored; each request counts as
// coming from an initialised client), and is answered as JSON or as an event
// stream. The server side is a handler for httpx; the client side is a
// Transport that POSTs each message.
// Thread contract: the handler is called by many request threads at once and
// keeps no state between requests; the client transport follows Transport's.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "httpx/header.h"
#include "httpx/server.h"
#include "mcp/server.h"
#include "mcp/transport.h"

namespace nuvra::mcp {

struct StreamableOptions {
  // Largest request body; more is answered 413.
  std::size_t max_body_bytes = 4 << 20;
  // Host names accepted in Host and Origin besides the loopback names and
  // addresses (any port): the configured host, public tunnel domains.
  // Compared ignoring letter case; a leading "." accepts every subdomain.
  std::vector<std::string> allowed_hosts;
};

// The handler answers every request through `server`, which must outlive it.
// Checks, in order: Host (403), Origin (403), method (POST only, else 405),
// Content-Type application/json (415), body size (413), MCP-Protocol-Version
// (absent: 2025-03-26; unsupported: 400), JSON (400 with -32700), batch
// allowed for the version (400). Notifications and responses alone: 202.
httpx::Handler NewStreamableHandler(Server& server, StreamableOptions opts = {});

// Whether the media type v (parameters after ";" ignored, any letter case)
// is `lower`, a lower-case type.
bool MediaTypeIs(std::string_view v, std::string_view lower);

// What the Accept values of a request admit: JSON, an event stream. No
// Accept value at all admits both.
struct AcceptedTypes {
  bool json = false;
  bool stream = false;
};
AcceptedTypes AcceptedTypesOf(const httpx::HeaderMap& h);

// True when host (a Host header value or an Origin's host, port allowed) is
// a loopback name or address, or matches one of allowed.
bool HostAllowed(std::string_view host, const std::vector<std::string>& allowed);

struct StreamableClientOptions {
  // Sent with every request, replacing what the transport would set.
  httpx::HeaderMap headers;
  // Cap on one answer's size.
  std::size_t max_response_bytes = 64 << 20;
  // How often a broken GET event stream is resumed (with Last-Event-ID)
  // before the transport gives it up; the POSTs go on either way.
  int max_retries = 3;
  // Wait before a resumption when the server named none ("retry" field).
  std::chrono::milliseconds retry_delay{1000};
};

// A client transport for the endpoint url: each Send is one POST whose
// answer (JSON or event stream) is received in order of arrival. A failed
// POST for a request is received as an error answer to it, so the caller's
// call fails instead of waiting. It keeps a session id the server issues and
// sends the negotiated protocol version after initialize. With a session id,
// the GET event stream is opened once initialized is sent (servers send
// notifications there; 405: none). A 404 to a request that carried the
// session id ends the connection (the server forgot it); Close ends the
// session with a DELETE.
std::shared_ptr<Transport> NewStreamableClientTransport(std::string url, StreamableClientOptions opts = {});

}  // namespace nuvra::mcp
