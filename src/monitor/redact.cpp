#include "monitor/redact.h"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"

namespace nuvra::monitor {

namespace bj = boost::json;

void CutString(bj::string& js, std::size_t max_bytes) {
  if (js.size() <= max_bytes) return;
  std::string_view whole(js.data(), js.size());
  std::string cut(base::CutBytes(whole, max_bytes));
  cut += fmt::format("…[cut: {} bytes]", whole.size());
  js = cut;
}

namespace {

void CapAt(bj::value& v, std::size_t max_bytes, int depth) {
  if (v.is_structured() && depth >= base::json::kMaxWalkDepth) {
    v = "…[cut: too deep]";
    return;
  }
  switch (v.kind()) {
    case bj::kind::object:
      for (auto& kv : v.get_object()) CapAt(kv.value(), max_bytes, depth + 1);
      break;
    case bj::kind::array:
      for (auto& e : v.get_array()) CapAt(e, max_bytes, depth + 1);
      break;
    case bj::kind::string:
      CutString(v.get_string(), max_bytes);
      break;
    default:
      break;
  }
}

}  // namespace

void CapStrings(bj::value& v, std::size_t max_bytes) { CapAt(v, max_bytes, 0); }

std::string CutText(std::string_view s, std::size_t max_encoded) {
  // A byte takes at most six characters escaped: a text that fits even so
  // needs no quoting to tell.
  if (6 * s.size() + 2 <= max_encoded) return std::string(s);
  // The JSON form is never shorter than the text and its quotes.
  if (s.size() + 2 <= max_encoded && base::json::QuoteString(s).size() <= max_encoded) return std::string(s);
  const std::string marker = fmt::format("…[cut: {} bytes]", s.size());
  const std::size_t marker_size = base::json::QuoteString(marker).size() - 2;
  if (marker_size + 2 > max_encoded) return {};
  const std::size_t budget = max_encoded - marker_size;
  // The JSON form of a prefix grows with the prefix: find the longest that
  // fits.
  std::size_t lo = 0, hi = std::min(s.size(), budget);
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    if (base::json::QuoteString(base::CutBytes(s, mid)).size() <= budget)
      lo = mid;
    else
      hi = mid - 1;
  }
  return std::string(base::CutBytes(s, lo)) + marker;
}

}  // namespace nuvra::monitor
