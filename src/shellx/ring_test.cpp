#include "shellx/ring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvra::shellx {
namespace {

// "€" is three bytes, "é" two, "😀" four.
const std::string kEuro = "\xE2\x82\xAC";
const std::string kSmile = "\xF0\x9F\x98\x80";
const std::string kFFFD = "\xEF\xBF\xBD";

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(RingTest, TwoHundredThousandBytesKeepTheNewestWindow) {
  const std::string data = Pattern(200000);
  // Written in odd-sized pieces so the window wraps at many places.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{4093}, std::size_t{65537}, std::size_t{200000}}) {
    SCOPED_TRACE(chunk);
    Ring ring;
    for (std::size_t i = 0; i < data.size(); i += chunk) ring.Write(std::string_view(data).substr(i, chunk));
    ASSERT_EQ(ring.Total(), 200000);

    RingChunk c = ring.Read(0, 1 << 30);
    EXPECT_TRUE(c.Lost);
    EXPECT_EQ(c.Next, 200000);
    EXPECT_FALSE(c.HasMore);
    EXPECT_EQ(c.Bytes, data.substr(68928));

    // Paging from offset 0 with an odd page size walks the window in order.
    std::string got;
    int64_t off = 0;
    bool first = true;
    while (true) {
      RingChunk p = ring.Read(off, 32767);
      EXPECT_EQ(p.Lost, first);
      if (first) {
        EXPECT_EQ(p.Next, 68928 + 32767);
      }
      first = false;
      got += p.Bytes;
      EXPECT_EQ(p.HasMore, p.Next < 200000);
      off = p.Next;
      if (!p.HasMore) break;
    }
    EXPECT_EQ(got, data.substr(68928));
  }
}

TEST(RingTest, OffsetsTable) {
  Ring ring(16);
  ring.Write("0123456789");
  ring.Write("abcdefghij");  // total 20, holds offsets 4..19: "456789abcdefghij"
  struct Case {
    int64_t offset;
    int max;
    std::string bytes;
    int64_t next;
    bool has_more;
    bool lost;
  } cases[] = {
      {-5, 3, "456", 7, true, true},       // negative: the oldest byte held
      {0, 2, "45", 6, true, true},
      {4, 100, "456789abcdefghij", 20, false, false},
      {9, 3, "9ab", 12, true, false},      // odd offset across the wrap
      {19, 5, "j", 20, false, false},
      {20, 5, "", 20, false, false},       // at the end
      {99, 5, "", 20, false, false},       // beyond the end
      {7, 0, "", 7, false, false},         // no room
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    RingChunk got = ring.Read(c.offset, c.max);
    EXPECT_EQ(got.Bytes, c.bytes);
    EXPECT_EQ(got.Next, c.next);
    EXPECT_EQ(got.HasMore, c.has_more);
    EXPECT_EQ(got.Lost, c.lost);
  }
}

TEST(RingTest, PagesNeverSplitACharacter) {
  const std::string text = "abc" + kEuro + "de" + kSmile + "f";  // € at 3..5, 😀 at 8..11
  struct Case {
    int64_t offset;
    int max;
    std::string bytes;
    bool open_end;
  } cases[] = {
      {0, 5, "abc", false},                // € would be cut: left for the next page
      {3, 1, kEuro, false},                // a page too small for its character holds it whole
      {3, 4, kEuro + "d", false},
      {6, 4, "de", false},
      {8, 2, kSmile, false},
      {0, 100, text, false},
      {4, 3, "\x82\xAC" "d", false},        // starting inside a character: no cut backwards
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "/" << c.max);
    Ring ring;
    ring.Write(text);
    RingChunk got = ring.Read(c.offset, c.max, c.open_end);
    EXPECT_EQ(got.Bytes, c.bytes);
    EXPECT_EQ(got.Next, c.offset + static_cast<int64_t>(c.bytes.size()));
  }
}

TEST(RingTest, CharacterStillBeingWrittenWaitsForItsRest) {
  Ring ring;
  ring.Write("ab" + kEuro.substr(0, 2));
  RingChunk open = ring.Read(0, 100, /*open_end=*/true);
  EXPECT_EQ(open.Bytes, "ab");
  EXPECT_EQ(open.Next, 2);
  EXPECT_EQ(ring.Read(2, 100, true).Bytes, "");
  // Once the writer is done the stray bytes are delivered, so paging ends.
  EXPECT_EQ(ring.Read(2, 100, false).Bytes, kEuro.substr(0, 2));
  ring.Write(kEuro.substr(2));
  EXPECT_EQ(ring.Read(2, 100, true).Bytes, kEuro);
}

