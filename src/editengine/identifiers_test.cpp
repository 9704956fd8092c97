/*
 * Tests for the identifier-similarity helpers, the identifier diff, the similar-identifier
 * validator and EditTexts. Small case tables pin the exact reason strings and the order of each
 * list, since the validator's message is built from both. The messages are compared word for word,
 * so any change to a reason or the message layout must be made here too. The last test checks
 * EditTexts, which strips only the changed region of the new text, against stripping and counting
 * both texts whole, first with hand-written edits and then with 20000 seeded random pairs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "base/json.h"
#include "editengine/report.h"
#include "editengine/validators.h"

namespace nuvra::editengine {
namespace {

using ::testing::ElementsAre;
using ::testing::FieldsAre;
using ::testing::IsEmpty;

// Similar tries its rules in a fixed order and returns the first that matches. For
// "isOpen"/"Open", the lower-cased names differ, but "open" equals the core of "isOpen", so the
// prefix reason wins before the distance rule is tried.
TEST(AreSimilarIdentifiersTest, FirstReasonThatApplies) {
  struct Case {
    const char* a;
    const char* b;
    const char* reason;  // nullptr: not similar
  } cases[] = {
      {"userName", "username", "same name, different case"},
      {"isOpen", "Open", "differ only by a semantic prefix (pending/can/has/is/should...)"},
      {"open", "isOpen", "differ only by a semantic prefix (pending/can/has/is/should...)"},
      {"isOpen", "hasOpen", "same core name with different semantic prefixes"},
      {"prevValue", "nextValue", "same core name with different semantic prefixes"},
      {"count", "counts", "edit distance <= 2"},
      {"total", "totl", "edit distance <= 2"},
      {"abc", "abd", nullptr},           // too short for the distance rule
      {"alpha", "omega", nullptr},       // three edits apart
      {"value", "valueOfThing", nullptr},
      // "cur" comes before "current": currentIndex keeps "rentIndex" as its core.
      {"currentIndex", "Index", nullptr},
      {"currentIndex", "rentIndex", "differ only by a semantic prefix (pending/can/has/is/should...)"},
  };
  // On failure the message names both inputs and, for an expected miss, the reason that was
  // returned anyway.
  for (const auto& c : cases) {
    auto got = areSimilarIdentifiers(c.a, c.b);
    if (c.reason == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.a << " / " << c.b << ": " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("(none)"), c.reason) << c.a << " / " << c.b;
    }
  }
}

// Only the first matching prefix in list order is stripped, compared case-insensitively. "prev"
// comes before "previous" in the list, so "previousValue" loses four characters and becomes
// "iousValue".
TEST(StripSemanticPrefixesTest, FirstPrefixInListOrder) {
  EXPECT_EQ(stripSemanticPrefixes("isOpen"), "Open");
  EXPECT_EQ(stripSemanticPrefixes("IsOpen"), "Open");
  EXPECT_EQ(stripSemanticPrefixes("currentIndex"), "rentIndex");
  EXPECT_EQ(stripSemanticPrefixes("previousValue"), "iousValue");
  EXPECT_EQ(stripSemanticPrefixes("is"), "is");  // nothing would be left
  EXPECT_EQ(stripSemanticPrefixes("value"), "value");
}

// When the lengths differ by more than two, levenshtein returns 3 without computing, so 3 means
// "at least 3". A swap of two neighbouring letters costs 2, because there is no transposition
// step.
TEST(LevenshteinTest, Distances) {
  EXPECT_EQ(levenshtein("kitten", "sitting"), 3);
  EXPECT_EQ(levenshtein("abcd", "abdc"), 2);
  EXPECT_EQ(levenshtein("", "ab"), 2);
  EXPECT_EQ(levenshtein("a", "abcd"), 3);  // lengths three apart: not computed
  EXPECT_EQ(levenshtein("same", "same"), 0);
}

// Counts go from count 3 → 2, counts 0 → 1, total 2 → 0 and grand 0 → 1. "total" loses every
// reference and is dangling, but it is no collision because none are left. "count" keeps 2
// references and is one edit from "counts", so it collides and also shows up as a surviving
// similar name.
TEST(AnalyzeIdentifierChangesTest, AddedRemovedDanglingAndCollisions) {
  const std::string before = "let count = 0;\ncount += 1;\nlog(count, total, total);\n";
  const std::string after = "let count = 0;\ncounts += 1;\nlog(count, grand);\n";
  IdentifierDiff d = analyzeIdentifierChanges(before, after);
  EXPECT_THAT(d.Added, ElementsAre(FieldsAre("counts", 1), FieldsAre("grand", 1)));
  EXPECT_THAT(d.Removed, ElementsAre(FieldsAre("count", 1), FieldsAre("total", 2)));
  EXPECT_THAT(d.DanglingReferences, ElementsAre("total"));
  EXPECT_THAT(d.Collisions, ElementsAre(FieldsAre("count", "counts", 2, "edit distance <= 2")));
  EXPECT_THAT(d.Similar, ElementsAre(FieldsAre("counts", "count", "edit distance <= 2")));
}

// The source order is itemB then itemA, but the lists come out by name because the count maps
// iterate in ascending order. Nothing is removed here, so only Similar is filled.
TEST(AnalyzeIdentifierChangesTest, ListsAreSorted) {
  const std::string before = "itemB; itemA; valueA; valueB;\n";
  const std::string after = "itemB; itemA; valueA; valueB; itemC; itemD;\n";
  IdentifierDiff d = analyzeIdentifierChanges(before, after);
  EXPECT_THAT(d.Collisions, IsEmpty());
  EXPECT_THAT(d.Similar,
              ElementsAre(FieldsAre("itemC", "itemA", "edit distance <= 2"),
                          FieldsAre("itemC", "itemB", "edit distance <= 2"),
                          FieldsAre("itemD", "itemA", "edit distance <= 2"),
                          FieldsAre("itemD", "itemB", "edit distance <= 2")));
}

// One of three userId uses becomes userID, so Removed holds userId(1) while 2 references remain.
// This is the count the message reports.
TEST(CheckSimilarIdentifiersTest, PartialRenameToACaseVariantIsRefused) {
  const std::string before = "const userId = 1;\nsend(userId);\nlog(userId);\n";
  const std::string after = "const userId = 1;\nsend(userID);\nlog(userId);\n";
  ValidationResult r = checkSimilarIdentifiers(before, after);
  EXPECT_EQ(r.Validator, "similar-identifier-check");
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Message,
            "Semantic-similar identifier swap detected — refusing to commit.\n"
            "新增变量: userID(1)\n"
            "删除变量: userId(1)\n"
            "疑似被替换变量: userId\n"
            "问题: \"userId\" → \"userID\" (same name, different case); \"userId\" still has 2 "
            "reference(s) in the edited content\n"
            "Rule: a variable that still has references must not be overwritten/displaced by a "
            "similar name. Update every reference to the old name first, or pick a clearly "
            "distinct name.");
}

// Collisions follow the ascending order of the added names ("open" before "userID"). Their problem
// texts are joined with a newline plus six spaces, which lines them up under the first one.
TEST(CheckSimilarIdentifiersTest, SeveralCollisionsShareTheProblemLine) {
  const std::string before = "a(isOpen, isOpen, userId, userId);\n";
  const std::string after = "a(isOpen, open, userId, userID);\n";
  ValidationResult r = checkSimilarIdentifiers(before, after);
  EXPECT_FALSE(r.Passed);
  EXPECT_THAT(r.Message,
              ::testing::HasSubstr(
                  "疑似被替换变量: isOpen, userId\n"
                  "问题: \"isOpen\" → \"open\" (differ only by a semantic prefix "
                  "(pending/can/has/is/should...)); \"isOpen\" still has 1 reference(s) in the "
                  "edited content\n"
                  "      \"userId\" → \"userID\" (same name, different case); \"userId\" still has "
                  "1 reference(s) in the edited content\n"
                  "Rule: "));
}

// A passing result still lists the diff when anything was added or removed. It stays empty when
// the counts are unchanged, as when only a comment is added.
TEST(CheckSimilarIdentifiersTest, PassingMessages) {
  const std::string before = "const userId = 1;\nsend(userId);\n";
  // Every occurrence renamed: nothing is left to collide with.
  ValidationResult renamed = checkSimilarIdentifiers(before, "const userID = 1;\nsend(userID);\n");
  EXPECT_TRUE(renamed.Passed);
  EXPECT_EQ(renamed.Message, "identifier diff — added: userID(2); removed: userId(2)");

  ValidationResult added = checkSimilarIdentifiers(before, before + "go();\n");
  EXPECT_TRUE(added.Passed);
  EXPECT_EQ(added.Message, "identifier diff — added: go(1); removed: (none)");

  ValidationResult same = checkSimilarIdentifiers(before, before + "// comment only\n");
  EXPECT_TRUE(same.Passed);
  EXPECT_EQ(same.Message, "");
}

// EditTexts strips the new text only where it differs from the old one; its
// answers must equal stripping and counting both texts whole, also when the
// change opens or closes a comment or string that reaches far past it.
TEST(EditTextsTest, PartialStripMatchesWholeTexts) {
  // The diffs are compared as serialized JSON. Each ASSERT only leaves the lambda, so the caller
  // must check for a fatal failure.
  auto check = [](const std::string& a, const std::string& b) {
    EditTexts t(a, b);
    const std::string diff = base::json::Write(ToJson(t.Identifiers()));
    ASSERT_EQ(t.StrippedOld(), stripNonCode(a)) << a << " | " << b;
    ASSERT_EQ(t.StrippedNew(), stripNonCode(b)) << a << " | " << b;
    const IdentifierDiff whole =
        diffIdentifierCounts(countIdentifiers(stripNonCode(a)), countIdentifiers(stripNonCode(b)));
    ASSERT_EQ(diff, base::json::Write(ToJson(whole))) << a << " | " << b;
  };
  // The tail holds a later statement and a line comment, so a string or comment opened by the edit
  // can swallow code well past the change.
  const std::string tail = "\nlet keep = 1;\nconst other = keep + 2; // note\n";
  check("let a = 1;" + tail, "let a = \"1;" + tail);   // opens a string
  check("let a = 1;" + tail, "let a = /* 1;" + tail);  // opens a comment
  check("x = `t`;" + tail, "x = `t;" + tail);          // unclosed template
  check("a /* b */ c" + tail, "a /* b  c" + tail);     // loses a comment's end
  check("value" + tail, "pendingValue" + tail);

  // The fixed seed makes every failing pair reproducible.
  std::mt19937 rng(11);
  const std::vector<std::string> toks = {"const", "let", "x", "y1", "$a", "_b", "9", " ", "\n",
                                         "\r\n", "/", "*", "//", "/*", "*/", "\"", "'", "`",
                                         "\\", "(", ")", "{", "}", ";", "=", "foo", "Foo",
                                         "isFoo", "value", "valeu", "\xc3\xa9"};
  auto gen = [&](unsigned n) {
    std::string s;
    for (unsigned k = 0; k < n; ++k) s += toks[rng() % toks.size()];
    return s;
  };
  // One pair in three is unrelated. The others replace up to six bytes of a with up to two
  // generated tokens.
  for (int iter = 0; iter < 20000; ++iter) {
    const std::string a = gen(rng() % 40);
    std::string b;
    if (rng() % 3 == 0) {
      b = gen(rng() % 40);
    } else {
      const std::size_t p = a.empty() ? 0 : rng() % (a.size() + 1);
      // q never passes a.size(), so both substr calls stay in range. For an empty a, p and q are
      // both 0.
      const std::size_t q = p + rng() % (std::min<std::size_t>(a.size() - p, 6) + 1);
      b = a.substr(0, p) + gen(rng() % 3) + a.substr(q);
    }
    check(a, b);
    // The loop stops at the first failing pair instead of reporting thousands of them.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace nuvra::editengine
