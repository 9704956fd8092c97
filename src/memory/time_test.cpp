/*
 * Checks that FormatTime and ParseTime round-trip fixed instants exactly, that any zone offset
 * reads as the same UTC instant, that malformed text fails with the shared error prefix, and that
 * ScopedClockForTest overrides Now only while it lives.
 */
#include "memory/time.h"

#include <gtest/gtest.h>

namespace nuvra::memory {
namespace {

TEST(MemoryTime, WrittenInUTCWithTrailingZerosDropped) {
  struct Case {
    std::int64_t sec;
    std::int32_t nsec;
    const char* text;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1767323045, 500000000, "2026-01-02T03:04:05.5Z"},
      {1767323045, 123456789, "2026-01-02T03:04:05.123456789Z"},
      {1767323045, 1000, "2026-01-02T03:04:05.000001Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
  };
  // The cases cover a second before the epoch, a leap day and fractions whose trailing zeros are
  // dropped.
  for (const auto& c : cases) {
    Time t{c.sec, c.nsec};
    EXPECT_EQ(FormatTime(t), c.text);
    // Parsing the formatted text must give back the same instant, nanoseconds included.
    auto back = ParseTime(c.text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, t) << c.text;
  }
}

TEST(MemoryTime, AnyOffsetReadsAsTheSameInstant) {
  auto utc = *ParseTime("2026-01-02T03:04:05Z");
  EXPECT_EQ(*ParseTime("2026-01-02T05:04:05+02:00"), utc);
  EXPECT_EQ(*ParseTime("2026-01-01T22:34:05-04:30"), utc);
  // ".120" at +01:00 comes back in UTC as ".12Z".
  EXPECT_EQ(FormatTime(*ParseTime("2026-01-02T04:04:05.120+01:00")), "2026-01-02T03:04:05.12Z");
  EXPECT_TRUE(ParseTime("0001-01-01T00:00:00Z")->IsZero());
  // The zero time written with an offset still reads as zero.
  EXPECT_TRUE(ParseTime("0001-01-01T01:00:00+01:00")->IsZero());
  EXPECT_TRUE(Time{}.IsZero());
}

TEST(MemoryTime, RefusesWhatIsNotRFC3339) {
  for (const char* bad : {"", "2026-01-02", "2026-01-02 03:04:05Z", "2026-01-02T03:04:05", "2026-02-30T00:00:00Z",
                          "2026-13-01T00:00:00Z", "2026-01-02T24:00:00Z", "2026-01-02T03:04:05.Z",
                          "2026-01-02T03:04:05.1234567890Z", "2026-01-02T03:04:05+0200", "2026-01-02T03:04:05Zx",
                          "yesterday"}) {
    auto r = ParseTime(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("parsing time \"")) << r.error().message();
  }
}

TEST(MemoryTime, TestClockReplacesNow) {
  {
    ScopedClockForTest clock([] { return Time{42, 7}; });
    EXPECT_EQ(Now(), (Time{42, 7}));
  }
  // Once the scope ends, Now reads the system clock again.
  EXPECT_GT(Now().unix_sec, 1700000000);
}

}  // namespace
}  // namespace nuvra::memory