TEST(RingTest, WrapDroppingPartOfACharacter) {
  // The window of 8 bytes drops the first byte of the € at offset 1:
  // the page starts with its last byte, which reads as one U+FFFD, and the
  // cut at the end of a later page still works.
  Ring ring(8);
  ring.Write("x" + kEuro + "yz" + kEuro + "w");  // 10 bytes; holds offsets 2..9
  RingChunk c = ring.Read(0, 6);
  EXPECT_TRUE(c.Lost);
  EXPECT_EQ(c.Bytes, "\x82\xAC" "yz");  // the € at offset 6 would be cut
  EXPECT_EQ(c.Next, 6);
  EXPECT_EQ(PageText(c.Bytes), kFFFD + "yz");
  RingChunk rest = ring.Read(c.Next, 6);
  EXPECT_EQ(rest.Bytes, kEuro + "w");
  EXPECT_FALSE(rest.HasMore);
}

TEST(RingTest, GBKPagesAreNeverCutAsUTF8) {
  // "中文" in GBK: D6 D0 CE C4. Its second bytes are not UTF-8 continuation
  // bytes here, but a page of other GBK text may hold some; the cut is only
  // made for pages that read as UTF-8.
  const std::string gbk = "\xD6\xD0\xCE\xC4\xB0\xA1";  // 中文啊
  Ring ring;
  ring.Write(gbk);
  EXPECT_EQ(ring.Read(0, 5).Bytes, gbk.substr(0, 5));
}

TEST(DecodeConsoleTest, Table) {
  const std::string zh_utf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
  const std::string zh_gbk = "\xD6\xD0\xCE\xC4";
  struct Case {
    std::string in;
    std::string charset;
    std::string want;
  } cases[] = {
      {"", "GBK", ""},
      {"plain " + zh_utf8, "GBK", "plain " + zh_utf8},       // valid UTF-8 is kept
      {zh_gbk + "\r\n", "GBK", zh_utf8 + "\r\n"},
      {"\xC3\xA9" + zh_gbk, "GBK", "\xE8\x8C\x85" + zh_utf8},  // mixed: GBK as a whole
      {"a\xFF\xFE" "b\xC0", "", "a" + kFFFD + "b" + kFFFD},   // no charset: one U+FFFD per run
      {"a\xFF" "b", "GBK", "a" + kFFFD + "b"},               // not GBK either
      {"a\xFF" "b", "NO-SUCH-CHARSET", "a" + kFFFD + "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decodeConsoleFrom(c.in, c.charset), c.want);
  }
}

TEST(DecodeConsoleTest, CharacterCutAtTheEndIsHeldBack) {
  const std::string zh_gbk = "\xD6\xD0\xCE\xC4";  // 中文
  std::size_t held = 9;
  EXPECT_EQ(decodeConsoleFrom(zh_gbk.substr(0, 3), "GBK", &held), "\xE4\xB8\xAD");
  EXPECT_EQ(held, 1u);
  EXPECT_EQ(decodeConsoleFrom(zh_gbk, "GBK", &held), "\xE4\xB8\xAD\xE6\x96\x87");
  EXPECT_EQ(held, 0u);
  // A page that holds nothing but the cut character cannot wait for it.
  EXPECT_EQ(decodeConsoleFrom(zh_gbk.substr(0, 1), "GBK", &held), kFFFD);
  EXPECT_EQ(held, 0u);
  // Without the caller's consent nothing is held back.
  EXPECT_EQ(decodeConsoleFrom(zh_gbk.substr(0, 3), "GBK"), kFFFD);
}

TEST(DecodeConsoleTest, LocaleTable) {
  struct Case {
    const char* all;
    const char* ctype;
    const char* lang;
    std::string want;
  } cases[] = {
      {"", "", "zh_CN.GBK", "GBK"},
      {"", "zh_CN.GB18030", "en_US.UTF-8", "GB18030"},
      {"C.UTF-8", "zh_CN.GBK", "zh_CN.GBK", ""},
      {"ja_JP.eucJP@euro", "", "", "eucJP"},
      {"", "", "en_US.utf8", ""},
      {"", "", "C", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    EXPECT_EQ(LocaleCharset(c.all, c.ctype, c.lang), c.want);
  }
}

TEST(DecodeConsoleTest, ReadsTheLocaleOfTheProcess) {
  const std::string zh_gbk = "\xD6\xD0\xCE\xC4";
  setenv("LC_ALL", "zh_CN.GBK", 1);
  EXPECT_EQ(decodeConsole(zh_gbk), "\xE4\xB8\xAD\xE6\x96\x87");
  EXPECT_EQ(PageText(zh_gbk), "\xE4\xB8\xAD\xE6\x96\x87");
  setenv("LC_ALL", "C.UTF-8", 1);
  EXPECT_EQ(decodeConsole(zh_gbk), kFFFD);
  unsetenv("LC_ALL");
}

}  // namespace
}  // namespace nuvra::shellx
