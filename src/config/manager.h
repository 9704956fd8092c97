// The configuration manager: the record in force for one configuration
// file, read by every part of the system. Records are never changed once
// shared: a load makes a new one, and the setters replace the current one
// with a changed copy, so a reader may keep what Get returned as long as it
// likes. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "config/file.h"

namespace nuvra::config {

using ConfigPtr = std::shared_ptr<const Config>;

class Manager {
 public:
  // Called after a reload that changed the record, with the record replaced
  // and the new one, on the thread that called Reload.
  using OnChange = std::function<void(const ConfigPtr& previous, const ConfigPtr& next)>;

  Manager(std::string path, std::string workspace_override, OnChange on_change);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Loads the file; on success the record (with the root override and the
  // workspace identifier applied) becomes current. On failure nothing
  // changes.
  base::Result<ConfigPtr> Load();
  // The current record, or null before the first successful load.
  ConfigPtr Get() const;
  // The current record with the file's own workspaceRoot and dataDir in
  // place of the override and the resolved folder: what a change of some
  // other key writes back, so that saving never rewrites the user's values.
  // Null before the first successful load.
  std::shared_ptr<Config> FileRecord() const;
  const std::string& Path() const { return path_; }

  // Loads the file again. A file that cannot be read, parsed or validated is
  // logged and the current record stays. Reloads run one at a time, from
  // reading the file to the change callback, so two reloads at once never
  // put an older file back in force after a newer one, and the callback sees
  // the changes in the order they were made. The callback must not call
  // Reload or Load itself.
  base::Status Reload();

  void SetOnChange(OnChange on_change);
  // Test seam: runs when a Reload finds a load or reload in progress, just
  // before it waits for it. Set before any reload runs.
  void SetReloadWaitHookForTest(std::function<void()> hook) { reloadWaitHook = std::move(hook); }
  // Stores NormalizeOutsideAccess(mode) in the current record, if any. Not
  // kept for later loads.
  void SetOutsideAccess(std::string_view mode);
  // Trims the identifier and keeps it for every later load as well.
  void SetWorkspaceID(std::string_view id);
  // Makes an existing folder the root override and the current root.
  // Errors: "workspace root cannot be empty", "resolve workspace root:
  // <cause>", "workspace root <abs> is not an existing directory: <cause>".
  base::Status SetWorkspaceRoot(std::string_view root);

 private:
  // Loads and swaps; the previous record, or an error. Caller holds load_mu_.
  base::Result<std::pair<ConfigPtr, ConfigPtr>> LoadAndSwap();

  const std::string path_;
  std::mutex load_mu_;  // serialises Load and Reload, callback included
  mutable std::shared_mutex mu;
  ConfigPtr current_;             // guarded by mu
  FileValues fileValues;          // guarded by mu: of the file current_ was loaded from
  OnChange onChange;              // guarded by mu
  std::string workspaceOverride;  // guarded by mu
  std::string workspaceID;        // guarded by mu
  std::function<void()> reloadWaitHook;
};

// The override is the absolute form of `workspace` against the working
// directory (an empty folder gives the working directory itself; kept as
// given when that fails). Nothing is loaded yet.
std::shared_ptr<Manager> NewManagerWithWorkspace(std::string path, std::string_view workspace,
                                                 Manager::OnChange on_change = nullptr);

}  // namespace nuvra::config
