// The streamable HTTP client transport against a stateful server: session
// ids, the GET event stream and its resumption, the caller's headers, the
// DELETE at close and a forgotten session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "mcp/client.h"
#include "mcp/streamable.h"

namespace nuvra::mcp {
namespace {

// One request as the peer received it; rpc stays empty for GET and DELETE, and for a body that
// does not parse to an object with a string method.
struct Seen {
  std::string method;
  std::string rpc;  // the JSON-RPC method of a POST
  httpx::HeaderMap header;
};

// Polls pred every 10 ms up to 500 times, about five seconds, then once more, so a test can wait
// for work the transport does on its own threads without a fixed sleep.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A stateful MCP server on an OS-chosen loopback port: it issues session id sid-1 at initialize,
// records every request under mu_, serves a GET event stream that ends early and answers DELETE
// with 200. With forget set, it answers 404 as a server that lost the session would.
class StatefulPeer {
 public:
  StatefulPeer() {
    http_ = httpx::Server::New([this](httpx::Request& r, httpx::ResponseWriter& w) { Serve(r, w); });
    port_ = http_->Listen("127.0.0.1", 0).value_or(0);
    http_->Start();
  }
  ~StatefulPeer() { (void)http_->Shutdown(std::chrono::milliseconds(0)); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/mcp", port_); }

  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  int Count(std::string_view method) {
    int n = 0;
    for (auto& s : seen()) n += s.method == method;
    return n;
  }
  std::atomic<bool> forget{false};

 private:
  void Serve(httpx::Request& r, httpx::ResponseWriter& w) {
    Seen s{r.method, "", r.header};
    std::string body;
    if (r.method == "POST") {
      body = r.ReadBody(1 << 20).value_or("");
      if (auto v = base::json::Parse(body); v && v->is_object())
        if (auto* m = v->as_object().if_contains("method"); m && m->is_string()) s.rpc = m->as_string();
    }
    // gets counts the GETs recorded so far, this one included, and is taken under the same lock as
    // the push, so two concurrent GETs never both see 1 and only the first stream carries the
    // notice.
    int gets;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
      gets = 0;
      for (auto& x : seen_) gets += x.method == "GET";
    }
    if (r.method == "DELETE") return w.WriteHeader(200);
    if (r.method == "GET") {
      w.Header().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      // The first stream gives one notice and breaks; the later ones break at once.
      if (gets == 1)
        (void)w.Write("id: e1\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n");
      (void)w.Flush();
      // Returning ends the response, so the client sees the stream break after at most one event
      // and must resume it.
      return;
    }
    // Only POSTs reach this point, and their body is read as a JSON object.
    auto v = base::json::Parse(body);
    const bj::object& o = v->as_object();
    // A message without an id is a notification or a response, which is acknowledged with 202 and
    // no body.
    if (!o.contains("id")) return w.WriteHeader(202);
    // With forget set, every request with an id except initialize gets 404, which the transport
    // must take as the session being gone.
    if (forget && s.rpc != "initialize") return w.WriteHeader(404);
    bj::object result;
    if (s.rpc == "initialize") {
      w.Header().Set("Mcp-Session-Id", "sid-1");
      result = bj::object{{"protocolVersion", "2025-06-18"},
                          {"capabilities", bj::object()},
                          {"serverInfo", bj::object{{"name", "peer"}, {"version", "1"}}}};
    } else if (s.rpc == "tools/list") {
      // Any other method, ping among them, gets an empty result object.
      result = bj::object{{"tools", bj::array()}};
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(base::json::Write(bj::object{{"jsonrpc", "2.0"}, {"id", o.at("id")}, {"result", result}}));
  }

  std::unique_ptr<httpx::Server> http_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// The caller's Accept and X-Api-Key must replace the transport's own headers on every request, the
// GET stream included. The 10 ms retry_delay keeps the three resumptions quick, since the peer's
// stream names no retry.
TEST(StreamableClient, StatefulSessionStreamHeadersAndClose) {
  StatefulPeer peer;
  StreamableClientOptions so;
  so.headers.Set("Accept", "application/json");
  so.headers.Set("X-Api-Key", "k");
  so.retry_delay = std::chrono::milliseconds(10);
  std::atomic<int> changed{0};
  Client::Options co;
  co.on_tools_changed = [&] { ++changed; };
  auto c = Client::Connect(base::Context::Background().WithTimeout(std::chrono::seconds(5)),
                           NewStreamableClientTransport(peer.url(), so), co);
  ASSERT_TRUE(c) << c.error().message();
  // The one notice on the first GET stream reaches on_tools_changed exactly once.
  EXPECT_TRUE(eventually([&] { return changed.load() == 1; }));
  // One broken stream, then three resumptions, then no more.
  EXPECT_TRUE(eventually([&] { return peer.Count("GET") == 4; }));
  ASSERT_TRUE((*c)->ListTools(base::Context::Background().WithTimeout(std::chrono::seconds(5))));

  auto seen = peer.seen();
  for (const auto& s : seen) {
    if (s.method == "GET") {
      EXPECT_EQ(s.header.Get("Mcp-Session-Id"), "sid-1");
      EXPECT_EQ(s.header.Values("Accept"), std::vector<std::string>{"application/json"});
    }
    if (s.rpc == "tools/list") {
      EXPECT_EQ(s.header.Values("Accept"), std::vector<std::string>{"application/json"});
      EXPECT_EQ(s.header.Get("X-Api-Key"), "k");
      EXPECT_EQ(s.header.Get("Mcp-Session-Id"), "sid-1");
      EXPECT_EQ(s.header.Get("MCP-Protocol-Version"), "2025-06-18");
    }
  }
  std::vector<std::string> resumed;
  for (const auto& s : seen)
    if (s.method == "GET") resumed.push_back(s.header.Get("Last-Event-ID"));
  // The first GET carries no Last-Event-ID; each resumption sends e1, the last event id seen,
  // because the later streams deliver nothing new.
  EXPECT_THAT(resumed, ::testing::ElementsAre("", "e1", "e1", "e1"));

  (*c)->Close();
  // Close must send the DELETE that ends the session, carrying sid-1.
  EXPECT_TRUE(eventually([&] { return peer.Count("DELETE") == 1; }));
  for (const auto& s : peer.seen())
    if (s.method == "DELETE") {
      EXPECT_EQ(s.header.Get("Mcp-Session-Id"), "sid-1");
    }
}

// After forget is set, the ping carries sid-1 and gets 404, so the ping fails and the transport
// ends the connection instead of retrying.
TEST(StreamableClient, AForgottenSessionEndsTheConnection) {
  StatefulPeer peer;
  auto c = Client::Connect(base::Context::Background().WithTimeout(std::chrono::seconds(5)),
                           NewStreamableClientTransport(peer.url()), {});
  ASSERT_TRUE(c) << c.error().message();
  peer.forget = true;
  EXPECT_FALSE((*c)->Ping(base::Context::Background().WithTimeout(std::chrono::seconds(5))));
  EXPECT_TRUE(eventually([&] { return (*c)->closed(); }));
}

}  // namespace
}  // namespace nuvra::mcp
