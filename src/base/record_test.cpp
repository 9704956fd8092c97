#include "base/record.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace nuvra::base::json {
namespace {

struct Inner {
  std::string name;
  bool on = false;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (name, on))

struct Outer {
  int port = 18765;
  std::string host = "127.0.0.1";
  std::vector<Inner> items;
  std::optional<int> limit;
  std::map<std::string, std::string> env;
  std::string note;
  std::string rename_me;

  static std::string_view json_name(std::string_view m) {
    return m == "rename_me" ? std::string_view("renamed") : m;
  }
  static bool json_omitempty(std::string_view m) { return m == "note" || m == "env"; }
};
BOOST_DESCRIBE_STRUCT(Outer, (), (port, host, items, limit, env, note, rename_me))

TEST(Record, DecodeRules) {
  struct Case {
    const char* json;
    int port;
    std::string host;
    std::size_t items;
  } cases[] = {
      {R"({})", 18765, "127.0.0.1", 0},                           // defaults stay
      {R"({"port": 80})", 80, "127.0.0.1", 0},
      {R"({"PORT": 81, "Host": "h"})", 81, "h", 0},               // case-insensitive
      {R"({"Port": 1, "port": 2})", 2, "127.0.0.1", 0},           // later key wins
      {R"({"port": 2, "Port": 1})", 1, "127.0.0.1", 0},
      {R"({"port": null, "items": null})", 18765, "127.0.0.1", 0},  // null leaves zero/default
      {R"({"items": [{"name": "a"}, {"NAME": "b", "on": true}], "unknown": 1})", 18765,
       "127.0.0.1", 2},
      {R"({"port": 8.0})", 8, "127.0.0.1", 0},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.json);
    ASSERT_TRUE(v) << c.json;
    auto r = Decode<Outer>(*v);
    ASSERT_TRUE(r) << c.json << ": " << r.error().message();
    EXPECT_EQ(r->port, c.port) << c.json;
    EXPECT_EQ(r->host, c.host) << c.json;
    EXPECT_EQ(r->items.size(), c.items) << c.json;
  }
}

TEST(Record, DecodeErrorsNameThePath) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"port": "80"})", "cannot decode port: expected integer, got string"},
      {R"({"port": 1.5})", "cannot decode port: number 1.5 is not an integer"},
      {R"({"items": [{"on": 1}]})", "cannot decode items[0].on: expected boolean, got number"},
      {R"([])", "cannot decode value: expected object, got array"},
  };
  for (const auto& c : cases) {
    auto r = Decode<Outer>(*Parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(r.error().Is(kInvalidArgument));
  }
}

TEST(Record, EncodeKeepsFieldOrderAndOmitsEmpty) {
  Outer o;
  o.items.push_back({"a", true});
  EXPECT_EQ(Write(Encode(o)),
            R"({"port":18765,"host":"127.0.0.1","items":[{"name":"a","on":true}],"renamed":""})");
  o.limit = 3;
  o.note = "n";
  o.env = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(Write(Encode(o)),
            R"({"port":18765,"host":"127.0.0.1","items":[{"name":"a","on":true}],"limit":3,)"
            R"("env":{"a":"1","b":"2"},"note":"n","renamed":""})");
  auto back = Decode<Outer>(Encode(o));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->limit, 3);
  EXPECT_EQ(back->env.at("a"), "1");
}

}  // namespace
}  // namespace nuvra::base::json
