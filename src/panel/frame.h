// The framing every panel route shares: JSON replies and errors, the request
// body decoders and the workspace lookups. Internal to the package.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "app/app.h"
#include "base/error.h"
#include "base/record.h"
#include "httpx/server.h"

namespace nuvra::panel {

namespace bj = boost::json;

inline constexpr std::size_t kMaxRequestBody = 1 << 20;
inline constexpr std::size_t kMaxSingleBody = 64 << 10;

// Status 200, application/json, compact JSON and a newline.
void writeJSON(httpx::ResponseWriter& w, const bj::value& v);
// {"error": message, "ok": false} with the status.
void writeError(httpx::ResponseWriter& w, int status, std::string_view message);

// Reads the body through `limit` and parses exactly one JSON value; an empty
// or blank body is "EOF", or none when `allow_empty`.
base::Result<std::optional<bj::value>> readOneJSON(const httpx::Request& r, std::size_t limit,
                                                   bool allow_empty);

template <class T>
base::Status decodeInto(const httpx::Request& r, T& out, std::size_t limit, bool allow_empty) {
  auto v = readOneJSON(r, limit, allow_empty);
  if (!v) return base::Fail(v.error());
  if (!*v) return base::Ok();
  return base::json::DecodeInto(**v, out);
}

template <class T>
base::Status decodeRequestJSON(const httpx::Request& r, T& out, std::size_t limit = kMaxRequestBody) {
  return decodeInto(r, out, limit, false);
}
template <class T>
base::Status decodeSingleJSON(const httpx::Request& r, T& out) {
  return decodeInto(r, out, kMaxSingleBody, false);
}
template <class T>
base::Status decodeOptionalJSON(const httpx::Request& r, T& out) {
  return decodeInto(r, out, kMaxRequestBody, true);
}

// A refused body: one past the limit is 413 with the reader's text (the
// client sent too much, whatever the route wanted); anything else is 400
// with the route's fixed message, or the decoder's own text when none.
void writeDecodeError(httpx::ResponseWriter& w, const base::Error& err,
                      std::string_view fixed = {});

// "http://host:port/mcp", with 0.0.0.0, :: and an empty host shown as
// 127.0.0.1 and an IPv6 host in brackets.
std::string endpoint(std::string_view host, int port);

// The snapshot row with that id, else {"id": id}.
bj::object workspaceSnapshotByID(const app::App& hub, std::string_view id);
base::Result<bool> workspaceEnabledByID(const app::App& hub, std::string_view id);
base::Error notRegistered(std::string_view id);

// The first value of a query parameter, decoded as a form value; empty when
// absent.
std::string queryValue(std::string_view raw_query, std::string_view key);

}  // namespace nuvra::panel
