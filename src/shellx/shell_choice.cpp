/*
 * Picks the shell for a command from its text. A Verb-Noun cmdlet at the start of a command goes
 * to pwsh or powershell when either is on PATH. Bash-only syntax asks for bash, and everything
 * else takes the default: bash, or else the sh fallback. The fallback paths are one process-wide
 * value behind a mutex, read as a copy, so tests can swap them while other threads choose.
 */
#include "shellx/shell_choice.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>

#include <re2/re2.h>

#include "base/strings.h"
#include "platform/process.h"

namespace nuvra::shellx {
namespace {

std::mutex fallbackMu;
ShellFallbacks& Fallbacks() {
  static ShellFallbacks f;
  return f;
}
// Returns a copy taken under the lock, so callers never hold a reference that a swap could change
// underneath them.
ShellFallbacks CurrentFallbacks() {
  std::lock_guard lock(fallbackMu);
  return Fallbacks();
}

bool IsFileNotFolder(const std::string& path) {
  struct stat st {};
  // An empty path is rejected before stat. stat follows symbolic links, so a link to a file also
  // counts.
  return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A verb must sit at the start or after a |, ;, CR or LF plus spaces, so echo Get-Item does not
// match. (?i) also accepts select-object.
const RE2& PowerShellCommandPattern() {
  static const RE2 re(
      "(?i)(?:^|[|;\\r\\n]\\s*)(?:Get|Set|Select|Where|ForEach|Sort|Format|ConvertTo|Join|Split|"
      "Test|Resolve|New|Remove|Copy|Move|Write|Out|Measure|Import|Export|Clear|Start|Stop|"
      "Invoke|Push|Pop|Add|Compare|Group|Expand|Update|Register|Unregister|Enable|Disable)-"
      "[A-Za-z][A-Za-z0-9]*\\b");
  return re;
}

}  // namespace

bool NeedsBash(std::string_view command) {
  // Any single quote, CR or LF chooses bash without further checks.
  if (command.find_first_of("\r\n'") != std::string_view::npos) return true;
  std::string_view lead = command;
  while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t')) lead.remove_prefix(1);
  if (lead.starts_with("./") || lead.starts_with("../")) return true;
  return command.find("<<") != std::string_view::npos || command.find("$(") != std::string_view::npos;
}

bool NeedsPowerShell(std::string_view command) {
  const std::string_view trimmed = base::TrimSpace(command);
  return RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()), PowerShellCommandPattern());
}

std::string FindBash() {
  const char* env = getenv("NUVRA_BASH");
  if (env && *env && IsFileNotFolder(env)) return env;
  if (auto found = platform::LookPath("bash")) return *found;
  const std::string fallback = CurrentFallbacks().Bash;
  if (IsFileNotFolder(fallback)) return fallback;
  return "";
}

ShellChoice ResolveShell() {
  std::string bash = FindBash();
  if (!bash.empty()) return {std::move(bash), {"-c"}};
  return {CurrentFallbacks().Sh, {"-c"}};
}

ShellChoice resolveShellFor(std::string_view command) {
  if (NeedsPowerShell(command)) {
    for (const char* name : {"pwsh", "powershell"}) {
      if (auto found = platform::LookPath(name)) return {*found, {"-Command"}};
    }
    return ResolveShell();  // the bash test is not made
  }
  if (NeedsBash(command)) {
    std::string bash = FindBash();
    if (!bash.empty()) return {std::move(bash), {"-c"}};
  }
  return ResolveShell();
}

ShellFallbacks SetShellFallbacksForTest(ShellFallbacks fallbacks) {
  std::lock_guard lock(fallbackMu);
  // The swap puts the new values in place and leaves the old ones in the parameter, which is then
  // returned.
  std::swap(Fallbacks(), fallbacks);
  return fallbacks;
}

}  // namespace nuvra::shellx
