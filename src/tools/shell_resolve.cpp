/*
 * Chooses the shell that runs a command and builds that shell's argument list. The candidates are
 * an optional path from NUVRA_BASH, followed by bash, sh and pwsh. resolveShellPath turns a name
 * into a usable path. resolveShellFor prefers an explicit shell, then PowerShell or bash when the
 * command's syntax calls for one, and otherwise the first candidate that resolves.
 */
#include "tools/shell_resolve.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <re2/re2.h>

#include "base/strings.h"
#include "platform/process.h"
#include "shellx/shell_choice.h"

namespace nuvra::tools {

std::vector<std::string> platformShellCandidates() {
  std::vector<std::string> out;
  if (const char* b = getenv("NUVRA_BASH"); b && *b) out.emplace_back(b);
  for (const char* name : {"bash", "sh", "pwsh"}) out.emplace_back(name);
  return out;
}

std::optional<std::string> resolveShellPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // A bare name is searched for on PATH; a name with a slash only has to exist, which stat checks
  // without testing execute permission.
  if (name.find('/') == std::string_view::npos) {
    if (auto found = platform::LookPath(name)) return *found;
    return std::nullopt;
  }
  struct stat st {};
  const std::string path(name);
  if (stat(path.c_str(), &st) == 0) return path;
  return std::nullopt;
}

std::string resolveShell(std::string_view shell) {
  if (!shell.empty()) {
    if (auto p = resolveShellPath(shell)) return *p;
    // An explicit shell that cannot be found is returned as given, so starting it reports the
    // failure.
    return std::string(shell);
  }
  const auto candidates = platformShellCandidates();
  for (const auto& c : candidates) {
    if (auto p = resolveShellPath(c)) return *p;
  }
  // When nothing resolves, the first candidate is still returned; the list is never empty, because
  // three names are always added.
  return candidates.front();
}

std::vector<std::string> detectAvailableShells() {
  std::vector<std::string> out;
  for (const auto& c : platformShellCandidates()) {
    if (auto p = resolveShellPath(c)) out.push_back(*p);
  }
  return out;
}

std::string resolveShellFor(std::string_view shell, std::string_view command) {
  if (!shell.empty()) return resolveShell(shell);
  if (shellx::NeedsPowerShell(command)) {
    for (const char* name : {"pwsh", "powershell"}) {
      if (auto p = resolveShellPath(name)) return *p;
    }
    return resolveShell("");
  }
  if (shellx::NeedsBash(command)) {
    if (std::string bash = shellx::FindBash(); !bash.empty()) return bash;
  }
  return resolveShell("");
}

std::vector<std::string> buildShellArgs(std::string_view shell, std::string_view command) {
  // Matches cmd or cmd.exe in any letter case, optionally after a backslash path.
  static const RE2 cmdPattern("^(?i)(?:.*\\\\)?cmd(?:\\.exe)?$");
  const std::string cmd(command);
  if (RE2::FullMatch(re2::StringPiece(shell.data(), shell.size()), cmdPattern)) {
    return {"/d", "/s", "/c", cmd};
  }
  std::string_view base = shell;
  // Only the part after the last '/' is compared, ignoring case; every other shell gets "-c", and
  // the command is always the last argument.
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  for (const char* ps : {"powershell.exe", "pwsh.exe", "pwsh"}) {
    if (base::EqualFoldAscii(base, ps)) return {"-Command", cmd};
  }
  return {"-c", cmd};
}

}  // namespace nuvra::tools
