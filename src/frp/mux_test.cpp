/*
 * Checks that Encode produces the exact 12 bytes expected and that Decode round-trips them, then
 * runs a table of raw headers through Decode, each expected either to be accepted or to fail with
 * a given error substring.
 */
#include "frp/mux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nuvra::frp::mux {
namespace {

using ::testing::HasSubstr;

// Uses distinct byte values in every multi-byte field so a wrong byte order or offset shows up in
// the comparison.
TEST(Mux, HeaderIsBigEndianTwelveBytes) {
  std::string h = Encode({kWindowUpdate, kSYN | kACK, 0x01020304, 0x00040000});
  EXPECT_EQ(h, std::string("\x00\x01\x00\x03\x01\x02\x03\x04\x00\x04\x00\x00", 12));
  auto d = Decode(h);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, kWindowUpdate);
  EXPECT_EQ(d->flags, kSYN | kACK);
  EXPECT_EQ(d->stream, 0x01020304u);
  EXPECT_EQ(d->length, 0x00040000u);
}

// Each case lists the raw input and either an error substring or, when err is empty, acceptance.
TEST(Mux, DecodeRefusesBadHeaders) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string err;  // empty: accepted
  } cases[] = {
      {"empty", "", "12 bytes, got 0"},
      {"short", std::string("\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00", 11), "got 11"},
      {"over-long", std::string("\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x05\x00", 13), "got 13"},
      {"unknown version", std::string("\x01\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12),
       "unknown version 1"},
      {"unknown type", std::string("\x00\x04\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12),
       "unknown frame type 4"},
      {"type 255", std::string("\x00\xff\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12),
       "unknown frame type 255"},
      {"ping on a stream", std::string("\x00\x02\x00\x01\x00\x00\x00\x03\x00\x00\x00\x07", 12),
       "frame type 2 on stream 3"},
      {"go away on a stream", std::string("\x00\x03\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12),
       "frame type 3 on stream 1"},
      {"data on stream 0", std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x05", 12),
       "frame type 0 on stream 0"},
      {"window update on stream 0", std::string("\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x05", 12),
       "frame type 1 on stream 0"},
      {"data with FIN|RST", std::string("\x00\x00\x00\x0c\xff\xff\xff\xff\xff\xff\xff\xff", 12), ""},
      {"ping", std::string("\x00\x02\x00\x01\x00\x00\x00\x00\x00\x00\x00\x07", 12), ""},
  };
  // SCOPED_TRACE adds the case name to any failure reported inside the loop.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto d = Decode(tc.bytes);
    if (tc.err.empty()) {
      EXPECT_TRUE(d) << (d ? "" : d.error().message());
    } else {
      ASSERT_FALSE(d);
      EXPECT_THAT(d.error().message(), HasSubstr(tc.err));
    }
  }
}

}  // namespace
}  // namespace nuvra::frp::mux
