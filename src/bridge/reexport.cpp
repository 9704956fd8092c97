// Re-export of the remote tools, the forwarded calls, the status list and
// the connection test.
#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "bridge/bridge.h"
#include "secrets/protect.h"
#include "tools/bridged_tool.h"
#include "tools/result.h"

namespace nuvra::bridge {

namespace bj = boost::json;

// Both sets are sorted, as set_difference needs; the result lists names in before but not in
// after, e.g. {a, b, c} minus {b} gives [a, c].
std::vector<std::string> removedNames(const std::set<std::string>& before, const std::set<std::string>& after) {
  std::vector<std::string> out;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(out));
  return out;
}

// Without a newline, find returns npos and the whole text is kept; the trimmed line is cut at 200
// bytes with an ellipsis appended.
std::string firstLine(std::string_view description) {
  std::string_view line = description.substr(0, description.find('\n'));
  line = base::TrimSpace(line);
  if (line.size() > 200) return std::string(line.substr(0, 200)) + "…";
  return std::string(line);
}

std::string safeStatusURL(std::string_view text) {
  // Anything that is not a URI reference is replaced outright rather than shown.
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return "[URL hidden: invalid URL]";
  boost::urls::url u(*parsed);
  if (u.has_userinfo()) {
    u.set_user("REDACTED");
    u.remove_password();
  }
  if (u.has_query() && !u.encoded_query().empty()) u.set_encoded_query("REDACTED");
  if (u.has_fragment() && !u.encoded_fragment().empty()) u.set_encoded_fragment("REDACTED");
  return std::string(u.buffer());
}

namespace {

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  // An empty search string would match at every position and never end.
  if (what.empty()) return;
  // The search resumes after the inserted text, so a replacement containing the searched text is
  // not replaced again.
  for (std::size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += with.size())
    text.replace(pos, what.size(), with);
}

// Hides a value wherever it shows. A protected value is looked for in its
// resolved form: every saved value is protected, and a peer that echoes its
// token into an error would otherwise show it.
void hideValues(std::string& text, const std::map<std::string, std::string>& values) {
  for (const auto& [_, v] : values) {
    if (v.empty()) continue;
    if (secrets::IsProtected(v)) {
      // A protected value that cannot be unprotected, or unprotects to empty, hides nothing.
      auto plain = secrets::UnprotectString(v);
      if (plain && !plain->empty()) replaceAll(text, *plain, "[REDACTED]");
      continue;
    }
    replaceAll(text, v, "[REDACTED]");
  }
}

// Keeps only the keys, with empty values, so status shows which headers or variables are set
// without their contents.
bj::object namesOnly(const std::map<std::string, std::string>& m) {
  bj::object o;
  for (const auto& [k, _] : m) o[k] = "";
  return o;
}

}  // namespace

std::string safeStatusError(std::string_view text, const config::BridgeServerConfig& cfg) {
  std::string out(text);
  // The URL is swapped for its redacted form first, then each header and environment value is
  // hidden wherever it appears.
  if (!cfg.URL.empty()) replaceAll(out, cfg.URL, safeStatusURL(cfg.URL));
  hideValues(out, cfg.Headers);
  hideValues(out, cfg.Env);
  return out;
}

mcp::RawToolHandler callHandler(std::shared_ptr<session> s, const remoteTool& t,
                                std::chrono::milliseconds deadline) {
  // The handler holds the session by shared pointer and reads its client under the lock at each
  // call, so a call after a reconnect uses the new client.
  return [s = std::move(s), remote = t.remoteName, deadline](const base::Context& ctx,
                                                     const mcp::CallToolRequest& req)
             -> base::Result<mcp::CallToolResult> {
    Connection conn;
    {
      std::lock_guard lk(s->mu);
      conn = s->conn;
    }
    // Not being connected and failed calls both come back as error tool results, not as failures
    // of the handler.
    if (!conn) return tools::ErrorResult(fmt::format("bridge {} is not connected", base::Quote(s->cfg.Name)));
    // Each call gets its own deadline on top of the caller's context.
    auto res = conn->CallTool(ctx.WithTimeout(deadline), remote, req.arguments);
    if (!res)
      return tools::ErrorResult(
          fmt::format("bridge {} call failed: {}", base::Quote(s->cfg.Name), res.error().message()));
    return std::move(*res);
  };
}

