// One-shot shell commands: the runner behind the bash tool's exec, and the
// recognition of "command not found" failures with the hints shown to the
// agent. The command must have been authorized before it gets here.
// Thread contract: thread-safe; each run has its own buffers and context.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tools/deps.h"

namespace nuvra::tools {

// Keeps the first `limit` bytes written and then the truncation marker
// once; every write reports success, so the process is never blocked or
// broken by the cap. Thread-safe.
class cappedBuffer {
 public:
  static constexpr std::size_t kLimit = 2097152;
  explicit cappedBuffer(std::size_t limit = kLimit) : limit_(limit) {}
  void Write(std::string_view bytes);
  std::string String() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::string data_;       // guarded by mu_
  bool truncated_ = false; // guarded by mu_
};

// The folder a command runs in: the workspace root for "", "." and "./";
// the sandboxed resolution when the server has roots; else the path made
// absolute against our working folder.
base::Result<std::string> resolveCwd(const Deps& deps, std::string_view cwd);

struct shellExecResult {
  std::string Output;
  bool TimedOut = false;
  int ExitCode = 0;
};

// Runs command in the chosen shell with standard input closed, both streams
// captured (2 MiB each) and the whole tree killed at the time-out. A
// time-out is not an error (exit code -1); a cancelled request gives ctx's
// error. env entries override inherited variables of the same name.
base::Result<shellExecResult> executeShellCommandUnchecked(const base::Context& ctx, const Deps& deps,
                                                           std::string_view command, std::string_view cwd,
                                                           std::chrono::milliseconds timeout,
                                                           const std::map<std::string, std::string>& env,
                                                           std::string_view shell);

// Standard output, then (when there is any) a line feed and standard error,
// with trailing blanks and line breaks removed.
std::string joinShellOutput(std::string_view out, std::string_view err);

// The missing command's name when the output shows one, else "".
std::string detectCommandNotFound(std::string_view output);
bool flagNotFound(int exitCode, std::string_view output);
std::string buildNotFoundHint(std::string_view name, std::string_view command);
std::string buildCommandNotFoundHint(std::string_view command);

// Forced tree termination by pid; the result is ignored.
void killProcessTree(pid_t pid);

}  // namespace nuvra::tools
