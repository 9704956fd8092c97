// The shell of a one-shot command: a shell the caller names wins (looked up
// on PATH, never split into words); otherwise the command text picks
// PowerShell or bash as for sessions, and else the first installed of
// $NUVRA_BASH, bash, sh and pwsh. Thread contract: thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::tools {

// $NUVRA_BASH (when set and not empty), "bash", "sh", "pwsh".
std::vector<std::string> platformShellCandidates();
// A bare name is looked up on PATH; a name with a '/' is kept when the path
// exists (a folder passes too). nullopt when not found.
std::optional<std::string> resolveShellPath(std::string_view name);
// The resolved path of a given shell (the name as given when it does not
// resolve); with an empty name the first candidate that resolves, else the
// first candidate as written.
std::string resolveShell(std::string_view shell);
// Every candidate that resolves, in candidate order.
std::vector<std::string> detectAvailableShells();
// The one-shot chooser.
std::string resolveShellFor(std::string_view shell, std::string_view command);
// The switches for the shell followed by the command.
std::vector<std::string> buildShellArgs(std::string_view shell, std::string_view command);

}  // namespace nuvra::tools
