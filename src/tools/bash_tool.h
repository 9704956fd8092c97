// The bash tool: one-shot commands (exec), long-running shell sessions
// (start, output, input, cancel) and a plain pause (wait). Every command
// passes the command policy first, with the exact text and shell that run.
// Commands run with the user's rights, outside the workspace sandbox: only
// cwd is resolved through it.
// Thread contract: thread-safe; calls of one server share its
// localBashOperations, whose set of started ids has its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "mcp/server.h"
#include "shellx/sessions.h"
#include "tools/deps.h"
#include "tools/shell_exec.h"

namespace nuvra::tools {

// The tool's input; every key is optional.
struct coreBashArgs {
  std::string Operation;
  std::string Command;
  std::string Cwd;
  int Timeout = 0;
  bool ReturnPartial = false;
  std::map<std::string, std::string> Env;
  std::string Shell;
  bool Background = false;
  int TimeoutMs = 0;
  std::string CommandID;
  int64_t Offset = 0;
  int MaxBytes = 0;
  std::string Input;
  bool AppendNewline = false;
  int GraceMs = 0;
  bool Force = false;
  int Ms = 0;

  static std::string_view json_name(std::string_view member);
  static std::string_view json_description(std::string_view member);
  static bool json_omitempty(std::string_view) { return true; }
};
BOOST_DESCRIBE_STRUCT(coreBashArgs, (),
                      (Operation, Command, Cwd, Timeout, ReturnPartial, Env, Shell, Background, TimeoutMs,
                       CommandID, Offset, MaxBytes, Input, AppendNewline, GraceMs, Force, Ms))

// The result of exec. NotFound is never serialised.
struct bashExecResult {
  std::string Command;
  std::string Cwd;
  std::map<std::string, std::string> Env;
  std::string Output;
  int ExitCode = 0;
  bool TimedOut = false;
  int TimeoutMs = 0;
  bool NotFound = false;

  static std::string_view json_name(std::string_view member);
  static bool json_omitempty(std::string_view member) { return member == "Cwd" || member == "Env"; }
};
BOOST_DESCRIBE_STRUCT(bashExecResult, (), (Command, Cwd, Env, Output, ExitCode, TimedOut, TimeoutMs))

// What the tool's operations ask for; localBashOperations is the one
// implementation, a fake stands in for tests.
class BashOperations {
 public:
  virtual ~BashOperations() = default;
  virtual base::Result<shellx::Status> Cancel(std::string_view id, int graceMs, bool force) = 0;
  virtual base::Result<shellExecResult> Execute(const base::Context& ctx, std::string_view command,
                                                std::string_view cwd, std::chrono::milliseconds timeout,
                                                const std::map<std::string, std::string>& env,
                                                std::string_view shell) = 0;
  virtual base::Result<shellx::Status> Get(std::string_view id) = 0;
  virtual base::Result<shellx::OutputPage> Output(std::string_view id, int64_t offset, int maxBytes) = 0;
  virtual base::Status SendInput(std::string_view id, std::string_view input, bool appendNewline) = 0;
  virtual base::Result<shellx::Status> Start(const base::Context& ctx, std::string_view command,
                                             std::string_view cwd, int waitMs) = 0;
};

inline constexpr std::string_view errSessionsUnavailable =
    "Session manager is not available in this server instance.";
inline constexpr std::string_view errUnknownBashOperation =
    "Unknown bash operation. Use exec, start, output, input, cancel, or wait.";
inline constexpr std::string_view errCommandNotAccessible =
    "COMMAND_NOT_ACCESSIBLE: command_id is unknown, expired, or belongs to another command-owner scope";

// The policy check, then the one-shot runner or the session manager. Each
// server's value reaches only the sessions that it started.
class localBashOperations final : public BashOperations {
 public:
  explicit localBashOperations(const Deps& deps);

  base::Result<shellx::Status> Cancel(std::string_view id, int graceMs, bool force) override;
  base::Result<shellExecResult> Execute(const base::Context& ctx, std::string_view command,
                                        std::string_view cwd, std::chrono::milliseconds timeout,
                                        const std::map<std::string, std::string>& env,
                                        std::string_view shell) override;
  base::Result<shellx::Status> Get(std::string_view id) override;
  base::Result<shellx::OutputPage> Output(std::string_view id, int64_t offset, int maxBytes) override;
  base::Status SendInput(std::string_view id, std::string_view input, bool appendNewline) override;
  base::Result<shellx::Status> Start(const base::Context& ctx, std::string_view command,
                                     std::string_view cwd, int waitMs) override;

 private:
  base::Status Reachable(std::string_view id) const;

  const Deps& deps;  // outlives the tools of its server
  std::shared_ptr<shellx::SessionOperations> sessions;
  std::shared_ptr<CommandAnalyzer> analyzer;
  std::shared_ptr<PolicyEngine> policy;
  std::shared_ptr<tools::ApprovalProvider> approval;
  mutable std::mutex mu;
  std::set<std::string, std::less<>> started;  // guarded by mu
};

std::shared_ptr<BashOperations> NewBashOperations(const Deps& deps);

// What an operation gives: the exec record, a JSON object (sessions) or a
// text (wait).
using BashValue = std::variant<bashExecResult, boost::json::object, std::string>;

std::string hintFor(std::string_view status);
base::Result<BashValue> runBashWorkspace(const base::Context& ctx, Deps& deps, const coreBashArgs& args);
// The second-generation shell tool's way in: arguments as a JSON object,
// decoded as the bash tool's input; plain values, no rendering or hint.
base::Result<BashValue> V2BashWorkspace(const base::Context& ctx, Deps& deps, const boost::json::object& args);
// The bash tool's rendering of a value as a tool result.
mcp::CallToolResult renderBashValue(const BashValue& value);

void RegisterCoreBashTool(mcp::Server& server, Deps& deps);
// The bash tool, then the environment-information tool.
void RegisterShellTools(mcp::Server& server, Deps& deps);

// execute_environment_info (platform, folders, shells, PATH, node and npm).
void registerEnvironmentInfoTool(mcp::Server& server, Deps& deps);
std::string environmentInfoText(const Deps& deps);
// `node --version` on every call; `npm --version` once per process (a
// failure is kept); "unknown" on any failure.
std::string nodeVersion();
std::string npmVersion();

}  // namespace nuvra::tools
