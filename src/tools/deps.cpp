/*
 * Builds the sandbox view from the live configuration at every call and routes each path method
 * through it, so a reload takes effect at the next tool call.
 */
#include "tools/deps.h"

#include "config/manager.h"
#include "platform/paths.h"
#include "secrets/user_key.h"

namespace nuvra::tools {

SandboxView Deps::View() const {
  SandboxView v;
  v.outside_access = OutsideAccess;
  // With no manager or no loaded configuration the view keeps only the outside-access setting and
  // has_config stays false, leaving no roots.
  if (!Cfg) return v;
  auto cfg = Cfg->Get();
  if (!cfg) return v;
  v.has_config = true;
  v.workspace_root = cfg->WorkspaceRoot;
  v.workspaces = cfg->Workspaces;
  // The program's own files: every workspace's registry, memory and call
  // records live in the data folder; a workspace opened where the program
  // was started would otherwise reach them.
  if (!cfg->DataDir.empty()) v.private_dirs.push_back(cfg->DataDir);
  if (!Cfg->Path().empty()) v.private_files.push_back(Cfg->Path());
  // The user key file is hidden only when its path is absolute.
  if (std::string key = secrets::UserKeyPath(); platform::IsAbs(key)) v.private_files.push_back(key);
  return v;
}

std::string Deps::WorkspaceRoot() const { return View().workspace_root; }
std::vector<std::string> Deps::Roots() const { return tools::Roots(View()); }
std::string Deps::RootForPath(std::string_view path) const { return tools::RootForPath(View(), path); }
base::Result<std::string> Deps::Resolve(std::string_view path) const { return tools::Resolve(View(), path); }
base::Result<std::string> Deps::ResolveWrite(std::string_view path) const {
  return tools::ResolveWrite(View(), path);
}

base::Status Deps::verifyResolvedWritePath(std::string_view written, std::string_view resolved) const {
  auto again = ResolveWrite(written);
  if (!again) return base::Fail(again.error());
  // Both paths are cleaned first, so only a real change of target, not a different spelling, is
  // refused.
  if (platform::Clean(*again) != platform::Clean(resolved))
    return base::Failf("resolved path changed from {} to {}", resolved, *again);
  return base::Ok();
}

}  // namespace nuvra::tools
