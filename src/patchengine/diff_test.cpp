/*
 * Checks the diff text end to end: each case applies a patch to files in a fresh test Workspace
 * and compares the returned diff byte for byte. Two tests build FileResult values by hand to reach
 * buildDiff's whole-file form and its size cut directly.
 */
#include <gtest/gtest.h>

#include "patchengine/apply.h"
#include "patchengine/test_fixture.h"

namespace nuvra::patchengine {
namespace {

using testing::Outcome;
using testing::P;
using testing::Workspace;

// Lines numbered from `from` to `to` inclusive, each "l<n>" ending in a line feed; Lines(1, 20) is
// the file every Blocks case patches.
std::string Lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "l" + std::to_string(i) + "\n";
  return out;
}

// A failed apply returns its error text in place of the diff, so a mismatch shows the reason; a
// truncated diff also fails the case.
std::string DiffOf(Workspace& ws, const std::string& body) {
  auto r = ws.Apply(P(body));
  if (!r) return r.error().text();
  EXPECT_FALSE(r->DiffTruncated);
  return r->Diff;
}

// First case: the spans sit at indexes 4 and 8, and 8 is within 3 of the group end 5, so they
// merge into body 4..9 with three context lines on each side, giving start 4-3+1=2 and length
// 3+5+3=11. Growth case: the first block adds a line, so the l15 block starts at 12 in the old
// file and at 13 in the new. Last case: the span covers l19 and l20, and l19 prints as context
// because it is their common beginning.
TEST(Diff, Blocks) {
  struct Case {
    const char* name;
    std::string hunks;
    std::string blocks;
  };
  const Case cases[] = {
      {"three lines between: one block, the lines between removed and added",
       "@@\n-l5\n+L5\n@@\n-l9\n+L9\n",
       "@@ -2,11 +2,11 @@\n l2\n l3\n l4\n-l5\n-l6\n-l7\n-l8\n-l9\n+L5\n+l6\n+l7\n+l8\n+L9\n l10\n l11\n l12\n"},
      {"four lines between: two blocks sharing context", "@@\n-l5\n+L5\n@@\n-l10\n+L10\n",
       "@@ -2,7 +2,7 @@\n l2\n l3\n l4\n-l5\n+L5\n l6\n l7\n l8\n"
       "@@ -7,7 +7,7 @@\n l7\n l8\n l9\n-l10\n+L10\n l11\n l12\n l13\n"},
      {"five lines between: two blocks sharing context", "@@\n-l5\n+L5\n@@\n-l11\n+L11\n",
       "@@ -2,7 +2,7 @@\n l2\n l3\n l4\n-l5\n+L5\n l6\n l7\n l8\n"
       "@@ -8,7 +8,7 @@\n l8\n l9\n l10\n-l11\n+L11\n l12\n l13\n l14\n"},
      {"six lines between: separate blocks", "@@\n-l5\n+L5\n@@\n-l12\n+L12\n",
       "@@ -2,7 +2,7 @@\n l2\n l3\n l4\n-l5\n+L5\n l6\n l7\n l8\n"
       "@@ -9,7 +9,7 @@\n l9\n l10\n l11\n-l12\n+L12\n l13\n l14\n l15\n"},
      {"growth shifts the new start of later blocks", "@@\n-l5\n+L5\n+X\n@@\n-l15\n",
       "@@ -2,7 +2,8 @@\n l2\n l3\n l4\n-l5\n+L5\n+X\n l6\n l7\n l8\n"
       "@@ -12,7 +13,6 @@\n l12\n l13\n l14\n-l15\n l16\n l17\n l18\n"},
      {"first line: no leading context", "@@\n-l1\n+L1\n", "@@ -1,4 +1,4 @@\n-l1\n+L1\n l2\n l3\n l4\n"},
      {"last line: no trailing context", "@@\n l19\n-l20\n+L20\n",
       "@@ -16,5 +16,5 @@\n l16\n l17\n l18\n l19\n-l20\n+L20\n"},
  };
  for (const auto& c : cases) {
    Workspace ws;
    ws.Write("f.txt", Lines(1, 20));
    EXPECT_EQ(DiffOf(ws, "*** Update File: f.txt\n" + c.hunks), "--- a/f.txt\n+++ b/f.txt\n" + c.blocks) << c.name;
  }
}

// Removing every line gives a new length of zero with start 1; a move shows its destination
// exactly as written, backslash kept; CR LF lines show without their carriage returns.
TEST(Diff, Sections) {
  struct Case {
    const char* name;
    std::function<void(Workspace&)> setup;
    std::string body;
    std::string diff;
  };
  const Case cases[] = {
      {"removing every line", [](Workspace& ws) { ws.Write("f.txt", "a\nb\n"); },
       "*** Update File: f.txt\n@@\n-a\n-b\n", "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,0 @@\n-a\n-b\n"},
      {"empty add and empty delete give headers only", [](Workspace& ws) { ws.Write("e.txt", ""); },
       "*** Add File: n.txt\n*** Delete File: e.txt\n", "--- /dev/null\n+++ b/n.txt\n--- a/e.txt\n+++ /dev/null\n"},
      {"add and delete list their lines", [](Workspace& ws) { ws.Write("d.txt", "x\r\ny\r\n"); },
       "*** Add File: n.txt\n+1\n+2\n*** Delete File: d.txt\n",
       "--- /dev/null\n+++ b/n.txt\n+1\n+2\n--- a/d.txt\n+++ /dev/null\n-x\n-y\n"},
      {"move with context only", [](Workspace& ws) { ws.Write("old.txt", "x\n"); },
       "*** Update File: old.txt\n*** Move to: sub\\new.txt\n@@\n x\n",
       "--- a/old.txt\n+++ b/sub\\new.txt\n@@ -1,1 +1,1 @@\n x\n"},
      {"mark and CR LF do not show", [](Workspace& ws) { ws.Write("w.txt", "\xEF\xBB\xBF" "a\r\nb\r\n"); },
       "*** Update File: w.txt\n@@\n-b\n+c\n", "--- a/w.txt\n+++ b/w.txt\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n"},
  };
  for (const auto& c : cases) {
    Workspace ws;
    c.setup(ws);
    EXPECT_EQ(DiffOf(ws, c.body), c.diff) << c.name;
  }
}

// The span lies outside the two original lines, so every old line is removed and every new one
// added, with no "@@" header.
TEST(Diff, WholeFileFormForSpansOutsideTheFile) {
  FileResult fr;
  fr.Action = OpKind::Update;
  fr.Path = "f";
  fr.origLines = {"a", "b"};
  fr.newLines = {"c"};
  fr.hunks = {hunkSpan{1, 5, 1}};
  EXPECT_EQ(buildDiff({fr}).text, "--- a/f\n+++ b/f\n-a\n-b\n+c\n");
}

TEST(Diff, CutAtTheLimit) {
  const std::string header = "--- /dev/null\n+++ b/x\n";
  auto addOf = [&](std::string line) {
    FileResult fr;
    fr.Action = OpKind::Add;
    fr.Path = "x";
    fr.newLines = {std::move(line)};
    return fr;
  };
  std::string exact(kMaxDiffBytes - header.size() - 2, 'a');
  DiffText d = buildDiff({addOf(exact)});
  EXPECT_EQ(d.text.size(), kMaxDiffBytes);
  EXPECT_FALSE(d.truncated);
  EXPECT_EQ(d.text, header + "+" + exact + "\n");

  d = buildDiff({addOf(exact + "b")});
  EXPECT_TRUE(d.truncated);
  EXPECT_EQ(d.text, header + "+" + exact + "b");

  // The cut may split a character; the caller's JSON writer mends it.
  std::string wide = std::string(kMaxDiffBytes - header.size() - 2, 'a') + "\u00e9";
  d = buildDiff({addOf(wide)});
  EXPECT_TRUE(d.truncated);
  ASSERT_EQ(d.text.size(), kMaxDiffBytes);
  EXPECT_EQ(d.text.substr(d.text.size() - 2), "a\xc3");
}

}  // namespace
}  // namespace nuvra::patchengine
