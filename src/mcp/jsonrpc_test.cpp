#include "mcp/jsonrpc.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "mcp/protocol.h"

namespace nuvra::mcp {
namespace {

bj::value J(std::string_view text) { return *base::json::Parse(text); }

TEST(JsonRpcTest, IdsRoundTripExactly) {
  for (std::string_view id : {"7", "\"7\"", "\"abc\"", "9007199254740993", "-1", "0", "18446744073709551615",
                              "9223372036854775807", "-9223372036854775808", "\"\"", "\"\u00e9\u003c\""}) {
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
      const bj::value in = J(fmt::format(fmt::runtime(shape), c.id));
      auto m = jsonrpc::Decode(in);
      ASSERT_FALSE(m) << c.id;
      EXPECT_EQ(m.error().message(), c.error) << c.id;
      EXPECT_TRUE(jsonrpc::ReplyId(in).is_null()) << c.id;
    }
  }
  EXPECT_TRUE(jsonrpc::ReplyId(J(R"({"jsonrpc":"2.0","id":null,"method":"x"})")).is_null());
  EXPECT_TRUE(jsonrpc::ReplyId(J("[1]")).is_null());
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
  EXPECT_EQ(base::json::Write(jsonrpc::EncodeError("a", {-32002, "gone", bj::value(bj::object{{"uri", "x"}})})),
            R"({"jsonrpc":"2.0","id":"a","error":{"code":-32002,"message":"gone","data":{"uri":"x"}}})");
}

TEST(VersionTest, Negotiation) {
  EXPECT_EQ(NegotiateVersion("2025-11-25"), "2025-11-25");
  EXPECT_EQ(NegotiateVersion("2025-06-18"), "2025-06-18");
  EXPECT_EQ(NegotiateVersion("2025-03-26"), "2025-03-26");
  EXPECT_EQ(NegotiateVersion("2024-11-05"), "2024-11-05");
  EXPECT_EQ(NegotiateVersion("2024-10-07"), "2025-11-25");
  EXPECT_EQ(NegotiateVersion("2099-01-01"), "2025-11-25");
  EXPECT_EQ(NegotiateVersion(""), "2025-11-25");
  EXPECT_TRUE(AllowsBatches("2025-03-26"));
  EXPECT_TRUE(AllowsBatches("2024-11-05"));
  EXPECT_FALSE(AllowsBatches("2025-06-18"));
  EXPECT_FALSE(AllowsBatches("2025-11-25"));
}

}  // namespace
}  // namespace nuvra::mcp
