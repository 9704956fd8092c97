/*
 * Tests the protected-value functions, each in a fresh configuration folder from ScopedConfigHome,
 * where the first seal creates the user key. Values are sealed and opened again, damaged, or read
 * after switching folders to act as another user. ScopedFaultHook makes mkdir or file creation
 * fail, to reach the key errors.
 */
#include "secrets/protect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/test_util.h"
#include "secrets/test_env.h"
#include "secrets/user_key.h"

namespace nuvra::secrets {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every unprotect failure ends with this text, so each expected message adds it; base64 failures
// come back without it.
constexpr const char* kForeignSuffix = " (value was encrypted by a different user or machine?)";

TEST(ProtectString, RoundTripsEveryKindOfValue) {
  testing::ScopedConfigHome home;
  // The embedded NUL is given its length, 10, so the literal is not cut short at the NUL. With the
  // UTF-8 and 5000-byte values, it shows that values are handled as bytes of any length.
  const std::string values[] = {
      "a",
      "put-your-own-key-now",
      "with spaces and \"quotes\"\n",
      "\xe5\xaf\x86\xe7\xa0\x81",      // non-ASCII text
      std::string("nul\0inside", 10),  // bytes, not C strings
      std::string(5000, 'x'),
  };
  for (const auto& v : values) {
    auto p = ProtectString(v);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_THAT(*p, StartsWith("dpapi:"));
    EXPECT_TRUE(IsProtected(*p));
    // Only values of 8 bytes or more are searched for, since a one-letter value like "a" may
    // appear in base64 text by chance.
    if (v.size() >= 8) {
      EXPECT_EQ(p->find(v), std::string::npos) << "plain value visible in the stored form";
    }
    auto u = UnprotectString(*p);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(*u, v);
  }
}

TEST(ProtectString, EmptyAndPlainValuesPassThrough) {
  testing::ScopedConfigHome home;
  EXPECT_EQ(ProtectString("").value(), "");
  // "dpapi:" alone yields "". "DPAPI:" and "Dpapi:" miss the case-sensitive prefix, so like "" and
  // "plain-token" they come back unchanged.
  for (const char* plain : {"", "dpapi:", "DPAPI:abcd", "Dpapi:xyz", "plain-token"}) {
    auto u = UnprotectString(plain);
    ASSERT_TRUE(u.has_value()) << plain << ": " << u.error().message();
    EXPECT_EQ(*u, std::string_view(plain).starts_with("dpapi:") ? "" : plain);
  }
  EXPECT_FALSE(IsProtected("DPAPI:abcd"));
  // Nothing about empty or plain values needs a key.
  EXPECT_FALSE(base::files::Exists(UserKeyPath()));
}

TEST(ProtectString, SameValueSealsDifferentlyEachTime) {
  testing::ScopedConfigHome home;
  auto a = ProtectString("token").value();
  auto b = ProtectString("token").value();
  // Sealing the same value twice gives different stored texts, and both still open to the value.
  EXPECT_NE(a, b);
  EXPECT_EQ(UnprotectString(a).value(), "token");
  EXPECT_EQ(UnprotectString(b).value(), "token");
}

TEST(UnprotectString, RefusesDamagedValues) {
  testing::ScopedConfigHome home;
  // substr(6) drops "dpapi:" to leave the raw sealed bytes. A bit flipped at byte 15 or in the
  // last byte fails authentication. Byte 0 set to 2 is reported as format 2, and 20 bytes alone
  // are refused as too short.
  std::string sealed = base::Base64Decode(ProtectString("secret").value().substr(6)).value();
  std::string flipped_body = sealed;
  flipped_body[15] ^= 0x01;
  std::string flipped_tag = sealed;
  flipped_tag.back() ^= 0x80;
  std::string flipped_version = sealed;
  flipped_version[0] = 2;
  struct Case {
    std::string name, stored, want;
  } cases[] = {
      {"body", "dpapi:" + base::Base64Encode(flipped_body),
       "dpapi unprotect: the value does not authenticate under this user's key"},
      {"tag", "dpapi:" + base::Base64Encode(flipped_tag),
       "dpapi unprotect: the value does not authenticate under this user's key"},
      {"version", "dpapi:" + base::Base64Encode(flipped_version),
       "dpapi unprotect: unknown protected value format 2"},
      {"short", "dpapi:" + base::Base64Encode(sealed.substr(0, 20)),
       "dpapi unprotect: protected value is too short (20 bytes)"},
  };
  for (const auto& c : cases) {
    auto u = UnprotectString(c.stored);
    ASSERT_FALSE(u.has_value()) << c.name;
    EXPECT_EQ(u.error().message(), c.want + kForeignSuffix) << c.name;
  }
}

TEST(UnprotectString, InvalidBase64KeepsTheCause) {
  testing::ScopedConfigHome home;
  // '*' is the fourth character of "not*base64", so the error names input byte 3, counting from 0.
  auto u = UnprotectString("dpapi:not*base64");
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message(),
            "dpapi value is not valid base64: illegal base64 data at input byte 3");
  ASSERT_NE(u.error().cause(), nullptr);
}

