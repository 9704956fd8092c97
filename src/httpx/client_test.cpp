/*
 * Tests Do, Get, PostJSON and EventStreamParser against a loopback server that is started anew for
 * each test on a port the system picks. Each route registered in SetUp drives one behavior:
 * echoing what was sent, redirect chains, a redirect to another scheme, a fixed-size body, a
 * handler that stalls, and an event stream written in two steps. Promises let the handlers and the
 * test thread wait on each other. That way cancellation and incremental delivery are seen at a
 * known moment instead of after a sleep.
 */
#include "httpx/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "httpx/server.h"

namespace nuvra::httpx {
namespace {

using ::testing::HasSubstr;

// A loopback server whose routes answer the client tests.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The request's method and headers are copied into response headers so the client side can
    // check what was sent; the 201 shows that status and status_text come from the real answer.
    mux_.Handle("/echo", [](Request& r, ResponseWriter& w) {
      auto body = r.ReadBody(1 << 20);
      w.Header().Set("X-Method", r.method);
      w.Header().Set("X-Content-Type", r.header.Get("Content-Type"));
      w.Header().Set("X-Token", r.header.Get("X-Token"));
      w.WriteHeader(201);
      (void)w.Write(body.value_or("?"));
    });
    // /r/N answers with a redirect to /r/N-1; /r/0 with "done".
    mux_.Handle("/r/", [](Request& r, ResponseWriter& w) {
      // The count follows "/r/", so "/r/9" gives 9; the Location is a bare number, a relative
      // reference that resolves from /r/9 to /r/8, so the tests also check that relative targets
      // are made absolute.
      int n = std::stoi(r.path.substr(3));
      if (n == 0) {
        (void)w.Write("done:" + r.method + ":" + r.ReadBody(1024).value_or("?"));
        return;
      }
      w.Header().Set("Location", std::to_string(n - 1));
      // Only a first URL with the query "see" gets a 303; the Location carries no query, so every
      // later hop answers 307.
      w.WriteHeader(r.raw_query == "see" ? 303 : 307);
    });
    mux_.Handle("/to-file", [](Request&, ResponseWriter& w) {
      // The target has another scheme, so the rule for the first request's scheme must also apply
      // to redirects.
      w.Header().Set("Location", "file:///etc/passwd");
      w.WriteHeader(302);
    });
    // Exactly 1000 bytes, the boundary the size-cap cases sit on either side of.
    mux_.Handle("/big", [](Request&, ResponseWriter& w) { (void)w.Write(std::string(1000, 'b')); });
    mux_.Handle("/hang", [this](Request& r, ResponseWriter& w) {
      w.WriteHeader(200);
      (void)w.Flush();
      // The cancel test needs to know the header has gone out and the handler is stalled;
      // call_once matters because /hang serves several subtests, and a promise can be set only
      // once.
      std::call_once(hang_once_, [this] { hang_started_.set_value(); });
      r.ctx.WaitFor(std::chrono::seconds(10));
    });
    mux_.Handle("/events", [this](Request&, ResponseWriter& w) {
      w.Header().Set("Content-Type", "text/event-stream");
      (void)w.Write(": ok\n\nevent: message\nid: 1\ndata: {\"a\":1}\n\n");
      (void)w.Flush();
      // The second event is sent only once the client has parsed the first.
      first_event_seen_.get_future().wait_for(std::chrono::seconds(10));
      (void)w.Write("data: two\r\ndata: lines\r\n\r\n");
    });
    server_ = Server::New(mux_.AsHandler());
    // Port 0 lets the system choose a free port; base_ carries it into every URL the tests build.
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port.has_value());
    base_ = "http://127.0.0.1:" + std::to_string(*port);
    server_->Start();
  }
  void TearDown() override { (void)server_->Shutdown(std::chrono::seconds(5)); }

  // A background context with no deadline, from which the subtests derive cancelable or timed
  // contexts.
  base::Context ctx_ = base::Context::Background();
  ServeMux mux_;
  std::unique_ptr<Server> server_;
  std::string base_;
  // The first two fields tell the cancel test that /hang has its request; first_event_seen_ is set
  // by the event test's sink and releases the /events handler.
  std::once_flag hang_once_;
  std::promise<void> hang_started_;
  std::promise<void> first_event_seen_;
};

