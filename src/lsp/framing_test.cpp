/*
 * Tests the framing code through an in-memory source that hands out a few bytes per read, so
 * headers and bodies arrive split across refills. One table-driven test checks how a single
 * frame's headers are parsed and which error each malformed input gives. Others check
 * writeMessage's output, several frames read in a row ending in "EOF", and that a source error
 * comes back unchanged.
 */
#include "lsp/framing.h"

#include <gtest/gtest.h>

#include <string>

namespace nuvra::lsp {
namespace {

// A source over a fixed text, handing out at most `chunk` bytes per read so
// frames split across reads are exercised too.
frameReader::Source textSource(std::string text, std::size_t chunk = 7) {
  // Held by shared_ptr so every copy of the returned function shares one text and one read
  // position.
  auto data = std::make_shared<std::string>(std::move(text));
  auto pos = std::make_shared<std::size_t>(0);
  return [data, pos, chunk](char* buf, std::size_t n) -> base::Result<std::size_t> {
    // Gives 0 once the text is used up, which the reader treats as the end of the stream.
    std::size_t take = std::min({n, chunk, data->size() - *pos});
    data->copy(buf, take, *pos);
    *pos += take;
    return take;
  };
}

TEST(FramingTest, WriteMessageHasOnlyTheLengthHeader) {
  EXPECT_EQ(writeMessage(R"({"a":1})"), "Content-Length: 7\r\n\r\n{\"a\":1}");
  // The header counts bytes, not characters: this two-byte input gets length 2.
  EXPECT_EQ(writeMessage("\xc3\xa9"), "Content-Length: 2\r\n\r\n\xc3\xa9");
}

struct FrameCase {
  const char* name;
  std::string input;
  std::string body;   // expected first body, when error is empty
  std::string error;  // expected error of the first read
};

TEST(FramingTest, ReadsHeadersByTheRules) {
  // "X-Pad: " is 7 bytes, so these lines are exactly 16384 and 16385 bytes before the line feed;
  // the third is 16384 bytes counting its trailing carriage return, which the limit includes.
  const std::string line16384 = "X-Pad: " + std::string(16384 - 7, 'a');
  const std::string line16385 = "X-Pad: " + std::string(16385 - 7, 'a');
  const std::string cr16384 = "X-Pad: " + std::string(16384 - 8, 'a') + "\r";
  // A negative, unreadable or overflowing length all read as a missing header. 9000000000000
  // parses but exceeds the 64 MiB cap of 67108864 bytes.
  const FrameCase cases[] = {
      {"plain", "Content-Length: 2\r\n\r\n{}", "{}", ""},
      {"lower case name, no space", "content-length:12\r\n\r\n{\"abc\":\"de\"}", "{\"abc\":\"de\"}", ""},
      {"padded name and value", "  Content-Length  :  2  \r\n\r\n{}", "{}", ""},
      {"bare line feeds", "Content-Length: 2\n\n{}", "{}", ""},
      {"several carriage returns", "Content-Length: 2\r\r\n\r\r\n{}", "{}", ""},
      {"other headers ignored", "Content-Type: x\r\nContent-Length: 2\r\nfoo\r\n\r\n{}", "{}", ""},
      {"later length wins", "Content-Length: 99\r\nContent-Length: 2\r\n\r\n{}", "{}", ""},
      {"unreadable later length keeps earlier", "Content-Length: 2\r\nContent-Length: x9\r\n\r\n{}", "{}", ""},
      {"digits then junk", "Content-Length: 2abc\r\n\r\n{}", "{}", ""},
      {"plus sign", "Content-Length: +2\r\n\r\n{}", "{}", ""},
      {"zero length", "Content-Length: 0\r\n\r\n", "", ""},
      {"header line of 16384 bytes", line16384 + "\nContent-Length: 2\n\n{}", "{}", ""},
      {"16384 bytes with the carriage return", cr16384 + "\nContent-Length: 2\n\n{}", "{}", ""},
      {"header line of 16385 bytes", line16385 + "\nContent-Length: 2\n\n{}", "", "LSP header line too long"},
      {"no length", "Content-Type: x\r\n\r\n{}", "", "missing Content-Length header"},
      {"negative length", "Content-Length: -2\r\n\r\n{}", "", "missing Content-Length header"},
      {"unreadable length", "Content-Length: abc\r\n\r\n{}", "", "missing Content-Length header"},
      {"length overflows", "Content-Length: 99999999999999999999\r\n\r\n{}", "", "missing Content-Length header"},
      {"huge length is capped", "Content-Length: 9000000000000\r\n\r\n{}", "", "LSP message too large: 9000000000000 bytes"},
      {"just above the cap", "Content-Length: 67108865\r\n\r\n", "", "LSP message too large: 67108865 bytes"},
      {"short body", "Content-Length: 10\r\n\r\n{}", "", "unexpected EOF"},
      {"stream ends in the header", "Content-Length: 2\r\n", "", "unexpected EOF"},
      {"empty stream", "", "", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frameReader r(textSource(c.input));
    auto got = r.next();
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.body);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(FramingTest, ReadsConsecutiveFramesAndThenEOF) {
  // Chunks of 3 bytes make frames straddle reads; the third frame has an empty body.
  frameReader r(textSource(writeMessage("{\"a\":1}") + writeMessage("[]") + writeMessage(""), 3));
  EXPECT_EQ(r.next().value(), "{\"a\":1}");
  EXPECT_EQ(r.next().value(), "[]");
  EXPECT_EQ(r.next().value(), "");
  auto end = r.next();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().message(), "EOF");
}

TEST(FramingTest, SourceErrorIsReturned) {
  // The source fails on its first call, before any header byte arrives.
  frameReader r([](char*, std::size_t) -> base::Result<std::size_t> { return base::Failf("read failed"); });
  auto got = r.next();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "read failed");
}

}  // namespace
}  // namespace nuvra::lsp
