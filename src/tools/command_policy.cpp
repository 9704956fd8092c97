/*
 * Implements the built-in baseline, analyzer and policy engine, and the chain
 * authorizeShellCommand runs them in: baseline, analyzer, engine, then approval only on an ask
 * decision. Each stage can refuse, and a null plug-in is replaced by a built-in built for that
 * call, so with nothing plugged in only a blank command is refused.
 */
#include "tools/command_policy.h"

#include "base/strings.h"

namespace nuvra::tools {
namespace {

// Formats every deny refusal the same way, e.g. Denied("nope", "medium") gives "COMMAND_DENIED:
// nope (risk=medium)".
base::Status Denied(std::string_view reason, std::string_view risk) {
  return base::Failf("COMMAND_DENIED: {} (risk={})", reason, risk);
}

}  // namespace

BaselineVerdict evaluateShellCommand(std::string_view command) {
  // Blank is decided by base::IsBlank, so whitespace-only text such as " \t " is refused too;
  // every other command is allowed.
  if (base::IsBlank(command)) return {"critical", "deny", "empty command"};
  return {"low", "allow", "command policy is disabled; non-empty commands run without approval"};
}

base::Result<CommandAnalysis> heuristicCommandAnalyzer::Analyze(const base::Context&, std::string_view command,
                                                                std::string_view shell) {
  const BaselineVerdict v = evaluateShellCommand(command);
  return CommandAnalysis{std::string(command), std::string(shell), v.Risk, v.Reason, true, v.Decision};
}

base::Result<PolicyDecision> conservativePolicyEngine::Evaluate(const base::Context&,
                                                               const CommandAnalysis& analysis) {
  return PolicyDecision{analysis.Suggested.empty() ? "allow" : analysis.Suggested, analysis.Risk,
                        analysis.Reason};
}

base::Status authorizeShellCommand(const base::Context& ctx, std::string_view command, std::string_view shell,
                                   CommandAnalyzer* analyzer, PolicyEngine* policy,
                                   ApprovalProvider* approval) {
  // The baseline runs first and cannot be overridden, so a plugged-in analyzer or engine never
  // sees a blank command.
  const BaselineVerdict base = evaluateShellCommand(command);
  if (base.Decision == "deny") return Denied(base.Reason, base.Risk);

  heuristicCommandAnalyzer builtinAnalyzer;
  auto analysis = (analyzer ? analyzer : &builtinAnalyzer)->Analyze(ctx, command, shell);
  if (!analysis) return base::Fail(base::Wrap(analysis.error(), "COMMAND_ANALYSIS_FAILED"));
  if (analysis->Suggested == "deny") return Denied(analysis->Reason, analysis->Risk);

  conservativePolicyEngine builtinPolicy;
  auto decision = (policy ? policy : &builtinPolicy)->Evaluate(ctx, *analysis);
  if (!decision) return base::Fail(base::Wrap(decision.error(), "POLICY_EVALUATION_FAILED"));

  const std::string& d = decision->Decision;
  // An empty decision counts as allow, matching what the built-in engine returns for an empty
  // suggestion.
  if (d.empty() || d == "allow") return base::Ok();
  if (d == "deny") return Denied(decision->Reason, decision->Risk);
  if (d == "ask") {
    if (!approval) {
      return base::Failf(
          "APPROVAL_REQUIRED: {} (risk={}); no trusted interactive approval provider is configured, so the "
          "command was not executed",
          decision->Reason, decision->Risk);
    }
    auto approved = approval->RequestApproval(
        ctx, ApprovalRequest{std::string(command), std::string(shell), decision->Risk, decision->Reason});
    if (!approved) return base::Fail(base::Wrap(approved.error(), "APPROVAL_FAILED"));
    if (*approved) return base::Ok();
    return base::Failf("APPROVAL_REQUIRED: command was not approved (risk={})", decision->Risk);
  }
  // Any decision outside allow, deny and ask refuses, with the value quoted so odd characters stay
  // readable.
  return base::Failf("POLICY_DENIED: invalid policy decision {}", base::Quote(d));
}

}  // namespace nuvra::tools