TEST_F(ClientTest, PostJSONSendsBodyAndHeadersAndReadsTheAnswer) {
  ClientRequest opts;
  opts.header.Set("X-Token", "t1");
  auto r = PostJSON(ctx_, base_ + "/echo", R"({"jsonrpc":"2.0"})", opts);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->status_text, "201 Created");
  EXPECT_EQ(r->body, R"({"jsonrpc":"2.0"})");
  // A lowercase name still finds the field, since header names match without regard to case.
  EXPECT_EQ(r->header.Get("x-method"), "POST");
  EXPECT_EQ(r->header.Get("X-Content-Type"), "application/json");
  EXPECT_EQ(r->header.Get("X-Token"), "t1");
  EXPECT_EQ(r->final_url, base_ + "/echo");
}

TEST_F(ClientTest, RedirectControl) {
  {
    // Ten requests (nine redirects) are within the default limit.
    auto r = Get(ctx_, base_ + "/r/9");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "done:GET:");
    EXPECT_EQ(r->final_url, base_ + "/r/0");
  }
  {
    // /r/10 would take eleven requests; after ten are sent (/r/10 down to /r/1), the redirect to
    // /r/0 is refused, and the message quotes that target.
    auto r = Get(ctx_, base_ + "/r/10");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kRedirectRefused));
    EXPECT_EQ(r.error().message(), "Get \"" + base_ + "/r/0\": stopped after 10 redirects");
  }
  {
    ClientRequest o;
    o.max_requests = 20;
    // Raising max_requests to 20 moves the same boundary: /r/19 takes twenty requests, while /r/20
    // would take twenty-one.
    EXPECT_TRUE(Get(ctx_, base_ + "/r/19", o).has_value());
    EXPECT_FALSE(Get(ctx_, base_ + "/r/20", o).has_value());
  }
  {
    ClientRequest o;
    // When redirects are not followed, the first 307 comes back as the answer, with its Location
    // exactly as sent.
    o.follow_redirects = false;
    auto r = Get(ctx_, base_ + "/r/3", o);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 307);
    EXPECT_EQ(r->header.Get("Location"), "2");
  }
  {
    std::vector<std::string> hops;
    ClientRequest o;
    // The check sees absolute targets in order; failing on /r/1 ends the chain before /r/0, and
    // the caller's message stays inside a kRedirectRefused error.
    o.check_redirect = [&](const Redirect& h) -> base::Status {
      hops.push_back(h.to);
      if (h.to.ends_with("/r/1")) return base::Failf("not that one");
      return base::Ok();
    };
    auto r = Get(ctx_, base_ + "/r/3", o);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kRedirectRefused));
    EXPECT_THAT(r.error().message(), HasSubstr("not that one"));
    EXPECT_THAT(hops, ::testing::ElementsAre(base_ + "/r/2", base_ + "/r/1"));
  }
  {
    // 307 keeps the method and body; 303 turns the request into a GET.
    auto keep = PostJSON(ctx_, base_ + "/r/2", "{}");
    ASSERT_TRUE(keep.has_value());
    EXPECT_EQ(keep->body, "done:POST:{}");
    // The 303 comes from the first hop, so the request to /r/0 is a GET without the body.
    auto see = PostJSON(ctx_, base_ + "/r/1?see", "{}");
    ASSERT_TRUE(see.has_value());
    EXPECT_EQ(see->body, "done:GET:");
  }
}

