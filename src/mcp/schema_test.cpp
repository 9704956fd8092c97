/*
 * Tests that a described record turns into the expected JSON Schema text, including the renaming,
 * description and omitempty hooks and nested records. The tests then run the validator over
 * argument objects and check the exact first-violation message for each case. Further tests cover
 * keywords used only by hand-written schemas, the refusal of NaN and infinities, and deep nesting
 * that is rejected without overflowing the stack.
 */
#include "mcp/schema.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace nuvra::mcp {
namespace {

// A nested record, used to show that records recurse into a closed object schema with their own
// required list.
struct Inner {
  std::string path;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (path))

struct Args {
  std::string query;
  std::int64_t limit = 0;
  // std::optional, so it is left out of "required" and its schema is that of the inner bool.
  std::optional<bool> regex;
  double weight = 0;
  // Listed by json_omitempty, so it is not required. As a vector, its type also admits null.
  std::vector<std::string> globs;
  // A map from text becomes an object whose additionalProperties carry the integer schema of its
  // values.
  std::map<std::string, int> counts;
  // A raw JSON value gets the empty schema {}, which accepts anything.
  boost::json::value extra;
  Inner where;
  std::string source_path;

  // Only source_path is renamed, to sourcePath; every other member keeps its own name as its key.
  static std::string_view json_name(std::string_view m) { return m == "source_path" ? "sourcePath" : m; }
  static bool json_omitempty(std::string_view m) { return m == "globs"; }
  static std::string_view json_description(std::string_view m) {
    if (m == "query") return "Text to find";
    if (m == "source_path") return "Where <from>";
    return {};
  }
};
BOOST_DESCRIBE_STRUCT(Args, (), (query, limit, regex, weight, globs, counts, extra, where, source_path))

TEST(SchemaTest, DerivedFromRecord) {
  // Properties appear in the member order given to BOOST_DESCRIBE_STRUCT. "required" leaves out
  // regex (optional) and globs (omitempty).
  EXPECT_EQ(base::json::Write(SchemaFor<Args>()),
            R"({"type":"object","properties":{)"
            R"("query":{"type":"string","description":"Text to find"},)"
            R"("limit":{"type":"integer"},"regex":{"type":"boolean"},"weight":{"type":"number"},)"
            R"("globs":{"type":["null","array"],"items":{"type":"string"}},)"
            R"("counts":{"type":"object","additionalProperties":{"type":"integer"}},)"
            R"("extra":{},)"
            R"("where":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"],"additionalProperties":false},)"
            R"("sourcePath":{"type":"string","description":"Where \u003cfrom\u003e"}},)"
            R"("required":["query","limit","weight","counts","extra","where","sourcePath"],)"
            R"("additionalProperties":false})");
}

struct Empty {};
BOOST_DESCRIBE_STRUCT(Empty, (), ())

TEST(SchemaTest, EmptyRecordIsAClosedObject) {
  // With no fields, the schema has no "required" key at all, but it is still closed to extra
  // properties.
  EXPECT_EQ(base::json::Write(SchemaFor<Empty>()), R"({"type":"object","properties":{},"additionalProperties":false})");
}

TEST(SchemaTest, Validate) {
  bj::object schema = SchemaFor<Args>();
  // Gives every required property a valid value. Each case appends keys to it, and the "limit":"3"
  // case shows that a repeated key takes the later value.
  std::string ok = R"("query":"q","limit":1,"weight":0.5,"counts":{},"extra":null,"where":{"path":"a"},"sourcePath":"s")";
  struct Case {
    std::string args;
    std::optional<std::string> violation;
  } cases[] = {
      {"{" + ok + "}", std::nullopt},
      {"{" + ok + R"(,"globs":null,"regex":true,"limit":2.0})", std::nullopt},
      {"{" + ok + R"(,"globs":["a",1]})", R"(property "globs[1]": want string, got integer)"},
      {"{" + ok + R"(,"bogus":1})", R"(value: unexpected property "bogus")"},
      {"{" + ok + R"(,"limit":"3"})", R"(property "limit": want integer, got string)"},
      {"{" + ok + R"(,"limit":1.5})", R"(property "limit": want integer, got number)"},
      {"{" + ok + R"(,"counts":{"x":"y"}})", R"(property "counts.x": want integer, got string)"},
      {"{" + ok + R"(,"where":{}})", R"(property "where": missing required property "path")"},
      {R"({"limit":1})", R"(value: missing required property "query")"},
      {"[]", "value: want object, got array"},
  };
  for (const auto& c : cases) {
    auto v = base::json::Parse(c.args);
    ASSERT_TRUE(v) << c.args;
    EXPECT_EQ(Validate(schema, *v), c.violation) << c.args;
  }
}

