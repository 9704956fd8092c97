/*
 * Holds the configuration record in force and only ever replaces it whole. Load and Reload read
 * the file without holding mu, then under mu store the file's raw values, put the root override
 * and identifier back on the record, and swap the pointer. The setters swap in an edited copy
 * instead. load_mu_ puts whole loads in order, while mu guards only the fields, so Get and the
 * setters never wait on file input. Reload afterwards compares the old and new records and runs
 * the change callback outside mu.
 */
#include "config/manager.h"

#include "base/files.h"
#include "base/strings.h"
#include "config/file.h"
#include "config/outside_access.h"
#include "logging/logging.h"
#include "platform/paths.h"

namespace nuvra::config {

Manager::Manager(std::string path, std::string workspace_override, OnChange on_change)
    : path_(std::move(path)),
      onChange(std::move(on_change)),
      workspaceOverride(std::move(workspace_override)) {}

std::shared_ptr<Manager> NewManagerWithWorkspace(std::string path, std::string_view workspace,
                                                 Manager::OnChange on_change) {
  std::string root(workspace);
  // When Abs fails, the workspace text is kept exactly as given.
  if (auto abs = platform::Abs(workspace)) root = *abs;
  return std::make_shared<Manager>(std::move(path), std::move(root), std::move(on_change));
}

base::Result<std::pair<ConfigPtr, ConfigPtr>> Manager::LoadAndSwap() {
  std::string override_root;
  {
    std::shared_lock lock(mu);
    override_root = workspaceOverride;
  }
  FileValues as_file;
  // Besides the record, as_file receives the file's own workspaceRoot and dataDir, which
  // FileRecord later writes back.
  auto loaded = loadFile(path_, override_root, &as_file);
  if (!loaded) return base::Fail(loaded.error());
  std::unique_lock lock(mu);
  fileValues = std::move(as_file);
  // The override may have changed while the file was read.
  if (!workspaceOverride.empty()) loaded->WorkspaceRoot = workspaceOverride;
  // The identifier is taken from the field as it is now, so a SetWorkspaceID made during the read
  // still applies.
  loaded->WorkspaceID = workspaceID;
  ConfigPtr next = std::make_shared<const Config>(std::move(*loaded));
  // previous is null when this is the first record loaded.
  ConfigPtr previous = std::exchange(current_, next);
  return std::make_pair(std::move(previous), std::move(next));
}

base::Result<ConfigPtr> Manager::Load() {
  std::lock_guard serial(load_mu_);
  auto swapped = LoadAndSwap();
  if (!swapped) return base::Fail(swapped.error());
  // Load drops the previous record, so a load never reaches the change callback.
  return swapped->second;
}

ConfigPtr Manager::Get() const {
  std::shared_lock lock(mu);
  return current_;
}

std::shared_ptr<Config> Manager::FileRecord() const {
  std::shared_lock lock(mu);
  if (!current_) return nullptr;
  // Works on a fresh copy so that records already shared with readers stay unchanged.
  auto c = std::make_shared<Config>(*current_);
  c->WorkspaceRoot = fileValues.WorkspaceRoot;
  c->DataDir = fileValues.DataDir;
  return c;
}

base::Status Manager::Reload() {
  // Tries first so that the test hook runs only when another Load or Reload holds load_mu_; the
  // lock is then held through the callback.
  std::unique_lock serial(load_mu_, std::try_to_lock);
  if (!serial.owns_lock()) {
    if (reloadWaitHook) reloadWaitHook();
    serial.lock();
  }
  auto swapped = LoadAndSwap();
  if (!swapped) {
    logging::Error("[config] reload failed: {} (keeping previous config)", swapped.error());
    return base::Fail(swapped.error());
  }
  const auto& [previous, next] = *swapped;
  OnChange callback;
  {
    // The callback is copied under mu and called without it, so it can use Get and the setters,
    // which take mu themselves.
    std::shared_lock lock(mu);
    callback = onChange;
  }
  // A null previous (no earlier record) or an equal record, for example the same values with
  // different spacing, calls nothing.
  if (callback && previous && !cfgEquals(*previous, *next)) {
    logging::Info("[config] configuration changed, applying updates");
    callback(previous, next);
  }
  return base::Ok();
}

void Manager::SetOnChange(OnChange on_change) {
  std::unique_lock lock(mu);
  onChange = std::move(on_change);
}

void Manager::SetOutsideAccess(std::string_view mode) {
  std::unique_lock lock(mu);
  if (!current_) return;
  auto next = std::make_shared<Config>(*current_);
  next->OutsideAccess = NormalizeOutsideAccess(mode);
  current_ = std::move(next);
}

void Manager::SetWorkspaceID(std::string_view id) {
  std::unique_lock lock(mu);
  // Stored even when there is no record yet, so the next load applies it.
  workspaceID = base::TrimSpace(id);
  if (!current_) return;
  auto next = std::make_shared<Config>(*current_);
  next->WorkspaceID = workspaceID;
  current_ = std::move(next);
}

base::Status Manager::SetWorkspaceRoot(std::string_view root) {
  // Rejected before Abs, which would otherwise turn empty text into the working directory.
  if (root.empty()) return base::Failf("workspace root cannot be empty");
  auto abs = platform::Abs(root);
  if (!abs) return base::Fail(base::Wrap(abs.error(), "resolve workspace root"));
  auto st = base::files::Stat(*abs);
  if (!st)
    return base::Fail(base::Wrap(st.error(), "workspace root {} is not an existing directory",
                                 base::Quote(*abs)));
  // Stat succeeded, so the path exists but is something other than a folder; this gets its own
  // kNotDir cause.
  if (!st->is_dir())
    return base::Fail(base::Wrap(base::Error(base::kNotDir, "not a directory"),
                                 "workspace root {} is not an existing directory",
                                 base::Quote(*abs)));
  // mu is taken only after all file system checks, so a failed call changes nothing.
  std::unique_lock lock(mu);
  workspaceOverride = *abs;
  if (current_) {
    auto next = std::make_shared<Config>(*current_);
    next->WorkspaceRoot = *abs;
    current_ = std::move(next);
  }
  return base::Ok();
}

}  // namespace nuvra::config
