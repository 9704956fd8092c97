// The per-user install: the program folder under the user's data folder
// ($XDG_DATA_HOME/nuvra-mcp-server), the configuration folder under the
// user's configuration folder, and a symbolic link ~/.local/bin/riverave to
// the installed executable, which puts it on the PATH of the usual login
// profiles. Nothing here prints; no shell profile is ever edited.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nuvra::install {

inline constexpr std::string_view kFolderName = "nuvra-mcp-server";
inline constexpr std::string_view kExecutableName = "riverave";

// The program folder, or "resolve user config directory: ..." when the
// user's configuration folder cannot be found (checked first, always).
base::Result<std::string> Directory();
// The configuration folder, with the same failure.
base::Result<std::string> ConfigDirectory();
// ConfigDirectory, or "" when it fails.
std::string ConfigDirectorySafe();

// Lexically cleaned paths compared exactly.
bool samePath(std::string_view a, std::string_view b);
// The executable lies directly in the program folder: the same cleaned
// absolute path, or the same file (a data folder reached through a link).
// False on any failure.
bool IsInstalledExecutable(const std::string& exe);

// Copies src over dst through a flushed temporary file beside dst, mode
// 0755, renamed into place: dst is the old program or the new one, never a
// part, and a running dst keeps running. "read %s: ..." / "write %s: ...".
base::Status copyFile(const std::string& src, const std::string& dst);

// ~/.local/bin, and the link in it.
base::Result<std::string> UserBinDirectory();
base::Result<std::string> UserPathLink();
// Where the link points ("" when there is none), or the error of reading it.
base::Result<std::string> UserPath();
// Links ~/.local/bin/riverave to riverave in dir (creating ~/.local/bin):
// true when the link was made, false when it already points there; any
// other file or link there is left alone with "%s exists and is not a link
// to %s".
base::Result<bool> addUserPath(const std::string& dir);

struct Installed {
  std::string directory;   // the program folder
  std::string executable;  // the installed executable
  std::string config_directory;
  std::string link;        // ~/.local/bin/riverave
  bool path_changed = false;  // the link was created now
};
// Creates both folders, copies exe into the program folder unless it is
// already the installed file, and links it.
base::Result<Installed> Install(const std::string& exe);

// Removes the link when it is ours (true); leaves anything else alone
// (false). No file or folder of the install is deleted.
base::Result<bool> Uninstall();

// dir is one of the entries of a PATH value (":"-separated, cleaned).
bool PathHasEntry(std::string_view path_value, std::string_view dir);

}  // namespace nuvra::install
