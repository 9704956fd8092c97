/*
 * Tests the batch tool in two ways: against a scripted caller that counts calls and peak
 * parallelism, and against a real client on a second session of the same server. They check that
 * refused batches run nothing, that parallelism stays within the effective limit while results
 * keep input order, and that each payload arrives in the exact bytes its tool produced. They also
 * check that a missing caller yields an error result. The fixture registers the read tool and
 * points Deps::Batch at the scripted caller; individual tests replace answer or Deps::Batch before
 * calling.
 */
#include "tools/batch_tool.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>

#include "tools/file_tools_fixture.h"
#include "tools/read_tool.h"
#include "tools/result.h"

namespace nuvra::tools {
namespace {

namespace bj = boost::json;
using testing::FileToolsTest;

// A caller whose answers the test scripts; it counts the calls in flight.
class ScriptedCaller : public BatchCaller {
 public:
  // Set by each test to script replies, keyed by tool name and the serialized argument text.
  std::function<base::Result<mcp::CallToolResult>(std::string_view name, std::string_view args)> answer;
  // in_flight is the number of calls running now, most is the peak seen, and calls is the total
  // number of calls. All are atomic because batch workers call in parallel.
  std::atomic<int> in_flight{0}, most{0}, calls{0};
  std::mutex mu;
  std::vector<std::string> seen_args;

