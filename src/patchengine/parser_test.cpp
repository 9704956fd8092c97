/*
 * Table-driven tests of Parse. Each case wraps a body in the Begin/End envelope with P, parses it,
 * and compares one string: the Describe rendering of the parsed ops, or the "CODE: message" text
 * from Outcome. The cases pin down how sections, hunks and blank lines are split, how carriage
 * returns are dropped, and the wording and line numbers of each error. They also cover the path
 * rules, the 60-character cut and escaping of quoted text, and the byte, file and hunk limits.
 * Every test builds its own input and shares no state.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "patchengine/patch.h"
#include "patchengine/test_fixture.h"

namespace nuvra::patchengine {
namespace {

using testing::Outcome;
using testing::P;

// A compact text of a parsed patch: sections separated by "; ", hunks in
// braces, each line as its kind and text in brackets.
std::string Describe(const Result<Patch>& r) {
  // A failed parse renders as its error text, so one expected string can describe a success or a
  // failure.
  if (!r) return r.error().text();
  std::string out;
  for (const auto& op : r->Ops) {
    if (!out.empty()) out += "; ";
    // ToString gives "add", "update" or "delete", and the path follows after one space.
    out += std::string(ToString(op.Kind)) + " " + op.Path;
    if (!op.MoveTo.empty()) out += " -> " + op.MoveTo;
    // Each add line sits in brackets, so an empty line still shows: "+one\n+\n" renders as " [one]
    // []".
    for (const auto& l : op.AddLines) out += " [" + l + "]";
    for (const auto& h : op.Hunks) {
      out += " {";
      // Context lines get no kind character, so " keep", "-old", "+new" render as
      // "[keep]-[old]+[new]". A hunk with no lines renders as "{}", which lets the empty-hunk
      // cases be seen.
      for (const auto& l : h.Lines) out += (l.Kind == ' ' ? std::string() : std::string(1, l.Kind)) + "[" + l.Text + "]";
      out += "}";
    }
  }
  return out;
}

// One table row. The name tags a failing expectation, text is the whole patch input, and want is
// the exact Describe or Outcome string.
struct Case {
  const char* name;
  std::string text;
  std::string want;
};

TEST(Parse, Structure) {
  // The move cases show that Move to targets skip the path and repeat rules, since "/abs/../t"
  // appears twice and "a" is also a source. Plain paths such as "C:/x", "a//b", and "A.txt" beside
  // "a.txt" pass the rules.
  const Case cases[] = {
      {"three kinds", P("*** Add File: a.txt\n+one\n+\n*** Update File: b.txt\n@@ ctx ignored\n keep\n-old\n+new\n"
                        "*** Delete File: c.txt\n"),
       "add a.txt [one] []; update b.txt {[keep]-[old]+[new]}; delete c.txt"},
      {"blank lines and padding around the envelope",
       "\n  \t\n   *** Begin Patch  \n\n*** Delete File:   x y.txt  \n\n*** End Patch\n", "delete x y.txt"},
      {"missing end runs to the end of the text; the final empty line is context",
       "*** Begin Patch\n*** Update File: a\n@@\n-x\n+y\n", "update a {-[x]+[y][]}"},
      {"blank line before end patch is an empty context line",
       P("*** Update File: a\n@@\n-x\n\n"), "update a {-[x][]}"},
      {"anything after the end is ignored", P("*** Delete File: a\n") + "garbage\n*** Add File: /x\n",
       "delete a"},
      {"indented end ends the patch", "*** Begin Patch\n*** Delete File: a\n   *** End Patch\nnonsense\n",
       "delete a"},
      {"indented end ends an add section", "*** Begin Patch\n*** Add File: a\n+x\n  *** End Patch  \n",
       "add a [x]"},
      {"indented end inside a hunk is a context line",
       "*** Begin Patch\n*** Update File: a\n@@\n-x\n  *** End Patch", "update a {-[x][ *** End Patch]}"},
      {"add ends at a blank line before a directive", P("*** Add File: a\n+x\n\n \n*** Delete File: b\n"),
       "add a [x]; delete b"},
      {"add ends at trailing blank lines", P("*** Add File: a\n+x\n\n\n"), "add a [x]"},
      {"add without lines", P("*** Add File: a\n*** Delete File: b\n"), "add a; delete b"},
      {"spaces-only line in a hunk loses one space", P("*** Update File: a\n@@\n   \n-x\n"),
       "update a {[  ]-[x]}"},
      {"blank lines before the first hunk are skipped", P("*** Update File: a\n\n \n@@\n x\n"),
       "update a {[x]}"},
      {"empty hunks are accepted and counted", P("*** Update File: a\n@@\n@@\n x\n@@\n"),
       "update a {} {[x]} {}"},
      {"move with hunks", P("*** Update File: a\n*** Move to:   b/c.txt  \n@@\n x\n"),
       "update a -> b/c.txt {[x]}"},
      {"move targets skip the path rules and may repeat",
       P("*** Update File: a\n*** Move to: /abs/../t\n@@\n x\n*** Update File: b\n*** Move to: /abs/../t\n@@\n y\n"
         "*** Update File: c\n*** Move to: a\n@@\n z\n"),
       "update a -> /abs/../t {[x]}; update b -> /abs/../t {[y]}; update c -> a {[z]}"},
      {"drive letters, empty segments and case-different names pass",
       P("*** Delete File: C:/x\n*** Delete File: a//b\n*** Delete File: A.txt\n*** Delete File: a.txt\n"),
       "delete C:/x; delete a//b; delete A.txt; delete a.txt"},
  };
  // EXPECT keeps the loop running, so every failing row is reported under its own name.
  for (const auto& c : cases) EXPECT_EQ(Describe(Parse(c.text)), c.want) << c.name;
}

TEST(Parse, CarriageReturns) {
  std::string lf = P("*** Add File: a\n+x\n*** Update File: b\n@@\n y\n-z\n+w\n");
  // Turning every "\n" into "\r\n" must give the same parse, so exactly one carriage return before
  // each newline is dropped everywhere, including on directive lines.
  std::string crlf = base::ReplaceAll(lf, "\n", "\r\n");
  EXPECT_EQ(Describe(Parse(crlf)), Describe(Parse(lf)));
  // Guards against both sides being equally wrong, for example both failing with the same error.
  EXPECT_EQ(Describe(Parse(lf)), "add a [x]; update b {[y]-[z]+[w]}");
  // Only one carriage return is dropped; a second stays in the line.
  EXPECT_EQ(Describe(Parse(P("*** Add File: a\n+x\r\r\n"))), "add a [x\r]");
  // Messages show the line without the dropped carriage return.
  EXPECT_EQ(Outcome(Parse("*** Begin Patch\r\nbad\r\n")),
            "INVALID_PATCH: line 2: expected a '*** ' directive, got \"bad\"");
}

TEST(Parse, Errors) {
  // In "repeat with other slashes", "a/b.txt" and "a\b.txt" collide because paths are compared
  // after normalizePath, and the message quotes the later spelling with its backslash escaped.
  // "path rule before the repeat rule" shows that "/a" fails its own check before it is compared
  // with the earlier "a".
  const Case cases[] = {
      {"empty", "", "INVALID_PATCH: patch must start with '*** Begin Patch'"},
      {"blank only", " \n\t\n\u00a0\n", "INVALID_PATCH: patch must start with '*** Begin Patch'"},
      {"text before the opening", "hello\n*** Begin Patch\n", "INVALID_PATCH: patch must start with '*** Begin Patch'"},
      {"nothing after the opening", "*** Begin Patch\n", "INVALID_PATCH: patch contains no file operations"},
      {"only an end", "*** Begin Patch\n*** End Patch", "INVALID_PATCH: patch contains no file operations"},
      {"not a directive", P("hello there\n"), "INVALID_PATCH: line 2: expected a '*** ' directive, got \"hello there\""},
      {"second opening", P("*** Begin Patch\n"), "INVALID_PATCH: line 2: unknown directive \"*** Begin Patch\""},
      {"prefix without its space", P("*** Add File:a\n"), "INVALID_PATCH: line 2: unknown directive \"*** Add File:a\""},
      {"move line on its own", P("*** Delete File: a\n*** Move to: b\n"),
       "INVALID_PATCH: line 3: unknown directive \"*** Move to: b\""},
      {"add with a bare line", P("*** Add File: a\n+x\ny\n"),
       "INVALID_PATCH: line 4: '*** Add File:' sections may only contain '+' lines"},
      {"add with a blank line inside", P("*** Add File: a\n+x\n\n+y\n"),
       "INVALID_PATCH: line 4: '*** Add File:' sections may only contain '+' lines"},
      {"add blank line before an indented end", P("*** Add File: a\n+x\n\n  *** End Patch\n"),
       "INVALID_PATCH: line 4: '*** Add File:' sections may only contain '+' lines"},
      {"empty move target", P("*** Update File: a\n*** Move to:  \t\n@@\n x\n"),
       "INVALID_PATCH: line 3: '*** Move to:' needs a target path"},
      {"update without hunks", P("*** Update File: a b\n"), "INVALID_PATCH: '*** Update File: a b' contains no @@ hunks"},
      {"move line after a blank line", P("*** Update File: a\n\n*** Move to: b\n@@\n x\n"),
       "INVALID_PATCH: '*** Update File: a' contains no @@ hunks"},
      {"move line without the space", P("*** Update File: a\n*** Move to:b\n@@\n x\n"),
       "INVALID_PATCH: '*** Update File: a' contains no @@ hunks"},
      {"indented move line", P("*** Update File: a\n  *** Move to: b\n@@\n x\n"),
       "INVALID_PATCH: line 3: expected '@@' or a '*** ' directive, got \"  *** Move to: b\""},
      {"tab in a hunk", P("*** Update File: a\n@@\n x\n\tbad\n"),
       "INVALID_PATCH: line 5: hunk lines must start with ' ', '-' or '+', got \"\\tbad\""},
      {"empty path", P("*** Delete File:    \n"), "INVALID_PATCH: file directive needs a path"},
      {"double quote", P("*** Delete File: a\"b\n"), "INVALID_PATCH: path \"a\\\"b\" contains spaces or quotes"},
      {"apostrophe", P("*** Delete File: it's\n"), "INVALID_PATCH: path \"it's\" contains spaces or quotes"},
      {"leading slash", P("*** Delete File: /a\n"), "INVALID_PATCH: patch paths must be workspace-relative, got \"/a\""},
      {"leading backslash", P("*** Delete File: \\a\n"),
       "INVALID_PATCH: patch paths must be workspace-relative, got \"\\\\a\""},
      {"dot segment", P("*** Delete File: a/./b\n"), "INVALID_PATCH: path \"a/./b\" must not contain '.' or '..' segments"},
      {"dot-dot with backslashes", P("*** Delete File: a\\..\\b\n"),
       "INVALID_PATCH: path \"a\\\\..\\\\b\" must not contain '.' or '..' segments"},
      {"dot alone", P("*** Delete File: .\n"), "INVALID_PATCH: path \".\" must not contain '.' or '..' segments"},
      {"repeat with other slashes", P("*** Delete File: a/b.txt\n*** Add File: a\\b.txt\n"),
       "INVALID_PATCH: file \"a\\\\b.txt\" appears in multiple patch sections"},
      {"file and folder", P("*** Delete File: dir/x.txt\n*** Delete File: dir\n"),
       "INVALID_PATCH: \"dir\" is claimed as both a file and a directory."},
      {"move target as folder", P("*** Update File: a\n*** Move to: dir\n@@\n x\n*** Delete File: dir\\x.txt\n"),
       "INVALID_PATCH: \"dir\" is claimed as both a file and a directory."},
      {"path rule before the repeat rule", P("*** Delete File: a\n*** Delete File: /a\n"),
       "INVALID_PATCH: patch paths must be workspace-relative, got \"/a\""},
  };
  // Each row is checked against the full "CODE: message" text, so the wording and the reported
  // line number are both pinned.
  for (const auto& c : cases) EXPECT_EQ(Outcome(Parse(c.text)), c.want) << c.name;
}

// A NUL ends the name for every system call: "notes.txt\0.bak" would create
// notes.txt while the result names another file, and a move target
// "dir\0/x" would leave a stray folder "dir".
TEST(Parse, NulBytesInPathsAreRefused) {
  using namespace std::string_literals;
  // The s suffix makes std::string literals, so the embedded NUL stays in the text; a plain char
  // pointer would end at it. Messages show the byte as \x00.
  const Case cases[] = {
      {"add", P("*** Add File: notes.txt\0.bak\n+x\n"s),
       "INVALID_PATCH: path \"notes.txt\\x00.bak\" contains a NUL byte"},
      {"delete", P("*** Delete File: \0\n"s), "INVALID_PATCH: path \"\\x00\" contains a NUL byte"},
      {"update", P("*** Update File: a\0b\n@@\n x\n"s),
       "INVALID_PATCH: path \"a\\x00b\" contains a NUL byte"},
      {"move target", P("*** Update File: a.txt\n*** Move to: dir\0/b.txt\n@@\n x\n"s),
       "INVALID_PATCH: path \"dir\\x00/b.txt\" contains a NUL byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(Parse(c.text)), c.want) << c.name;
}

TEST(Parse, QuotedLinesShowSixtyCharacters) {
  std::string e70;
  for (int i = 0; i < 70; ++i) e70 += "\u00e9";
  std::string e60;
  for (int i = 0; i < 60; ++i) e60 += "\u00e9";
  EXPECT_EQ(Outcome(Parse(P(e70 + "\n"))),
            "INVALID_PATCH: line 2: expected a '*** ' directive, got \"" + e60 + "\"");
  // An invalid byte counts as one character and shows as an escape.
  std::string bad = "\xff" + std::string(70, 'x');
  // The shown part is "\xff" plus 59 x's, which is 60 characters with the invalid byte counted
  // once.
  EXPECT_EQ(Outcome(Parse(P(bad + "\n"))),
            "INVALID_PATCH: line 2: expected a '*** ' directive, got \"\\xff" + std::string(59, 'x') + "\"");
  // Path quotes are cut to 60 characters too. The quote character that causes the error lies past
  // the cut and is not shown.
  std::string longPath = std::string(70, 'p') + "\"";
  EXPECT_EQ(Outcome(Parse(P("*** Delete File: " + longPath + "\n"))),
            "INVALID_PATCH: path \"" + std::string(60, 'p') + "\" contains spaces or quotes");
}

TEST(Parse, SizeLimit) {
  // A valid patch padded to exactly the limit with one long content line.
  std::string head = "*** Begin Patch\n*** Add File: a\n+";
  std::string tail = "\n*** End Patch\n";
  // The filler length makes head + filler + tail exactly kMaxPatchBytes. The ASSERT stops the test
  // if this arithmetic is ever off.
  std::string exact = head + std::string(kMaxPatchBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), kMaxPatchBytes);
  EXPECT_EQ(Outcome(Parse(exact)), "ok");
  // One byte more fails before anything else is looked at.
  std::string over = "junk" + std::string(kMaxPatchBytes - 3, 'x');
  // "junk" is 4 bytes plus kMaxPatchBytes - 3 filler bytes, giving 262145, one byte over. The text
  // lacks the Begin line, so the size check must come before any parsing.
  EXPECT_EQ(Outcome(Parse(over)), "PATCH_TOO_LARGE: patch is 262145 bytes, limit is 262144");
}

TEST(Parse, SectionAndHunkLimits) {
  // Builds `files` update sections of one-line hunks each. The first file gets `extraHunksInFirst`
  // more hunks, which lets a caller push the hunk total past the limit without adding files.
  auto sections = [](int files, int hunksPerFile, int extraHunksInFirst) {
    std::string body;
    for (int f = 0; f < files; ++f) {
      body += "*** Update File: f" + std::to_string(f) + "\n";
      int n = hunksPerFile + (f == 0 ? extraHunksInFirst : 0);
      for (int h = 0; h < n; ++h) body += "@@\n x\n";
    }
    return P(body);
  };
  // 20 files, 50 hunks: 10 files with 3 hunks, 10 with 2.
  std::string body;
  for (int f = 0; f < 20; ++f) {
    body += "*** Update File: f" + std::to_string(f) + "\n";
    // Ten files with 3 hunks and ten with 2 make 20 files and 50 hunks, exactly at both limits.
    for (int h = 0; h < (f < 10 ? 3 : 2); ++h) body += "@@\n x\n";
  }
  EXPECT_EQ(Outcome(Parse(P(body))), "ok");
  // A delete section adds a 21st file and no hunks.
  EXPECT_EQ(Outcome(Parse(P(body + "*** Delete File: g\n"))),
            "TOO_MANY_FILES: patch touches 21 files, limit is 20");
  // The extra "@@" joins the last update section, f19, so the file count stays 20 while the hunks
  // reach 51.
  EXPECT_EQ(Outcome(Parse(P(body + "@@\n y\n"))), "TOO_MANY_OPERATIONS: patch contains 51 hunks, limit is 50");
  // Files are counted before hunks.
  EXPECT_EQ(Outcome(Parse(sections(21, 3, 0))), "TOO_MANY_FILES: patch touches 21 files, limit is 20");
  // The limits are looked at after the whole text: a bad line in the 25th
  // section is the error reported.
  std::string many = sections(24, 1, 0);
  many.insert(many.size() - std::string("*** End Patch\n").size(), "*** Update File: last\nbad\n");
  EXPECT_EQ(Outcome(Parse(many)),
            "INVALID_PATCH: line 75: expected '@@' or a '*** ' directive, got \"bad\"");
}

}  // namespace
}  // namespace nuvra::patchengine
