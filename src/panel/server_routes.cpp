// The server switch, the tunnel switch, the resource switches and the
// bridge routes. The bridges and the tunnel have no back end yet: their
// routes check their bodies and then say so.
#include <map>
#include <vector>

#include <boost/describe.hpp>

#include "base/strings.h"
#include "panel/frame.h"
#include "panel/routes.h"

namespace nuvra::panel {

namespace {

struct resourceToggleRequest {
  std::string kind;
  std::string name;
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(resourceToggleRequest, (), (kind, name, enabled))

struct resourceGroupRequest {
  std::string kind;
  std::string category;
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(resourceGroupRequest, (), (kind, category, enabled))

// The configuration's bridged-server record, in its wire spelling.
struct bridgeRequest {
  std::string name;
  std::string url;
  std::map<std::string, std::string> headers;
  bool enabled = false;
  std::string transport;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string cwd;
};
BOOST_DESCRIBE_STRUCT(bridgeRequest, (),
                      (name, url, headers, enabled, transport, command, args, env, cwd))

struct bridgeRemoveRequest {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(bridgeRemoveRequest, (), (name))

constexpr std::string_view kBridgesUnavailable = "bridges are not available yet";

}  // namespace

void serveToggle(Env& env, httpx::Request&, httpx::ResponseWriter& w, std::string_view) {
  if (auto st = env.hub.ToggleServer(); !st) return writeError(w, 500, st.error().message());
  writeJSON(w, bj::object{{"enabled", env.hub.Enabled()},
                          {"ok", true},
                          {"running", env.hub.ServerRunning()}});
}

void serveFrpToggle(Env& env, httpx::Request&, httpx::ResponseWriter& w, std::string_view) {
  if (auto st = env.hub.ToggleFrp(); !st) return writeError(w, 400, st.error().message());
  writeJSON(w, bj::object{{"frp", env.hub.FrpState()}, {"ok", true}});
}

void serveResourcesReload(Env& env, httpx::Request&, httpx::ResponseWriter& w, std::string_view) {
  env.hub.ReloadResources();
  auto snap = env.hub.ResourceSnapshot();
  auto count = [&](std::string_view key) -> std::int64_t {
    const bj::value* v = snap.if_contains(key);
    return v && v->is_array() ? static_cast<std::int64_t>(v->as_array().size()) : 0;
  };
  bj::value status = "";
  if (const bj::value* s = snap.if_contains("status")) status = *s;
  writeJSON(w, bj::object{{"agents", count("agents")},
                          {"ok", true},
                          {"skills", count("skills")},
                          {"status", status}});
}

void serveResourcesToggle(Env& env, httpx::Request& r, httpx::ResponseWriter& w, std::string_view) {
  resourceToggleRequest req;
  if (auto st = decodeRequestJSON(r, req); !st)
    return writeDecodeError(w, st.error(), "kind and name are required");
  if (base::TrimSpace(req.name).empty()) return writeError(w, 400, "kind and name are required");
  if (auto st = env.hub.ToggleResource(req.kind, req.name, req.enabled); !st)
    return writeError(w, 400, st.error().message());
  writeJSON(w, bj::object{{"ok", true}, {"resources", env.hub.ResourceSnapshot()}});
}

void serveResourcesToggleGroup(Env& env, httpx::Request& r, httpx::ResponseWriter& w,
                               std::string_view) {
  resourceGroupRequest req;
  if (auto st = decodeRequestJSON(r, req); !st)
    return writeDecodeError(w, st.error(), "kind is required");
  if (base::TrimSpace(req.kind).empty()) return writeError(w, 400, "kind is required");
  if (auto st = env.hub.ToggleResourceGroup(req.kind, req.category, req.enabled); !st)
    return writeError(w, 400, st.error().message());
  writeJSON(w, bj::object{{"ok", true}, {"resources", env.hub.ResourceSnapshot()}});
}

void serveBridgeSave(Env&, httpx::Request& r, httpx::ResponseWriter& w, std::string_view) {
  bridgeRequest req;
  if (auto st = decodeRequestJSON(r, req); !st) return writeDecodeError(w, st.error());
  writeError(w, 501, kBridgesUnavailable);
}

void serveBridgeRemove(Env&, httpx::Request& r, httpx::ResponseWriter& w, std::string_view) {
  bridgeRemoveRequest req;
  if (auto st = decodeRequestJSON(r, req); !st)
    return writeDecodeError(w, st.error(), "name is required");
  if (base::TrimSpace(req.name).empty()) return writeError(w, 400, "name is required");
  writeError(w, 501, kBridgesUnavailable);
}

void serveBridgeTest(Env&, httpx::Request& r, httpx::ResponseWriter& w, std::string_view) {
  bridgeRequest req;
  if (auto st = decodeRequestJSON(r, req); !st) return writeDecodeError(w, st.error());
  const bool stdio = req.transport == "stdio";
  if (stdio && base::TrimSpace(req.command).empty())
    return writeError(w, 400, "command is required for stdio transport");
  if (!stdio && base::TrimSpace(req.url).empty()) return writeError(w, 400, "url is required");
  writeError(w, 501, kBridgesUnavailable);
}

}  // namespace nuvra::panel
