// Property: for any bytes our parser accepts, the writer's output (compact
// and indented) is valid UTF-8, parses again, and gives the same value; and
// writing it once more changes nothing. "The same" for numbers is
// the same number: a double with an integral value is written without a
// fraction (1.0 as 1, -0.0 as -0) and reads back as an integer, and a long
// decimal may read back a few units in the last place off.
#include <cmath>
#include <cstdint>
#include <string>

#include <boost/json/value.hpp>

#include "base/json.h"
#include "fuzz/fuzz_util.h"

using nuvra::fuzz::Check;
namespace json = nuvra::base::json;
namespace bj = boost::json;

namespace {

// long double holds every int64, uint64 and double exactly, so this is an
// exact comparison of the two numbers.
template <class Int>
bool SameNumber(double d, Int i) {
  return static_cast<long double>(d) == static_cast<long double>(i);
}

// The parser reads long decimal numbers to within a few units in the last
// place rather than exactly (the library's number reading in this version),
// so a double written in its shortest form may read back a hair off.
bool CloseDouble(double a, double b) {
  if (a == b) return true;
  const double scale = std::fabs(a) > std::fabs(b) ? std::fabs(a) : std::fabs(b);
  return std::fabs(a - b) <= scale * 1e-15;
}

bool Same(const bj::value& a, const bj::value& b) {
  if (a.is_double() && b.is_double()) return CloseDouble(a.get_double(), b.get_double());
  if (a.is_double() && b.is_int64()) return SameNumber(a.get_double(), b.get_int64());
  if (a.is_double() && b.is_uint64()) return SameNumber(a.get_double(), b.get_uint64());
  if (b.is_double() && !a.is_double()) return Same(b, a);
  if (a.is_array() && b.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!Same(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object() && b.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    auto it = y.begin();
    for (const auto& [k, v] : x) {
      if (it->key() != k || !Same(v, it->value())) return false;
      ++it;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::Parse(text);
  if (!v) return 0;
  for (bool indent : {false, true}) {
    const std::string out = indent ? json::WriteIndent(*v) : json::Write(*v);
    Check(nuvra::fuzz::ValidUtf8(out), "writer output is valid UTF-8", out);
    auto again = json::Parse(out);
    Check(again.has_value(), "writer output parses again", out);
    Check(Same(*v, *again), "writer output reads back as the same value", out);
    // Written once, the text is a fixed point (the first write may still
    // turn -0.0 into -0, which reads back as the integer 0).
    const std::string twice = indent ? json::WriteIndent(*again) : json::Write(*again);
    auto third = json::Parse(twice);
    Check(third.has_value() && (indent ? json::WriteIndent(*third) : json::Write(*third)) == twice,
          "a written text written again stays the same", twice);
  }
  return 0;
}
