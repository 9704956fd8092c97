#include "tools/deps.h"

#include "config/manager.h"

namespace nuvra::tools {

SandboxView Deps::View() const {
  SandboxView v;
  v.outside_access = OutsideAccess;
  if (!Cfg) return v;
  auto cfg = Cfg->Get();
  if (!cfg) return v;
  v.has_config = true;
  v.workspace_root = cfg->WorkspaceRoot;
  v.workspaces = cfg->Workspaces;
  return v;
}

std::string Deps::WorkspaceRoot() const { return View().workspace_root; }
std::vector<std::string> Deps::Roots() const { return tools::Roots(View()); }
std::string Deps::RootForPath(std::string_view path) const { return tools::RootForPath(View(), path); }
base::Result<std::string> Deps::Resolve(std::string_view path) const { return tools::Resolve(View(), path); }
base::Result<std::string> Deps::ResolveWrite(std::string_view path) const {
  return tools::ResolveWrite(View(), path);
}

}  // namespace nuvra::tools
