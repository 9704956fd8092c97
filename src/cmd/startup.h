// What every command shares at start-up: the default configuration path and
// the first-run creation of the configuration file.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/cli.h"

namespace nuvra::cmd {

// The executable's file name with its extension (from the last "." after
// the last "/" or "\") replaced by ".json", or ".json" appended.
std::string defaultConfigName(std::string_view exe_name);
// The running executable's folder joined with defaultConfigName of its name;
// "riverave.json" in the working directory when the executable is unknown.
std::string defaultConfigPath();

// What first-run creation needs from the per-user install, which knows the
// install and configuration folders; a seam so tests can stand in for it.
// DefaultInstallSeam is the install package's.
struct InstallSeam {
  std::function<std::string()> config_directory_safe;  // "" when unknown
  std::function<bool(const std::string& exe)> is_installed_executable;
};
InstallSeam DefaultInstallSeam();

// First run: when the configuration file does not exist, moves a legacy
// "nuvra-mcp-server.json" into its place (from the executable's folder, else
// the install's configuration folder), or else writes the default record
// there (workspaceRoot as typed, resourceRoot ~/.nuvra with its "skills" and
// "agents" folders) atomically and readable by the owner only. Messages go
// to the error stream. Any other lookup failure does nothing: the load that
// follows reports it. Then removes the temporary files that writers killed
// mid-write left in startupSweepFolders (SweepStaleTempFiles).
base::Status ensureConfigFile(const std::string& path, const std::string& workspace,
                              Console& console, const InstallSeam& install);

// The folders whose stale temporary files start-up removes: the
// configuration file's folder, the data folder it names (when the file can
// be read) and the protection key's folder, each only when it exists and is
// none of the workspace folders (`workspace`, or the working directory when
// it is empty; the configuration's workspaceRoot and workspaces; the
// registered roots).
std::vector<std::string> startupSweepFolders(const std::string& config_path,
                                             const std::string& workspace);

}  // namespace nuvra::cmd
