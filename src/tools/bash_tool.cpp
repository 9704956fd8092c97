/*
 * Implements the bash tool: runBashWorkspace picks an operation from the arguments and drives a
 * BashOperations that is installed once per Deps. localBashOperations sends every exec and start
 * through authorizeShellCommand, using the same shell that will run. It then calls either the
 * one-shot runner or the session manager, and records each started session id. Later calls by id
 * (output, input, cancel) reach only ids recorded by that same instance. Results come back as a
 * BashValue: plain through V2BashWorkspace, or rendered for MCP by renderBashValue.
 */
#include "tools/bash_tool.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/record.h"
#include "shellx/shell_choice.h"
#include "tools/command_policy.h"
#include "tools/registration.h"
#include "tools/result.h"
#include "tools/shell_resolve.h"

namespace nuvra::tools {
namespace bj = boost::json;
namespace {

constexpr std::string_view kBashDescription =
    "Execute shell commands and manage long-running command sessions. operation: exec (one-shot), start, "
    "output, input, cancel, or wait. Command approval/policy applies to exec and start. On Linux, commands "
    "run in bash (sh when bash is not installed); prefer rg for text search.";

// One lock for every Deps makes the null check and the install a single step. Two concurrent first
// calls would otherwise build two instances, each with its own started set, and ids from one would
// be unreachable through the other.
std::mutex bashOpsMu;  // BashOps of any Deps is installed once, under it

std::shared_ptr<BashOperations> EnsureBashOps(Deps& deps) {
  std::lock_guard lock(bashOpsMu);
  if (!deps.BashOps) deps.BashOps = NewBashOperations(deps);
  return deps.BashOps;
}

// No operation and no id means exec; an id with no operation means output. For example,
// {command_id:"s1", offset:4} reads a page.
std::string bashOperationOf(const coreBashArgs& a) {
  if (!a.Operation.empty()) return a.Operation;
  return a.CommandID.empty() ? "exec" : "output";
}

// Zero or negative gives 60000. Larger values are capped: 500000 becomes 300000, and 5000 stays
// 5000.
int EffectiveTimeout(int ms) {
  if (ms <= 0) return 60000;
  return std::min(ms, 300000);
}

// 0 gives 120000. Everything else is clamped to 1000..120000: 200 becomes 1000, 500000 becomes
// 120000, and a negative value becomes 1000. Background starts skip this and pass 0.
int EffectiveStartWait(int ms) {
  if (ms == 0) return 120000;
  return std::clamp(ms, 1000, 120000);
}

// 0 gives 10000; otherwise the value is clamped to 100..120000, so 5 becomes 100.
int EffectiveWait(int ms) {
  if (ms == 0) return 10000;
  return std::clamp(ms, 100, 120000);
}

// Reports the length the request implies, not a count confirmed by the session. A newline is
// counted only when the input does not already end in one: "yes" gives 4, "y\n" gives 2.
int64_t inputBytesSent(std::string_view input, bool appendNewline) {
  int64_t n = static_cast<int64_t>(input.size());
  if (appendNewline && !input.ends_with('\n')) ++n;
  return n;
}

// A cancelled context takes precedence, so the user sees "request cancelled" whatever error the
// runner produced.
base::Error execFailedError(std::string_view command, bool cancelled, const base::Error& cause) {
  if (cancelled) {
    return base::Errorf("❌ Command execution failed:\n\nCommand: {}\n\nError: request cancelled", command);
  }
  return base::Errorf("❌ Command execution failed:\n\nCommand: {}\n\nError: {}", command, cause.message());
}

std::string RenderExec(const bashExecResult& r) {
  std::string text = fmt::format("Command: {}\n", r.Command);
  // "." is left out but any other spelling, such as "./", is shown as given.
  if (!r.Cwd.empty() && r.Cwd != ".") text += fmt::format("Working directory: {}\n", r.Cwd);
  if (!r.Env.empty()) text += fmt::format("Environment: {}\n", JSONText(base::json::Encode(r.Env)));
  text += "\nOutput:\n";
  text += r.Output;
  if (r.ExitCode != 0) text += fmt::format("\n\n⚠️ Command exited with code: {}", r.ExitCode);
  // TimeoutMs holds the effective timeout, so a request for 500000 ms is reported as 300000.
  if (r.TimedOut) text += fmt::format("\n\n⚠️ Command timed out after {}ms (partial output shown)", r.TimeoutMs);
  return text;
}

}  // namespace

// Maps the member names listed in BOOST_DESCRIBE to JSON keys. A name not in the map passes
// through unchanged.
std::string_view coreBashArgs::json_name(std::string_view m) {
  static const std::map<std::string_view, std::string_view> names = {
      {"Operation", "operation"},   {"Command", "command"},
      {"Cwd", "cwd"},               {"Timeout", "timeout"},
      {"ReturnPartial", "returnPartial"}, {"Env", "env"},
      {"Shell", "shell"},           {"Background", "background"},
      {"TimeoutMs", "timeout_ms"},  {"CommandID", "command_id"},
      {"Offset", "offset"},         {"MaxBytes", "max_bytes"},
      {"Input", "input"},           {"AppendNewline", "append_newline"},
      {"GraceMs", "grace_ms"},      {"Force", "force"},
      {"Ms", "ms"},
  };
  auto it = names.find(m);
  return it == names.end() ? m : it->second;
}

// Members without an entry get an empty description.
std::string_view coreBashArgs::json_description(std::string_view m) {
  static const std::map<std::string_view, std::string_view> d = {
      {"Operation", "exec, start, output, input, cancel, or wait (default exec)"},
      {"Command", "Shell command for exec or start"},
      {"Cwd", "Working directory within the workspace"},
      {"Timeout", "One-shot timeout in milliseconds (default 60000, max 300000)"},
      {"ReturnPartial", "Return partial output when one-shot command times out"},
      {"Env", "Environment variables for one-shot command"},
      {"Shell", "Shell executable for one-shot command"},
      {"Background", "Return immediately and keep session running (start)"},
      {"TimeoutMs", "Foreground wait for start, 1000-120000 ms"},
      {"CommandID", "Session ID returned by start"},
      {"Offset", "Output byte offset"},
      {"MaxBytes", "Output page size, max 131072 bytes"},
      {"Input", "Stdin text for operation=input"},
      {"AppendNewline", "Append newline after stdin input"},
      {"GraceMs", "Grace period before forced termination"},
      {"Force", "Force-kill process tree when cancelling"},
      {"Ms", "Wait duration in milliseconds"},
  };
  auto it = d.find(m);
  return it == d.end() ? std::string_view() : it->second;
}

// NotFound is not in this struct's BOOST_DESCRIBE list, so the encoder never asks for its name.
std::string_view bashExecResult::json_name(std::string_view m) {
  if (m == "Command") return "command";
  if (m == "Cwd") return "cwd";
  if (m == "Env") return "env";
  if (m == "Output") return "output";
  if (m == "ExitCode") return "exitCode";
  if (m == "TimedOut") return "timedOut";
  if (m == "TimeoutMs") return "timeoutMs";
  return m;
}

// Takes copies of the four shared pointers at construction, so later changes to those Deps fields
// do not reach this instance. deps itself is kept by reference for Resolve, WorkspaceRoot and the
// runner.
localBashOperations::localBashOperations(const Deps& d)
    : deps(d),
      sessions(d.Sessions),
      analyzer(d.CommandAnalyzer),
      policy(d.PolicyEngine),
      approval(d.ApprovalProvider) {}

std::shared_ptr<BashOperations> NewBashOperations(const Deps& deps) {
  return std::make_shared<localBashOperations>(deps);
}

base::Result<shellExecResult> localBashOperations::Execute(const base::Context& ctx, std::string_view command,
                                                           std::string_view cwd,
                                                           std::chrono::milliseconds timeout,
                                                           const std::map<std::string, std::string>& env,
                                                           std::string_view shell) {
  // The policy sees the shell that will run, and the runner is handed that
  // same shell, so nothing is chosen again between check and start.
  const std::string chosen = resolveShellFor(shell, command);
  if (auto st = authorizeShellCommand(ctx, command, chosen, analyzer.get(), policy.get(), approval.get()); !st) {
    return base::Fail(st.error());
  }
  return executeShellCommandUnchecked(ctx, deps, command, cwd, timeout, env, chosen);
}

base::Result<shellx::Status> localBashOperations::Start(const base::Context& ctx, std::string_view command,
                                                        std::string_view cwd, int waitMs) {
  // Sessions pick their shell from the command alone; the policy is told
  // which one that is.
  const std::string shell = shellx::resolveShellFor(command).Shell;
  // Authorization comes before the availability check, so a denied command is reported as denied
  // even when no session manager exists.
  if (auto st = authorizeShellCommand(ctx, command, shell, analyzer.get(), policy.get(), approval.get()); !st) {
    return base::Fail(st.error());
  }
  if (!sessions) return base::Failf("{}", errSessionsUnavailable);
  std::string folder;
  // An empty cwd means the workspace root. Anything else must resolve through Deps, and its error
  // is returned before any session starts.
  if (!cwd.empty()) {
    auto resolved = deps.Resolve(cwd);
    if (!resolved) return base::Fail(resolved.error());
    folder = *resolved;
  } else {
    folder = deps.WorkspaceRoot();
  }
  // The manager is called without holding mu. Only the insert of the new id is guarded.
  auto status = sessions->Start(command, folder, waitMs);
  if (!status) return status;
  // The id is recorded only after a successful start, so a failed start leaves nothing reachable.
  std::lock_guard lock(mu);
  started.insert(status->ID);
  return status;
}

base::Status localBashOperations::Reachable(std::string_view id) const {
  // A missing manager is reported ahead of the id check, so with no sessions every id gets
  // errSessionsUnavailable.
  if (!sessions) return base::Failf("{}", errSessionsUnavailable);
  std::lock_guard lock(mu);
  if (started.find(id) == started.end()) return base::Failf("{}", errCommandNotAccessible);
  return base::Ok();
}

base::Result<shellx::Status> localBashOperations::Cancel(std::string_view id, int graceMs, bool force) {
  // The lock is released inside Reachable before the manager is called, so the session can end
  // between the check and the forwarded call. The manager's own error then comes back.
  if (auto st = Reachable(id); !st) return base::Fail(st.error());
  return sessions->Cancel(id, graceMs, force);
}

base::Result<shellx::Status> localBashOperations::Get(std::string_view id) {
  if (auto st = Reachable(id); !st) return base::Fail(st.error());
  return sessions->Get(id);
}

base::Result<shellx::OutputPage> localBashOperations::Output(std::string_view id, int64_t offset, int maxBytes) {
  if (auto st = Reachable(id); !st) return base::Fail(st.error());
  return sessions->Output(id, offset, maxBytes);
}

base::Status localBashOperations::SendInput(std::string_view id, std::string_view input, bool appendNewline) {
  if (auto st = Reachable(id); !st) return st;
  return sessions->SendInput(id, input, appendNewline);
}

// Any status other than running, completed or failed gets the hint "none".
std::string hintFor(std::string_view status) {
  if (status == "running") return "still running; poll with operation=output and next_offset";
  if (status == "completed" || status == "failed") return "finished; read remaining output if has_more";
  return "none";
}

base::Result<BashValue> runBashWorkspace(const base::Context& ctx, Deps& deps, const coreBashArgs& a) {
  const auto ops = EnsureBashOps(deps);
  const std::string op = bashOperationOf(a);
  if (op == "exec") {
    const int timeout = EffectiveTimeout(a.Timeout);
    // The raw Timeout goes through EffectiveTimeout first, and the same value is stored in
    // TimeoutMs below.
    auto r = ops->Execute(ctx, a.Command, a.Cwd, std::chrono::milliseconds(timeout), a.Env, a.Shell);
    // Done() is read after the failure, so a context cancelled during the run replaces the
    // runner's message with "request cancelled".
    if (!r) return base::Fail(execFailedError(a.Command, ctx.Done(), r.error()));
    bashExecResult out;
    out.Command = a.Command;
    out.Cwd = a.Cwd;
    out.Env = a.Env;
    out.Output = r->Output;
    out.ExitCode = r->ExitCode;
    out.TimedOut = r->TimedOut;
    out.TimeoutMs = timeout;
    out.NotFound = flagNotFound(r->ExitCode, r->Output);
    return BashValue(std::move(out));
  }
  if (op == "start") {
    // A background start passes 0 to the manager, bypassing the 1000..120000 clamp.
    const int wait = a.Background ? 0 : EffectiveStartWait(a.TimeoutMs);
    auto st = ops->Start(ctx, a.Command, a.Cwd, wait);
    if (!st) return base::Fail(st.error());
    // Reads the first page from offset 0, up to 32768 bytes. A failed read gives an empty page
    // instead of failing the call, because by then the session already exists.
    auto page = ops->Output(st->ID, 0, 32768);
    shellx::OutputPage p = page ? *page : shellx::OutputPage{};
    return BashValue(bj::object{
        {"command_id", st->ID},       {"status", st->Status},       {"exit_code", st->ExitCode},
        {"cwd", st->Cwd},             {"duration_ms", st->DurationMs}, {"output", p.Text},
        {"has_more", p.HasMore},      {"next_offset", p.NextOffset}, {"output_lost", p.Lost},
        {"hint", hintFor(st->Status)},
    });
  }
  if (op == "output") {
    auto page = ops->Output(a.CommandID, a.Offset, a.MaxBytes);
    if (!page) return base::Fail(page.error());
    // The status comes from the page itself, not from a separate Get.
    const shellx::Status& s = page->Status;
    return BashValue(bj::object{
        {"command_id", s.ID},         {"status", s.Status},           {"exit_code", s.ExitCode},
        {"duration_ms", s.DurationMs}, {"output", page->Text},        {"next_offset", page->NextOffset},
        {"has_more", page->HasMore},  {"output_lost", page->Lost},    {"hint", hintFor(s.Status)},
    });
  }
  if (op == "input") {
    if (auto st = ops->SendInput(a.CommandID, a.Input, a.AppendNewline); !st) return base::Fail(st.error());
    // The session may end and be removed between the send and this read;
    // the status is then unknown.
    auto s = ops->Get(a.CommandID);
    return BashValue(bj::object{
        {"command_id", a.CommandID},
        {"bytes_sent", inputBytesSent(a.Input, a.AppendNewline)},
        {"append_newline", a.AppendNewline},
        {"status", s ? s->Status : std::string()},
    });
  }
  if (op == "cancel") {
    // Only 0 is replaced by 1500; any other value, negative included, goes through unchanged.
    const int grace = a.GraceMs == 0 ? 1500 : a.GraceMs;
    auto s = ops->Cancel(a.CommandID, grace, a.Force);
    if (!s) return base::Fail(s.error());
    return BashValue(bj::object{
        {"command_id", a.CommandID}, {"status", s->Status}, {"exit_code", s->ExitCode}, {"forced", a.Force}});
  }
  if (op == "wait") {
    const int ms = EffectiveWait(a.Ms);
    // A true result is taken to mean the context ended before ms elapsed. The error is the
    // context's own, or a kCanceled fallback when it gives none.
    if (ctx.WaitFor(std::chrono::milliseconds(ms))) {
      return base::Fail(ctx.Err().value_or(base::Error(base::kCanceled, "context canceled")));
    }
    return BashValue(fmt::format("Waited {} ms.", ms));
  }
  // Names are compared exactly, so "EXEC" lands here.
  return base::Failf("{}", errUnknownBashOperation);
}

base::Result<BashValue> V2BashWorkspace(const base::Context& ctx, Deps& deps, const bj::object& args) {
  // A key of the wrong type, such as a string timeout, fails here with the decoder's error, before
  // any operation runs.
  auto decoded = base::json::Decode<coreBashArgs>(bj::value(args));
  if (!decoded) return base::Fail(decoded.error());
  return runBashWorkspace(ctx, deps, *decoded);
}

mcp::CallToolResult renderBashValue(const BashValue& value) {
  if (const auto* r = std::get_if<bashExecResult>(&value)) {
    std::string text = RenderExec(*r);
    // A command not found turns the record into an error result, with the hint built from the
    // output appended to the rendered text.
    if (r->NotFound) {
      text += buildNotFoundHint(detectCommandNotFound(r->Output), r->Command);
      return ErrorResult(text);
    }
    return TextResult(std::move(text));
  }
  if (const auto* t = std::get_if<std::string>(&value)) return TextResult(*t);
  // Session objects are maps: their keys go out sorted.
  const bj::object& o = std::get<bj::object>(value);
  // The keys are views into o and stay valid because o outlives this function's loops.
  std::vector<std::string_view> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  std::sort(keys.begin(), keys.end());
  bj::object sorted;
  for (auto k : keys) sorted[k] = o.at(k);
  return TextResult(JSONText(bj::value(std::move(sorted))));
}

void RegisterCoreBashTool(mcp::Server& server, Deps& deps) {
  // Installed at registration so the ops exist before the first call. The handler captures deps by
  // reference, so the Deps must outlive the server.
  EnsureBashOps(deps);
  mcp::Tool tool;
  tool.name = "bash";
  tool.description = std::string(kBashDescription);
  AddTool<coreBashArgs>(server, tool,
                        [&deps](const base::Context& ctx, const mcp::CallToolRequest&,
                                const coreBashArgs& args) -> base::Result<mcp::CallToolResult> {
                          auto value = runBashWorkspace(ctx, deps, args);
                          if (!value) return ErrorResult(value.error().message());
                          return renderBashValue(*value);
                        });
}

void RegisterShellTools(mcp::Server& server, Deps& deps) {
  // The bash tool is registered first, then the environment-information tool.
  RegisterCoreBashTool(server, deps);
  registerEnvironmentInfoTool(server, deps);
}

}  // namespace nuvra::tools