TEST(SchemaTest, ValidateKeywordsOfHandWrittenSchemas) {
  auto schema = base::json::Parse(
      R"({"type":"object","properties":{"mode":{"enum":["a","b"]},"n":{"type":"number","minimum":1,"maximum":3},)"
      R"("s":{"type":"string","maxLength":2}}})");
  ASSERT_TRUE(schema);
  const bj::object& s = schema->get_object();
  // "other" passes because this schema has no additionalProperties. "éé" is four bytes of UTF-8
  // but only two characters, so it meets maxLength 2.
  EXPECT_EQ(Validate(s, *base::json::Parse(R"({"mode":"a","n":2,"s":"éé","other":1})")), std::nullopt);
  EXPECT_EQ(Validate(s, *base::json::Parse(R"({"mode":"c"})")), R"(property "mode": value "c" is not one of ["a","b"])");
  EXPECT_EQ(Validate(s, *base::json::Parse(R"({"n":0})")), R"(property "n": 0 is less than the minimum 1)");
  EXPECT_EQ(Validate(s, *base::json::Parse(R"({"n":4})")), R"(property "n": 4 is more than the maximum 3)");
  EXPECT_EQ(Validate(s, *base::json::Parse(R"({"s":"abc"})")), R"(property "s": text longer than 2 characters)");
}

// The finiteness check comes before every other keyword, so NaN fails even under the empty schema
// and against bounds it would slip past in comparisons. -1e308 is finite and passes.
TEST(SchemaTest, NonFiniteNumbersNeverPass) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* schema;
    double value;
    bool ok;
  } cases[] = {
      {R"({"type":"number","minimum":0,"maximum":10})", nan, false},
      {R"({"type":"number","minimum":0,"maximum":10})", 5, true},
      {R"({"type":"number"})", nan, false},
      {R"({"type":"number"})", inf, false},
      {R"({"type":"number"})", -inf, false},
      {R"({"type":["number","null"]})", nan, false},
      {R"({"type":"integer"})", inf, false},
      {R"({"maximum":10})", nan, false},
      {R"({})", nan, false},
      {R"({})", -1e308, true},
  };
  for (const auto& c : cases) {
    const auto schema = base::json::Parse(c.schema);
    ASSERT_TRUE(schema);
    const auto err = Validate(schema->as_object(), boost::json::value(c.value));
    EXPECT_EQ(!err.has_value(), c.ok) << c.schema << " " << c.value << ": " << err.value_or("");
  }
  // A NaN nested in an object is reported at its own path, before its minimum is looked at.
  const auto in_object = base::json::Parse(R"({"type":"object","properties":{"w":{"type":"number","minimum":1}}})");
  EXPECT_EQ(Validate(in_object->as_object(), boost::json::object{{"w", nan}}),
            "property \"w\": not a finite number");
}

// Builds from the inside out and moves each level into the next one, so building needs no
// recursion. The error's path prefix grows with the depth, which is why only the ending is
// compared and only the first 80 characters are printed.
TEST(SchemaTest, DeepValuesAreRefusedNotOverflowed) {
  // A schema and a value that both nest 10000 arrays, built without
  // recursion, as a bridged peer's schema and code might.
  boost::json::value schema = boost::json::object{{"type", "integer"}};
  boost::json::value v = 1;
  for (int i = 0; i < 10000; ++i) {
    boost::json::object s;
    s["type"] = "array";
    s["items"] = std::move(schema);
    schema = std::move(s);
    boost::json::array a;
    a.push_back(std::move(v));
    v = std::move(a);
  }
  const auto err = Validate(schema.as_object(), v);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->ends_with(": nested too deeply")) << err->substr(0, 80);
}

}  // namespace
}  // namespace nuvra::mcp
