#include "tools/text_decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/strings.h"

namespace nuvra::tools {
namespace {

using namespace std::string_literals;

struct DecodeCase {
  const char* what;
  std::string encoding;
  std::string bytes;
  std::string want;
};

// Names as callers write them, the bytes of a file and the text expected.
std::vector<DecodeCase> DecodeCases() {
  const std::string gbk_zhongwen = "\xD6\xD0\xCE\xC4";  // "中文"
  return {
      {"empty name is utf-8", "", "h\xC3\xA9", "h\xC3\xA9"},
      {"utf8 spelled without hyphen", "UTF8", "ok", "ok"},
      {"one U+FFFD per invalid run", "utf-8", "a\xFF\xFE b\xC3", "a\xEF\xBF\xBD b\xEF\xBF\xBD"},
      {"gbk", "GBK", gbk_zhongwen, "\xE4\xB8\xAD\xE6\x96\x87"},
      {"gbk trimmed, any case", "  gBk\t", gbk_zhongwen, "\xE4\xB8\xAD\xE6\x96\x87"},
      {"gbk registry alias the library lacks", "csGBK", gbk_zhongwen, "\xE4\xB8\xAD\xE6\x96\x87"},
      {"gbk alias cp936", "CP936", gbk_zhongwen, "\xE4\xB8\xAD\xE6\x96\x87"},
      {"gbk undecodable falls back to utf-8", "GBK", "a\xFF", "a\xEF\xBF\xBD"},
      {"gbk cut in a character falls back", "GBK", "a\xD6", "a\xEF\xBF\xBD"},
      {"latin1", "latin1", "caf\xE9", "caf\xC3\xA9"},
      {"windows-1252 by registry alias", "cswindows1252", "\x80", "\xE2\x82\xAC"},
      {"stateful set shifts back", "ISO-2022-JP", "\x1B$B$\"\x1B(B", "\xE3\x81\x82"},
      {"utf-16le keeps the BOM", "utf-16le", std::string("\xFF\xFE" "A\0", 4), "\xEF\xBB\xBF" "A"},
      {"utf16le drops an odd last byte", "utf16le", std::string("A\0B", 3), "A"},
      {"utf-16be pair", "UTF-16BE", std::string("\0A\xD8\x3D\xDE\x00", 6), "A\xF0\x9F\x98\x80"},
      {"utf-16 BOM decides little-endian", "utf-16", std::string("\xFF\xFE" "A\0", 4), "A"},
      {"utf-16 without BOM is big-endian", "utf-16", std::string("\0A", 2), "A"},
      {"unknown name reads as utf-8", "no-such-set", "x\xFFy", "x\xEF\xBF\xBDy"},
      {"BASE64 is not a character set", "BASE64", "aGk=", "aGk="},
      {"converter options are not names", "GBK//IGNORE", "a\xFF", "a\xEF\xBF\xBD"},
      {"library internal names are not names", "wchar_t", "ab", "ab"},
  };
}

TEST(DecodeTextTest, Table) {
  for (const auto& c : DecodeCases()) EXPECT_EQ(decodeText(c.bytes, c.encoding), c.want) << c.what;
}

// What a reader that never holds the file makes of it: the decoder fed in
// pieces, with the UTF-8 reading alongside for a character set that fails.
std::string Streamed(std::string_view bytes, std::string_view encoding, std::size_t piece) {
  TextDecoder dec(encoding);
  TextDecoder utf8("utf-8");
  std::string text, fallback;
  bool ok = true;
  for (std::size_t i = 0; i < bytes.size(); i += piece) {
    const auto part = bytes.substr(i, piece);
    ok = ok && dec.Feed(part, text);
    utf8.Feed(part, fallback);
  }
  ok = ok && dec.Finish(text);
  utf8.Finish(fallback);
  EXPECT_TRUE(ok || dec.MayFail());
  return ok ? text : fallback;
}

// Every cut of every case, and characters, surrogate pairs, invalid runs and
// shift sequences split across pieces, read as the whole bytes are.
TEST(TextDecoderTest, PiecesReadAsTheWholeBytes) {
  auto cases = DecodeCases();
  const std::string gbk = "\xD6\xD0\xCE\xC4";
  cases.push_back({"gbk error deep in the file", "GBK", gbk + std::string(300, 'a') + "\xFF" + gbk, ""});
  cases.push_back({"gbk long", "gbk", [&] { std::string t; for (int i = 0; i < 200; ++i) t += gbk + "\n"; return t; }(), ""});
  cases.push_back({"utf-8 runs across pieces", "", "a\xE2\x82\xAC\xFF\xFE\xE2\x82" "b\xF0\x9F\x98\x80\xF0\x9F", ""});
  cases.push_back({"utf-16be unpaired high at the end", "utf-16be", std::string("\0A\xD8\x3D", 4), ""});
  cases.push_back({"utf-16le high then a plain unit", "utf-16le", std::string("\x3D\xD8" "A\0" "\x3D\xD8\x00\xDE", 8), ""});
  cases.push_back({"utf-32 BOM little-endian", "utf-32", std::string("\xFF\xFE\0\0" "A\0\0\0", 8), ""});
  cases.push_back({"utf-16 one byte only", "utf-16", "A", ""});
  cases.push_back({"stateful set across pieces", "ISO-2022-JP", "\x1B$B$\"$$\x1B(Bxy\x1B$B$\"\x1B(B", ""});
  for (const auto& c : cases) {
    const std::string whole = decodeText(c.bytes, c.encoding);
    for (std::size_t piece : {1, 2, 3, 5, 7, 64}) {
      EXPECT_EQ(Streamed(c.bytes, c.encoding, piece), whole) << c.what << " in pieces of " << piece;
    }
  }
}

// FeedView hands ASCII pieces back unread: what it shows must still be what
// Feed would append, across a character cut by a piece's end and around an
// invalid run that an ASCII piece ends.
TEST(TextDecoderTest, FeedViewReadsAsFeed) {
  const std::vector<std::string> cases = {
      "plain ascii text\nsecond line\n",
      "\xFF" "a" "\xFF" "\xFE" "b",
      "ab\xE2\x82\xAC" "cd\xF0\x9F\x98\x80" "ef",
      "\xE2\x82" "xyz\xC3",
      // Each alone in a piece of 64: an overlong form, a surrogate, a bad
      // second byte, out of range, beside their valid neighbours.
      "x\xE0\x80\x80y\xE0\xA0\x80",
      "\xED\xA0\x80z\xED\x9F\xBF",
      "\xC3(\xC2\xA9",
      "\xF0\x8F\xBF\xBF\xF4\x90\x80\x80\xF0\x90\x80\x80",
  };
  for (const auto& bytes : cases) {
    const std::string whole = decodeText(bytes, "utf-8");
    for (std::size_t piece : {1, 2, 3, 64}) {
      TextDecoder dec("utf-8");
      std::string text, scratch;
      for (std::size_t i = 0; i < bytes.size(); i += piece) {
        const std::string_view part = std::string_view(bytes).substr(i, piece);
        std::string_view got;
        std::size_t chars = 0;
        ASSERT_TRUE(dec.FeedView(part, scratch, got, chars));
        if (chars != TextDecoder::kUncounted) {
          EXPECT_EQ(chars, base::RuneCount(got));
        }
        text.append(got);
      }
      ASSERT_TRUE(dec.Finish(text));
      EXPECT_EQ(text, whole) << testing::PrintToString(bytes) << " in pieces of " << piece;
    }
  }
}

// Valid UTF-8 comes back in place, a character cut by a piece's end joins
// the next piece, and an invalid run after valid text in place starts a new
// U+FFFD, as Feed reads the same pieces.
TEST(TextDecoderTest, FeedViewValidTextInPlace) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<bool> in_place;  // per piece: the text points into it
    std::string want;
  };
  const Case cases[] = {
      {{"\xFF", "\xC3\xA9", "\xFF"}, {false, true, false}, "\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD"},
      {{"a\xE2\x82", "\xAC" "b"}, {true, false}, "a\xE2\x82\xAC" "b"},
      {{"\xE6\xBC", "\xA2\xE5\xAD\x97", "\xE6\xBC\xA2"}, {true, false, true}, "\xE6\xBC\xA2\xE5\xAD\x97\xE6\xBC\xA2"},
      {{"\xC3\xA9\xFF", "x"}, {false, true}, "\xC3\xA9\xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.pieces));
    TextDecoder dec("utf-8");
    std::string text, scratch;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      std::string_view got;
      std::size_t chars = 0;
      ASSERT_TRUE(dec.FeedView(c.pieces[i], scratch, got, chars));
      EXPECT_EQ(got.data() == c.pieces[i].data(), c.in_place[i]) << i;
      // Text in place comes counted.
      if (c.in_place[i]) {
        EXPECT_EQ(chars, base::RuneCount(got)) << i;
      }
      text.append(got);
    }
    ASSERT_TRUE(dec.Finish(text));
    EXPECT_EQ(text, c.want);
  }
}

