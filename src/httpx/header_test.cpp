#include "httpx/header.h"

#include <functional>
#include <string>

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

// clear() keeps the strings of the fields it drops for the next ones: a map
// refilled that way must hold exactly what a new map given the same calls
// holds, whatever the earlier fields were.
TEST(HeaderMap, RefilledAfterClearHoldsWhatANewMapHolds) {
  using Fill = std::function<void(HeaderMap&)>;
  const std::string long_value(1000, 'v');
  const Fill usual = [](HeaderMap& h) {
    h.Add("Host", "127.0.0.1:8080");
    h.AddBeside("Content-Type", "application/json");
    h.AddBeside("Accept", "application/json, text/event-stream");
    h.AddBeside("MCP-Protocol-Version", "2025-06-18");
    h.Set("X-Nuvra-Workspace-Id", "0b7e1c3a-5a6f-4c1e-9a55-3e1f2d4c5b6a");
  };
  struct Case {
    const char* name;
    Fill before;
    Fill after;
  };
  const Case cases[] = {
      {"the same fields again", usual, usual},
      {"longer values in the kept strings", usual,
       [&](HeaderMap& h) {
         h.Add("H", long_value);
         h.Add("Content-Type", "application/json; charset=utf-8; and-a-long-parameter=1");
       }},
      {"fewer fields", usual, [](HeaderMap& h) { h.Add("A", "1"); }},
      {"more fields than were kept",
       [](HeaderMap& h) { h.Add("A", "1"); },
       [](HeaderMap& h) {
         for (int i = 0; i < 40; ++i) h.Add("Field-" + std::to_string(i), std::string(i * 10, 'x'));
       }},
      {"long strings are not kept but the rest are",
       [&](HeaderMap& h) {
         h.Add("Big", long_value);
         h.Add("Small", "s");
       },
       usual},
      {"several values of one name side by side", usual,
       [](HeaderMap& h) {
         h.AddBeside("Accept", "a");
         h.AddBeside("Host", "h");
         h.AddBeside("accept", "b");
         h.AddBeside("Host", "i");
       }},
      {"set replaces every value in place", usual,
       [](HeaderMap& h) {
         h.Add("A", "1");
         h.Add("B", "2");
         h.Add("a", "3");
         h.Set("A", "4");
         h.Del("B");
         h.Set("C", "5");
       }},
      // A value that is a view of another field of the same map (held in
      // the list itself, being short), with the list growing as it is added
      // from kept strings: a map given fewer fields by assignment keeps
      // more strings than its list has room for.
      {"a value taken from the map itself",
       [](HeaderMap& h) {
         for (int i = 0; i < 16; ++i) h.Add("F" + std::to_string(i), "v");
       },
       [](HeaderMap& h) {
         HeaderMap one;
         one.Add("Host", "127.0.0.1:8080");
         h = one;
         for (int i = 0; i < 20; ++i) h.Add("Copy-" + std::to_string(i), h.Find("Host"));
         h.Set("Host", h.fields().back().second);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderMap fresh;
    c.after(fresh);
    HeaderMap reused;
    c.before(reused);
    reused.clear();
    EXPECT_TRUE(reused.empty());
    c.after(reused);
    EXPECT_EQ(reused.fields(), fresh.fields());
    // Twice over, and through a move, the way a connection's requests hand
    // the map on.
    reused.clear();
    HeaderMap moved = std::move(reused);
    c.after(moved);
    EXPECT_EQ(moved.fields(), fresh.fields());
    HeaderMap copy = moved;
    EXPECT_EQ(copy.fields(), fresh.fields());
  }
}

}  // namespace
}  // namespace nuvra::httpx
