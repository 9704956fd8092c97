#include "base/json_scratch.h"

#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/json.h"

namespace nuvra::base::json {
namespace {

// Whatever the text, the scratch parse answers as Parse does: the same value,
// or the same error with the same kinds.
TEST(ParseScratch, AnswersAsParse) {
  const std::string deep_ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  const std::string too_deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  std::string many = "{";
  for (int i = 0; i < 200; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\":{\"k\":\"v" + std::to_string(i) + "\"}";
  many += "}";
  const std::string big = "{\"text\":\"" + std::string(100000, 'x') + "\"}";
  const std::string cases[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":{"path":"a"}}})",
      R"([1,2.5,"x",null,true,{"a":[]}])",
      R"({"a":1,"a":2})",
      "\"\\u00e9\\ud83d\\ude00\"",
      "  17  ",
      deep_ok,
      many,
      big,
      // refused
      too_deep,
      R"({"id":1e400})",
      R"([-1e400])",
      R"({"x":{"y":[0e400]}})",
      R"({"a":)",
      R"({"a":1} x)",
      "",
      "[1,]",
      "\"\xff\"",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    auto want = Parse(text);
    auto got = ParseScratch(text);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
      EXPECT_EQ(Write(*got), Write(*want));
    } else {
      EXPECT_EQ(got.error().message(), want.error().message());
      EXPECT_EQ(got.error().Is(kNumberOutOfRange), want.error().Is(kNumberOutOfRange));
      EXPECT_EQ(got.error().Is(kInvalidArgument), want.error().Is(kInvalidArgument));
    }
  }
}

// The arena goes with the last value on it: copies and parts taken out
// outlive the parsed value, and what is assigned into a default value is
// on the default storage.
TEST(ParseScratch, PartsOutliveTheParsedValue) {
  boost::json::value part;
  boost::json::value copy;
  {
    auto v = ParseScratch(R"({"params":{"arguments":{"path":")" + std::string(2000, 'p') + R"("}}})");
    ASSERT_TRUE(v.has_value());
    EXPECT_FALSE(v->storage() == boost::json::storage_ptr());
    boost::json::value& args = v->at("params").at("arguments");
    copy = args;  // assigned: onto the default storage
    boost::json::value moved(std::move(args));  // constructed: keeps the arena
    part = boost::json::value(std::move(moved));
  }
  EXPECT_TRUE(copy.storage() == boost::json::storage_ptr());
  EXPECT_EQ(part.at("path").as_string().size(), 2000u);
  EXPECT_EQ(copy, part);
}

}  // namespace
}  // namespace nuvra::base::json
