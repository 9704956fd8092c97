#include "cmd/startup.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/files.h"
#include "cmd/sweep.h"
#include "config/config.h"
#include "config/file.h"
#include "install/install.h"
#include "platform/paths.h"
#include "secrets/user_key.h"
#include "workspace/registry.h"

namespace nuvra::cmd {

namespace files = base::files;

std::string defaultConfigName(std::string_view exe_name) {
  auto sep = exe_name.find_last_of("/\\");
  auto dot = exe_name.find_last_of('.');
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep))
    return std::string(exe_name.substr(0, dot)) + ".json";
  return std::string(exe_name) + ".json";
}

std::string defaultConfigPath() {
  auto exe = platform::ExecutablePath();
  if (!exe) return defaultConfigName("riverave.exe");
  return platform::Join(platform::Dir(*exe), defaultConfigName(platform::Base(*exe)));
}

InstallSeam DefaultInstallSeam() {
  return InstallSeam{
      [] { return install::ConfigDirectorySafe(); },
      [](const std::string& exe) { return install::IsInstalledExecutable(exe); },
  };
}

namespace {

constexpr std::string_view kLegacyName = "nuvra-mcp-server.json";

// True when a legacy file was moved into place.
bool MoveLegacyFile(const std::string& path, Console& console, const InstallSeam& install) {
  auto exe = platform::ExecutablePath();
  if (!exe) return false;
  std::string install_dir = install.config_directory_safe ? install.config_directory_safe() : "";
  const std::string candidates[] = {
      platform::Join(platform::Dir(*exe), kLegacyName),
      install_dir.empty() ? std::string(kLegacyName) : platform::Join(install_dir, kLegacyName),
  };
  for (const auto& old : candidates) {
    if (!files::Exists(old)) continue;
    // Only the first file found is tried; when it cannot be moved, the
    // defaults are written instead.
    if (!files::Rename(old, path)) return false;
    console.err << fmt::format("Migrated config {} -> {}\n", old, path);
    return true;
  }
  return false;
}

base::Status createConfigFile(const std::string& path, const std::string& workspace,
                              Console& console, const InstallSeam& install) {
  auto st = files::Stat(path);
  if (st || !st.error().Is(base::kNotExist)) return base::Ok();
  if (MoveLegacyFile(path, console, install)) return base::Ok();

  config::Config c = config::Default();
  if (!workspace.empty()) c.WorkspaceRoot = workspace;
  if (std::string home = platform::HomeDir(); !home.empty()) {
    c.ResourceRoot = platform::Join(home, ".nuvra");
    (void)files::MkdirAll(platform::Join(c.ResourceRoot, "agents"), 0755);
    (void)files::MkdirAll(platform::Join(c.ResourceRoot, "skills"), 0755);
  }
  auto exe = platform::ExecutablePath();
  if (exe && install.is_installed_executable && install.is_installed_executable(*exe))
    c.DataDir = platform::Join(platform::Dir(path), "data");
  if (auto mk = files::MkdirAll(platform::Dir(path), 0755); !mk) return mk;
  // Written like every later save: whole or not at all, and private, since
  // the file comes to hold protected secrets and paths.
  files::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.temp_prefix = ".config-";
  if (auto w = files::WriteAtomic(path, config::EncodeIndented(c), opts); !w) return w;
  console.err << fmt::format("Created config at {} — edit it and restart.\n", path);
  return base::Ok();
}

}  // namespace

std::vector<std::string> startupSweepFolders(const std::string& config_path,
                                             const std::string& workspace) {
  std::vector<std::string> folders = {platform::Dir(config_path)};
  // As for the hub's root override, no -workspace means the working
  // directory.
  std::vector<std::string> workspaces = {workspace.empty() ? std::string(".") : workspace};
  // Only the data folder is needed, so a file that fails validation still
  // names it; one that cannot be read or parsed is reported by the load.
  if (auto text = files::ReadFile(config_path)) {
    config::Config c = config::Default();
    if (config::DecodeOver(*text, c)) {
      c.normalize();
      const std::string data = config::ResolveDataDir(config_path, c.DataDir);
      folders.push_back(data);
      workspaces.push_back(c.WorkspaceRoot);
      workspaces.insert(workspaces.end(), c.Workspaces.begin(), c.Workspaces.end());
      workspace::Registry registry(platform::Join(data, "workspaces.json"));
      if (registry.Load())
        for (const auto& e : registry.Entries()) workspaces.push_back(e.Root);
    }
  }
  folders.push_back(platform::Dir(secrets::UserKeyPath()));

  // A folder that is also a workspace holds the user's files, whatever
  // their names: it is never swept.
  auto identity = [](const std::string& p) -> std::optional<files::Identity> {
    auto abs = platform::Abs(p);
    if (!abs) return std::nullopt;
    auto id = files::IdentityOf(*abs);
    if (!id) return std::nullopt;
    return *id;
  };
  std::vector<files::Identity> excluded;
  for (const auto& w : workspaces)
    if (!w.empty())
      if (auto id = identity(w)) excluded.push_back(*id);
  std::vector<std::string> out;
  for (const auto& f : folders) {
    auto id = identity(f);
    if (!id || std::find(excluded.begin(), excluded.end(), *id) != excluded.end()) continue;
    out.push_back(f);
  }
  return out;
}

base::Status ensureConfigFile(const std::string& path, const std::string& workspace,
                              Console& console, const InstallSeam& install) {
  auto st = createConfigFile(path, workspace, console, install);
  if (st) (void)SweepStaleTempFiles(startupSweepFolders(path, workspace));
  return st;
}

}  // namespace nuvra::cmd
