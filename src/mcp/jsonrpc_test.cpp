/*
 * Checks the JSON-RPC layer against literal wire text. The checks cover exact id round-trips,
 * refusal of inexact or wrongly typed ids, message classification, error encoding and version
 * negotiation. The last test compares AppendCallToolResult's direct writing with the
 * encoder-plus-writer path for many tool results. It includes values nested around
 * base::json::kMaxWalkDepth.
 */
#include "mcp/jsonrpc.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "mcp/protocol.h"

namespace nuvra::mcp {
namespace {

// Dereferences the parse result without checking it, so every text passed in must be valid JSON.
bj::value J(std::string_view text) { return *base::json::Parse(text); }

TEST(JsonRpcTest, IdsRoundTripExactly) {
  for (std::string_view id : {"7", "\"7\"", "\"abc\"", "9007199254740993", "-1", "0", "18446744073709551615",
                              "9223372036854775807", "-9223372036854775808", "\"\"", "\"\u00e9\u003c\""}) {
    // Each id is tried in both a request shape and a response shape. The decoded id, ReplyId and
    // the re-encoded answer must all match the id as written. fmt::runtime is needed because the
    // shape is not a compile-time format string.
    for (std::string_view shape : {R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", R"({{"jsonrpc":"2.0","id":{},"result":{{}}}})"}) {
      const bj::value in = J(fmt::format(fmt::runtime(shape), id));
      auto m = jsonrpc::Decode(in);
      ASSERT_TRUE(m) << id;
      EXPECT_EQ(m->id, in.at("id"));
      EXPECT_EQ(jsonrpc::ReplyId(in), in.at("id"));
      EXPECT_EQ(base::json::Write(jsonrpc::EncodeResult(m->id, bj::object())),
                fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{}}}})", base::json::Write(in.at("id"))));
    }
  }
  // Integers keep their text.
  for (std::string_view id : {"18446744073709551615", "-9223372036854775808", "9007199254740993"})
    EXPECT_EQ(base::json::Write(J(fmt::format(R"({{"id":{}}})", id)).at("id")), id);
}

TEST(JsonRpcTest, InexactOrWrongTypedIdsAreRefused) {
  struct Case {
    std::string_view id;
    std::string_view error;
  } cases[] = {
      // Past 64 bits the parser rounds to a double; echoing it would change it.
      {"18446744073709551616", "id must be an integer within 64 bits"},
      {"-9223372036854775809", "id must be an integer within 64 bits"},
      {"1.5", "id must be an integer within 64 bits"},
      {"1.0", "id must be an integer within 64 bits"},
      {"1e2", "id must be an integer within 64 bits"},
      {"1e300", "id must be an integer within 64 bits"},
      {"{}", "id must be a string or a number"},
      {"[1]", "id must be a string or a number"},
      {"true", "id must be a string or a number"},
  };
  for (const auto& c : cases) {
    for (std::string_view shape : {R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", R"({{"jsonrpc":"2.0","id":{},"result":{{}}}})"}) {
      // The same bad id is refused whether it sits in a request or in a response, with the same
      // message.
      const bj::value in = J(fmt::format(fmt::runtime(shape), c.id));
      auto m = jsonrpc::Decode(in);
      ASSERT_FALSE(m) << c.id;
      EXPECT_EQ(m.error().message(), c.error) << c.id;
      // For every refused id ReplyId is null, so the error answer carries id null.
      EXPECT_TRUE(jsonrpc::ReplyId(in).is_null()) << c.id;
    }
  }
  EXPECT_TRUE(jsonrpc::ReplyId(J(R"({"jsonrpc":"2.0","id":null,"method":"x"})")).is_null());
  EXPECT_TRUE(jsonrpc::ReplyId(J("[1]")).is_null());
  // ReplyId ignores the version, so an id is still recovered from a message that Decode refuses.
  EXPECT_EQ(jsonrpc::ReplyId(J(R"({"jsonrpc":"1.0","id":"a","method":"x"})")), bj::value("a"));
}

TEST(JsonRpcTest, ClassifiesAndRejects) {
  struct Case {
    std::string_view text;
    bool ok;
    jsonrpc::Kind kind;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", true, jsonrpc::Kind::Notification},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", true, jsonrpc::Kind::Response},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"x"}})", true, jsonrpc::Kind::Response},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", false, {}},
      {R"({"id":1,"method":"ping"})", false, {}},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", false, {}},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", false, {}},
      {R"({"jsonrpc":"2.0","id":1,"method":"x","params":3})", false, {}},
      {R"({"jsonrpc":"2.0","id":1})", false, {}},
      {R"([1])", false, {}},
  };
  // Failing cases leave the kind as a placeholder, and their kind is not compared.
  for (const auto& c : cases) {
    auto m = jsonrpc::Decode(J(c.text));
    EXPECT_EQ(m.has_value(), c.ok) << c.text;
    if (m && c.ok) {
      EXPECT_EQ(m->kind, c.kind) << c.text;
    }
  }
}

