/*
 * Checks the hashing, UUID and base64 helpers against fixed known outputs and against each other.
 * Hashing in pieces is compared with hashing the whole buffer, and NewUUID's output is checked
 * with IsUUID. Base64 is round-tripped, and each malformed input must fail with its exact message
 * and byte position.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_util.h"

namespace nuvra::base {
namespace {

TEST(Hash, ContentVersions) {
  EXPECT_EQ(ContentVersion(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  testing::TempDir dir;
  // A missing file yields the empty version, not an error.
  EXPECT_EQ(*ContentVersionOfFile(dir.Sub("missing")), "");
  ASSERT_TRUE(files::WriteFile(dir.Sub("f"), "abc"));
  EXPECT_EQ(*ContentVersionOfFile(dir.Sub("f")), "sha256:" + Sha256Hex("abc"));
}

TEST(Hash, PiecesHashAsTheWhole) {
  const std::string data = "one\ntwo\n" + std::string(70000, 'x');
  // Pieces of 1 and 3 split lines at arbitrary points, while 100000 exceeds the 70008-byte data,
  // so substr hands over the whole text in a single Update.
  for (std::size_t piece : {1, 3, 4096, 100000}) {
    ContentHasher h;
    for (std::size_t i = 0; i < data.size(); i += piece) h.Update(std::string_view(data).substr(i, piece));
    EXPECT_EQ(h.Version(), ContentVersion(data)) << piece;
  }
  // A hasher that is given nothing must match the digest of empty input.
  EXPECT_EQ(ContentHasher().Version(), ContentVersion(""));
}

TEST(Hash, UUIDs) {
  std::string a = NewUUID(), b = NewUUID();
  // Two results that differ show that each call draws fresh bytes.
  EXPECT_NE(a, b);
  EXPECT_TRUE(IsUUID(a)) << a;
  EXPECT_FALSE(IsUUID("6F9619FF-8B86-4011-B42D-00C04FC964FF"));  // upper case
  EXPECT_FALSE(IsUUID("6f9619ff-8b86-1011-b42d-00c04fc964ff"));  // version 1
}

TEST(Base64, RoundTripAndStrictness) {
  struct Case {
    std::string raw, enc;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\x00\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.enc);
    EXPECT_EQ(*Base64Decode(c.enc), c.raw);
  }
  struct Bad {
    std::string in;
    const char* err;
  } bad[] = {
      {"Zg", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zh==", "illegal base64 data at input byte 1"},   // unused bits set
      {"Zm9v Zg==", "illegal base64 data at input byte 4"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm-v", "illegal base64 data at input byte 2"},
  };
  for (const auto& b : bad) {
    auto r = Base64Decode(b.in);
    ASSERT_FALSE(r) << b.in;
    // Messages are compared whole, so the reported byte position is part of what the decoder must
    // keep.
    EXPECT_EQ(r.error().message(), b.err) << b.in;
  }
}

}  // namespace
}  // namespace nuvra::base