  base::Result<mcp::CallToolResult> CallTool(const base::Context&, std::string_view name,
                                             std::string_view args) override {
    // Raises most to now unless it is already at least that. A failed compare_exchange_weak
    // reloads m, so the loop retries only while now is still higher.
    const int now = ++in_flight;
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    ++calls;
    {
      std::lock_guard lk(mu);
      // The vector is guarded by mu because workers append to it concurrently.
      seen_args.emplace_back(args);
    }
    auto r = answer(name, args);
    // The decrement comes after answer, so a sleeping answer still counts as in flight when the
    // peak is measured.
    --in_flight;
    return r;
  }
};

// Forwards to a client of the same server, as the in-process session does.
class ClientCaller : public BatchCaller {
 public:
  mcp::Client* client = nullptr;
  base::Result<mcp::CallToolResult> CallTool(const base::Context& ctx, std::string_view name,
                                             std::string_view args) override {
    // Turns the argument text back into an object for the client. RunBatch always sends an object,
    // either "{}" or a serialized value.
    return client->CallTool(ctx, std::string(name), bj::parse(args).as_object());
  }
};

class BatchToolTest : public FileToolsTest {
 protected:
  // Deps::Batch is set after the read tool registers. This works because the batch tool reads it
  // on each call.
  void RegisterMore(mcp::Server& s, Deps& d) override {
    RegisterCoreReadTool(s, d);
    d.Batch = &scripted;
  }
  bj::array Calls(std::size_t n, const char* name = "read") {
    bj::array out;
    // Call i gets path "i", so a reply echoing the path shows which input slot it landed in.
    for (std::size_t i = 0; i < n; ++i) out.push_back(bj::object{{"name", name}, {"arguments", {{"path", std::to_string(i)}}}});
    return out;
  }
  ScriptedCaller scripted;
};

TEST_F(BatchToolTest, RefusedBeforeAnythingRuns) {
  scripted.answer = [](std::string_view, std::string_view) { return TextResult("x"); };
  bj::array mixed = Calls(1);
  // The allowed read comes first, yet the edit after it still refuses the whole batch.
  mixed.push_back(bj::object{{"name", "edit"}, {"arguments", bj::object{}}});
  // The names appear in the set's sorted order, as the refusal message builds them.
  const std::string allowed =
      "execute_environment_info, find_files, get_diagnostics, lsp, read, read_image, read_link, search_files";
  const struct {
    const char* what;
    bj::array calls;
    Answer want;
  } cases[] = {
      {"none", {}, {true, "calls must contain at least one entry"}},
      {"21", Calls(21), {true, "calls is limited to 20 entries (got 21)"}},
      {"edit among allowed",
       mixed,
       {true, ErrorResult("BATCH_TOOL_NOT_ALLOWED: tool \"edit\" is not batchable. Only read-only tools may run in a "
                          "batch: " + allowed + ". The call was not executed. Retry without \"edit\", or call it directly.")
                  .content[0]
                  .text}},
      {"itself",
       Calls(1, "batch_file_tools"),
       {true, ErrorResult("BATCH_TOOL_NOT_ALLOWED: tool \"batch_file_tools\" is not batchable. Only read-only tools may "
                          "run in a batch: " + allowed +
                          ". The call was not executed. Retry without \"batch_file_tools\", or call it directly.")
                  .content[0]
                  .text}},
  };
  for (const auto& c : cases) {
    const auto got = Call("batch_file_tools", {{"calls", c.calls}});
    EXPECT_EQ(got.is_error, c.want.is_error) << c.what;
    EXPECT_EQ(got.text, c.want.text) << c.what;
  }
  // No case reaches the caller, because validation ends before any worker starts.
  EXPECT_EQ(scripted.calls, 0);
}

TEST_F(BatchToolTest, ConcurrencyIsBoundedAndOrderKept) {
  // A fixed seed gives repeatable delays. The generator sits behind a mutex because workers draw
  // from it concurrently.
  std::mt19937 rng(7);
  std::mutex rng_mu;
  scripted.answer = [&](std::string_view, std::string_view args) {
    int ms;
    {
      std::lock_guard lk(rng_mu);
      ms = static_cast<int>(rng() % 15);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));  // a random finishing order
    // Echoing path "3" yields the JSON text "\"3\"", which passes through unquoted, so
    // results[3].result reads "3".
    return TextResult(bj::serialize(bj::parse(args).at("path")));
  };
  const struct {
    bj::value concurrency;
    std::int64_t effective;
  } cases[] = {{nullptr, 16}, {0, 16}, {100, 16}, {1, 1}, {3, 3}};
  for (const auto& c : cases) {
    // The peak is reset for each case so earlier runs do not leak into the bound check.
    scripted.most = 0;
    bj::object args{{"calls", Calls(20)}};
    if (!c.concurrency.is_null()) args["concurrency"] = c.concurrency;
    const auto got = Call("batch_file_tools", args);
    ASSERT_FALSE(got.is_error) << got.text;
    const bj::value v = bj::parse(got.text);
    EXPECT_EQ(v.at("concurrency").as_int64(), c.effective);
    EXPECT_EQ(v.at("summary").as_string(),
              "Batch: 20/20 succeeded (concurrency=" + std::to_string(c.effective) + ")");
    const auto& results = v.at("results").as_array();
    ASSERT_EQ(results.size(), 20u);
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(results[i].at("result").as_string(), std::to_string(i));
    // Only an upper bound is checked for larger limits, because threads may not overlap. With
    // limit 1 the peak must be exactly 1.
    EXPECT_LE(scripted.most, c.effective);
    if (c.effective == 1) {
      EXPECT_EQ(scripted.most, 1);
    }
  }
}

TEST_F(BatchToolTest, PayloadsAsTheirToolsGaveThem) {
  // Each path drives one branch of RunBatch or resultPayload. lsp echoes its argument text to show
  // what was sent.
  scripted.answer = [](std::string_view name, std::string_view args) -> base::Result<mcp::CallToolResult> {
    if (name == "lsp") return TextResult(std::string(args));
    const std::string which(bj::parse(args).at("path").as_string());
    if (which == "object") return TextResult("{\"a\":  [1,2]}");
    if (which == "plain") return TextResult("No issues found.");
    if (which == "two texts") {
      mcp::CallToolResult r = TextResult("[1,");
      // The empty text is skipped, so the join is "[1,\n2]", which is valid JSON and appears split
      // across two lines in the output.
      r.content.push_back(mcp::TextContent(""));
      r.content.push_back(mcp::TextContent("2]"));
      return r;
    }
    if (which == "error json") return ErrorResult("bad");
    if (which == "error text") return mcp::ErrorTextResult("boom <x>");
    if (which == "call error") return base::Failf("decode arguments: {}", name);
    mcp::CallToolResult r;
    r.content.push_back(mcp::ImageContent("AAAA", "image/png"));
    return r;
  };
  bj::array calls;
  for (const char* p : {"object", "plain", "two texts", "error json", "error text", "call error", "image"})
    calls.push_back(bj::object{{"name", "read_image"}, {"arguments", {{"path", p}}}});
  // Five calls succeed: object, plain, two texts, image and lsp. That makes the summary 5/8.
  calls.push_back(bj::object{{"name", "lsp"}});  // no arguments: sent as {}
  const auto got = Call("batch_file_tools", {{"calls", calls}});
  ASSERT_FALSE(got.is_error);
  EXPECT_EQ(got.text, R"J({
  "concurrency": 16,
  "results": [
    {
      "name": "read_image",
      "success": true,
      "result": {"a":  [1,2]}
    },
    {
      "name": "read_image",
      "success": true,
      "result": "No issues found."
    },
    {
      "name": "read_image",
      "success": true,
      "result": [1,
2]
    },
    {
      "name": "read_image",
      "success": false,
      "error": "{\n  \"status\": \"error\",\n  \"error_code\": \"tool_error\",\n  \"message\": \"bad\"\n}"
    },
    {
      "name": "read_image",
      "success": false,
      "error": "\"boom \\u003cx\\u003e\""
    },
    {
      "name": "read_image",
      "success": false,
      "error": "decode arguments: read_image"
    },
    {
      "name": "read_image",
      "success": true,
      "result": ""
    },
    {
      "name": "lsp",
      "success": true,
      "result": {}
    }
  ],
  "summary": "Batch: 5/8 succeeded (concurrency=16)"
})J");
  // The hand-built text must still parse as a single JSON object.
  EXPECT_TRUE(bj::parse(got.text).is_object());
}

