/*
 * Converts between Time, an instant held as seconds and nanoseconds, and RFC 3339 text, and
 * supplies the current time. FromSystem and FormatTime split values with floor division, so
 * instants before 1970 keep nsec non-negative and the time of day in 0..86399. ParseTime checks
 * the fixed-width date and time, an optional fraction and a required zone, then folds the offset
 * into the UTC seconds. Now reads a process-wide test clock under clock_mu, which
 * ScopedClockForTest installs and its destructor puts back.
 */
#include "memory/time.h"

#include <mutex>

#include <fmt/format.h>

#include "base/strings.h"

namespace nuvra::memory {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

std::mutex clock_mu;
std::function<Time()> test_clock;  // guarded by clock_mu

// Rounds toward negative infinity, unlike plain division: FloorDiv(-1, 86400) is -1 where -1 /
// 86400 is 0, so second -1 lands on day -1 at 86399 seconds, 23:59:59.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Reads exactly n digits at text[pos].
bool Digits(std::string_view text, std::size_t pos, std::size_t n, int* out) {
  if (pos + n > text.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  Time t;
  // For ns = -500000000, unix_sec becomes -1 and nsec 500000000, so nsec stays in 0..999999999.
  t.unix_sec = FloorDiv(ns, 1'000'000'000);
  t.nsec = static_cast<std::int32_t>(ns - t.unix_sec * 1'000'000'000);
  return t;
}

std::string FormatTime(const Time& t) {
  namespace ch = std::chrono;
  std::int64_t days = FloorDiv(t.unix_sec, kSecondsPerDay);
  std::int64_t rest = t.unix_sec - days * kSecondsPerDay;
  ch::year_month_day ymd{ch::sys_days{ch::days{days}}};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                rest / 3600, rest / 60 % 60, rest % 60);
  if (t.nsec != 0) {
    // Nine zero-padded digits with the trailing zeros then dropped: 500000000 gives "5" and 1000
    // gives "000001". The loop ends because nsec is nonzero.
    std::string frac = fmt::format("{:09}", t.nsec);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "Z";
  return out;
}

base::Result<Time> ParseTime(std::string_view text) {
  namespace ch = std::chrono;
  auto bad = [&](std::string_view why) {
    return base::Failf("parsing time {} as RFC 3339: {}", base::Quote(text), why);
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Each size check comes before the separator it guards, and Digits checks its own bounds, so
  // short text fails here without reading past the end.
  if (!Digits(text, 0, 4, &year) || text.size() < 5 || text[4] != '-' || !Digits(text, 5, 2, &month) ||
      text.size() < 8 || text[7] != '-' || !Digits(text, 8, 2, &day) || text.size() < 11 || text[10] != 'T' ||
      !Digits(text, 11, 2, &hour) || text.size() < 14 || text[13] != ':' || !Digits(text, 14, 2, &minute) ||
      text.size() < 17 || text[16] != ':' || !Digits(text, 17, 2, &second))
    return bad("not in the form YYYY-MM-DDThh:mm:ss");
  ch::year_month_day ymd{ch::year{year}, ch::month{static_cast<unsigned>(month)},
                         ch::day{static_cast<unsigned>(day)}};
  // Rejects dates such as 2026-02-30 and month 13, while 2000-02-29 passes.
  if (!ymd.ok()) return bad("day out of range");
  if (hour > 23 || minute > 59 || second > 59) return bad("time of day out of range");
  std::size_t pos = 19;
  std::int32_t nsec = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    std::size_t n = pos - start;
    if (n == 0 || n > 9) return bad("fraction must have 1 to 9 digits");
    int v = 0;
    // The n digits were just scanned, so this cannot fail.
    Digits(text, start, n, &v);
    // Scales to nanoseconds: ".12" reads 12, then becomes 120000000.
    for (std::size_t i = n; i < 9; ++i) v *= 10;
    nsec = v;
  }
  std::int64_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    // The colon is required, so "+0200" fails.
    if (!Digits(text, pos + 1, 2, &oh) || text.size() < pos + 4 || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, &om))
      return bad("bad time zone offset");
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    // Subtracted below: 05:04:05+02:00 becomes 03:04:05 UTC.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing time zone offset");
  }
  if (pos != text.size()) return bad("extra text after the time");
  Time t;
  t.unix_sec = ch::sys_days{ymd}.time_since_epoch().count() * kSecondsPerDay + hour * 3600 + minute * 60 +
               second - offset;
  t.nsec = nsec;
  return t;
}

Time Now() {
  {
    std::lock_guard l(clock_mu);
    // The test clock is called while clock_mu is held.
    if (test_clock) return test_clock();
  }
  return Time::FromSystem(std::chrono::system_clock::now());
}

ScopedClockForTest::ScopedClockForTest(std::function<Time()> clock) {
  std::lock_guard l(clock_mu);
  // Keeps the replaced clock, empty or from another scope, for the destructor to reinstall.
  previous_ = std::move(test_clock);
  test_clock = std::move(clock);
}

ScopedClockForTest::~ScopedClockForTest() {
  std::lock_guard l(clock_mu);
  test_clock = std::move(previous_);
}

}  // namespace nuvra::memory
