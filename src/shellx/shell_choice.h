// Which shell runs an agent's command. Commands are written for bash; a
// command that starts with (or pipes into) a PowerShell cmdlet goes to
// PowerShell when it is installed. /bin/sh is only the last resort: dash
// reads `make &> log` as `make &` plus `> log`, so the log stays empty and
// the call reports success even when make fails.
// Thread contract: thread-safe (reads the environment and the file system).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nuvra::shellx {

// A shell and the switches placed before the command.
struct ShellChoice {
  std::string Shell;
  std::vector<std::string> Args;
  bool operator==(const ShellChoice&) const = default;
};

// Line breaks, a single quote, a leading "./" or "../", "<<" or "$(".
bool NeedsBash(std::string_view command);
// A PowerShell cmdlet (Verb-Noun) at the start or after |, ;, CR or LF.
bool NeedsPowerShell(std::string_view command);

// NUVRA_BASH when it names an existing file that is not a folder, else
// bash on PATH, else /bin/bash when it exists; empty when there is none.
std::string FindBash();

// The default shell: bash with -c, or /bin/sh -c without bash.
ShellChoice ResolveShell();

// The session chooser: pwsh (else powershell) with -Command for PowerShell
// commands when one is installed; otherwise bash -c, or the default.
ShellChoice resolveShellFor(std::string_view command);

// Test seam: the places FindBash and ResolveShell fall back to when
// nothing better is found (normally /bin/bash and /bin/sh). Returns the
// previous values.
struct ShellFallbacks {
  std::string Bash = "/bin/bash";
  std::string Sh = "/bin/sh";
};
ShellFallbacks SetShellFallbacksForTest(ShellFallbacks fallbacks);

}  // namespace nuvra::shellx
