#include "monitor/redact.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/json.h"

namespace nuvra::monitor {
namespace {

namespace bj = boost::json;

TEST(CapStrings, LongTextsAreCutOnCharacterBoundariesAndMarked) {
  bj::value v = {{"short", std::string(8, 'a')},
                 {"exact", std::string(8, 'b')},
                 {"long", std::string(9, 'c')},
                 {"cjk", "错错错"},  // 9 bytes; a cut at 8 keeps two characters
                 {"list", bj::array{std::string(20, 'd'), 5}}};
  CapStrings(v, 8);
  EXPECT_EQ(base::json::Write(v),
            R"({"short":"aaaaaaaa","exact":"bbbbbbbb","long":"cccccccc…[cut: 9 bytes]","cjk":"错错…[cut: 9 bytes]",)"
            R"("list":["dddddddd…[cut: 20 bytes]",5]})");
}

TEST(CapStrings, DeepValuesAreCutNotOverflowed) {
  bj::value v = bj::string(std::string(100, 'x'));
  for (int i = 0; i < 10000; ++i) {
    bj::array a;
    a.push_back(std::move(v));
    v = std::move(a);
  }
  CapStrings(v, 8);
  const bj::value* p = &v;
  int levels = 0;
  while (p->is_array()) {
    p = &p->get_array().at(0);
    ++levels;
  }
  EXPECT_EQ(levels, base::json::kMaxWalkDepth);
  EXPECT_EQ(p->as_string(), "…[cut: too deep]");
}

}  // namespace
}  // namespace nuvra::monitor