TEST(DecodeUTF16Test, SurrogatesAndOddLength) {
  struct Case {
    const char* what;
    std::string bytes;
    ByteOrder order;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ByteOrder::kBigEndian, ""},
      {"single odd byte", "A", ByteOrder::kLittleEndian, ""},
      {"BOM stays", "\xFE\xFF", ByteOrder::kBigEndian, "\xEF\xBB\xBF"},
      {"pair little-endian", "\x3D\xD8\x00\xDE"s, ByteOrder::kLittleEndian, "\xF0\x9F\x98\x80"},
      {"lone high then letter", std::string("\xD8\x00\x00" "A", 4), ByteOrder::kBigEndian,
       "\xEF\xBF\xBD" "A"},
      {"lone high at the end", std::string("\0A\xD8\x00", 4), ByteOrder::kBigEndian,
       "A\xEF\xBF\xBD"},
      {"lone low", "\xDC\x00"s, ByteOrder::kBigEndian, "\xEF\xBF\xBD"},
      {"high then high", "\xD8\x00\xD8\x3D\xDE\x00"s, ByteOrder::kBigEndian,
       "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeUTF16(c.bytes, c.order), c.want) << c.what;
}

TEST(LookupCharsetTest, RegistryNamesAndUnknowns) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"GBK", "GBK"},
      {" csGBK ", "GBK"},
      {"Shift_JIS", "SHIFT_JIS"},
      {"ISO-8859-8-I", "ISO-8859-8"},
      {"utf-16", "UTF-16"},
      {"nope", std::nullopt},
      {"", std::nullopt},
      {"utf-8//translit", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(LookupCharset(name), want) << name;
}

// A bounded prefix gives the same text and flag as encoding the whole file,
// whatever the limit's remainder by four.
TEST(Base64CutTest, PrefixReadMatchesWholeFile) {
  std::string file;
  for (int i = 0; i < 40; ++i) file += static_cast<char>(i * 37);
  for (std::size_t size : {0u, 1u, 2u, 3u, 8u, 9u, 40u}) {
    const std::string whole = file.substr(0, size);
    const std::string full = base::Base64Encode(whole);
    for (std::size_t limit = 1; limit <= 60; ++limit) {
      const std::size_t cap = Base64InputBytes(limit);
      EXPECT_EQ(cap % 3, 0u);
      const bool more = whole.size() > cap;
      const CutText got = Base64Cut(std::string_view(whole).substr(0, cap), more, limit);
      const std::string what = std::to_string(size) + "/" + std::to_string(limit);
      EXPECT_EQ(got.text, full.substr(0, limit)) << what;
      EXPECT_EQ(got.truncated, full.size() > limit) << what;
    }
  }
}

}  // namespace
}  // namespace nuvra::tools
