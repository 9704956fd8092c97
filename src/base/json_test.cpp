#include "base/json.h"

#include <cstdint>
#include <string>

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

// Plain runs are scanned 32 or 16 bytes at a time (the wider blocks for
// texts of 64 bytes and more): every byte that needs an escape or a check
// must be seen wherever it falls within a block of either width.
TEST(JsonWrite, EveryByteIsSeenAtEveryOffsetOfALongRun) {
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    const std::string alone = Write(boost::json::value(one));  // the byte-by-byte path
    const std::string inner = alone.substr(1, alone.size() - 2);
    for (std::size_t at = 0; at < 70; ++at) {
      const std::string text = std::string(at, 'a') + one + std::string(40, 'z');
      EXPECT_EQ(Write(boost::json::value(text)),
                "\"" + std::string(at, 'a') + inner + std::string(40, 'z') + "\"")
          << "byte " << b << " at " << at;
    }
  }
}

// Several stops in one stretch of plain text, characters of every width
// across the writer's block boundaries: a long text escapes as its pieces
// do one by one (each short enough for the byte-by-byte path).
TEST(JsonWrite, LongTextsEscapeAsTheirPiecesDo) {
  const std::string pieces[] = {"a", "bc", "\n", "\"", "<", "&", "\x01", "\\", "中", "\xf0\x9f\x98\x80",
                                "\xe2\x80\xa8", "\xc3\xa9", "\xff", std::string(40, 'q'), std::string(70, 'r')};
  const auto inner = [](const std::string& t) {
    const std::string w = Write(boost::json::value(t));
    return w.substr(1, w.size() - 2);
  };
  std::uint32_t seed = 11;
  const auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 400; ++round) {
    std::string text, want;
    const std::size_t len = 64 + next() % 400;
    while (text.size() < len) {
      const std::string& p = pieces[next() % std::size(pieces)];
      text += p;
      want += inner(p);
    }
    ASSERT_EQ(Write(boost::json::value(text)), "\"" + want + "\"") << "round " << round;
  }
}

// The writer sizes its output for plain text and grows it only when escapes
// need more: texts of every length up to a few blocks past the first room,
// from plain to all escapes, appended after what the output already holds,
// must read back as they were.
TEST(JsonWrite, TextsThatOutgrowTheFirstRoomReadBackWhole) {
  const std::string pieces[] = {"a", "\n", "\"", "<", "\x01", "\\", "中", "\xe2\x80\xa8", "é", "z"};
  std::uint32_t seed = 7;
  const auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int escaped_share : {0, 10, 50, 100}) {
    for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 33u, 200u, 1000u, 4099u}) {
      std::string text;
      while (text.size() < len) {
        const bool plain = static_cast<int>(next() % 100) >= escaped_share;
        text += plain ? pieces[next() % 2 == 0 ? 0 : 9] : pieces[1 + next() % 8];
      }
      std::string out = "[1,";
      AppendQuoted(out, text);
      out += ']';
      auto back = Parse(out);
      ASSERT_TRUE(back.has_value()) << escaped_share << "% of " << len;
      const auto& arr = back->as_array();
      ASSERT_EQ(arr.size(), 2u);
      EXPECT_EQ(std::string_view(arr[1].as_string()), text) << escaped_share << "% of " << len;
    }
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

std::string Nested(int levels, std::string_view open, std::string_view leaf, std::string_view close) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += leaf;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

// An array nested `levels` deep, built without recursion (as code might).
boost::json::value DeepArray(int levels) {
  boost::json::value v = 1;
  for (int i = 0; i < levels; ++i) {
    boost::json::array a;
    a.push_back(std::move(v));
    v = std::move(a);
  }
  return v;
}

TEST(JsonParse, NestingIsBounded) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {Nested(kMaxDepth, "[", "1", "]"), true},
      {Nested(kMaxDepth + 1, "[", "1", "]"), false},
      {Nested(kMaxDepth, "{\"a\":", "1", "}"), true},
      {Nested(kMaxDepth + 1, "{\"a\":", "1", "}"), false},
      {Nested(kMaxDepth - 2, "[", "{\"a\":[]}", "]"), true},
      {Nested(kMaxDepth - 1, "[", "{\"a\":[]}", "]"), false},
      // Once accepted (the old limit): deep enough to overflow recursive walks.
      {Nested(9990, "[", "", "]"), false},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text.substr(0, 40) << " (" << c.text.size() << " bytes)";
    if (!c.ok && !v) {
      EXPECT_TRUE(v.error().message().starts_with("invalid JSON: "));
    }
  }
}

TEST(JsonParse, NonFiniteNumbersAreInvalid) {
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"1e400", false},  {"-1e400", false}, {"0e400", false}, {"-0e999", false},
      {"[1, 1e999]", false}, {R"({"a":{"b":[-1E400]}})", false},
      {"1e308", true},   {"-1.7976931348623157e308", true}, {"5e-324", true},
      {"1e-400", true},  // underflows to 0: finite
      {"0", true},       {"-0.0", true},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Wide values: the one bad number sits among more values than are ever
  // waiting on the checker's stack at once, early, late or nested.
  const auto wide = [](int bad, std::string_view deep) {
    std::string t = "[";
    for (int i = 0; i < 200; ++i) {
      if (i > 0) t += ',';
      t += i == bad ? "1e400" : (i % 3 == 0 ? R"({"k":[1.5,2]})" : "0.25");
    }
    t += R"(,{"deep":[[[)";
    t += deep;
    t += "]]]}]";
    return t;
  };
  std::vector<std::string> texts;
  for (int bad : {0, 70, 199}) texts.push_back(wide(bad, "1"));
  texts.push_back(wide(-1, "-1e999"));
  texts.push_back(wide(-1, "-1e99"));
  for (std::size_t i = 0; i < texts.size(); ++i) all.push_back({texts[i], i + 1 == texts.size()});
  for (const auto& c : all) {
    auto v = Parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (!c.ok && !v) {
      EXPECT_EQ(v.error().message(), "invalid JSON: number out of range") << c.text;
      EXPECT_TRUE(v.error().Is(kNumberOutOfRange));
      EXPECT_TRUE(v.error().Is(kInvalidArgument));
    }
  }
}

TEST(JsonWrite, DeepValuesBuiltInCodeAreCutNotOverflowed) {
  const boost::json::value deep = DeepArray(10000);
  const std::string cut = Nested(kMaxWalkDepth, "[", "null", "]");
  EXPECT_EQ(Write(deep), cut);
  EXPECT_EQ(Write(SortedKeys(deep)), cut);
  const std::string indented = WriteIndent(deep);
  EXPECT_TRUE(Parse(Write(DeepArray(kMaxDepth))).has_value());
  EXPECT_EQ(Write(DeepArray(kMaxWalkDepth)), Nested(kMaxWalkDepth, "[", "1", "]"));
  EXPECT_NE(indented.find("null"), std::string::npos);
  EXPECT_TRUE(DeeperThan(deep, kMaxWalkDepth));
  EXPECT_FALSE(DeeperThan(DeepArray(kMaxDepth), kMaxDepth));
  EXPECT_TRUE(DeeperThan(DeepArray(kMaxDepth + 1), kMaxDepth));
  EXPECT_FALSE(DeeperThan(boost::json::value(1), 0));
}

}  // namespace
}  // namespace nuvra::base::json
