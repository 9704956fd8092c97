/*
 * Tests ServeMux routing against a writer that records the status, headers and body it is given,
 * and checks that CloneWithPath rewrites the path, target and chosen headers of a copy while the
 * original request keeps its own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpx/server.h"

namespace nuvra::httpx {
namespace {

// Keeps what a handler answers.
class RecordingWriter : public ResponseWriter {
 public:
  HeaderMap& Header() override { return header; }
  void WriteHeader(int s) override {
    // The first status sticks, and a Write before any WriteHeader records 200, so a handler that
    // only writes reads as a 200 answer.
    if (status == 0) status = s;
  }
  base::Result<std::size_t> Write(std::string_view b) override {
    if (status == 0) status = 200;
    body += b;
    return b.size();
  }
  base::Status Flush() override { return base::Ok(); }

  HeaderMap header;
  int status = 0;
  std::string body;
};

TEST(ServeMux, LongestPatternWinsAndUnmatchedPathsGetNotFound) {
  ServeMux mux;
  // Each handler writes its own name, so the body tells which route answered.
  auto named = [](std::string name) {
    return [name](Request&, ResponseWriter& w) { (void)w.Write(name); };
  };
  mux.Handle("/mcp/", named("routed"));
  mux.Handle("/mcp", named("exact"));
  mux.Handle("/health", named("health"));
  mux.Handle("/panel/api/", named("api"));
  mux.Handle("/panel/api/state", named("state"));
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // The cases pin the rules: "/mcp/" matches by prefix and "/mcp" exactly, "/panel/api/state"
  // beats "/panel/api/" only on its exact path, and "/" has no route, so NotFound answers.
  std::vector<Case> cases = {
      {"/mcp/abc", 200, "routed"},
      {"/mcp/", 200, "routed"},
      {"/mcp", 200, "exact"},
      {"/health", 200, "health"},
      {"/health/", 404, "404 page not found\n"},
      {"/panel/api/state", 200, "state"},
      {"/panel/api/states", 200, "api"},
      {"/other", 404, "404 page not found\n"},
      {"/", 404, "404 page not found\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    Request r;
    r.path = tc.path;
    RecordingWriter w;
    mux.Serve(r, w);
    EXPECT_EQ(w.status, tc.status);
    EXPECT_EQ(w.body, tc.body);
    if (tc.status == 404) {
      EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(CloneWithPath, SetsPathAndHeadersAndSharesTheBody) {
  Request r;
  r.method = "POST";
  r.path = "/mcp/ws1";
  r.raw_query = "a=1";
  r.target = "/mcp/ws1?a=1";
  r.header.Add("X-Nuvra-Workspace-Id", "forged");
  r.header.Add("X-Nuvra-Workspace-Id", "forged2");
  r.SetBody("{}");
  // Set replaces both forged workspace ids with the one given, and the query is carried into the
  // new target.
  Request c = CloneWithPath(r, "/mcp", {{"X-Nuvra-Workspace-Id", "ws1"}, {"X-Nuvra-Original-Path", "/mcp/ws1"}});
  EXPECT_EQ(c.path, "/mcp");
  EXPECT_EQ(c.target, "/mcp?a=1");
  EXPECT_THAT(c.header.Values("x-nuvra-workspace-id"), ::testing::ElementsAre("ws1"));
  EXPECT_EQ(c.header.Get("X-Nuvra-Original-Path"), "/mcp/ws1");
  EXPECT_EQ(c.ReadBody(10).value_or("?"), "{}");
  // The original is left as it was.
  EXPECT_EQ(r.path, "/mcp/ws1");
  EXPECT_EQ(r.header.Values("X-Nuvra-Workspace-Id").size(), 2u);
  // An in-memory body still honours the limit.
  auto small = c.ReadBody(1);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().message(), "http: request body too large");
}

}  // namespace
}  // namespace nuvra::httpx
