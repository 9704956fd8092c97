// The panel's handler: the checks every request passes first, then the route
// table. httpx::ServeMux knows paths only, so the table matches method and
// path itself: a GET route also answers HEAD, a GET without a route of its
// own falls to the static folder, and any other method on a path without
// that method is 405 with the methods the path does have.
#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <vector>

#include "base/strings.h"
#include "httpx/peer.h"
#include "panel/frame.h"
#include "panel/panel.h"
#include "panel/routes.h"

namespace nuvra::panel {

namespace {

struct Route {
  std::string_view method;
  std::string_view pattern;  // "{id}" stands for one path segment
  RouteFn fn;
};

constexpr std::array kRoutes = {
    Route{"GET", "/panel", servePage},
    Route{"GET", "/panel/logo.png", serveLogo},
    Route{"GET", "/panel/api/state", serveState},
    Route{"GET", "/panel/api/logs", serveLogs},
    Route{"POST", "/panel/api/toggle", serveToggle},
    Route{"POST", "/panel/api/resources/reload", serveResourcesReload},
    Route{"POST", "/panel/api/resources/toggle", serveResourcesToggle},
    Route{"POST", "/panel/api/resources/toggle-group", serveResourcesToggleGroup},
    Route{"POST", "/panel/api/bridge/save", serveBridgeSave},
    Route{"POST", "/panel/api/bridge/remove", serveBridgeRemove},
    Route{"POST", "/panel/api/bridge/test", serveBridgeTest},
    Route{"POST", "/panel/api/frp/toggle", serveFrpToggle},
    Route{"POST", "/panel/api/workspaces", serveAddWorkspace},
    Route{"POST", "/panel/api/workspaces/{id}/remove", serveRemoveWorkspace},
    Route{"POST", "/panel/api/workspaces/{id}/toggle", serveToggleWorkspace},
    Route{"POST", "/panel/api/workspaces/{id}/pin", servePinWorkspace},
    Route{"POST", "/panel/api/workspaces/reorder", serveReorderWorkspaces},
    Route{"POST", "/panel/api/workspaces/{id}/open", serveOpenWorkspace},
    Route{"POST", "/panel/api/workspaces/{id}/update", serveUpdateWorkspace},
    Route{"GET", "/panel/api/workspaces/{id}/memory", serveMemory},
    Route{"POST", "/panel/api/workspaces/{id}/memory/delete", serveMemoryDelete},
    Route{"POST", "/panel/api/workspaces/{id}/memory/enabled", serveMemoryEnabled},
    Route{"POST", "/panel/api/workspaces/{id}/memory/clear", serveMemoryClear},
    Route{"GET", "/panel/api/workspaces/browse", serveBrowse},
    Route{"POST", "/panel/api/workspaces/browse/mkdir", serveMkdir},
};

// Whether path matches pattern; `id` gets the wildcard's segment. Literal
// patterns are tried before wildcard ones by the caller.
bool matches(std::string_view pattern, std::string_view path, std::string_view& id) {
  while (!pattern.empty() || !path.empty()) {
    if (pattern.empty() || path.empty() || pattern.front() != '/' || path.front() != '/')
      return false;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
    auto pe = pattern.find('/');
    auto se = path.find('/');
    std::string_view pseg = pattern.substr(0, pe), seg = path.substr(0, se);
    if (pseg == "{id}") {
      if (seg.empty()) return false;
      id = seg;
    } else if (pseg != seg) {
      return false;
    }
    pattern = pe == std::string_view::npos ? std::string_view() : pattern.substr(pe);
    path = se == std::string_view::npos ? std::string_view() : path.substr(se);
  }
  return true;
}

bool loopbackName(std::string_view host) {
  if (base::EqualFold(host, "localhost") || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted form.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t start = 0;
  while (start <= host.size()) {
    auto end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    auto part = host.substr(start, end - start);
    int v = -1;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || part.size() > 3 || ec != std::errc() || p != part.data() + part.size() ||
        v > 255)
      return false;
    ++parts;
    start = end + 1;
  }
  return parts == 4;
}

// "name:port" naming this panel.
bool panelAuthority(std::string_view authority, int admin_port) {
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto name = authority.substr(0, colon);
  if (name.find(':') != std::string_view::npos && !name.starts_with('[')) return false;
  return loopbackName(name) && authority.substr(colon + 1) == std::to_string(admin_port);
}

bool panelOrigin(std::string_view origin, int admin_port) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() < kScheme.size() || !base::EqualFold(origin.substr(0, kScheme.size()), kScheme))
    return false;
  return panelAuthority(origin.substr(kScheme.size()), admin_port);
}

bool jsonContentType(std::string_view value) {
  auto semi = value.find(';');
  return base::EqualFold(base::TrimSpace(value.substr(0, semi)), "application/json");
}

void dispatch(Env& env, httpx::Request& r, httpx::ResponseWriter& w) {
  const bool is_get = r.method == "GET" || r.method == "HEAD";
  // Literal patterns first, so "/workspaces/browse" never reads as an id.
  for (bool wild : {false, true}) {
    for (const auto& route : kRoutes) {
      if ((route.pattern.find('{') != std::string_view::npos) != wild) continue;
      std::string_view id;
      if (!matches(route.pattern, r.path, id)) continue;
      if (route.method == r.method || (route.method == "GET" && is_get))
        return route.fn(env, r, w, id);
    }
  }
  if (is_get) return serveStatic(env, r, w, {});
  // "GET /" covers every path, so every path has GET and HEAD.
  std::set<std::string_view> allowed{"GET", "HEAD"};
  for (const auto& route : kRoutes) {
    std::string_view id;
    if (matches(route.pattern, r.path, id)) allowed.insert(route.method);
  }
  std::string allow;
  for (auto m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  w.Header().Set("Allow", allow);
  httpx::WriteError(w, "Method Not Allowed", 405);
}

}  // namespace

httpx::Handler NewHandler(app::App& hub, int admin_port, Options opts) {
  auto shared = std::make_shared<const Options>(std::move(opts));
  return [&hub, admin_port, shared](httpx::Request& r, httpx::ResponseWriter& w) {
    if (!panelAuthority(r.host, admin_port)) return writeError(w, 403, "host not allowed");
    for (const auto& origin : r.header.Values("Origin"))
      if (!panelOrigin(origin, admin_port)) return writeError(w, 403, "origin not allowed");
    // Also the POSTs that send no body: a form or a script's text/plain
    // request crosses origins without asking first.
    if (r.method == "POST" && !jsonContentType(r.header.Get("Content-Type")))
      return writeError(w, 415, "content type must be application/json");
    if (!httpx::CheckPeer(r, w)) return;
    Env env{hub, *shared};
    dispatch(env, r, w);
  };
}

}  // namespace nuvra::panel
