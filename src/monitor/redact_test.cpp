#include "monitor/redact.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/redact.h"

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

// The monitor redacts and cuts in one walk: what it keeps must be what the
// redaction followed by the cut would leave, redacted texts cut too.
TEST(CapStrings, InOneWalkWithTheRedactionAsAfterIt) {
  bj::value deep = bj::object{{"token", "t0p"}, {"note", std::string(30, 'n')}};
  for (int i = 0; i < base::json::kMaxWalkDepth + 2; ++i) deep = bj::object{{"a", std::move(deep)}};
  const bj::value cases[] = {
      bj::object{{"password", 12345}, {"apiKey", bj::object{{"x", std::string(40, 'k')}}}, {"name", "read_link"}},
      bj::object{{"cmd", "curl -H 'Authorization: Bearer " + std::string(50, 't') + "' " + std::string(30, 'u')},
                 {"url", "https://bob:hunter2@example.com/" + std::string(40, 'p')},
                 {"pem", "-----BEGIN KEY-----\n" + std::string(60, 'm') + "\n-----END KEY-----"},
                 {"short", "a-b c:d"},
                 {"plain", std::string(70, 'q')}},
      bj::object{{"list", bj::array{"Bearer abc", bj::object{{"sessionId", "s"}}, std::string(20, 'd'), 5, nullptr}}},
      bj::array{"ftp://a:b@h", bj::array{"错错错错错", true}},
      deep,
      bj::value("Bearer " + std::string(20, 'z')),
  };
  for (const std::size_t cap : {std::size_t{8}, std::size_t{4096}}) {
    for (const bj::value& c : cases) {
      bj::value want = c;
      base::RedactSecrets(want);
      CapStrings(want, cap);
      bj::value got = c;
      base::RedactSecrets(got, cap, CutString);
      EXPECT_EQ(base::json::Write(got), base::json::Write(want)) << cap << " " << base::json::Write(c);
      if (c.is_object()) {
        bj::object o = c.get_object();
        base::RedactSecrets(o, cap, CutString);
        EXPECT_EQ(base::json::Write(bj::value(o)), base::json::Write(want)) << cap << " " << base::json::Write(c);
      }
    }
  }
}

}  // namespace
}  // namespace nuvra::monitor
