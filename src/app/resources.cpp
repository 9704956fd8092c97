// The hub's resource operations: the snapshot of skills and agents the panel
// shows, and their switches, which live in the data folder's resource gate
// and are followed by a rescan in every running server.
#include <fmt/format.h>

#include "app/app.h"
#include "base/json.h"
#include "base/record.h"
#include "base/strings.h"
#include "resources/manager.h"
#include "tools/resourcegate.h"

namespace nuvra::app {

namespace bj = boost::json;

namespace {

// An agent in a folder belongs to that folder's group; one at the top to
// the general group.
std::string agentCategory(const std::string& name) {
  auto slash = name.find('/');
  return slash != std::string::npos && slash > 0 ? name.substr(0, slash) : "通用";
}

std::string dataFolderOf(const config::Manager& cfg) {
  auto c = cfg.Get();
  return c ? c->DataDir : std::string();
}

}  // namespace

bj::object App::ResourceSnapshot() const {
  std::optional<Instance> primary;
  {
    std::lock_guard lk(mu);
    primary = srv;
  }
  auto gate = tools::SharedResourceGate(dataFolderOf(*cfg));
  bj::object snap;
  if (primary && primary->server) {
    snap = primary->server->ResourceState();
    snap["serverRunning"] = true;
  } else {
    auto c = cfg->Get();
    const std::string root = c ? c->ResourceRoot : std::string();
    auto scan = resources::Scan(root);
    bj::array skills, agents;
    for (const auto& name : scan.skills)
      skills.push_back(bj::object{{"name", name}, {"description", ""}, {"executable", false}});
    for (const auto& name : scan.agents)
      agents.push_back(
          bj::object{{"name", name}, {"category", agentCategory(name)}, {"description", ""}});
    snap["root"] = root;
    snap["status"] = root.empty()                                  ? "Resource Root not configured"
                     : (!scan.skills.empty() || !scan.agents.empty()) ? "Loaded"
                                                                      : "No resources found";
    snap["skills"] = std::move(skills);
    snap["agents"] = std::move(agents);
    snap["serverRunning"] = false;
  }
  snap["enabled"] = base::json::Encode(gate->Snapshot());
  // A table: its keys and its rows' keys in ascending order.
  return base::json::SortedKeys(snap).as_object();
}

base::Status App::ToggleResource(std::string_view kind, std::string_view name, bool enabled) {
  if (kind != tools::kAgentKind && kind != tools::kSkillKind)
    return base::Failf("unknown resource kind {}", base::Quote(kind));
  // The trimmed name is the one stored: a key with blanks around it would
  // match no resource, and the switch would seem to work while doing nothing.
  const std::string trimmed(base::TrimSpace(name));
  if (trimmed.empty()) return base::Failf("resource name is required");
  auto gate = tools::SharedResourceGate(dataFolderOf(*cfg));
  if (auto st = gate->Set(kind, trimmed, enabled); !st) return st;
  ReloadResources();
  return base::Ok();
}

std::vector<std::string> App::resourceNamesInGroup(std::string_view kind,
                                                   std::string_view group) const {
  auto snap = ResourceSnapshot();
  std::vector<std::string> names;
  auto collect = [&](std::string_view list, bool by_group) {
    const bj::value* rows = snap.if_contains(list);
    if (!rows || !rows->is_array()) return;
    for (const auto& row : rows->as_array()) {
      if (!row.is_object()) continue;
      const auto& o = row.as_object();
      if (by_group) {
        const bj::value* cat = o.if_contains("category");
        if (!cat || !cat->is_string() || cat->as_string() != group) continue;
      }
      if (const bj::value* n = o.if_contains("name"); n && n->is_string())
        names.emplace_back(n->as_string());
    }
  };
  if (kind == tools::kSkillKind)
    collect("skills", false);
  else
    collect("agents", kind == tools::kAgentKind);
  return names;
}

base::Status App::ToggleResourceGroup(std::string_view kind, std::string_view group,
                                      bool enabled) {
  auto names = resourceNamesInGroup(kind, group);
  if (names.empty()) return base::Failf("no resources found in group {}", base::Quote(group));
  auto gate = tools::SharedResourceGate(dataFolderOf(*cfg));
  if (auto st = gate->SetMany(kind, names, enabled); !st) return st;
  ReloadResources();
  return base::Ok();
}

}  // namespace nuvra::app
