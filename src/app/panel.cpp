// The control panel's JSON routes that the command line relies on. Every
// request must name the panel itself (a loopback Host with the admin port,
// and no Origin or the panel's own), and every POST must carry JSON: any web
// page the user visits can otherwise make the browser send requests here.
#include <charconv>

#include <fmt/format.h>

#include "app/app.h"
#include "base/json.h"
#include "base/strings.h"

namespace nuvra::app {

namespace {

namespace bj = boost::json;

constexpr std::size_t kMaxBody = 1 << 20;

// Objects are written with their keys in ascending order, as tables are.
void writeJSON(httpx::ResponseWriter& w, int status, const bj::value& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(base::json::Write(v) + "\n");
}

void refuse(httpx::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, bj::object{{"error", message}, {"ok", false}});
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

// A JSON object's text field, matched as the decoder matches keys (exact
// first, else ignoring case); null or absent is empty, any other type fails.
bool textField(const bj::object& o, std::string_view key, std::string& out) {
  const bj::value* v = base::json::FindKey(o, key);
  if (!v) {
    for (const auto& kv : o)
      if (base::EqualFold(kv.key(), key)) {
        v = &kv.value();
        break;
      }
  }
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

void serveState(App& app, httpx::ResponseWriter& w) {
  auto c = app.Config()->Get();
  bj::object o;
  o["bridges"] = app.BridgeStatus();
  o["configPath"] = app.ConfigPath();
  o["enabled"] = app.Enabled();
  o["host"] = c ? c->Host : std::string();
  o["port"] = c ? c->Port : 0;
  o["running"] = app.ServerRunning();
  o["workspaceRoot"] = c ? c->WorkspaceRoot : std::string();
  if (auto snap = app.WorkspaceSnapshot())
    o["workspaces"] = std::move(*snap);
  else
    o["workspaces"] = nullptr;
  writeJSON(w, 200, o);
}

void serveAddWorkspace(App& app, httpx::Request& r, httpx::ResponseWriter& w) {
  std::string root, name;
  bool decoded = false;
  auto body = r.ReadBody(kMaxBody);
  if (!body && body.error().Is(httpx::kBodyTooLarge)) return refuse(w, 413, body.error().message());
  if (body) {
    if (auto v = base::json::Parse(*body); v && v->is_object())
      decoded = textField(v->as_object(), "root", root) && textField(v->as_object(), "name", name);
  }
  if (!decoded || root.empty()) return refuse(w, 400, "root is required");
  auto entry = app.AddWorkspaceNamed(root, name);
  // A registry that cannot be locked, read or written is the server's
  // failure; anything else is about the folder asked for.
  if (!entry)
    return refuse(w, entry.error().Is(workspace::kStorageFailed) ? 500 : 400,
                  entry.error().message());
  writeJSON(w, 200, bj::object{{"ok", true}, {"workspace", app.WorkspaceRecord(*entry)}});
}

void serveToggle(App& app, httpx::ResponseWriter& w) {
  if (auto st = app.ToggleServer(); !st) return refuse(w, 500, st.error().message());
  writeJSON(w, 200,
            bj::object{{"enabled", app.Enabled()}, {"ok", true}, {"running", app.ServerRunning()}});
}

}  // namespace

httpx::Handler NewHandler(App& app, int admin_port) {
  return [&app, admin_port](httpx::Request& r, httpx::ResponseWriter& w) {
    if (!panelAuthority(r.host, admin_port)) return refuse(w, 403, "host not allowed");
    auto origins = r.header.Values("Origin");
    for (const auto& origin : origins)
      if (!panelOrigin(origin, admin_port)) return refuse(w, 403, "origin not allowed");
    if (r.method == "POST" && !jsonContentType(r.header.Get("Content-Type")))
      return refuse(w, 415, "content type must be application/json");

    const bool is_get = r.method == "GET" || r.method == "HEAD";
    if (r.path == "/panel/api/state") {
      if (!is_get) return refuse(w, 405, "method not allowed");
      return serveState(app, w);
    }
    if (r.path == "/panel/api/workspaces") {
      if (r.method != "POST") return refuse(w, 405, "method not allowed");
      return serveAddWorkspace(app, r, w);
    }
    if (r.path == "/panel/api/toggle") {
      if (r.method != "POST") return refuse(w, 405, "method not allowed");
      return serveToggle(app, w);
    }
    refuse(w, 404, "not found");
  };
}

}  // namespace nuvra::app
