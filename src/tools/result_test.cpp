/*
 * Pins the exact bytes of the error envelope and of JSONText, and the order in which
 * ExtractErrorText scans items.
 */
#include "tools/result.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace nuvra::tools {
namespace {

TEST(Result, ErrorEnvelopeBytes) {
  auto r = ErrorResult("a < b \"q\"\nline2");
  ASSERT_TRUE(r.is_error);
  ASSERT_EQ(r.content.size(), 1u);
  EXPECT_EQ(r.content[0].type, "text");
  EXPECT_EQ(r.content[0].text,
            "{\n"
            "  \"status\": \"error\",\n"
            "  \"error_code\": \"tool_error\",\n"
            "  \"message\": \"a \\u003c b \\\"q\\\"\\nline2\"\n"
            "}");
  auto back = base::json::Parse(r.content[0].text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("message").as_string(), "a < b \"q\"\nline2");
  // An empty message still yields all three fields.
  EXPECT_EQ(ErrorResult("").content[0].text,
            "{\n  \"status\": \"error\",\n  \"error_code\": \"tool_error\",\n  \"message\": \"\"\n}");
  // The wrappers log the whole envelope, not the message alone.
  EXPECT_EQ(ExtractErrorText(r), r.content[0].text);
}

TEST(Result, TextAndExtraction) {
  auto t = TextResult("");
  ASSERT_EQ(t.content.size(), 1u);
  EXPECT_FALSE(t.is_error);
  EXPECT_EQ(t.content[0].text, "");

  mcp::CallToolResult mixed;
  mixed.content.push_back(mcp::ImageContent("AAAA", "image/png"));
  mixed.content.push_back(mcp::TextContent(" \n "));
  mixed.content.push_back(mcp::TextContent("  second  "));
  // The image and the whitespace-only item are skipped, and the chosen text is trimmed.
  EXPECT_EQ(ExtractErrorText(mixed), "second");
  EXPECT_EQ(ExtractErrorText(mcp::CallToolResult{}), "Tool returned an error result");
}

TEST(Result, JSONTextOrdersMapsAndRecords) {
  boost::json::object o;
  o["z"] = 1;
  o["a"] = "<&>";
  // SortedKeys is needed because a boost::json::object keeps insertion order, and "z" was inserted
  // first.
  EXPECT_EQ(JSONText(base::json::SortedKeys(o)), "{\n  \"a\": \"\\u003c\\u0026\\u003e\",\n  \"z\": 1\n}");
  ToolError e;
  e.message = "m";
  EXPECT_EQ(JSONText(e), "{\n  \"status\": \"error\",\n  \"error_code\": \"tool_error\",\n  \"message\": \"m\"\n}");
}

}  // namespace
}  // namespace nuvra::tools