TEST(UnprotectString, AnotherUsersValueFails) {
  testing::ScopedConfigHome home;
  std::string stored = ProtectString("mine").value();

  base::testing::TempDir other;
  // Another folder acts as another user. With no key there, the open error names the other path;
  // once that user has a key, authentication fails instead.
  home.Use(other.path());
  // The other user has no key at all yet.
  auto u = UnprotectString(stored);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message(), "dpapi unprotect: open " + other.path() +
                                     "/riverave/protect.key: no such file or directory" +
                                     kForeignSuffix);
  // ... nor once it has a key of its own.
  ASSERT_TRUE(ProtectString("theirs").has_value());
  u = UnprotectString(stored);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message(),
            std::string("dpapi unprotect: the value does not authenticate under this user's key") +
                kForeignSuffix);

  home.Use(home.path());
  EXPECT_EQ(UnprotectString(stored).value(), "mine");
}

TEST(ProtectString, KeyFailureIsReported) {
  testing::ScopedConfigHome home;
  base::files::ScopedFaultHook hook([](base::files::Op op, const std::string&) {
    // Only mkdir fails, with ENOSPC, and 0 lets every other operation through. Creating the key
    // folder fails, and that error is reported under "dpapi protect:".
    return op == base::files::Op::Mkdir ? ENOSPC : 0;
  });
  auto p = ProtectString("v");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(),
            "dpapi protect: mkdir " + home.path() + "/riverave: no space left on device");
}

TEST(ProtectValues, ProtectsOnlyPlainNonEmptyValues) {
  testing::ScopedConfigHome home;
  std::string already = ProtectString("kept").value();
  // The empty value stays empty, the protected one is copied rather than sealed again, and only
  // the plain value is sealed.
  auto out = ProtectValues({{"empty", ""}, {"done", already}, {"Authorization", "Bearer x"}});
  EXPECT_TRUE(out.failed.empty());
  EXPECT_EQ(out.values.at("empty"), "");
  EXPECT_EQ(out.values.at("done"), already);  // byte for byte
  ASSERT_TRUE(IsProtected(out.values.at("Authorization")));
  EXPECT_EQ(UnprotectString(out.values.at("Authorization")).value(), "Bearer x");

  EXPECT_TRUE(ProtectValues({}).values.empty());
}

TEST(ProtectValues, ListsKeysThatStayedPlain) {
  testing::ScopedConfigHome home;
  base::files::ScopedFaultHook hook([](base::files::Op op, const std::string&) {
    // With every creation refused, the key cannot be written, so non-empty values stay plain. "b"
    // needs no key, and the failed keys follow the map's sorted order.
    return op == base::files::Op::Create ? EACCES : 0;
  });
  auto out = ProtectValues({{"a", "x"}, {"b", ""}, {"c", "y"}});
  EXPECT_THAT(out.failed, ElementsAre("a", "c"));
  EXPECT_EQ(out.values.at("a"), "x");
  EXPECT_EQ(out.values.at("c"), "y");
}

TEST(ResolveValues, ResolvesAllOrNothing) {
  testing::ScopedConfigHome home;
  std::map<std::string, std::string> in = {{"plain", "p"}, {"sealed", ProtectString("s").value()}};
  auto out = ResolveValues(in);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, (std::map<std::string, std::string>{{"plain", "p"}, {"sealed", "s"}}));

  // '%' is not base64, so decoding fails at byte 0 and the whole call fails naming "broken",
  // though the other two values resolved above.
  in["broken"] = "dpapi:%%%%";
  auto bad = ResolveValues(in);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "secret broken: dpapi value is not valid base64: illegal base64 data at input byte 0");

  EXPECT_TRUE(ResolveValues({}).value().empty());
}

}  // namespace
}  // namespace nuvra::secrets
