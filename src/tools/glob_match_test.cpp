/*
 * Tests the glob matcher through tables of pattern/path pairs: the free Match for whole paths,
 * Pattern::Compile for refused patterns and for the caps on brace expansion, and CouldMatchBelow
 * for the pruning the walker relies on. Each row is checked on its own, and the failing pattern is
 * printed with it.
 */
#include "tools/glob_match.h"

#include <gtest/gtest.h>

namespace nuvra::tools::glob {
namespace {

// Each row is one pattern against one path. The free Match compiles each time, so here a malformed
// pattern shows up as false rather than as a compile failure.
TEST(GlobMatchTest, MatchTable) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  };
  // The rows cover each syntax element, dot names, case, sets with high bytes compared as
  // unsigned, and the malformed forms that match nothing.
  const Case cases[] = {
      {"*.ts", "a.ts", true},
      {"*.ts", "src/a.ts", false},  // `*` stays within one level
      {"*.ts", ".hidden.ts", true},  // dot names match
      {"*", ".git", true},
      {"src/*", "src/a/b", false},
      {"?.c", "a.c", true},
      {"?.c", "ab.c", false},
      {"?", "/", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"[abc].go", "b.go", true},
      {"[abc].go", "d.go", false},
      {"[!abc].go", "d.go", true},
      {"[^abc].go", "a.go", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "Bx", false},  // case-sensitive
      {"[]]", "]", true},        // a leading ']' is a member
      {"[!]]", "a", true},
      {"[a-]", "-", true},
      {"[\x80-\xff]", "\xc3", true},  // byte order: high bytes are above ASCII
      {"[\x01-\x7f]", "\xc3", false},
      {"{a,b}.txt", "b.txt", true},
      {"{a,b}.txt", "c.txt", false},
      {"{src,lib}/**/*.ts", "lib/x/y.ts", true},
      {"x{a,{b,c}}y", "xcy", true},
      {"x{}y", "xy", true},
      {"{a/b,c}", "a/b", true},
      {"[{]", "{", true},  // braces inside a set are plain bytes
      {"**", "a", true},
      {"**", "a/b/c", true},
      {"**/*.ts", "a.ts", true},  // `**` may match no level
      {"**/*.ts", "a/b/c.ts", true},
      {"**/*.ts", ".git/x.ts", true},
      {"src/**/x", "src/x", true},
      {"src/**/x", "src/a/b/x", true},
      {"src/**/x", "srcx", false},
      {"src/**", "src/a/b", true},
      {"**/**/b", "b", true},
      {"a**b", "axyb", true},       // `**` inside a level is `*`
      {"a**b", "ax/yb", false},
      {"**/*pthread*", "x/bits/pthreadtypes.h", true},
      {"*pthread*", "pthread", true},  // a name, name*, *name, *name*: told by compares
      {"*thread", "pthread.h", false},
      {"lib*", "lib", true},
      {"lib*", "li", false},
      {"**/a", "a/b", false},  // the last level decides first
      {"**/*.h", "x/y/", false},
      {"a/**", "a/b/", true},
      {"src/", "src/", true},
      {"src/", "src", false},
      {"src/a.ts", "src/a.ts", true},
      {"src/A.ts", "src/a.ts", false},
      {"../x", "x", false},
      {"/etc/*", "etc/passwd", false},
      // malformed patterns match nothing
      {"[abc", "a", false},
      {"{a,b", "a", false},
      {"a}", "a}", false},
      {"[z-a]", "m", false},
      {"[a/b]", "a", false},
  };
  // The streamed pattern and path name the failing row, since the array index is not printed.
  for (const auto& c : cases) EXPECT_EQ(Match(c.pattern, c.path), c.want) << c.pattern << " vs " << c.path;
}

TEST(GlobMatchTest, MalformedPatternsDoNotCompile) {
  // Each is malformed: an unclosed set or brace, a stray '}', `[]` whose leading ']' is a member
  // so the set never closes, and a set holding '/'.
  for (const char* p : {"[", "[!", "[]", "{", "}", "{a,{b}", "src/[x/y]"})
    EXPECT_FALSE(Pattern::Compile(p).has_value()) << p;
  // Alternatives multiply; past the cap the pattern is refused, not expanded.
  std::string many;
  // Eleven groups of two give 2^11 = 2048 alternatives, above kMaxAlternatives (1024). The three
  // groups below give only 8.
  for (int i = 0; i < 11; ++i) many += "{a,b}";
  EXPECT_FALSE(Pattern::Compile(many).has_value());
  EXPECT_TRUE(Pattern::Compile("{a,b}{a,b}{a,b}").has_value());
  // Two groups of eight make only 64 alternatives, but each copies the 128 KiB tail, about 8 MiB
  // in all, past the 4 MiB text cap. One group of two totals about 256 KiB and compiles.
  const std::string long_one = "{a,b,c,d,e,f,g,h}{a,b,c,d,e,f,g,h}" + std::string(1 << 17, 'x');
  EXPECT_FALSE(Pattern::Compile(long_one).has_value());
  EXPECT_TRUE(Pattern::Compile("{a,b}" + std::string(1 << 17, 'x')).has_value());
}

// dir is a '/'-joined folder relative to the base. True only promises that something strictly
// below might match, so `src/x` gives true below `src` but false below `src/x` itself.
TEST(GlobMatchTest, CouldMatchBelowTable) {
  struct Case {
    const char* pattern;
    const char* dir;
    bool want;
  };
  const Case cases[] = {
      {"src/*.ts", "", true},
      {"src/*.ts", "src", true},
      {"src/*.ts", "lib", false},
      {"src/*.ts", "src/a", false},  // nothing two levels down can match
      {"*.ts", "src", false},
      {"src/**/*.ts", "src/a/b/c", true},
      {"src/**/*.ts", "other", false},
      {"**/x", "any/depth/at/all", true},
      {"{src,lib}/*.c", "lib", true},
      {"{src,lib}/*.c", "test", false},
      {"src/x", "src", true},
      {"src/x", "src/x", false},
  };
  for (const auto& c : cases) {
    auto p = Pattern::Compile(c.pattern);
    // ASSERT ends the test at a row that fails to compile, because p is dereferenced on the next
    // line.
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->CouldMatchBelow(c.dir), c.want) << c.pattern << " below " << c.dir;
  }
}

}  // namespace
}  // namespace nuvra::tools::glob
