// The hub's workspace operations: each keeps workspaces.json and the
// gateway's instances in step, and puts earlier steps back when a later one
// fails, reporting every error met on the way.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "app/app.h"
#include "base/files.h"
#include "base/strings.h"
#include "config/outside_access.h"
#include "logging/logging.h"
#include "platform/paths.h"

namespace nuvra::app {

namespace {

std::optional<workspace::Entry> findEntry(const workspace::Registry& r, std::string_view id) {
  for (auto& e : r.Entries())
    if (e.ID == id) return e;
  return std::nullopt;
}

base::Error notRegistered(std::string_view id) {
  return base::Errorf("workspace {} is not registered", base::Quote(id));
}

std::optional<base::Error> errorOf(const base::Status& st) {
  if (st) return std::nullopt;
  return st.error();
}

base::Status joined(std::vector<std::optional<base::Error>> parts) {
  auto j = base::Error::Join(parts);
  if (!j) return base::Ok();
  return base::Fail(*j);
}

}  // namespace

boost::json::object App::WorkspaceRecord(const workspace::Entry& e) const {
  auto c = cfg->Get();
  const std::string base_url = publicMCPBaseURL();
  const std::string host = hostForDisplay(c ? c->Host : std::string());
  const int port = c ? c->Port : 0;
  // Keys in ascending byte order, as a table is written.
  boost::json::object row;
  row["enabled"] = !e.Disabled;
  row["endpoint"] = fmt::format("http://{}:{}/mcp/{}", host, port, e.ID);
  row["id"] = e.ID;
  row["name"] = e.Name;
  row["outsideAccess"] = e.OutsideAccessMode();
  row["pinned"] = e.Pinned;
  if (!base_url.empty()) row["publicEndpoint"] = base_url + "/mcp/" + e.ID;
  row["root"] = e.Root;
  return row;
}

std::optional<boost::json::array> App::WorkspaceSnapshot() const {
  if (!registry->Load()) return std::nullopt;
  boost::json::array out;
  for (const auto& e : registry->Entries()) out.push_back(WorkspaceRecord(e));
  return out;
}

base::Result<workspace::Entry> App::AddWorkspaceNamed(std::string_view path,
                                                      std::string_view name) {
  std::lock_guard op(opMu);
  return addWorkspaceLocked(path, name);
}

base::Result<workspace::Entry> App::AddWorkspace(std::string_view path) {
  return AddWorkspaceNamed(path, "");
}

base::Result<workspace::Entry> App::EnsureWorkspace(std::string_view path) {
  return AddWorkspace(path);
}

base::Result<workspace::Entry> App::addWorkspaceLocked(std::string_view path,
                                                       std::string_view name) {
  std::string trimmed(base::TrimSpace(path));
  if (trimmed.empty()) return base::Failf("workspace path is required");
  auto abs = platform::Abs(trimmed);
  if (!abs)
    return base::Fail(base::Wrap(abs.error(), "resolve workspace path {}", base::Quote(trimmed)));
  if (auto made = base::files::MkdirAll(*abs, 0755); !made)
    return base::Fail(base::Wrap(made.error(), "create workspace directory {}", base::Quote(*abs)));

  auto g = runningGateway();
  if (auto loaded = registry->Load(); !loaded) return base::Fail(loaded.error());
  std::set<std::string> known;
  for (const auto& e : registry->Entries()) known.insert(e.ID);
  auto added = registry->AddNamed(*abs, name);
  if (!added) return base::Fail(added.error());
  const workspace::Entry entry = *added;

  if (g && !known.contains(entry.ID) && !entry.Disabled) {
    if (auto inst = g->AddInstance(entry); !inst) {
      auto removed = registry->Remove(entry.ID);
      if (removed) return base::Fail(inst.error());
      logging::Error("[app] rollback workspace registration failed: {}", removed.error());
      return base::Fail(*base::Error::Join(
          {base::Wrap(inst.error(), "add workspace instance"),
           base::Wrap(removed.error(), "rollback workspace registration")}));
    }
    refreshPrimaryServer();
    syncBridge();
    restartFrpTunnel();
  }
  return entry;
}

base::Status App::RemoveWorkspace(const std::string& id) {
  std::lock_guard op(opMu);
  if (auto loaded = registry->Load(); !loaded) return loaded;
  auto entry = findEntry(*registry, id);
  if (!entry) return base::Fail(notRegistered(id));
  if (registry->Entries().size() < 2)
    return base::Failf("cannot remove the last workspace; register another one first");

  auto g = runningGateway();
  const bool had_instance = g && gatewayHasInstance(*g, id);
  if (had_instance) {
    if (auto removed = g->RemoveInstance(id); !removed) {
      // A failed stop has usually taken the instance out of routing already;
      // put it back, unless it is still there.
      std::optional<base::Error> restore_err;
      if (!gatewayHasInstance(*g, id)) {
        if (auto restored = g->AddInstance(*entry); !restored)
          restore_err = base::Wrap(restored.error(), "restore workspace instance");
      }
      return joined({base::Wrap(removed.error(), "stop workspace instance"), restore_err});
    }
  }
  if (auto removed = registry->Remove(id); !removed) {
    if (!had_instance) return removed;
    auto restored = g->AddInstance(*entry);
    if (restored) {
      refreshPrimaryServer();
      syncBridge();
      return removed;
    }
    return joined({base::Wrap(removed.error(), "persist workspace removal"),
                   base::Wrap(restored.error(), "restore workspace instance")});
  }
  refreshPrimaryServer();
  syncBridge();
  restartFrpTunnel();
  return base::Ok();
}

base::Status App::SetWorkspacePinned(const std::string& id, bool pinned) {
  std::lock_guard op(opMu);
  if (auto loaded = registry->Load(); !loaded) return loaded;
  return registry->SetPinned(id, pinned);
}

base::Status App::ReorderWorkspaces(const std::vector<std::string>& ids) {
  std::lock_guard op(opMu);
  if (auto loaded = registry->Load(); !loaded) return loaded;
  return registry->Reorder(ids);
}

base::Status App::updateWorkspaceEntry(const std::string& id,
                                       const std::function<void(workspace::Entry&)>& change,
                                       bool rebind) {
  if (auto loaded = registry->Load(); !loaded) return loaded;
  auto found = findEntry(*registry, id);
  if (!found) return base::Fail(notRegistered(id));
  const workspace::Entry old_entry = *found;
  workspace::Entry new_entry = old_entry;
  change(new_entry);
  if (auto updated = registry->Update(new_entry); !updated) return updated;

  auto g = runningGateway();
  if (!rebind || !g || !gatewayHasInstance(*g, id)) return base::Ok();

  if (auto removed = g->RemoveInstance(id); !removed) {
    auto restore = registry->Update(old_entry);
    const workspace::Entry& serve = restore ? old_entry : new_entry;
    std::optional<base::Error> readd_err;
    if (!gatewayHasInstance(*g, id)) readd_err = errorOf(g->AddInstance(serve));
    refreshPrimaryServer();
    syncBridge();
    return joined({base::Wrap(removed.error(), "stop workspace instance for rebind"),
                   errorOf(restore), readd_err});
  }
  if (!new_entry.Disabled) {
    if (auto added = g->AddInstance(new_entry); !added) {
      auto restore = registry->Update(old_entry);
      const workspace::Entry* serve = &old_entry;
      if (!restore) {
        serve = &new_entry;
        logging::Error("[app] rollback workspace root failed: {}", restore.error());
      }
      std::optional<base::Error> readd_err;
      if (!gatewayHasInstance(*g, id)) readd_err = errorOf(g->AddInstance(*serve));
      refreshPrimaryServer();
      syncBridge();
      return joined({added.error(), errorOf(restore), readd_err});
    }
  }
  refreshPrimaryServer();
  syncBridge();
  return base::Ok();
}

base::Status App::SetWorkspaceName(const std::string& id, std::string name) {
  std::lock_guard op(opMu);
  return updateWorkspaceEntry(id, [&](workspace::Entry& e) { e.Name = name; }, false);
}

base::Status App::SetWorkspaceRoot(const std::string& id, std::string root) {
  std::lock_guard op(opMu);
  return updateWorkspaceEntry(id, [&](workspace::Entry& e) { e.Root = root; }, true);
}

base::Status App::SetWorkspaceOutsideAccess(const std::string& id, std::string_view mode) {
  std::lock_guard op(opMu);
  const std::string normalized = config::NormalizeOutsideAccess(mode);
  return updateWorkspaceEntry(id, [&](workspace::Entry& e) { e.OutsideAccess = normalized; },
                              true);
}

base::Status App::SetWorkspaceEnabled(const std::string& id, bool enabled) {
  std::lock_guard op(opMu);
  if (auto st = updateWorkspaceEntry(id, [&](workspace::Entry& e) { e.Disabled = !enabled; },
                                     false);
      !st)
    return st;
  auto result = setWorkspaceEnabledLocked(id);
  // Whatever happened after the flag was stored, the tunnel's routes follow
  // the registry.
  restartFrpTunnel();
  return result;
}

base::Status App::setWorkspaceEnabledLocked(const std::string& id) {
  if (auto loaded = registry->Load(); !loaded) return loaded;
  auto found = findEntry(*registry, id);
  if (!found) return base::Fail(notRegistered(id));
  const workspace::Entry entry = *found;
  auto g = runningGateway();
  if (!g) return base::Ok();

  const bool has_instance = gatewayHasInstance(*g, id);
  if (entry.Disabled) {
    if (!has_instance) return base::Ok();
    auto removed = g->RemoveInstance(id);
    if (removed) {
      refreshPrimaryServer();
      syncBridge();
      return base::Ok();
    }
    auto restore =
        updateWorkspaceEntry(id, [](workspace::Entry& e) { e.Disabled = false; }, false);
    std::optional<base::Error> readd_err;
    if (restore && !gatewayHasInstance(*g, id)) {
      workspace::Entry again = entry;
      again.Disabled = false;
      readd_err = errorOf(g->AddInstance(again));
      refreshPrimaryServer();
      syncBridge();
    }
    return joined(
        {base::Wrap(removed.error(), "stop workspace instance"), errorOf(restore), readd_err});
  }
  if (has_instance) return base::Ok();
  auto added = g->AddInstance(entry);
  if (added) {
    refreshPrimaryServer();
    syncBridge();
    return base::Ok();
  }
  auto restore = updateWorkspaceEntry(id, [](workspace::Entry& e) { e.Disabled = true; }, false);
  return joined({base::Wrap(added.error(), "enable workspace instance"), errorOf(restore)});
}

base::Result<std::string> App::OpenWorkspaceFolder(const std::string& id) {
  auto found = findEntry(*registry, id);
  if (!found) return base::Fail(notRegistered(id));
  const std::string root = found->Root;
  if (root.empty()) return base::Failf("workspace {} has no root", base::Quote(id));
  auto info = base::files::Stat(root);
  if (!info || !info->is_dir())
    return base::Failf("workspace root {} does not exist on disk (moved, renamed, or deleted)",
                       base::Quote(root));
  if (auto opened = opts.open_folder(root); !opened)
    return base::Fail(base::Wrap(opened.error(), "open {} in explorer", base::Quote(root)));
  return root;
}

}  // namespace nuvra::app