void Manager::rediscover(const std::shared_ptr<session>& s) {
  // reconcileMu lets only one rediscovery per session run at a time, since the loop, Apply and
  // change notices can each start one.
  std::lock_guard rl(s->reconcileMu);
  Connection conn;
  {
    std::lock_guard lk(s->mu);
    if (!s->conn || s->closed) return;
    conn = s->conn;
  }
  // Listing runs without the session lock; a listing error leaves the current registrations as
  // they are.
  auto listed = listAllTools(base::Context::Background().WithTimeout(opts.list_deadline), *conn);
  if (!listed) return;
  {
    std::lock_guard lk(s->mu);
    // If the client was replaced or closed during listing, the result is stale and is dropped.
    if (s->closed || s->conn != conn) return;
  }
  // Local names are the sanitized bridge name, two underscores and the sanitized remote name; two
  // remote names that sanitize alike keep only the first.
  const std::string prefix = SanitizeName(s->cfg.Name) + "__";
  std::vector<remoteTool> next;
  std::set<std::string> names;
  for (auto& t : *listed) {
    std::string local = prefix + SanitizeName(t.name);
    if (names.contains(local)) continue;
    // Our server takes only object schemas: a missing schema or one without
    // a type is an object schema in all but name; any other type cannot be
    // offered.
    bj::object schema = t.input_schema;
    if (const bj::value* type = schema.if_contains("type")) {
      if (!type->is_string() || type->get_string() != "object") continue;
    } else {
      schema["type"] = "object";
    }
    names.insert(local);
    next.push_back({local, t.name, t.description, std::move(schema)});
  }
  ServerList targets;
  {
    std::lock_guard lk(mu);
    // The server list is copied under the Manager lock, and registration runs with no lock held.
    targets = servers;
  }
  std::vector<std::string> removed;
  {
    std::lock_guard lk(s->mu);
    // Names registered last time but absent now are removed from each server before the current
    // tools are registered again.
    removed = removedNames(s->registered, names);
    s->tools = next;
  }
  for (const auto& srv : targets) {
    if (!srv) continue;
    if (!removed.empty()) srv->RemoveTools(removed);
    // Every current tool is registered again on each server, with the bridge name prefixed to the
    // first description line; the registration result is ignored.
    for (const auto& t : next) {
      mcp::Tool tool;
      tool.name = t.localName;
      tool.description = fmt::format("[bridge:{}] {}", s->cfg.Name, firstLine(t.description));
      tool.input_schema = t.schema;
      (void)tools::RegisterBridgedTool(*srv, std::move(tool), callHandler(s, t, opts.call_deadline));
    }
  }
  std::lock_guard lk(s->mu);
  // The registered set is stored only after registration, so the next rediscovery or removal works
  // from what was sent to the servers.
  s->registered = std::move(names);
}

bj::array Manager::Status() {
  std::vector<config::BridgeServerConfig> list;
  std::map<std::string, std::shared_ptr<session>> live;
  bool isStopped;
  {
    std::lock_guard lk(mu);
    // Entries, sessions and the stop flag are copied under one lock, then each session is read
    // under its own lock.
    list = cfgs;
    live = sessions;
    isStopped = stopped;
  }
  bj::array out;
  // Every configured entry appears, disabled ones and duplicates too, starting as disabled with no
  // tools.
  for (const auto& c : list) {
    bj::object o;
    o["name"] = c.Name;
    o["url"] = c.URL.empty() ? std::string() : safeStatusURL(c.URL);
    o["enabled"] = c.Enabled;
    o["headers"] = namesOnly(c.Headers);
    o["transport"] = c.Transport;
    o["status"] = "disabled";
    o["toolCount"] = 0;
    // Command, arguments, directory and environment names appear only for stdio entries; empty
    // arguments are shown as null.
    if (c.Transport == "stdio") {
      o["command"] = c.Command;
      if (c.Args.empty()) {
        o["args"] = nullptr;
      } else {
        bj::array a;
        for (const auto& x : c.Args) a.push_back(bj::string_view(x));
        o["args"] = std::move(a);
      }
      o["cwd"] = c.Cwd;
      o["env"] = namesOnly(c.Env);
    }
    // An enabled entry with no session under its trimmed name reports connecting; once stopped,
    // every entry reports disabled.
    if (c.Enabled && !isStopped) {
      auto it = live.find(std::string(base::TrimSpace(c.Name)));
      if (it == live.end()) {
        o["status"] = "connecting";
      } else {
        std::lock_guard sl(it->second->mu);
        o["status"] = it->second->status;
        // The stored error passes through safeStatusError, so URL secrets and header or
        // environment values stay hidden.
        o["lastError"] = safeStatusError(it->second->lastErr, c);
        o["toolCount"] = static_cast<std::int64_t>(it->second->tools.size());
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

base::Result<std::vector<std::string>> Manager::TestConnection(const config::BridgeServerConfig& cfg) {
  // Makes a one-off connection with no change callback and closes it whether or not listing
  // succeeds; the result is the sorted remote names without any prefix.
  auto conn = opts.connect(cfg, nullptr);
  if (!conn) return base::Fail(conn.error());
  auto listed = listAllTools(base::Context::Background().WithTimeout(opts.list_deadline), **conn);
  (*conn)->Close();
  if (!listed) return base::Fail(listed.error());
  std::vector<std::string> names;
  for (const auto& t : *listed) names.push_back(t.name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace nuvra::bridge
