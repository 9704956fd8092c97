/*
 * Checks the front-matter parser against a table of inputs and a scale case with a two-mebibyte
 * header line. It also runs the file reader against oversize, NUL, non-UTF-8 and FIFO files, and
 * checks Manager's path cleaning. Each table row states whether parsing succeeds and, if so, the
 * expected name, description, body, tools and mode. Skills and entry are never compared.
 */
#include "resources/frontmatter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/test_util.h"
#include "resources/manager.h"

namespace nuvra::resources {
namespace {

// When valid is false the remaining fields are ignored, because the loop skips them.
struct Case {
  const char* what;
  std::string text;
  bool valid;
  std::string name, description, body;
  std::vector<std::string> tools;
  std::string mode;
};

TEST(ParseFrontmatterTest, Table) {
  // Rows pin rules that are easy to change by accident: quotes kept on list items, literal blocks
  // folded like folded ones, indentation ignored so a nested name still counts, and "#" kept as
  // text.
  const std::vector<Case> cases = {
      {"plain", "---\nname: a\ndescription: b\n---\nbody\n", true, "a", "b", "body", {}, ""},
      {"byte-order mark", "\xEF\xBB\xBF---\nname: a\ndescription: b\n---\nbody", true, "a", "b", "body", {}, ""},
      {"blank line before the marker", "\n---\nname: a\ndescription: b\n---\n", false, "", "", "", {}, ""},
      {"CRLF", "---\r\nname: a\r\ndescription: b\r\n---\r\n  body  \r\n", true, "a", "b", "body", {}, ""},
      {"quotes removed", "---\nname: 'Code review'\ndescription: \"x\"\n---\n", true, "Code review", "x", "", {}, ""},
      {"two quotes give a present empty name", "---\nname: ''\ndescription: d\n---\n", true, "", "d", "", {}, ""},
      {"folded block", "---\nname: a\ndescription: >\n  first\n\n  second\n---\n", true, "a", "first second", "", {}, ""},
      {"literal block folds too", "---\nname: a\ndescription: |\n  first\n\n  second\n---\n", true, "a", "first second", "", {}, ""},
      {"block ended by a header line", "---\ndescription: |-\n  x\nname: n\n---\n", true, "n", "x", "", {}, ""},
      {"list keeps quotes, ended by a key",
       "---\nname: a\ndescription: b\ntools:\n  - read\n  - 'write'\nmode: plan\n- not\n---\n", true, "a", "b", "",
       {"read", "'write'"}, "plan"},
      {"list continues after an empty other key", "---\nname: a\ndescription: b\ntools:\nother:\n- x\n---\n", true, "a",
       "b", "", {"x"}, ""},
      {"inline list is a value", "---\nname: a\ndescription: b\ntools: read, write\n---\n", true, "a", "b", "", {}, ""},
      {"no description", "---\nname: a\n---\nbody", false, "", "", "", {}, ""},
      {"first line not the marker", "name: a\ndescription: b\n---\n", false, "", "", "", {}, ""},
      {"four dashes close, body begins with a dash", "---\nname: a\ndescription: b\n----\nrest", true, "a", "b", "-\nrest",
       {}, ""},
      {"never closed", "---\nname: a\ndescription: b\n", false, "", "", "", {}, ""},
      {"indentation carries no structure, no comments", "---\nmeta:\n  name: a # b\ndescription: d\n---\n", true,
       "a # b", "d", "", {}, ""},
      {"empty", "", false, "", "", "", {}, ""},
  };
  for (const auto& c : cases) {
    // Names the row in any failure message raised during this iteration.
    SCOPED_TRACE(c.what);
    auto fm = ParseFrontmatter(c.text);
    // ASSERT ends the whole test at the first row whose success differs, so later rows go
    // unchecked.
    ASSERT_EQ(fm.has_value(), c.valid);
    if (!fm) continue;
    EXPECT_EQ(fm->Name, c.name);
    EXPECT_EQ(fm->Description, c.description);
    EXPECT_EQ(fm->Body, c.body);
    EXPECT_EQ(fm->Tools, c.tools);
    EXPECT_EQ(fm->Mode, c.mode);
  }
}

TEST(ParseFrontmatterTest, LongUnclosedHeaderIsScannedWithoutRecursion) {
  std::string text = "---\n";
  // One line with no line end: the first parse must fail after scanning every byte. The second
  // parse adds a close plus name and description lines and must still find the body.
  text += std::string(2 * 1024 * 1024, 'x');
  EXPECT_FALSE(ParseFrontmatter(text));
  text += "\n---\nbody";
  // substr(4) drops the opening "---\n" so the added header lines follow a fresh marker; the long
  // line has no colon and is skipped.
  auto fm = ParseFrontmatter("---\nname: a\ndescription: b\n" + text.substr(4));
  ASSERT_TRUE(fm);
  EXPECT_EQ(fm->Body, "body");
}

TEST(ReadResourceFileTest, HostileFilesAreRefused) {
  base::testing::TempDir dir;
  ASSERT_TRUE(base::files::WriteFile(dir.Sub("ok.md"), "---\nname: a\ndescription: b\n---\n"));
  ASSERT_TRUE(base::files::WriteFile(dir.Sub("empty.md"), ""));
  // One byte over the limit must fail, while limit.md, exactly at the limit, must read.
  ASSERT_TRUE(base::files::WriteFile(dir.Sub("big.md"), std::string(kMaxResourceFileBytes + 1, 'a')));
  ASSERT_TRUE(base::files::WriteFile(dir.Sub("limit.md"), std::string(kMaxResourceFileBytes, 'a')));
  // The explicit length keeps the NUL byte, where a plain literal would end.
  ASSERT_TRUE(base::files::WriteFile(dir.Sub("nul.md"), std::string("---\0\n", 5)));
  ASSERT_TRUE(base::files::WriteFile(dir.Sub("latin1.md"), "caf\xE9"));
  // A FIFO with no writer: a blocking open would wait, so this row also shows the reader refuses
  // it without hanging.
  ASSERT_EQ(mkfifo(dir.Sub("fifo.md").c_str(), 0644), 0);
  struct Row {
    const char* file;
    const char* error;  // empty: read
  } rows[] = {
      {"ok.md", ""},
      {"empty.md", ""},
      {"limit.md", ""},
      {"big.md", "file exceeds maximum size of 1048576 bytes"},
      {"nul.md", "not UTF-8 text"},
      {"latin1.md", "not UTF-8 text"},
      {"fifo.md", "not a regular file"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    auto got = ReadResourceFile(dir.Sub(r.file), kMaxResourceFileBytes, true);
    // An empty error string marks a row that must read.
    if (!*r.error) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      // Matched as a substring, since the message may carry more text around it.
      EXPECT_NE(got.error().message().find(r.error), std::string::npos) << got.error().message();
    }
  }
}

TEST(ManagerPathsTest, SkillsAndAgentsPathsAreCleanedJoins) {
  Manager m("");
  EXPECT_EQ(m.SkillsPath(), "skills");
  EXPECT_EQ(m.AgentsPath(), "agents");
  // The "." segment and the trailing slash disappear in the cleaned join.
  m.SetRoot("/r/./x/");
  EXPECT_EQ(m.SkillsPath(), "/r/x/skills");
  EXPECT_EQ(m.AgentsPath(), "/r/x/agents");
}

}  // namespace
}  // namespace nuvra::resources
