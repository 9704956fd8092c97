// The hub's bridge operations: the panel edits the configuration file's
// `bridge` list through these, and the running sessions follow through the
// reload and the change callback.
#include <fmt/format.h>

#include "app/app.h"
#include "base/strings.h"
#include "config/file.h"
#include "secrets/protect.h"

namespace nuvra::app {

namespace {

// A list as the error text shows it: "[a b]".
std::string listText(const std::vector<std::string>& items) { return "[" + base::Join(items, " ") + "]"; }

}  // namespace

std::string safeBridgeStatusURL(std::string_view url) { return bridge::safeStatusURL(url); }

std::map<std::string, std::string> preserveBlankSecrets(const std::map<std::string, std::string>& submitted,
                                                        const std::map<std::string, std::string>& stored) {
  if (submitted.empty() || stored.empty()) return submitted;
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : submitted) {
    auto it = stored.find(k);
    out[k] = v.empty() && it != stored.end() ? it->second : v;
  }
  return out;
}

base::Status App::SaveBridge(const config::BridgeServerConfig& submitted) {
  config::BridgeServerConfig rec = submitted;
  rec.Name = base::TrimSpace(submitted.Name);
  rec.URL = base::TrimSpace(submitted.URL);
  rec.Command = base::TrimSpace(submitted.Command);
  if (rec.Transport.empty()) rec.Transport = "http";
  if (rec.Name.empty()) return base::Failf("bridge name is required");
  if (rec.Transport == "stdio") {
    if (rec.Command.empty()) return base::Failf("bridge command is required for stdio transport");
  } else if (rec.URL.empty()) {
    return base::Failf("bridge url is required");
  }

  // Two saves at once would each write the list they read, losing the other.
  std::lock_guard save(bridgeSaveMu);
  // What the file holds, not the record in force: the hub's root override
  // and its resolved data folder must not replace the user's own values.
  auto file = cfg->FileRecord();
  if (!file) return base::Failf("configuration is not loaded");
  auto& list = file->Bridge;
  auto found = std::find_if(list.begin(), list.end(),
                            [&](const config::BridgeServerConfig& b) { return base::EqualFold(b.Name, rec.Name); });
  if (found != list.end()) {
    // The status shows the URL redacted; that form coming back means "unchanged".
    if (rec.URL == safeBridgeStatusURL(found->URL)) rec.URL = found->URL;
    rec.Headers = preserveBlankSecrets(rec.Headers, found->Headers);
    rec.Env = preserveBlankSecrets(rec.Env, found->Env);
  }
  auto headers = secrets::ProtectValues(rec.Headers);
  auto env = secrets::ProtectValues(rec.Env);
  if (!headers.failed.empty() || !env.failed.empty())
    return base::Failf("bridge secret protection failed (headers: {}, env: {}); configuration was not saved",
                       listText(headers.failed), listText(env.failed));
  rec.Headers = std::move(headers.values);
  rec.Env = std::move(env.values);
  if (found != list.end())
    *found = std::move(rec);
  else
    list.push_back(std::move(rec));
  if (auto st = config::SaveFile(cfgPath, *file); !st) return st;
  (void)cfg->Reload();
  return base::Ok();
}

base::Status App::RemoveBridge(std::string_view name) {
  const std::string_view key = base::TrimSpace(name);
  std::lock_guard save(bridgeSaveMu);
  auto file = cfg->FileRecord();
  if (!file) return base::Failf("configuration is not loaded");
  auto removed = std::erase_if(file->Bridge, [&](const config::BridgeServerConfig& b) {
    return base::EqualFold(b.Name, key);
  });
  if (removed == 0) return base::Failf("bridge {} is not configured", base::Quote(name));
  if (auto st = config::SaveFile(cfgPath, *file); !st) return st;
  (void)cfg->Reload();
  return base::Ok();
}

boost::json::array App::BridgeStatus() { return bridge->Status(); }

base::Result<std::vector<std::string>> App::TestBridge(const config::BridgeServerConfig& record) {
  return bridge->TestConnection(record);
}

}  // namespace nuvra::app