// The address actually connected is shown before each request of a chain
// is sent; refusing one sends nothing more.
TEST_F(ClientTest, ConnectedAddressIsCheckedOnEveryHop) {
  // The port is recovered from base_ so that the chain can start under the name localhost, whose
  // connected address must then show in each ConnectedPeer.
  const int port = std::stoi(base_.substr(base_.rfind(':') + 1));
  std::vector<std::string> seen;
  ClientRequest o;
  o.check_connected = [&](const ConnectedPeer& p) -> base::Status {
    seen.push_back(p.url + " " + p.ip + ":" + std::to_string(p.port));
    if (p.url.ends_with("/r/0")) return base::Failf("not this peer");
    return base::Ok();
  };
  // The chain is /r/2, /r/1, /r/0; the third is refused once connected, before its request goes
  // out.
  auto r = Get(ctx_, "http://localhost:" + std::to_string(port) + "/r/2", o);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("not this peer"));
  const std::string host = "http://localhost:" + std::to_string(port);
  const std::string at = " 127.0.0.1:" + std::to_string(port);
  // p.url keeps the name localhost while p.ip is the numeric loopback address, the detail a name
  // alone cannot give.
  EXPECT_THAT(seen, ::testing::ElementsAre(host + "/r/2" + at, host + "/r/1" + at, host + "/r/0" + at));

  o.check_connected = [](const ConnectedPeer&) { return base::Ok(); };
  auto ok = Get(ctx_, base_ + "/r/1", o);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->body, "done:GET:");
}

TEST_F(ClientTest, OnlyHttpAndHttpsAreSpoken) {
  struct Case {
    std::string url;
    std::string message;
  };
  std::vector<Case> cases = {
      {"file:///etc/passwd", "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"ftp://127.0.0.1/x", "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"gopher://127.0.0.1/", "Get \"gopher://127.0.0.1/\": unsupported protocol scheme \"gopher\""},
  };
  for (const auto& tc : cases) {
    auto r = Get(ctx_, tc.url);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kUnsupportedProtocol));
    EXPECT_EQ(r.error().message(), tc.message);
  }
  // A redirect to another scheme is refused the same way.
  auto r = Get(ctx_, base_ + "/to-file");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kUnsupportedProtocol)) << r.error().message();
}

TEST_F(ClientTest, ResponseSizeCap) {
  struct Case {
    std::size_t cap;
    bool truncate;
    bool ok;
    std::size_t size;
  };
  // Against the 1000-byte body, a cap of 1000 passes untouched and 999 fails. With truncation, 100
  // keeps 100 bytes and sets truncated, while 1000 keeps everything and leaves truncated false,
  // since nothing was cut.
  for (auto tc : {Case{1000, false, true, 1000}, Case{999, false, false, 0}, Case{100, true, true, 100},
                  Case{1000, true, true, 1000}}) {
    SCOPED_TRACE(tc.cap);
    ClientRequest o;
    o.max_response_bytes = tc.cap;
    o.truncate_body = tc.truncate;
    auto r = Get(ctx_, base_ + "/big", o);
    ASSERT_EQ(r.has_value(), tc.ok);
    if (!tc.ok) {
      EXPECT_TRUE(r.error().Is(kResponseTooLarge));
      // The message names the cap that was passed, 999.
      EXPECT_THAT(r.error().message(), HasSubstr("response body too large: more than 999 bytes"));
      continue;
    }
    EXPECT_EQ(r->body.size(), tc.size);
    EXPECT_EQ(r->truncated, tc.size < 1000);
  }
}

TEST_F(ClientTest, CancellationAndTimeLimitsEndTheExchange) {
  {
    auto ctx = ctx_.WithCancel();
    std::thread canceller([&] {
      // The canceller waits until /hang has sent its header and stalled, so the cancellation lands
      // in the middle of the transfer.
      hang_started_.get_future().wait();
      ctx.Cancel();
    });
    auto r = Get(ctx, base_ + "/hang");
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(base::kCanceled)) << r.error().message();
    EXPECT_EQ(r.error().message(), "Get \"" + base_ + "/hang\": context canceled");
  }
  {
    // A context deadline gives kDeadlineExceeded, while the request's own timeout below gives
    // kTimeout.
    auto r = Get(ctx_.WithTimeout(std::chrono::milliseconds(100)), base_ + "/hang");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().message();
  }
  {
    ClientRequest o;
    o.timeout = std::chrono::milliseconds(100);
    auto r = Get(ctx_, base_ + "/hang", o);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kTimeout)) << r.error().message();
  }
  {
    auto done = ctx_.WithCancel();
    // A context canceled before the call still gives kCanceled.
    done.Cancel();
    auto r = Get(done, base_ + "/echo");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(base::kCanceled));
  }
}

