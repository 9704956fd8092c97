/*
 * Request body helpers and plain error answers. A body set in memory is read back under a size
 * limit, and CloneWithPath copies a request under a new path with some headers replaced.
 * WriteError, NotFound and StatusText produce plain-text error answers and reason phrases.
 */
#include <mutex>

#include "httpx/server.h"

namespace nuvra::httpx {
namespace {

// A body already in memory.
class MemoryBody : public detail::BodySource {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Result<std::string> ReadAll(std::size_t limit) override {
    // A body longer than limit fails with kBodyTooLarge, whose message is "http: request body too
    // large"; a body exactly at the limit passes.
    if (bytes_.size() > limit) return base::Fail(base::Error(kBodyTooLarge, kBodyTooLarge.name));
    return bytes_;
  }

 private:
  const std::string bytes_;
};

}  // namespace

base::Result<std::string> Request::ReadBody(std::size_t limit) const {
  // A request without a body source reads as empty, whatever the limit.
  if (!body) return std::string();
  return body->ReadAll(limit);
}

void Request::SetBody(std::string bytes) {
  body = std::make_shared<MemoryBody>(std::move(bytes));
  // Clears the earlier content length and any parsed form of the previous body, so neither
  // describes the new bytes.
  content_length = -1;
  parsed_body.reset();
}

Request CloneWithPath(const Request& r, std::string_view path,
                      const std::vector<HeaderMap::Field>& set_headers) {
  // The copy shares the body source through its shared pointer, so reading either one reads the
  // same bytes.
  Request c = r;
  c.path = std::string(path);
  c.target = c.path;
  // The target is rebuilt from path and query: "/mcp" with "a=1" gives "/mcp?a=1".
  if (!c.raw_query.empty()) c.target += "?" + c.raw_query;
  // Set replaces every earlier value, so any copy of the header sent by the client is dropped.
  for (const auto& [k, v] : set_headers) c.header.Set(k, v);
  return c;
}

void WriteError(ResponseWriter& w, std::string_view message, int status) {
  auto& h = w.Header();
  // A Content-Length set for a planned body would not fit the error text, so it is removed.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

void NotFound(Request&, ResponseWriter& w) { WriteError(w, "404 page not found", 404); }

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // Unknown codes give an empty view.
    default: return {};
  }
}

}  // namespace nuvra::httpx
