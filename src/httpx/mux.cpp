/*
 * Routes a request by path to the handler of the longest matching pattern, falling back to the
 * handler given to SetNotFound and then to NotFound.
 */
#include "httpx/server.h"

namespace nuvra::httpx {

void ServeMux::Handle(std::string pattern, Handler h) { routes_[std::move(pattern)] = std::move(h); }

void ServeMux::SetNotFound(Handler h) { not_found_ = std::move(h); }

void ServeMux::Serve(Request& r, ResponseWriter& w) const {
  const Handler* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [pattern, h] : routes_) {
    // A pattern ending in '/' matches every path under it, any other pattern only that exact path:
    // "/mcp/" takes "/mcp/abc", but "/health" refuses "/health/".
    bool match = pattern.ends_with('/') ? r.path.starts_with(pattern) : r.path == pattern;
    if (match && (best == nullptr || pattern.size() > best_len)) {
      best = &h;
      best_len = pattern.size();
    }
  }
  if (best != nullptr) {
    (*best)(r, w);
  } else if (not_found_) {
    not_found_(r, w);
  } else {
    NotFound(r, w);
  }
}

Handler ServeMux::AsHandler() const {
  // The handler captures this, so the mux must outlive it.
  return [this](Request& r, ResponseWriter& w) { Serve(r, w); };
}

}  // namespace nuvra::httpx