TEST_F(ClientTest, EventStreamArrivesIncrementally) {
  std::vector<Event> events;
  EventStreamParser parser([&](const Event& e) {
    events.push_back(e);
    // The first event releases the server's second write, so passing shows that this event reached
    // the sink while the response was still open.
    if (events.size() == 1) first_event_seen_.set_value();
  });
  std::string content_type;
  ClientRequest o;
  o.on_response = [&](const ClientResponse& r) -> base::Status {
    content_type = r.header.Get("Content-Type");
    return base::Ok();
  };
  // Body bytes go to the parser as they arrive; because on_body is set, the response body stays
  // empty.
  o.on_body = [&](std::string_view bytes) -> base::Status {
    parser.Feed(bytes);
    return base::Ok();
  };
  auto r = Get(ctx_, base_ + "/events", o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  parser.Finish();
  EXPECT_EQ(content_type, "text/event-stream");
  EXPECT_TRUE(r->body.empty());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "message");
  EXPECT_EQ(events[0].data, "{\"a\":1}");
  EXPECT_EQ(events[0].id, "1");
  EXPECT_EQ(events[1].data, "two\nlines");
  EXPECT_EQ(events[1].id, "1");  // the last id stays until another is sent
}

TEST(EventStreamParser, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;  // "event|data|id" per event
  };
  // The cases cover every line ending, including a CR and its LF in separate chunks. They also
  // cover comments, field parsing and what gets dispatched: "data" with no colon is an empty data
  // line that still dispatches, a name without data is dropped and reset, and an unclosed last
  // event is dropped.
  std::vector<Case> cases = {
      {"one event", {"data: x\n\n"}, {"message|x|"}},
      {"multi-line data", {"data: a\ndata: b\ndata:c\n\n"}, {"message|a\nb\nc|"}},
      {"comments skipped", {": ping\n\n: ok\ndata: x\n: mid\n\n"}, {"message|x|"}},
      {"CRLF and CR endings", {"data: a\r\n\r\ndata: b\r\rdata: c\n\n"}, {"message|a|", "message|b|", "message|c|"}},
      {"named events and ids", {"event: endpoint\nid: 7\ndata: /x\n\ndata: y\n\n"},
       {"endpoint|/x|7", "message|y|7"}},
      {"split anywhere", {"da", "ta: hel", "lo\r", "\n", "\r", "\nevent: e\n", "data: 2\n", "\n"},
       {"message|hello|", "e|2|"}},
      {"empty data line still dispatches", {"data\n\n"}, {"message||"}},
      {"no data: nothing, event name reset", {"event: lone\n\ndata: x\n\n"}, {"message|x|"}},
      {"value keeps all but one leading space", {"data:  two spaces\n\n"}, {"message| two spaces|"}},
      {"byte-order mark at the start", {"\xEF\xBB\xBF" "data: x\n\n"}, {"message|x|"}},
      {"unknown fields ignored", {"foo: bar\ndata: x\n\n"}, {"message|x|"}},
      {"unfinished event dropped", {"data: x\n\ndata: y\n"}, {"message|x|"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> got;
    EventStreamParser p([&](const Event& e) { got.push_back(e.event + "|" + e.data + "|" + e.id); });
    for (const auto& c : tc.chunks) p.Feed(c);
    p.Finish();
    EXPECT_EQ(got, tc.want);
  }
}

TEST(EventStreamParser, RetryField) {
  std::vector<Event> got;
  EventStreamParser p([&](const Event& e) { got.push_back(e); });
  // A retry value that is not all digits is ignored, and retry is reset at each dispatch, so it
  // does not carry over.
  p.Feed("retry: 3000\ndata: a\n\nretry: x1\ndata: b\n\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].retry, 3000);
  EXPECT_FALSE(got[1].retry.has_value());
}

}  // namespace
}  // namespace nuvra::httpx
