#include "httpx/header.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nuvra::httpx {
namespace {

using ::testing::ElementsAre;

TEST(HeaderMap, LooksUpNamesIgnoringCaseAndKeepsEveryValue) {
  HeaderMap h;
  h.Add("Accept", "text/event-stream");
  h.Add("accept", "application/json");
  h.Add("X-Other", "1");
  EXPECT_EQ(h.Get("ACCEPT"), "text/event-stream");
  EXPECT_THAT(h.Values("Accept"), ElementsAre("text/event-stream", "application/json"));
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_FALSE(h.Has("Missing"));

  h.Set("ACCEPT", "application/json, text/event-stream");
  EXPECT_THAT(h.Values("accept"), ElementsAre("application/json, text/event-stream"));
  // The replaced field keeps its place and first spelling.
  EXPECT_EQ(h.fields().front().first, "Accept");

  h.Del("x-other");
  EXPECT_EQ(h.fields().size(), 1u);
}

}  // namespace
}  // namespace nuvra::httpx
