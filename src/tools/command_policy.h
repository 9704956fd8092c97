// The command policy every bash command passes before it runs: a fixed
// baseline (blank commands are refused), then a pluggable analyzer, policy
// engine and approval provider. Without plugged-in parts every non-blank
// command runs. It is a guard against mistakes, not a security boundary:
// other spellings of a refused command get through.
// Thread contract: thread-safe; the checks run in the caller's thread.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tools/deps.h"

namespace nuvra::tools {

using commandRisk = std::string;      // "low", "critical", ...
using commandDecision = std::string;  // "allow", "deny", "ask"; "" = allow

struct CommandAnalysis {
  std::string Command;
  std::string Shell;
  commandRisk Risk;
  std::string Reason;
  bool Parsed = false;
  commandDecision Suggested;
};

struct PolicyDecision {
  commandDecision Decision;
  commandRisk Risk;
  std::string Reason;
};

// Gets the whole command text and the shell that will run it, byte for byte.
class CommandAnalyzer {
 public:
  virtual ~CommandAnalyzer() = default;
  virtual base::Result<CommandAnalysis> Analyze(const base::Context& ctx, std::string_view command,
                                                std::string_view shell) = 0;
};

class PolicyEngine {
 public:
  virtual ~PolicyEngine() = default;
  virtual base::Result<PolicyDecision> Evaluate(const base::Context& ctx, const CommandAnalysis& analysis) = 0;
};

// The baseline as an analysis; never fails.
class heuristicCommandAnalyzer final : public CommandAnalyzer {
 public:
  base::Result<CommandAnalysis> Analyze(const base::Context& ctx, std::string_view command,
                                        std::string_view shell) override;
};

// Follows the analysis's suggestion; never fails.
class conservativePolicyEngine final : public PolicyEngine {
 public:
  base::Result<PolicyDecision> Evaluate(const base::Context& ctx, const CommandAnalysis& analysis) override;
};

struct BaselineVerdict {
  commandRisk Risk;
  commandDecision Decision;
  std::string Reason;
};
BaselineVerdict evaluateShellCommand(std::string_view command);

// No error: the command may run. Any of the three parts may be null. The
// refusals start with COMMAND_DENIED, COMMAND_ANALYSIS_FAILED,
// POLICY_EVALUATION_FAILED, APPROVAL_REQUIRED, APPROVAL_FAILED or
// POLICY_DENIED.
base::Status authorizeShellCommand(const base::Context& ctx, std::string_view command, std::string_view shell,
                                   CommandAnalyzer* analyzer, PolicyEngine* policy,
                                   ApprovalProvider* approval);

}  // namespace nuvra::tools
