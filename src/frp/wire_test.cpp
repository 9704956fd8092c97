/*
 * Checks the frame layout and its inverse, the refusals of BodyLength and Decode, fixed known
 * answers for both key derivations, and that an encrypting and a decrypting Cfb with the same key
 * and IV round-trip a stream cut at different points.
 */
#include "frp/wire.h"

#include <gtest/gtest.h>

namespace nuvra::frp::wire {
namespace {

TEST(Wire, FrameIsTypeLengthAndJson) {
  std::string f = Encode(kLogin, {{"a", 1}});
  // 7 is the length of the serialized body {"a":1}.
  ASSERT_EQ(f.size(), kHeaderSize + 7);
  EXPECT_EQ(f[0], 'o');
  EXPECT_EQ(std::string(f.data() + 1, 8), std::string("\0\0\0\0\0\0\0\x07", 8));
  EXPECT_EQ(f.substr(kHeaderSize), R"({"a":1})");
  auto n = BodyLength(std::string_view(f).substr(0, kHeaderSize));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 7u);
  auto m = Decode(f[0], f.substr(kHeaderSize));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body.at("a").as_int64(), 1);
}

TEST(Wire, RefusesOversizedAndMalformed) {
  std::string h("p\0\0\0\0\x01\0\0\0", 9);
  // The length bytes read 16777216, far above kMaxBody.
  EXPECT_FALSE(BodyLength(h));
  EXPECT_FALSE(Decode('p', "[1]"));
  EXPECT_FALSE(Decode('p', "{"));
}

TEST(Wire, KnownAnswers) {
  EXPECT_EQ(PrivilegeKey("secret", 1700000000), "e3a695db849e21bae04f9af27c581dcc");
  auto k = DeriveKey("secret");
  std::string hex;
  for (unsigned char c : k) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(hex, "8a69215e54aca50e54f738de611a87f9");
}

TEST(Wire, CfbRoundTripsAcrossSplits) {
  auto key = DeriveKey("t");
  auto iv = RandomIV();
  Cfb enc(key, iv, true), dec(key, iv, false);
  std::string a = "hello ", b = "encrypted control stream";
  std::string ea = a, eb = b;
  enc.Apply(ea);
  enc.Apply(eb);
  EXPECT_NE(ea, a);
  std::string joined = ea + eb;
  // Cut at byte 3 rather than where the two encrypted pieces met, so the decoder's state must
  // carry across a different boundary.
  std::string p1 = joined.substr(0, 3), p2 = joined.substr(3);
  dec.Apply(p1);
  dec.Apply(p2);
  EXPECT_EQ(p1 + p2, a + b);
}

}  // namespace
}  // namespace nuvra::frp::wire
