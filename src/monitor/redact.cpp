#include "monitor/redact.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/strings.h"

namespace nuvra::monitor {

namespace bj = boost::json;

void CapStrings(bj::value& v, std::size_t max_bytes) {
  switch (v.kind()) {
    case bj::kind::object:
      for (auto& kv : v.get_object()) CapStrings(kv.value(), max_bytes);
      break;
    case bj::kind::array:
      for (auto& e : v.get_array()) CapStrings(e, max_bytes);
      break;
    case bj::kind::string: {
      auto& js = v.get_string();
      if (js.size() <= max_bytes) break;
      std::string_view whole(js.data(), js.size());
      std::string cut(base::CutBytes(whole, max_bytes));
      cut += fmt::format("…[cut: {} bytes]", whole.size());
      js = cut;
      break;
    }
    default:
      break;
  }
}

}  // namespace nuvra::monitor
