/*
 * Checks how an edit's outcome becomes the report the agent receives. BuildChangeSummary is
 * checked for its whole-line difference and for the identifier diff it attaches. BuildReport is
 * checked for the default error text. ReportJSON is checked against the exact indented JSON of a
 * refused edit and of a successful one. ToJson is checked against the compact form of a risk and
 * of an identifier diff. The JSON tests pin key order, which keys are left out, and how empty
 * lists are written.
 */
#include "editengine/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"

namespace nuvra::editengine {
namespace {

using ::testing::ElementsAre;
using ::testing::FieldsAre;
using ::testing::IsEmpty;

// Tracing the texts: "zeta\r" counts as "zeta", which both texts have, and "keep" and "alpha" are
// on both sides however often they occur. The blank "" and "   " lines are skipped. That leaves
// "beta" and "gamma" as new and "  beta" as gone, each list sorted ascending.
TEST(BuildChangeSummaryTest, DistinctWholeLinesSortedBlankOnesSkipped) {
  const std::string before = "zeta\r\n  beta\nalpha\n\nkeep\nkeep\n";
  const std::string after = "keep\nalpha\nbeta\n   \nzeta\ngamma\nalpha";
  EditChangeSummary s = BuildChangeSummary(before, after);
  // The re-indented line shows once on each side; the moved and the
  // duplicated lines do not show; the carriage return is no difference.
  EXPECT_THAT(s.Added, ElementsAre("beta", "gamma"));
  EXPECT_THAT(s.Removed, ElementsAre("  beta"));
  // Nothing is parsed into nodes, so this list stays empty whatever the texts are.
  EXPECT_THAT(s.ModifiedNodes, IsEmpty());
  ASSERT_TRUE(s.Identifiers.has_value());
  // Identifier references are growth counts: "alpha" goes from 1 to 2 and "gamma" from 0 to 1.
  // "beta" and "zeta" keep a count of 1, so they are not listed.
  EXPECT_THAT(s.Identifiers->Added, ElementsAre(FieldsAre("alpha", 1), FieldsAre("gamma", 1)));
}

// An outcome built by default is unsuccessful and has no error text, so the default text fills the
// gap.
TEST(BuildReportTest, UnsuccessfulOutcomeWithoutErrorGetsTheDefault) {
  EditOutcome outcome;
  outcome.FilePath = "a.ts";
  EXPECT_EQ(BuildReport(outcome, {}).Error, "Safe edit failed");
  outcome.Error = "boom";
  EXPECT_EQ(BuildReport(outcome, {}).Error, "boom");
  // A successful outcome keeps an empty error, and its JSON then leaves the key out.
  outcome.Success = true;
  outcome.Error.clear();
  EXPECT_EQ(BuildReport(outcome, {}).Error, "");
}

TEST(ReportJSONTest, RefusedEditWithRollback) {
  EditOutcome outcome;
  outcome.FilePath = "src/a.ts";
  outcome.Rollback = RollbackResult{.Executed = true, .Success = false,
                                    .Error = "file changed after edit; rollback skipped to preserve newer content"};
  // The new text raises "a" from 1 to 2 occurrences and "let" from 1 to 2, and adds "b" once. The
  // numbers are not identifier-shaped, so they are not counted.
  EditChangeSummary summary = BuildChangeSummary("let a = 1;\n", "let a = 1;\nlet b = a < 2;\n");
  EXPECT_EQ(ReportJSON(BuildReport(outcome, summary)),
            R"({
  "filePath": "src/a.ts",
  "success": false,
  "changes": {
    "added": [
      "let b = a \u003c 2;"
    ],
    "identifiers": {
      "added": [
        {
          "name": "a",
          "references": 1
        },
        {
          "name": "b",
          "references": 1
        },
        {
          "name": "let",
          "references": 1
        }
      ],
      "removed": [],
      "similarToExisting": [],
      "danglingReferences": [],
      "collisions": []
    }
  },
  "validations": [],
  "rollback": {
    "executed": true,
    "success": false,
    "error": "file changed after edit; rollback skipped to preserve newer content"
  },
  "error": "Safe edit failed"
})");
}

// An empty summary is written as {} because every one of its keys is optional. The validation with
// an empty message loses its "message" key.
TEST(ReportJSONTest, SuccessfulEditWithoutWarnings) {
  EditOutcome outcome;
  outcome.Success = true;
  outcome.FilePath = "src/a.ts";
  outcome.Validations = {{true, "typescript-parser", "TypeScript syntax structure parsed"},
                         {true, "similar-identifier-check", ""},
                         {true, "compiler-check", "Compiler check hook completed"}};
  // An empty Warnings vector is written as null, not [], as the expected text below shows.
  outcome.Risk = RiskResult{.Level = "Low", .Safe = true, .RequiresConfirmation = false,
                            .Warnings = {}, .Source = "snapshot"};
  EditChangeSummary summary;  // nothing changed, no identifier view
  EXPECT_EQ(ReportJSON(BuildReport(outcome, summary)),
            R"({
  "filePath": "src/a.ts",
  "success": true,
  "changes": {},
  "validations": [
    {
      "passed": true,
      "validator": "typescript-parser",
      "message": "TypeScript syntax structure parsed"
    },
    {
      "passed": true,
      "validator": "similar-identifier-check"
    },
    {
      "passed": true,
      "validator": "compiler-check",
      "message": "Compiler check hook completed"
    }
  ],
  "risk": {
    "level": "Low",
    "safe": true,
    "requiresConfirmation": false,
    "warnings": null,
    "source": "snapshot"
  }
})");
}

// With an empty Source the compact JSON leaves out "source".
TEST(ReportJSONTest, RiskWarningsAndCollisions) {
  RiskResult risk{.Level = "Medium", .Safe = true, .RequiresConfirmation = true,
                  .Warnings = {"Duplicate top-level declarations detected"}, .Source = ""};
  EXPECT_EQ(base::json::Write(ToJson(risk)),
            R"({"level":"Medium","safe":true,"requiresConfirmation":true,"warnings":["Duplicate top-level declarations detected"]})");
  // The old text has "userId" and "gone" twice each, and the new text has "userId" once and
  // "userID" once. That gives "userID" an added count of 1 and removed counts of 2 for "gone" and
  // 1 for "userId". Removed entries sort by name, so "gone" comes before "userId".
  IdentifierDiff d = analyzeIdentifierChanges("f(userId, userId, gone, gone);", "f(userId, userID);");
  EXPECT_EQ(base::json::Write(ToJson(d)),
            R"({"added":[{"name":"userID","references":1}],"removed":[{"name":"gone","references":2},{"name":"userId","references":1}],)"
            R"("similarToExisting":[{"added":"userID","existing":"userId","reason":"same name, different case"}],)"
            R"("danglingReferences":["gone"],)"
            R"("collisions":[{"removed":"userId","added":"userID","remainingReferences":1,"reason":"same name, different case"}]})");
}

}  // namespace
}  // namespace nuvra::editengine
