// The server switch, the tunnel switch, the resource switches and the
// bridge routes. The bridges and the tunnel have no back end yet: their
// routes check their bodies and then say so.
#include <map>
#include <vector>

#include <boost/describe.hpp>

#include "base/strings.h"
#include "config/config.h"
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

config::BridgeServerConfig toRecord(bridgeRequest req) {
  config::BridgeServerConfig c;
  c.Name = std::move(req.name);
  c.URL = std::move(req.url);
  c.Headers = std::move(req.headers);
  c.Enabled = req.enabled;
  c.Transport = std::move(req.transport);
  c.Command = std::move(req.command);
  c.Args = std::move(req.args);
  c.Env = std::move(req.env);
  c.Cwd = std::move(req.cwd);
  return c;
}

}  // namespace

// Flips the server through the hub and answers a hub failure with 500. The reply reads enabled and
// running after the flip, so running shows the server's state as it now is.
void serveToggle(Env& env, httpx::Request&, httpx::ResponseWriter& w, std::string_view) {
  if (auto st = env.hub.ToggleServer(); !st) return writeError(w, 500, st.error().message());
  writeJSON(w, bj::object{{"enabled", env.hub.Enabled()},
                          {"ok", true},
                          {"running", env.hub.ServerRunning()}});
}

void serveFrpToggle(Env& env, httpx::Request&, httpx::ResponseWriter& w, std::string_view) {
  // A failed tunnel switch is answered with 400, where the server switch uses 500. The reply
  // carries the hub's whole tunnel state object.
  if (auto st = env.hub.ToggleFrp(); !st) return writeError(w, 400, st.error().message());
  writeJSON(w, bj::object{{"frp", env.hub.FrpState()}, {"ok", true}});
}

void serveResourcesReload(Env& env, httpx::Request&, httpx::ResponseWriter& w, std::string_view) {
  // Reloading comes first, so the counts and status below come from the fresh load.
  env.hub.ReloadResources();
  auto snap = env.hub.ResourceSnapshot();
  // Counts the elements of the array under key. A missing key or a non-array value counts as 0, so
  // a snapshot without "agents" replies agents: 0.
  auto count = [&](std::string_view key) -> std::int64_t {
    const bj::value* v = snap.if_contains(key);
    return v && v->is_array() ? static_cast<std::int64_t>(v->as_array().size()) : 0;
  };
  // The status is passed through as stored, whatever its JSON type, and is an empty string when
  // the snapshot has none.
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
  // Only the name is checked for blank text here. An empty or unknown kind is left to the hub, and
  // its error becomes a 400.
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
  // Only the kind must be non-blank; an empty category is passed on to the hub as it is.
  if (base::TrimSpace(req.kind).empty()) return writeError(w, 400, "kind is required");
  if (auto st = env.hub.ToggleResourceGroup(req.kind, req.category, req.enabled); !st)
    return writeError(w, 400, st.error().message());
  writeJSON(w, bj::object{{"ok", true}, {"resources", env.hub.ResourceSnapshot()}});
}

void serveBridgeSave(Env& env, httpx::Request& r, httpx::ResponseWriter& w, std::string_view) {
  bridgeRequest req;
  // No field is checked before the hub, so an empty name or url reaches SaveBridge, which decides;
  // its failure is a 400. The reply is the hub's bridge status after the save.
  if (auto st = decodeRequestJSON(r, req); !st) return writeDecodeError(w, st.error());
  if (auto st = env.hub.SaveBridge(toRecord(std::move(req))); !st)
    return writeError(w, 400, st.error().message());
  writeJSON(w, bj::object{{"bridges", env.hub.BridgeStatus()}, {"ok", true}});
}

void serveBridgeRemove(Env& env, httpx::Request& r, httpx::ResponseWriter& w, std::string_view) {
  bridgeRemoveRequest req;
  if (auto st = decodeRequestJSON(r, req); !st)
    return writeDecodeError(w, st.error(), "name is required");
  if (base::TrimSpace(req.name).empty()) return writeError(w, 400, "name is required");
  // The name is passed untrimmed; only its blankness was checked above.
  if (auto st = env.hub.RemoveBridge(req.name); !st) return writeError(w, 400, st.error().message());
  writeJSON(w, bj::object{{"bridges", env.hub.BridgeStatus()}, {"ok", true}});
}

void serveBridgeTest(Env& env, httpx::Request& r, httpx::ResponseWriter& w, std::string_view) {
  bridgeRequest req;
  if (auto st = decodeRequestJSON(r, req); !st) return writeDecodeError(w, st.error());
  // Any transport other than exactly "stdio", including an empty one, counts as URL-based and
  // needs a url. For example, transport "STDIO" with only a command fails with "url is required".
  const bool stdio = req.transport == "stdio";
  if (stdio && base::TrimSpace(req.command).empty())
    return writeError(w, 400, "command is required for stdio transport");
  if (!stdio && base::TrimSpace(req.url).empty()) return writeError(w, 400, "url is required");
  auto names = env.hub.TestBridge(toRecord(std::move(req)));
  // Any TestBridge failure is answered with 502, not the 400 used for checks on the body.
  if (!names) return writeError(w, 502, names.error().message());
  bj::array tools;
  // Each tool name becomes one string in the tools array, in the order the hub returned them.
  for (auto& n : *names) tools.emplace_back(n);
  writeJSON(w, bj::object{{"ok", true}, {"tools", std::move(tools)}});
}

}  // namespace nuvra::panel
