// The two read-only routes: the whole state of the process, and the call
// log. Each value is read from its owner at the moment of the request; the
// reply is not one consistent snapshot across owners.
#include "base/json.h"
#include "base/record.h"
#include "monitor/monitor.h"
#include "panel/frame.h"
#include "panel/routes.h"
#include "server/server.h"
#include "tools/registration.h"

namespace nuvra::panel {

// The number of workspace routes the tunnel's lease supervisor never evicts.
inline constexpr int retainedWorkspaceTunnels = 3;

void serveState(Env& env, httpx::Request&, httpx::ResponseWriter& w, std::string_view) {
  auto& hub = env.hub;
  auto c = hub.Config()->Get();
  const int port = c ? c->Port : 0;
  const std::string host = c ? c->Host : std::string();
  auto& mon = monitor::Default();
  auto [tools_total, tool_stats] = mon.GetToolCallStats();

  auto rows = hub.WorkspaceSnapshot();
  std::string first_endpoint = endpoint(host, port);
  std::string first_id, first_public;
  if (rows && !rows->empty() && rows->front().is_object()) {
    const auto& row = rows->front().as_object();
    if (const bj::value* e = row.if_contains("endpoint"); e && e->is_string())
      first_endpoint = std::string(e->as_string());
    if (const bj::value* id = row.if_contains("id"); id && id->is_string())
      first_id = std::string(id->as_string());
    if (const bj::value* e = row.if_contains("publicEndpoint"); e && e->is_string())
      first_public = std::string(e->as_string());
  }
  bj::object frp = hub.FrpState();
  std::string access_token;
  if (const bj::value* t = frp.if_contains("accessToken"); t && t->is_string())
    access_token = std::string(t->as_string());

  // Keys in ascending byte order.
  bj::object o;
  o["bridges"] = hub.BridgeStatus();
  o["clientGuides"] = base::json::Encode(server::GetClientGuides(port, host, first_id));
  o["configPath"] = hub.ConfigPath();
  o["enabled"] = hub.Enabled();
  o["endpoint"] = first_endpoint;
  o["frp"] = std::move(frp);
  o["host"] = host;
  if (c && !c->LSP.Servers.empty())
    o["lsp"] = base::json::Encode(c->LSP.Servers);
  else
    o["lsp"] = nullptr;
  o["minRetainedWorkspaces"] = retainedWorkspaceTunnels;
  o["port"] = port;
  // Only while the workspace is published and its token is known.
  if (!first_public.empty() && !access_token.empty())
    o["publicClientGuides"] = base::json::Encode(server::GetPublicClientGuides(first_public, access_token));
  o["registeredTools"] = base::json::Encode(tools::RegisteredTools());
  o["resources"] = hub.ResourceSnapshot();
  o["running"] = hub.ServerRunning();
  o["stats"] = base::json::Encode(mon.GetSummary());
  o["toolStats"] = base::json::Encode(tool_stats);
  o["toolsTotal"] = tools_total;
  o["version"] = server::kServerVersion;
  o["workspaceCallStats"] = base::json::Encode(mon.WorkspaceCallStatsSnapshot());
  o["workspaceRoot"] = c ? c->WorkspaceRoot : std::string();
  if (rows)
    o["workspaces"] = std::move(*rows);
  else
    o["workspaces"] = nullptr;
  writeJSON(w, o);
}

void serveLogs(Env&, httpx::Request&, httpx::ResponseWriter& w, std::string_view) {
  auto& mon = monitor::Default();
  bj::array logs;
  for (const auto& rec : mon.GetRecentLogs(200)) logs.push_back(monitor::ToJSON(rec));
  writeJSON(w, bj::object{{"logs", std::move(logs)},
                          {"summary", base::json::Encode(mon.GetSummary())}});
}

}  // namespace nuvra::panel
