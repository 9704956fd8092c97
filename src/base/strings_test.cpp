/*
 * Checks the text helpers against fixed expected outputs. Each test is a table of inputs paired
 * with the exact quoting, trimming, UTF-8 verdict, cut or case mapping wanted. Failure messages
 * print the input through Quote, so invalid bytes show as escapes.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace nuvra::base {
namespace {

TEST(Quote, MatchesPercentQ) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"C:\\Users\\x", R"("C:\\Users\\x")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"中文 ok", "\"中文 ok\""},
      {"\xff" "a\xc3", R"("\xffa\xc3")"},        // invalid bytes one by one
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},       // a real U+FFFD stays
      {"\xc2\xa0", R"("\u00a0")"},               // no-break space is escaped
      {"\xe2\x80\x8b", R"("\u200b")"},           // zero width space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji printable
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},       // private use plane
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},        // encoded surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(Quote, PrefixCountsCharactersAndInvalidBytes) {
  EXPECT_EQ(QuotePrefix("abcdef", 3), R"("abc")");
  // Two characters here are six bytes, since the count is in runes, not bytes.
  EXPECT_EQ(QuotePrefix("中文字符", 2), "\"中文\"");
  // Each invalid byte counts as one character, so three characters are both escapes plus 'a'.
  EXPECT_EQ(QuotePrefix("\xff\xfe" "abc", 3), R"("\xff\xfea")");
  EXPECT_EQ(QuotePrefix("ab", 60), R"("ab")");
  std::string long_text(100, 'x');
  EXPECT_EQ(QuotePrefix(long_text, 60), "\"" + std::string(60, 'x') + "\"");
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b \t\n", "a b"},
      {"\xe3\x80\x80" "x" "\xc2\xa0", "x"},    // ideographic space, no-break space
      {"\xe2\x80\x83y\xe2\x80\xa9", "y"},      // em space, paragraph separator
      {"\xc2\x85z\x0b\x0c", "z"},              // NEL, VT, FF
      {"\xe2\x80\x8bw", "\xe2\x80\x8bw"},      // zero width space is not white space
      {"\xff ", "\xff"},                       // invalid byte is kept
      {" \xc2", "\xc2"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << Quote(c.in);
  EXPECT_TRUE(IsBlank("\xe3\x80\x80\n"));
  EXPECT_FALSE(IsBlank(" . "));
  // Leading, trailing and doubled white space, the ideographic space between a and b included,
  // yields no empty fields, so exactly a, b and c remain.
  auto f = Fields(" a\xe3\x80\x80" "b  c ");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[1], "b");
}

TEST(UTF8, ValidityAndReplacement) {
  struct Case {
    std::string in;
    bool valid;
    std::string fixed;
  } cases[] = {
      {"abc", true, "abc"},
      {"中", true, "中"},
      {"a\xff" "b", false, "a\xef\xbf\xbd" "b"},
      {"a\xff\xfe" "b", false, "a\xef\xbf\xbd" "b"},       // one replacement per run
      {"\xc0\xaf", false, "\xef\xbf\xbd"},                 // overlong
      {"\xed\xa0\x80", false, "\xef\xbf\xbd"},             // surrogate
      {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd"},         // above U+10FFFF
      {"\xe4\xb8", false, "\xef\xbf\xbd"},                 // truncated
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
    EXPECT_EQ(ToValidUTF8(c.in), c.fixed) << Quote(c.in);
  }
  EXPECT_EQ(RuneCount("a中\xff"), 3u);
}

// Each case puts a multi-byte or broken sequence right after, or between, whole runs of eight
// ASCII bytes, where a word-at-a-time scan would hand over to the byte-wise check; the NUL case
// shows that NUL counts as ASCII.
TEST(UTF8, ValidityAroundTheEightByteFastPath) {
  const std::string a8 = "abcdefgh";
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true}, {a8 + a8 + "\xc3\xa9", true}, {a8 + "\xc3", false}, {a8 + "\xc3\x28", false},
      {a8 + "\xf0\x9f\x98\x80" + a8, true}, {a8 + "x\x80", false}, {std::string(1, '\0') + a8, true},
      {"\xe2\x82", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
}

// The word-at-a-time scans must agree with a byte-by-byte look wherever the
// first byte that matters falls relative to the eight-byte words.
TEST(UTF8, AsciiRunsAndLeadBytesAtEveryOffset) {
  // Every mark begins with a byte of 0x80 or above, and offsets 0 to 19 put the first mark at each
  // position within a word and past two whole words; the eleven 'b' bytes move the second mark to
  // another alignment.
  for (const std::string mark : {"\x80", "\xc3\xa9", "\xe4\xb8\xad", "\xff", "\xf0\x9f\x98\x80"}) {
    for (std::size_t at = 0; at < 20; ++at) {
      const std::string s = std::string(at, 'a') + mark + std::string(11, 'b') + mark;
      std::size_t leads = 0;
      // The reference count, one byte at a time: a byte counts unless its top two bits are 10.
      for (unsigned char c : s) leads += (c & 0xC0) != 0x80;
      EXPECT_EQ(CountLeadBytes(s), leads) << Quote(s);
      // From any start inside the leading run, the mark's own first byte included, the run ends at
      // that byte.
      for (std::size_t from = 0; from <= at; ++from) EXPECT_EQ(AsciiRunEnd(s, from), at) << Quote(s);
      EXPECT_EQ(AsciiRunEnd(s, s.size()), s.size());
    }
  }
  EXPECT_EQ(AsciiRunEnd(std::string(17, 'x'), 3), 17u);
  EXPECT_EQ(CountLeadBytes(""), 0u);
}

TEST(UTF8, CutsNeverSplitACharacter) {
  const std::string s = "ab中文";  // 2 + 3 + 3 bytes
  // Byte 4 falls inside 中 (bytes 2 to 4), so the cut backs off to byte 2.
  EXPECT_EQ(CutBytes(s, 4), "ab");
  EXPECT_EQ(CutBytes(s, 5), "ab中");
  EXPECT_EQ(CutBytes(s, 100), s);
  // Invalid bytes are one-byte characters, so two bytes keep 'a' and the first of them.
  EXPECT_EQ(CutBytes("a\xff\xfe", 2), "a\xff");
  EXPECT_EQ(CutRunes(s, 3), "ab中");
  EXPECT_EQ(CutRunes(s, 0), "");
}

TEST(Strings, FoldingAndSplitting) {
  EXPECT_TRUE(EqualFold("WorkspaceRoot", "workspaceroot"));
  EXPECT_TRUE(EqualFold("ΑΒΓ", "αβγ"));
  EXPECT_FALSE(EqualFold("port", "ports"));
  EXPECT_TRUE(EqualFoldAscii("PoRt", "port"));
  // Only letters fold: these pairs differ in the same bit as 'A' and 'a'.
  EXPECT_FALSE(EqualFoldAscii("@[\\]^", "`{|}~"));
  // These bytes also differ only by 0x20 but are not ASCII letters, so they stay unequal.
  EXPECT_FALSE(EqualFoldAscii("\xc4", "\xe4"));
  EXPECT_FALSE(EqualFoldAscii("port", "por"));
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(ReplaceAll("a\\b\\c", "\\", "/"), "a/b/c");
  EXPECT_EQ(AsciiLower("WaRN"), "warn");
}

// Letters of each script map to lower case, runes without case such as 中 stay, and invalid bytes
// pass through while the letters around them still map.
TEST(Strings, ToLowerMapsEveryScript) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"MiXeD Ascii 42", "mixed ascii 42"},
      {"ΑΘΗΝΑ", "αθηνα"},
      {"ПРИВЕТ Мир", "привет мир"},
      {"ÄÖÜ Ÿ", "äöü ÿ"},
      {"中文 unchanged", "中文 unchanged"},
      {"A\xff\xfe" "B", "a\xff\xfe" "b"},  // invalid bytes stay as they are
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace nuvra::base