TEST(JsonRpcTest, ErrorEncoding) {
  EXPECT_EQ(base::json::Write(jsonrpc::EncodeError(nullptr, {jsonrpc::kParseError, "bad <json>", std::nullopt})),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"bad \u003cjson\u003e"}})");
  // A set data value is written after code and message.
  EXPECT_EQ(base::json::Write(jsonrpc::EncodeError("a", {-32002, "gone", bj::value(bj::object{{"uri", "x"}})})),
            R"({"jsonrpc":"2.0","id":"a","error":{"code":-32002,"message":"gone","data":{"uri":"x"}}})");
}

TEST(VersionTest, Negotiation) {
  EXPECT_EQ(NegotiateVersion("2025-11-25"), "2025-11-25");
  EXPECT_EQ(NegotiateVersion("2025-06-18"), "2025-06-18");
  EXPECT_EQ(NegotiateVersion("2025-03-26"), "2025-03-26");
  EXPECT_EQ(NegotiateVersion("2024-11-05"), "2024-11-05");
  // An unknown, older, newer or empty version is answered with the newest version the test
  // expects.
  EXPECT_EQ(NegotiateVersion("2024-10-07"), "2025-11-25");
  EXPECT_EQ(NegotiateVersion("2099-01-01"), "2025-11-25");
  EXPECT_EQ(NegotiateVersion(""), "2025-11-25");
  // Batches are allowed only for the two older versions listed.
  EXPECT_TRUE(AllowsBatches("2025-03-26"));
  EXPECT_TRUE(AllowsBatches("2024-11-05"));
  EXPECT_FALSE(AllowsBatches("2025-06-18"));
  EXPECT_FALSE(AllowsBatches("2025-11-25"));
}

// Tool results are written straight into the reply: the bytes must be those
// the encoder and the writer give for the same result inside an answer, for
// every kind of content, structured content, errors and values deep enough
// for the writer's depth cut.
TEST(JsonRpcTest, WrittenToolResultsMatchTheEncoder) {
  // Wraps {"leaf":1} in the given number of arrays: deep(2) is [[{"leaf":1}]].
  auto deep = [](int levels) {
    bj::value v = bj::object{{"leaf", 1}};
    for (int i = 0; i < levels; ++i) {
      bj::array a;
      a.push_back(std::move(v));
      v = std::move(a);
    }
    return v;
  };
  std::vector<std::pair<std::string, CallToolResult>> cases;
  cases.push_back({"text with escapes", TextResult("a\"b\\c\n\t\u0001 \u00e9 \u2028 end")});
  cases.push_back({"error text", ErrorTextResult("failed: \"x\"")});
  cases.push_back({"empty content", CallToolResult{}});
  CallToolResult mixed;
  mixed.content.push_back(TextContent(""));
  mixed.content.push_back(ImageContent("aGk=", "image/png"));
  mixed.content.push_back(AudioContent("aGk=", "audio/wav"));
  mixed.content.push_back(EmbeddedResource(bj::object{{"uri", "file:///a"}, {"text", "t"}}));
  Content link;
  link.type = "resource_link";
  link.uri = "file:///b";
  link.name = "b";
  // The same link is added twice, without and then with mime_type, so that both forms of that
  // optional field are compared.
  mixed.content.push_back(link);
  link.mime_type = "text/plain";
  mixed.content.push_back(link);
  // A content with an unknown type but a set text is included, and both paths must treat it the
  // same way.
  Content odd;
  odd.type = "unknown-kind";
  odd.text = "ignored";
  mixed.content.push_back(odd);
  mixed.is_error = true;
  cases.push_back({"every content kind", mixed});
  cases.push_back({"structured", StructuredResult(bj::object{{"n", 1.5}, {"list", bj::array{nullptr, true, -3}}})});
  // Depths lie on both sides of base::json::kMaxWalkDepth. Each depth is used once as structured
  // content and once inside an embedded resource.
  for (int levels : {base::json::kMaxWalkDepth - 4, base::json::kMaxWalkDepth - 3, base::json::kMaxWalkDepth - 2,
                     base::json::kMaxWalkDepth + 3}) {
    CallToolResult r = TextResult("t");
    r.structured_content = deep(levels);
    cases.push_back({"structured " + std::to_string(levels) + " deep", r});
    CallToolResult res = TextResult("t");
    res.content.push_back(EmbeddedResource(bj::object{{"nested", deep(levels)}}));
    cases.push_back({"resource " + std::to_string(levels) + " deep", res});
  }
  for (const auto& [name, r] : cases) {
    SCOPED_TRACE(name);
    // want is the encoder output run through the writer. got is built by hand: the same answer
    // prefix, then AppendCallToolResult, then the closing brace.
    const std::string want = base::json::Write(jsonrpc::EncodeResult(bj::value("id-1"), EncodeCallToolResult(r)));
    std::string got = R"({"jsonrpc":"2.0","id":"id-1","result":)";
    AppendCallToolResult(got, r, 1);
    got += '}';
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace nuvra::mcp
