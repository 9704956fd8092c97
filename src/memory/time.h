// Points in time as the memory document stores them: RFC 3339 text in UTC
// with up to nine fraction digits (trailing zeros dropped, none when zero);
// any offset is accepted when read. The clock is replaceable for tests.
// Thread contract: pure functions, except the process-wide test clock.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nuvra::memory {

// An instant: whole seconds since the Unix epoch and the nanoseconds past
// them (0..999999999). Years 0 to 9999 can be written. The zero value is
// midnight of 1 January of year 1, UTC: the value of a time a document left
// out, so that "missing" and "written as the zero time" read alike.
struct Time {
  static constexpr std::int64_t kZeroUnix = -62135596800;
  std::int64_t unix_sec = kZeroUnix;
  std::int32_t nsec = 0;

  bool IsZero() const { return unix_sec == kZeroUnix && nsec == 0; }
  auto operator<=>(const Time&) const = default;
  bool operator==(const Time&) const = default;

  static Time FromSystem(std::chrono::system_clock::time_point tp);
};

// "2026-01-02T03:04:05.5Z".
std::string FormatTime(const Time& t);
// RFC 3339 with a "Z" or "+hh:mm"/"-hh:mm" offset and an optional fraction
// of 1 to 9 digits; the result is the same instant. Error:
// "parsing time <quoted text> as RFC 3339: <reason>".
base::Result<Time> ParseTime(std::string_view text);

// The current time in UTC, from the test clock when one is installed.
Time Now();

// Test-only: replaces Now for the lifetime of the object.
class ScopedClockForTest {
 public:
  explicit ScopedClockForTest(std::function<Time()> clock);
  ~ScopedClockForTest();
  ScopedClockForTest(const ScopedClockForTest&) = delete;
  ScopedClockForTest& operator=(const ScopedClockForTest&) = delete;

 private:
  std::function<Time()> previous_;
};

}  // namespace nuvra::memory
