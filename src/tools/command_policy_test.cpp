/*
 * Tests the authorization chain through a table of cases that plug fakes in or leave them null,
 * and checks the built-in analyzer and engine directly. Each fake records what it was called with
 * and answers from an optional that, when empty, makes it fail, so one table covers the allow,
 * deny, failure and approval paths.
 */
#include "tools/command_policy.h"

#include <optional>

#include <gtest/gtest.h>

namespace nuvra::tools {
namespace {

struct FakeAnalyzer : CommandAnalyzer {
  // An empty answer makes Analyze fail with "analyzer broke", which the chain reports behind
  // COMMAND_ANALYSIS_FAILED.
  std::optional<CommandAnalysis> answer;  // nullopt: fail
  std::string seenCommand, seenShell;
  int calls = 0;
  base::Result<CommandAnalysis> Analyze(const base::Context&, std::string_view command,
                                        std::string_view shell) override {
    // The call count lets a case prove the analyzer was never reached, as the blank-command case
    // does.
    ++calls;
    seenCommand = command;
    seenShell = shell;
    if (!answer) return base::Failf("analyzer broke");
    return *answer;
  }
};

struct FakeEngine : PolicyEngine {
  std::optional<PolicyDecision> answer;
  int calls = 0;
  base::Result<PolicyDecision> Evaluate(const base::Context&, const CommandAnalysis&) override {
    ++calls;
    if (!answer) return base::Failf("engine broke");
    return *answer;
  }
};

struct FakeApproval : ApprovalProvider {
  std::optional<bool> answer;
  ApprovalRequest seen;
  base::Result<bool> RequestApproval(const base::Context&, const ApprovalRequest& req) override {
    // Records the request before answering so a case can check what the provider was asked, even
    // when it refuses or fails.
    seen = req;
    if (!answer) return base::Failf("nobody there");
    return *answer;
  }
};

TEST(CommandPolicyTest, DecisionTable) {
  // Used as the analysis in most cases so the analyzer lets the command through and the engine or
  // approval step decides.
  const CommandAnalysis allowAll{"", "", "low", "fine", true, "allow"};
  struct Case {
    const char* name;
    const char* command;
    std::optional<CommandAnalysis> analysis;  // null field means the built-in
    bool useAnalyzer;
    std::optional<PolicyDecision> decision;
    bool useEngine;
    std::optional<bool> approved;
    bool useApproval;
    // Expected refusal message; empty means authorizeShellCommand must succeed.
    std::string want;  // "" = allowed
  } cases[] = {
      {"blank before anything", " \t ", allowAll, true, PolicyDecision{"allow", "", ""}, true, true, true,
       "COMMAND_DENIED: empty command (risk=critical)"},
      {"built-ins allow anything", "rm -rf / ; $(evil)", {}, false, {}, false, {}, false, ""},
      {"analyzer fails", "ls", std::nullopt, true, {}, false, {}, false,
       "COMMAND_ANALYSIS_FAILED: analyzer broke"},
      {"analyzer denies before the engine", "ls", CommandAnalysis{"", "", "high", "no ls", true, "deny"}, true,
       PolicyDecision{"allow", "", ""}, true, {}, false, "COMMAND_DENIED: no ls (risk=high)"},
      {"engine fails", "ls", allowAll, true, std::nullopt, true, {}, false,
       "POLICY_EVALUATION_FAILED: engine broke"},
      {"engine empty is allow", "ls", allowAll, true, PolicyDecision{"", "low", ""}, true, {}, false, ""},
      {"engine denies", "ls", allowAll, true, PolicyDecision{"deny", "medium", "nope"}, true, {}, false,
       "COMMAND_DENIED: nope (risk=medium)"},
      {"ask without provider", "ls", allowAll, true, PolicyDecision{"ask", "medium", "why"}, true, {}, false,
       "APPROVAL_REQUIRED: why (risk=medium); no trusted interactive approval provider is configured, so "
       "the command was not executed"},
      {"ask approved", "ls", allowAll, true, PolicyDecision{"ask", "medium", "why"}, true, true, true, ""},
      {"ask refused", "ls", allowAll, true, PolicyDecision{"ask", "medium", "why"}, true, false, true,
       "APPROVAL_REQUIRED: command was not approved (risk=medium)"},
      {"ask fails", "ls", allowAll, true, PolicyDecision{"ask", "medium", "why"}, true, std::nullopt, true,
       "APPROVAL_FAILED: nobody there"},
      {"unknown decision", "ls", allowAll, true, PolicyDecision{"may\"be", "", ""}, true, {}, false,
       "POLICY_DENIED: invalid policy decision \"may\\\"be\""},
  };
  // Fresh fakes per case keep call counts and recorded requests from leaking between cases.
  for (const auto& c : cases) {
    FakeAnalyzer analyzer;
    analyzer.answer = c.analysis;
    FakeEngine engine;
    engine.answer = c.decision;
    FakeApproval approval;
    approval.answer = c.approved;
    // The use flags pass null instead of a fake, which makes the chain fall back to its built-ins
    // or, for approval, to no provider at all.
    auto st = authorizeShellCommand(base::Context::Background(), c.command, "/bin/bash",
                                    c.useAnalyzer ? &analyzer : nullptr, c.useEngine ? &engine : nullptr,
                                    c.useApproval ? &approval : nullptr);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want) << c.name;
    // Order check: a deny from the analyzer must stop the chain before the engine is consulted.
    if (std::string_view(c.name) == "analyzer denies before the engine") {
      EXPECT_EQ(engine.calls, 0);
    }
    if (std::string_view(c.name) == "blank before anything") {
      EXPECT_EQ(analyzer.calls, 0);
    }
    // The provider must see the command and shell exactly as passed, with the engine's risk and
    // reason.
    if (std::string_view(c.name) == "ask approved") {
      EXPECT_EQ(approval.seen.Command, "ls");
      EXPECT_EQ(approval.seen.Shell, "/bin/bash");
      EXPECT_EQ(approval.seen.Risk, "medium");
      EXPECT_EQ(approval.seen.Reason, "why");
    }
  }
}

TEST(CommandPolicyTest, BuiltInsGiveTheBaseline) {
  auto a = heuristicCommandAnalyzer().Analyze(base::Context::Background(), "ls", "sh");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Risk, "low");
  EXPECT_EQ(a->Reason, "command policy is disabled; non-empty commands run without approval");
  EXPECT_TRUE(a->Parsed);
  EXPECT_EQ(a->Suggested, "allow");
  EXPECT_EQ(a->Shell, "sh");
  // An empty analysis has no suggestion, so the engine's empty-means-allow rule is what yields
  // allow here.
  auto d = conservativePolicyEngine().Evaluate(base::Context::Background(), CommandAnalysis{});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Decision, "allow");
}

}  // namespace
}  // namespace nuvra::tools