TEST(BatchPayload, ResultPayload) {
  // Valid JSON keeps its spacing, plain text is quoted, and a result with no content becomes "".
  EXPECT_EQ(resultPayload(TextResult("{ \"k\" : 1 }")), "{ \"k\" : 1 }");
  EXPECT_EQ(resultPayload(TextResult("No issues found.")), "\"No issues found.\"");
  EXPECT_EQ(resultPayload(mcp::CallToolResult{}), "\"\"");
  EXPECT_EQ(resultPayload(TextResult("\xff")), "\"\\ufffd\"");
}

TEST_F(BatchToolTest, JsonFileComesBackByteForByte) {
  // Four-space indentation, "<", "&" and 1.50 would all change if the text were re-encoded, so
  // finding them verbatim proves the payload was spliced in raw.
  const std::string pkg = "{\n    \"name\": \"x\",\n    \"scripts\": {\"a\": \"<b> & c\"},\n    \"n\": 1.50\n}\n";
  Put(root + "/package.json", pkg);
  auto [server_side, client_side] = mcp::NewInMemoryTransports();
  // A second session on the same server lets inner calls go through the real read tool with its
  // own path checks.
  std::thread second([&, t = server_side] { (void)server.Run(serve_ctx, t); });
  auto inner = std::move(*mcp::Client::Connect(base::Context::Background(), client_side, {}));
  ClientCaller caller;
  caller.client = inner.get();
  deps.Batch = &caller;
  const auto got = Call("batch_file_tools",
                        {{"calls", bj::array{bj::object{{"name", "read"}, {"arguments", {{"path", "package.json"}}}},
                                             bj::object{{"name", "read"}, {"arguments", {{"path", "../out/secret.txt"}}}}}}});
  // The inner client is closed first so that the second Run can return before its thread is
  // joined.
  inner->Close();
  second.join();
  ASSERT_FALSE(got.is_error);
  // pkg already ends in a newline, and Answer adds another before the closing brace, hence the
  // trailing "\n".
  EXPECT_NE(got.text.find("\"result\": " + pkg + "\n"), std::string::npos) << got.text;
  const bj::value v = bj::parse(got.text);
  // The read tool's error is a JSON string, and Answer quotes it again, so the escaped quotes are
  // doubled.
  EXPECT_EQ(v.at("results").at(1).at("error").as_string(), "\"path \\\"../out/secret.txt\\\" is outside the workspace sandbox\"");
  EXPECT_EQ(v.at("summary").as_string(), "Batch: 1/2 succeeded (concurrency=16)");
}

TEST(BatchNoCaller, ErrorResult) {
  // A fresh Deps has no Batch caller, so the tool must answer with its error result.
  Deps deps;
  mcp::Server server{{}};
  RegisterFileTools(server, deps);
  auto [server_side, client_side] = mcp::NewInMemoryTransports();
  auto ctx = base::Context::Background().WithCancel();
  std::thread runner([&, t = server_side] { (void)server.Run(ctx, t); });
  auto client = std::move(*mcp::Client::Connect(base::Context::Background(), client_side, {}));
  auto r = client->CallTool(base::Context::Background(), "batch_file_tools",
                            bj::object{{"calls", bj::array{bj::object{{"name", "read"}}}}});
  client->Close();
  // The context is cancelled after the client closes so that runner's Run returns and the join
  // completes.
  ctx.Cancel();
  runner.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(r->content[0].text, ErrorResult("Batch dispatch is not available in this server instance.").content[0].text);
}

}  // namespace
}  // namespace nuvra::tools
