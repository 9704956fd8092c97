#include "base/json.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace nuvra::base::json {
namespace {

TEST(JsonWrite, EscapesLikeThePeersExpect) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nfeed\ttab\r", R"("line\nfeed\ttab\r")"},
      {"\b\f", R"("\b\f")"},
      {std::string("\x00\x1f", 2), R"("\u0000\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"中文", "\"中文\""},
      {"bad\xff" "byte", R"("bad\ufffdbyte")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"back\\slash", R"("back\\slash")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Write(boost::json::value(c.in)), c.out);
    // Whatever the input, the output parses.
    EXPECT_TRUE(Parse(Write(boost::json::value(c.in))).has_value());
  }
}

TEST(JsonWrite, Numbers) {
  struct Case {
    boost::json::value in;
    std::string out;
  } cases[] = {
      {boost::json::value(0), "0"},
      {boost::json::value(-42), "-42"},
      {boost::json::value(std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {boost::json::value(1.5), "1.5"},
      {boost::json::value(100.0), "100"},
      {boost::json::value(0.000001), "0.000001"},
      {boost::json::value(0.0000001), "1e-7"},
      {boost::json::value(1e21), "1e+21"},
      {boost::json::value(123456789.0), "123456789"},
      {boost::json::value(3.5e-5), "0.000035"},
  };
  for (const auto& c : cases) EXPECT_EQ(Write(c.in), c.out);
}

TEST(JsonWrite, IndentAndOrder) {
  boost::json::object o;
  o["b"] = 1;
  o["a"] = boost::json::array{1, "x", boost::json::object{}};
  o["empty"] = boost::json::array{};
  o["nested"] = boost::json::object{{"k", nullptr}};
  const char* want =
      "{\n"
      "  \"b\": 1,\n"
      "  \"a\": [\n"
      "    1,\n"
      "    \"x\",\n"
      "    {}\n"
      "  ],\n"
      "  \"empty\": [],\n"
      "  \"nested\": {\n"
      "    \"k\": null\n"
      "  }\n"
      "}";
  EXPECT_EQ(WriteIndent(o), want);
  EXPECT_EQ(Write(o), R"({"b":1,"a":[1,"x",{}],"empty":[],"nested":{"k":null}})");
  EXPECT_EQ(Write(SortedKeys(o)), R"({"a":[1,"x",{}],"b":1,"empty":[],"nested":{"k":null}})");
}

TEST(JsonParse, ErrorsAndKeyLookup) {
  EXPECT_FALSE(Parse("{").has_value());
  EXPECT_TRUE(Parse("{").error().message().starts_with("invalid JSON: "));
  auto v = Parse(R"({"Port": 1, "port": 2, "Host": "h"})");
  ASSERT_TRUE(v);
  const auto& o = v->get_object();
  EXPECT_EQ(FindKey(o, "port")->as_int64(), 2);  // exact match wins
  EXPECT_EQ(FindKey(o, "host")->as_string(), "h");
  EXPECT_EQ(FindKey(o, "missing"), nullptr);
}

}  // namespace
}  // namespace nuvra::base::json
