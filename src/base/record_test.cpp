/*
 * Tests the record codec end to end: each test parses JSON text with Parse, decodes it into a
 * described struct, and checks the fields or the re-encoded Write output. Together they cover the
 * decoding rules (defaults kept, case-insensitive keys, later duplicates win, null), error
 * messages naming the dotted and indexed path, refusal at the exact bounds of each integer and
 * float width, depth refusal for nested records and raw values, and encoding order with omitted
 * empty fields.
 */
#include "base/record.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace nuvra::base::json {
namespace {

// Element record for Outer::items; it declares no json_name, so keys match its field names exactly
// or ignoring case.
struct Inner {
  std::string name;
  bool on = false;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (name, on))

struct Outer {
  // The decode cases expect 18765 back whenever "port" is absent or null, since Decode starts from
  // a value-initialized Outer.
  int port = 18765;
  std::string host = "127.0.0.1";
  std::vector<Inner> items;
  std::optional<int> limit;
  std::map<std::string, std::string> env;
  std::string note;
  std::string rename_me;

  // Only rename_me gets another key; every other member name passes through, so its key in JSON is
  // "renamed".
  static std::string_view json_name(std::string_view m) {
    return m == "rename_me" ? std::string_view("renamed") : m;
  }
  // rename_me is not listed, which is why an empty "renamed":"" still appears in the encoded
  // output below.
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
  // {"port": 8.0} decodes to 8 because the double branch accepts values where trunc(d) == d.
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
  // The top-level [] case has an empty path, which the error prints as "value".
  for (const auto& c : cases) {
    auto r = Decode<Outer>(*Parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(r.error().Is(kInvalidArgument));
  }
}

// One field per width sends each bound through the int64, uint64 and double branches of
// DecodeValue.
struct Widths {
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::uint32_t u32 = 0;
  std::int8_t i8 = 0;
  std::uint8_t u8 = 0;
  float f32 = 0;
};
BOOST_DESCRIBE_STRUCT(Widths, (), (i64, u64, i32, u32, i8, u8, f32))

TEST(Record, IntegersDecodeExactlyOrAreRefusedAtTheEdges) {
  struct Case {
    const char* field;
    const char* number;
    const char* want;  // the field encoded back; nullptr: refused
  } cases[] = {
      {"i64", "9223372036854775807", "9223372036854775807"},
      {"i64", "-9223372036854775808", "-9223372036854775808"},
      {"i64", "9223372036854775808", nullptr},
      // 2^63 as a double: (double)INT64_MAX rounds up to it.
      {"i64", "9223372036854775808.0", nullptr},
      {"i64", "9.3e18", nullptr},
      {"i64", "9223372036854774784.0", "9223372036854774784"},  // the largest double below 2^63
      {"i64", "-9223372036854775808.0", "-9223372036854775808"},
      {"i64", "-9223372036854777856.0", nullptr},  // the next double below -2^63
      {"u64", "18446744073709551615", "18446744073709551615"},
      {"u64", "18446744073709551616", nullptr},  // read as the double 2^64
      {"u64", "1.8446744073709552e19", nullptr},
      {"u64", "18446744073709549568.0", "18446744073709549568"},
      {"u64", "-1", nullptr},
      {"u64", "-1.0", nullptr},
      {"u64", "-0.0", "0"},
      {"i32", "2147483647.0", "2147483647"},
      {"i32", "2147483648", nullptr},
      {"i32", "2147483648.0", nullptr},
      {"i32", "-2147483648.0", "-2147483648"},
      {"i32", "-2147483649", nullptr},
      {"i32", "-2147483649.0", nullptr},
      {"u32", "4294967295.0", "4294967295"},
      {"u32", "4294967296", nullptr},
      {"u32", "4294967296.0", nullptr},
      {"u32", "-1", nullptr},
      {"i8", "127", "127"},
      {"i8", "-128.0", "-128"},
      {"i8", "128", nullptr},
      {"i8", "128.0", nullptr},
      {"i8", "-129", nullptr},
      {"u8", "255.0", "255"},
      {"u8", "256", nullptr},
      {"u8", "-1.0", nullptr},
      {"f32", "3e38", "3.0000000054977558e+38"},
      {"f32", "1e39", nullptr},
      {"f32", "-1e39", nullptr},
  };
  for (const auto& c : cases) {
    // E.g. {"u64": 18446744073709551616}: too large for uint64, Boost.JSON reads it as the double
    // 2^64, and DoubleFits refuses it because its upper bound 2^64 is exclusive.
    const std::string text = fmt::format(R"({{"{}": {}}})", c.field, c.number);
    auto v = Parse(text);
    ASSERT_TRUE(v) << text;
    auto r = Decode<Widths>(*v);
    if (c.want == nullptr) {
      ASSERT_FALSE(r) << text << " decoded as " << Write(Encode(*r));
      EXPECT_TRUE(r.error().Is(kInvalidArgument));
      // A top-level key's path is the key itself, so each refusal message begins with the field
      // name.
      EXPECT_TRUE(r.error().message().starts_with(fmt::format("cannot decode {}: ", c.field))) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    // Accepted values are checked by encoding back: signed fields widen to int64, unsigned to
    // uint64, and f32 to double, which shows the float's rounding of 3e38.
    EXPECT_EQ(Write(Encode(*r).as_object().at(c.field)), c.want) << text;
  }
}

struct Node {
  std::vector<Node> kids;
};
// Each record level is an object holding an array, so the JSON nests about twice as deep as the
// record does.
BOOST_DESCRIBE_STRUCT(Node, (), (kids))

struct Anything {
  boost::json::value any;
};
BOOST_DESCRIBE_STRUCT(Anything, (), (any))

// {"kids":[{"kids":[...]}]}, `levels` records deep (twice as many JSON levels),
// built without recursion.
boost::json::value DeepNodes(int levels) {
  // The innermost node has an empty kids array; each pass of the loop wraps the value in a new
  // array and object.
  boost::json::value v = boost::json::object{{"kids", boost::json::array{}}};
  for (int i = 1; i < levels; ++i) {
    boost::json::array kids;
    kids.push_back(std::move(v));
    boost::json::object o;
    o["kids"] = std::move(kids);
    v = std::move(o);
  }
  return v;
}

TEST(Record, DeepValuesAreRefusedNotOverflowed) {
  EXPECT_TRUE(Decode<Node>(DeepNodes(kMaxDepth / 2)));
  // 10000 records is refused by the depth check in DecodeValue, well before recursion could
  // overflow.
  auto deep = Decode<Node>(DeepNodes(10000));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().message().ends_with(": nested too deeply")) << deep.error().message().substr(0, 80);
  boost::json::object holder;
  holder["any"] = DeepNodes(10000);
  auto any = Decode<Anything>(holder);
  ASSERT_FALSE(any);
  // A bj::value field is measured with DeeperThan before it is copied, so the error names the
  // field itself rather than a path inside it.
  EXPECT_EQ(any.error().message(), "cannot decode any: nested too deeply");
  EXPECT_TRUE(Decode<Anything>(boost::json::object{{"any", DeepNodes(kMaxDepth / 2)}}));
}

TEST(Record, EncodeKeepsFieldOrderAndOmitsEmpty) {
  Outer o;
  o.items.push_back({"a", true});
  // On a default Outer, limit is an empty optional and env and note are empty, so all three are
  // left out.
  EXPECT_EQ(Write(Encode(o)),
            R"({"port":18765,"host":"127.0.0.1","items":[{"name":"a","on":true}],"renamed":""})");
  o.limit = 3;
  o.note = "n";
  // Inserted with b first, yet encoded with a first, because std::map iterates in ascending key
  // order.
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
