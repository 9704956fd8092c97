#include "httpx/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "httpx/test_util.h"

namespace nuvra::httpx {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::RawConn;
using testing::RawResponse;

// A one-shot signal between a handler and the test. Fire holds its own
// reference to the state, since the test may end (and the Signal with it)
// the moment the waiter wakes.
class Signal {
 public:
  void Fire() {
    auto s = state_;
    std::lock_guard lock(s->mu);
    if (s->fired) return;
    s->fired = true;
    s->promise.set_value();
  }
  bool Wait(std::chrono::seconds d = std::chrono::seconds(10)) {
    auto f = state_->future;
    return f.wait_for(d) == std::future_status::ready;
  }

 private:
  struct State {
    std::mutex mu;
    bool fired = false;
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Every case runs twice: with connections handed back to the network threads
// after each request, and with the handler's thread keeping them.
class ServerTest : public ::testing::TestWithParam<int> {
 protected:
  void StartServer(Handler h, Server::Options opts = {}) {
    opts.worker_linger = std::chrono::microseconds(GetParam());
    opts.error_log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += std::string(line) + "\n";
    };
    server_ = Server::New(std::move(h), std::move(opts));
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port.has_value()) << port.error().message();
    ASSERT_GT(*port, 0);
    port_ = *port;
    server_->Start();
  }
  void TearDown() override {
    if (server_) (void)server_->Shutdown(std::chrono::seconds(5));
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::mutex log_mu_;
  std::string log_;
};

TEST_P(ServerTest, HandlerSeesTheRequestAndItsAnswerArrivesWithLength) {
  Request seen;
  StartServer([&](Request& r, ResponseWriter& w) {
    seen = r;
    w.Header().Set("Content-Type", "application/json");
    w.Header().Add("X-Multi", "a");
    w.Header().Add("X-Multi", "b");
    w.WriteHeader(201);
    w.WriteHeader(500);  // ignored
    w.Header().Set("X-Late", "1");  // after the status: not sent
    (void)w.Write("{\"ok\":");
    (void)w.Write("true}");
  });
  RawConn c(port_);
  ASSERT_TRUE(c.Send("GET /mcp/a%20b?x=1&y=%2F HTTP/1.1\r\nHost: localhost:1\r\n"
                     "Accept: text/event-stream\r\naccept: application/json\r\n\r\n"));
  RawResponse r = c.ReadResponse();
  EXPECT_THAT(r.head, StartsWith("HTTP/1.1 201 Created\r\n"));
  EXPECT_EQ(r.Field("Content-Type"), "application/json");
  EXPECT_EQ(r.Field("Content-Length"), "11");
  EXPECT_THAT(r.head, HasSubstr("X-Multi: a\r\nX-Multi: b\r\n"));
  EXPECT_FALSE(r.Field("X-Late"));
  EXPECT_TRUE(r.Field("Date"));
  EXPECT_EQ(r.body, "{\"ok\":true}");

  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/mcp/a%20b?x=1&y=%2F");
  EXPECT_EQ(seen.path, "/mcp/a b");
  EXPECT_EQ(seen.raw_query, "x=1&y=%2F");
  EXPECT_EQ(seen.proto, "HTTP/1.1");
  EXPECT_EQ(seen.host, "localhost:1");
  EXPECT_THAT(seen.header.Values("ACCEPT"), ::testing::ElementsAre("text/event-stream", "application/json"));
  EXPECT_THAT(seen.remote_addr, StartsWith("127.0.0.1:"));
  EXPECT_EQ(seen.content_length, 0);
}

// A descriptor a handler leaves to CloseSoon is closed once its answer is
// out, on every request of a kept-alive connection: none is left open. One
// that streams its answer has it closed at its next flush.
TEST_P(ServerTest, FilesAHandlerLeavesToCloseSoonAreClosedAfterItsAnswer) {
  const auto link_of = [](const std::string& path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  };
  const std::string self_exe = link_of("/proc/self/exe");
  const auto exe = [&](int fd) { return link_of("/proc/self/fd/" + std::to_string(fd)) == self_exe; };
  std::mutex mu;
  std::vector<int> fds;
  StartServer([&](Request& r, ResponseWriter& w) {
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    {
      std::lock_guard lock(mu);
      fds.push_back(fd);
    }
    base::files::CloseSoon(fd);
    // Still open while the handler runs.
    (void)w.Write(exe(fd) ? "open" : "closed");
    if (r.path != "/stream") return;
    (void)w.Flush();
    (void)w.Write(exe(fd) ? " open" : " closed");
  });
  RawConn c(port_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c.ReadResponse().body, "open");
  }
  ASSERT_TRUE(c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.ReadResponse().body, "open closed");
  std::lock_guard lock(mu);
  ASSERT_EQ(fds.size(), 4u);
  for (int fd : fds) {
    // Closed right after the answer: allow the server's thread its moment.
    for (int tries = 0; tries < 200 && exe(fd); ++tries) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(exe(fd)) << fd;
  }
}

TEST_P(ServerTest, TargetsGiveTheirDecodedPathAndQuery) {
  std::mutex mu;
  std::string path, query;
  StartServer([&](Request& r, ResponseWriter& w) {
    std::lock_guard lock(mu);
    path = r.path;
    query = r.raw_query;
    (void)w.Write("ok");
  });
  struct Case {
    std::string target, path, query;
  } cases[] = {
      {"/mcp/0f1e-2d3c", "/mcp/0f1e-2d3c", ""},
      {"/", "/", ""},
      {"/a:b@c!$&'()*+,;=-._~/", "/a:b@c!$&'()*+,;=-._~/", ""},
      {"/a//b", "/a//b", ""},
      {"/a%2Fb", "/a/b", ""},
      {"/a?", "/a", ""},
      {"/a?b=%20", "/a", "b=%20"},
      {"http://h:1/x%41", "/xA", ""},
  };
  RawConn c(port_);
  for (const auto& k : cases) {
    ASSERT_TRUE(c.Send("GET " + k.target + " HTTP/1.1\r\nHost: h:1\r\n\r\n"));
    RawResponse r = c.ReadResponse();
    EXPECT_THAT(r.head, StartsWith("HTTP/1.1 200 ")) << k.target;
    std::lock_guard lock(mu);
    EXPECT_EQ(path, k.path) << k.target;
    EXPECT_EQ(query, k.query) << k.target;
  }
  ASSERT_TRUE(c.Send("GET /a\"b HTTP/1.1\r\nHost: h:1\r\n\r\n"));
  EXPECT_THAT(c.ReadResponse().head, StartsWith("HTTP/1.1 400 "));
}

TEST_P(ServerTest, AnswersWithoutWritesAndForbiddenBodies) {
  struct Case {
    std::string request;
    std::string status_line;
    std::optional<std::string> content_length;
    std::string body;
  };
  StartServer([](Request& r, ResponseWriter& w) {
    if (r.path == "/empty") return;  // nothing written: 200 with no body
    if (r.path == "/accepted") {
      w.WriteHeader(202);
      return;
    }
    if (r.path == "/nocontent") {
      w.WriteHeader(204);
      EXPECT_FALSE(w.Write("x").has_value());
      return;
    }
    if (r.path == "/teapot") {
      w.WriteHeader(418);
      return;
    }
    (void)w.Write("hello");  // HEAD: counted, not sent
  });
  std::vector<Case> cases = {
      {"GET /empty HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", "0", ""},
      {"POST /accepted HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 202 Accepted", "0", ""},
      {"GET /nocontent HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 204 No Content", std::nullopt, ""},
      {"GET /teapot HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 418 status code 418", "0", ""},
      {"HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", std::nullopt, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    RawConn c(port_);
    ASSERT_TRUE(c.Send(tc.request));
    std::string head = c.ReadUntil("\r\n\r\n");
    EXPECT_THAT(head, StartsWith(tc.status_line + "\r\n"));
    RawResponse r;
    r.head = head;
    EXPECT_EQ(r.Field("Content-Length"), tc.content_length);
    EXPECT_FALSE(r.Field("Transfer-Encoding"));
    // The connection stays usable, so no stray body bytes may follow.
    ASSERT_TRUE(c.Send("GET /empty HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_THAT(c.ReadResponse().head, StartsWith("HTTP/1.1 200 OK\r\n"));
  }
}

// A body handed over whole is kept rather than copied: on one kept-alive
// connection, mixed with copied pieces, large or empty, it arrives as copied
// pieces would, and the connection's own buffer still serves what follows.
TEST_P(ServerTest, OwnedPiecesArriveAsCopiedOnes) {
  const std::string big(30000, 'b');
  const std::string mid(20000, 'm');
  StartServer([&](Request& r, ResponseWriter& w) {
    if (r.path == "/owned") (void)w.WriteOwned(std::string(mid));
    if (r.path == "/mixed") {
      (void)w.Write("a");
      (void)w.WriteOwned("bc");
      (void)w.Write("d");
    }
    if (r.path == "/first") {
      (void)w.WriteOwned("ab");
      (void)w.Write("cd");
      (void)w.WriteOwned(std::string(big));
    }
    if (r.path == "/empty") (void)w.WriteOwned("");
    if (r.path == "/small") (void)w.Write("s");
  });
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"GET", "/owned", mid}, {"GET", "/small", "s"}, {"GET", "/mixed", "abcd"},
      {"GET", "/first", "abcd" + big}, {"GET", "/small", "s"}, {"GET", "/empty", ""},
      {"HEAD", "/owned", ""}, {"GET", "/owned", mid}, {"GET", "/small", "s"},
  };
  RawConn c(port_);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    ASSERT_TRUE(c.Send(tc.method + " " + tc.path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    if (tc.method == "HEAD") {
      EXPECT_THAT(c.ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 200 OK\r\n"));
      continue;
    }
    RawResponse r = c.ReadResponse();
    EXPECT_THAT(r.head, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(r.Field("Content-Length"), std::to_string(tc.body.size()));
    EXPECT_EQ(r.body, tc.body);
  }
}

TEST_P(ServerTest, FlushPutsBytesOnTheWireBeforeTheHandlerEnds) {
  Signal client_saw_first;
  StartServer([&](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    (void)w.Write(": ok\n\n");
    ASSERT_TRUE(w.Flush().has_value());
    // Only the client reading the first event lets the handler go on.
    ASSERT_TRUE(client_saw_first.Wait());
    (void)w.Write("data: 2\n\n");
  });
  RawConn c(port_);
  ASSERT_TRUE(c.Send("POST /mcp HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"));
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("Content-Length")));
  EXPECT_EQ(c.ReadUntil(": ok\n\n\r\n"), "6\r\n: ok\n\n\r\n");
  client_saw_first.Fire();
  EXPECT_EQ(c.ReadUntil("0\r\n\r\n"), "9\r\ndata: 2\n\n\r\n0\r\n\r\n");
}

TEST_P(ServerTest, BodyLimitAndSecondReads) {
  // The handler reads through a 10-byte limit, then again with no limit to
  // show the bytes stay in memory for handlers further in.
  StartServer([](Request& r, ResponseWriter& w) {
    auto body = r.ReadBody(10);
    if (!body) {
      EXPECT_TRUE(body.error().Is(kBodyTooLarge));
      WriteError(w, body.error().message(), 413);
      return;
    }
    auto again = r.ReadBody(1 << 20);
    EXPECT_EQ(again.value_or("?"), *body);
    (void)w.Write("got:" + *body);
  });
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"exact length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789", 200,
       "got:0123456789"},
      {"one byte more", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n0123456789a", 413,
       "http: request body too large\n"},
      {"chunked within", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n",
       200, "got:0123456789"},
      {"chunked past", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n5\r\n6789a\r\n0\r\n\r\n",
       413, "http: request body too large\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(port_);
    ASSERT_TRUE(c.Send(tc.request));
    RawResponse r = c.ReadResponse();
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    if (tc.status == 413) {
      EXPECT_EQ(r.Field("Connection"), "close");
      EXPECT_EQ(r.Field("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_TRUE(c.SeesClose());
    }
  }
}

TEST_P(ServerTest, ExpectContinueIsAnsweredOnlyWhenTheBodyIsRead) {
  Signal hook_ran;
  StartServer([&](Request& r, ResponseWriter& w) {
    hook_ran.Fire();  // what runs between header and body
    auto body = r.ReadBody(r.path == "/small" ? 4 : 1024);
    if (!body) {
      WriteError(w, body.error().message(), 413);
      return;
    }
    (void)w.Write(*body);
  });
  {
    RawConn c(port_);
    ASSERT_TRUE(c.Send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_TRUE(hook_ran.Wait());
    ASSERT_TRUE(c.Send("hello"));
    RawResponse r = c.ReadResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
  }
  {
    // The declared length already passes the limit: no "100 Continue", the
    // answer comes at once and the connection ends with it.
    RawConn c(port_);
    ASSERT_TRUE(c.Send("POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    RawResponse r = c.ReadResponse();
    EXPECT_THAT(r.head, StartsWith("HTTP/1.1 413 Request Entity Too Large\r\n"));
    EXPECT_EQ(r.body, "http: request body too large\n");
    EXPECT_TRUE(c.SeesClose());
  }
}

TEST_P(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::atomic<int> n{0};
  StartServer([&](Request& r, ResponseWriter& w) {
    auto body = r.ReadBody(1024);
    (void)w.Write(std::to_string(++n) + ":" + body.value_or("?"));
  });
  RawConn c(port_);
  // Two requests sent back to back (pipelined), then a third after reading.
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\na"
                     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nb"));
  EXPECT_EQ(c.ReadResponse().body, "1:a");
  EXPECT_EQ(c.ReadResponse().body, "2:b");
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  RawResponse r = c.ReadResponse();
  EXPECT_EQ(r.body, "3:");
  EXPECT_EQ(r.Field("Connection"), "close");
  EXPECT_TRUE(c.SeesClose());

  // HTTP/1.0 without keep-alive: one answer, then the close.
  RawConn old(port_);
  ASSERT_TRUE(old.Send("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(old.ReadResponse().body, "4:");
  EXPECT_TRUE(old.SeesClose());
}

TEST_P(ServerTest, SmallUnreadBodyIsSkippedAndTheConnectionKept) {
  StartServer([](Request& r, ResponseWriter& w) {
    if (r.path == "/read") {
      (void)w.Write(r.ReadBody(100).value_or("?"));
      return;
    }
    w.WriteHeader(202);  // the body is not read
  });
  RawConn c(port_);
  ASSERT_TRUE(c.Send("POST /ignore HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nfirst"));
  RawResponse r = c.ReadResponse();
  EXPECT_EQ(r.status, 202);
  EXPECT_FALSE(r.Field("Connection"));
  ASSERT_TRUE(c.Send("POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nsecond"));
  EXPECT_EQ(c.ReadResponse().body, "second");
}

TEST_P(ServerTest, UnreadBodyClosesTheConnectionAfterTheAnswer) {
  StartServer([](Request&, ResponseWriter& w) {
    w.Header().Set("Connection", "keep-alive");  // not honoured: the body is still unread
    WriteError(w, "Method Not Allowed", 405);
  });
  RawConn c(port_);
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x')));
  RawResponse r = c.ReadResponse();
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method Not Allowed\n");
  EXPECT_EQ(r.Field("Connection"), "close");
}

TEST_P(ServerTest, IdleKeptAliveConnectionIsClosedAfterTheIdleTimeout) {
  Server::Options o;
  o.idle_timeout = std::chrono::milliseconds(50);
  StartServer([](Request&, ResponseWriter& w) { (void)w.Write("x"); }, o);
  RawConn c(port_);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(c.ReadResponse().body, "x");
  EXPECT_TRUE(c.SeesClose());
}

TEST_P(ServerTest, BlockingHandlersDoNotStallOtherConnections) {
  // More blocked handlers than a fixed pool of the usual size would hold.
  constexpr int kBlocked = 40;
  Signal release, all_blocked;
  std::atomic<int> blocked{0};
  StartServer([&](Request& r, ResponseWriter& w) {
    if (r.path == "/block") {
      if (++blocked == kBlocked) all_blocked.Fire();
      release.Wait();
    }
    (void)w.Write(r.path);
  });
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < kBlocked; ++i) {
    slow.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(slow.back()->Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  EXPECT_TRUE(all_blocked.Wait());
  RawConn fast(port_);
  ASSERT_TRUE(fast.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(fast.ReadResponse().body, "/fast");
  release.Fire();
  for (auto& c : slow) EXPECT_EQ(c->ReadResponse().body, "/block");
}

// A kept-alive connection's next request must not wait for long calls that
// hold every core thread, however the connection waits for it.
TEST_P(ServerTest, KeptAliveConnectionIsServedWhileLongCallsHoldEveryThread) {
  constexpr int kBlocked = 2;
  Signal release, all_blocked;
  std::atomic<int> blocked{0};
  Server::Options o;
  o.core_handler_threads = kBlocked;
  StartServer([&](Request& r, ResponseWriter& w) {
    if (r.path == "/block") {
      if (++blocked == kBlocked) all_blocked.Fire();
      release.Wait(std::chrono::seconds(60));  // past the client's own time-out
    }
    (void)w.Write(r.path);
  }, o);
  RawConn kept(port_);
  ASSERT_TRUE(kept.Send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(kept.ReadResponse().body, "/first");
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < kBlocked; ++i) {
    slow.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(slow.back()->Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  ASSERT_TRUE(all_blocked.Wait());
  ASSERT_TRUE(kept.Send("GET /second HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(kept.ReadResponse().body, "/second");
  release.Fire();
  for (auto& c : slow) EXPECT_EQ(c->ReadResponse().body, "/block");
}

// The next request may arrive while its connection's last one is still
// being served; it must not be missed once that one is answered. Several
// rounds, since whether the server notices the arrival before the answer is
// up to its threads.
TEST_P(ServerTest, ARequestSentWhileTheLastIsServedIsAnswered) {
  std::mutex mu;
  std::condition_variable cv;
  int held = 0, released = 0;
  StartServer([&](Request& r, ResponseWriter& w) {
    if (r.path == "/hold") {
      std::unique_lock lock(mu);
      const int round = ++held;
      cv.notify_all();
      // Past the client's own time-out: a missed request fails the test.
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return released >= round; });
    }
    (void)w.Write(r.path);
  });
  auto hold = [&](RawConn& conn, int round) {
    ASSERT_TRUE(conn.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held == round; }));
  };
  auto let_go = [&](int round) {
    std::lock_guard lock(mu);
    released = round;
    cv.notify_all();
  };
  // Two connections kept alive and two handler threads (one request waits
  // while the other is held), so that a thread waits for arrivals while a
  // request of the first connection is being served.
  RawConn other(port_);
  RawConn c(port_);
  hold(other, 1);
  ASSERT_TRUE(c.Send("GET /warm HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(c.ReadResponse().body, "/warm");
  let_go(1);
  ASSERT_EQ(other.ReadResponse().body, "/hold");
  for (int round = 2; round <= 20; ++round) {
    SCOPED_TRACE(round);
    hold(c, round);
    ASSERT_TRUE(c.Send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
    let_go(round);
    ASSERT_EQ(c.ReadResponse().body, "/hold");
    ASSERT_EQ(c.ReadResponse().body, "/next");
  }
}

// Runs the calling thread, and every thread it starts meanwhile (the
// server's), on one core: the handler pool then serves the ready
// connections one after another on one thread, the way a loaded machine
// does, sending their answers together.
class OneCore {
 public:
  OneCore() {
    ok_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
    if (!ok_) return;
    for (cpu_ = 0; cpu_ < CPU_SETSIZE && !CPU_ISSET(cpu_, &saved_); ++cpu_) {
    }
    Pin(cpu_);
  }
  ~OneCore() {
    if (ok_) (void)sched_setaffinity(0, sizeof saved_, &saved_);
  }
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;
  // Moves the calling thread alone to another core where there is one, so
  // that its requests arrive together while the server's core is busy.
  void MoveAway() {
    for (int c = cpu_ + 1; ok_ && c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &saved_)) {
        Pin(c);
        return;
      }
    }
  }

 private:
  static void Pin(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)sched_setaffinity(0, sizeof one, &one);
  }
  cpu_set_t saved_{};
  int cpu_ = 0;
  bool ok_ = false;
};

// Answers of many connections, sent together, must each reach their own
// client whole and in the order asked, pipelined requests included, and a
// connection that asks to close must still get its answer first.
TEST_P(ServerTest, AnswersOfManyConnectionsArriveWholeAndInOrder) {
  OneCore one_core;
  StartServer([](Request& r, ResponseWriter& w) {
    // Some answers past the writer's buffer kept per connection.
    const std::size_t pad = r.path.ends_with("/big") ? 20000 : r.path.size();
    (void)w.Write(r.path + std::string(pad, '.'));
  });
  constexpr int kConns = 16;
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kConns; ++i) conns.push_back(std::make_unique<RawConn>(port_));
  auto path = [](int conn, int round, int k) {
    return "/c" + std::to_string(conn) + "/r" + std::to_string(round) + "/" + std::to_string(k) +
           (k == 1 ? "/big" : "");
  };
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < kConns; ++i) {
      std::string reqs;
      for (int k = 0; k < 3; ++k) reqs += "GET " + path(i, round, k) + " HTTP/1.1\r\nHost: h\r\n\r\n";
      ASSERT_TRUE(conns[i]->Send(reqs));
    }
    for (int i = 0; i < kConns; ++i) {
      for (int k = 0; k < 3; ++k) {
        const std::string p = path(i, round, k);
        RawResponse r = conns[i]->ReadResponse();
        ASSERT_EQ(r.status, 200);
        ASSERT_EQ(r.body, p + std::string(k == 1 ? 20000 : p.size(), '.'));
      }
    }
  }
  for (int i = 0; i < kConns; ++i) {
    ASSERT_TRUE(conns[i]->Send("GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  }
  for (int i = 0; i < kConns; ++i) {
    RawResponse r = conns[i]->ReadResponse();
    EXPECT_EQ(r.body, "/last.....");
    EXPECT_EQ(r.Field("Connection"), "close");
    EXPECT_EQ(conns[i]->ReadToEnd(), "");
  }
}

// Clients that send request after request and read none of the answers
// fill their sockets; the answers of other connections, sent in the same
// batches as theirs, must still arrive, and theirs must all arrive in order
// once they read.
TEST_P(ServerTest, ClientsThatReadNothingHoldUpNoOtherAnswer) {
  OneCore one_core;
  constexpr std::size_t kBig = 60000;  // below the size written at once
  StartServer([&](Request& r, ResponseWriter& w) {
    (void)w.Write(r.path == "/quick" ? r.path : r.path + std::string(kBig, '.'));
  });
  std::vector<std::unique_ptr<RawConn>> hogs, others;
  for (int i = 0; i < 4; ++i) hogs.push_back(std::make_unique<RawConn>(port_));
  for (int i = 0; i < 4; ++i) others.push_back(std::make_unique<RawConn>(port_));
  one_core.MoveAway();
  // Far more than the socket buffers of both ends hold.
  constexpr int kPiled = 300;
  std::string piled;
  for (int k = 0; k < kPiled; ++k) piled += "GET /big" + std::to_string(k) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  for (auto& h : hogs) ASSERT_TRUE(h->Send(piled));
  // While their answers pile up and after their sockets are full.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
    SCOPED_TRACE(round);
    for (auto& c : others) ASSERT_TRUE(c->Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"));
    for (auto& c : others) ASSERT_EQ(c->ReadResponse().body, "/quick");
  }
  for (auto& h : hogs) {
    for (int k = 0; k < kPiled; ++k) {
      RawResponse r = h->ReadResponse();
      ASSERT_EQ(r.body, "/big" + std::to_string(k) + std::string(kBig, '.')) << k;
    }
  }
}

// An answer made while other connections wait is sent with theirs; when the
// next of them blocks, the answer must still go out rather than wait for it.
TEST_P(ServerTest, AnAnswerIsNotKeptBehindAHandlerThatBlocks) {
  OneCore one_core;
  std::mutex mu;
  std::condition_variable cv;
  int released = 0;
  std::atomic<int> blocked{0};
  std::atomic<bool> busy{false};
  StartServer([&](Request& r, ResponseWriter& w) {
    if (r.path == "/busy") {
      // Keeps the server's core for a moment, shorter than the stall time,
      // so that the next two requests are taken from the set together.
      busy = true;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    if (r.path.starts_with("/block")) {
      ++blocked;
      const int round = std::stoi(r.path.substr(6));
      std::unique_lock lock(mu);
      // Past the client's own time-out: an answer kept behind this fails.
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return released >= round; });
    }
    (void)w.Write(r.path);
  });
  RawConn quick(port_), slow(port_), spin(port_);
  for (RawConn* c : {&quick, &slow, &spin}) {
    ASSERT_TRUE(c->Send("GET /warm HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_EQ(c->ReadResponse().body, "/warm");
  }
  one_core.MoveAway();
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE(round);
    // Sent while the server is busy, so that one thread takes both, the
    // quick one first.
    busy = false;
    ASSERT_TRUE(spin.Send("GET /busy HTTP/1.1\r\nHost: h\r\n\r\n"));
    while (!busy) std::this_thread::yield();
    ASSERT_TRUE(quick.Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(slow.Send("GET /block" + std::to_string(round) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(quick.ReadResponse().body, "/quick");
    {
      std::lock_guard lock(mu);
      released = round;
    }
    cv.notify_all();
    EXPECT_EQ(slow.ReadResponse().body, "/block" + std::to_string(round));
    EXPECT_EQ(spin.ReadResponse().body, "/busy");
  }
  EXPECT_EQ(blocked.load(), 10);
}

TEST_P(ServerTest, ClientGoingAwayCancelsTheRequestContext) {
  Signal started, cancelled;
  StartServer([&](Request& r, ResponseWriter& w) {
    (void)r.ReadBody(1024);
    started.Fire();
    if (r.ctx.WaitFor(std::chrono::seconds(10))) cancelled.Fire();
    (void)w.Write("late");
  });
  RawConn c(port_);
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}"));
  ASSERT_TRUE(started.Wait());
  c.Close();
  EXPECT_TRUE(cancelled.Wait());
}

TEST_P(ServerTest, GracefulShutdownFinishesRunningRequestsAndRefusesNewOnes) {
  Signal started, release;
  StartServer([&](Request&, ResponseWriter& w) {
    started.Fire();
    release.Wait();
    (void)w.Write("finished");
  });
  RawConn running(port_);
  ASSERT_TRUE(running.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(started.Wait());
  RawConn idle(port_);  // connected, no request: closed at once by Shutdown
  ASSERT_TRUE(idle.connected());

  auto done = std::async(std::launch::async, [&] { return server_->Shutdown(std::chrono::seconds(10)); });
  EXPECT_TRUE(idle.SeesClose());
  // A new connection is refused, or, when the kernel took it into the
  // backlog just before the listener closed, closed without an answer.
  RawConn late(port_);
  EXPECT_TRUE(!late.connected() || late.SeesClose());
  release.Fire();
  RawResponse r = running.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "finished");
  auto st = done.get();
  EXPECT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(running.SeesClose());
}

TEST_P(ServerTest, ShutdownPastItsGraceCutsTheRequestAndSaysSo) {
  Signal started, cancelled;
  StartServer([&](Request& r, ResponseWriter& w) {
    (void)w.Write("partial");
    (void)w.Flush();
    started.Fire();
    if (r.ctx.WaitFor(std::chrono::seconds(10))) cancelled.Fire();
  });
  RawConn c(port_);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(started.Wait());
  auto st = server_->Shutdown(std::chrono::milliseconds(50));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kShutdownTimeout));
  EXPECT_TRUE(cancelled.Wait());
  c.ReadToEnd();  // ends: the connection was cut
}

TEST_P(ServerTest, HandlerThatThrowsGets500AndALogLine) {
  StartServer([](Request&, ResponseWriter&) { throw std::runtime_error("boom"); });
  RawConn c(port_);
  ASSERT_TRUE(c.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  RawResponse r = c.ReadResponse();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error\n");
  EXPECT_THAT(Log(), HasSubstr("boom"));
}

TEST_P(ServerTest, MalformedRequestsAreRefusedBeforeAnyHandler) {
  std::atomic<int> calls{0};
  Server::Options o;
  o.max_header_bytes = 1024;
  StartServer([&](Request&, ResponseWriter&) { ++calls; }, o);
  struct Case {
    std::string request;
    std::string status_line;
  };
  std::vector<Case> cases = {
      {"NOT HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& tc : cases) {
    RawConn c(port_);
    ASSERT_TRUE(c.Send(tc.request));
    EXPECT_THAT(c.ReadToEnd(), StartsWith(tc.status_line));
  }
  EXPECT_EQ(calls, 0);
}

// Request heads and bodies as clients write them, through the real server:
// what the handler sees of each request (method, target, version, every
// field in order, the body) and the exact answer, Date aside.
TEST_P(ServerTest, RequestsReachTheHandlerAsSentAndAreAnsweredExactly) {
  StartServer([](Request& r, ResponseWriter& w) {
    std::string view = r.method + " " + r.target + " " + r.proto + "\n";
    for (const auto& [k, v] : r.header.fields()) view += k + "=[" + v + "]\n";
    auto body = r.ReadBody(1 << 20);
    view += body ? "body=[" + *body + "]" : "error=" + body.error().message();
    (void)w.Write(view);
  });
  // One answer: the handler's view, or the whole answer the server gives
  // on its own; `connection` is the Connection line the server adds.
  struct Answer {
    std::string view;
    std::string connection;
    std::string fixed = {};
  };
  struct Case {
    std::string name;
    std::vector<std::string> sends;  // written in turn, so reads end between them
    std::vector<Answer> answers;     // in order; the last one's connection decides the close
  };
  const std::string big(70000, 'v');
  const std::vector<Case> cases = {
      {"duplicate fields stand together where the first came",
       {"GET /a HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nX-B: 2\r\nx-a: 3\r\nX-B: 4\r\n\r\n"},
       {{"GET /a HTTP/1.1\nHost=[h]\nX-A=[1]\nx-a=[3]\nX-B=[2]\nX-B=[4]\nbody=[]", ""}}},
      {"values lose spaces and tabs around them, folded lines join",
       {"GET /b HTTP/1.1\r\nHost:h\r\nX-Pad: \t v  w \t\r\nX-Empty:\r\nX-Fold: a\r\n  b\r\n\tc\r\n\r\n"},
       {{"GET /b HTTP/1.1\nHost=[h]\nX-Pad=[v  w]\nX-Empty=[]\nX-Fold=[a b c]\nbody=[]", ""}}},
      {"chunked body with extensions and a trailer",
       {"POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5;a=1;b=\"x y\"\r\nhello\r\n6\r\n world\r\n0;z\r\nX-Trailer: t\r\n\r\n"},
       {{"POST /c HTTP/1.1\nHost=[h]\nTransfer-Encoding=[chunked]\nbody=[hello world]", ""}}},
      {"head and body split across reads",
       {"POST /d HTTP/1.1\r\nHo", "st: h\r\nContent-Length: 11\r\nX-A: 1", "\r\n\r\nhel", "lo world"},
       {{"POST /d HTTP/1.1\nHost=[h]\nContent-Length=[11]\nX-A=[1]\nbody=[hello world]", ""}}},
      {"pipelined requests are answered in turn",
       {"GET /e1 HTTP/1.1\r\nHost: h\r\n\r\nPOST /e2?q=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi"
        "DELETE /e3 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
       {{"GET /e1 HTTP/1.1\nHost=[h]\nbody=[]", ""},
        {"POST /e2?q=1 HTTP/1.1\nHost=[h]\nContent-Length=[2]\nbody=[hi]", ""},
        {"DELETE /e3 HTTP/1.1\nHost=[h]\nConnection=[close]\nbody=[]", "Connection: close\r\n"}}},
      {"HTTP/1.0 asking to keep the connection",
       {"GET /f HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\nGET /g HTTP/1.0\r\n\r\n"},
       {{"GET /f HTTP/1.0\nConnection=[Keep-Alive]\nbody=[]", "Connection: keep-alive\r\n"},
        {"GET /g HTTP/1.0\nbody=[]", "Connection: close\r\n"}}},
      {"close among other connection options",
       {"GET /h HTTP/1.1\r\nHost: h\r\nConnection: te, CLOSE\r\n\r\n"},
       {{"GET /h HTTP/1.1\nHost=[h]\nConnection=[te, CLOSE]\nbody=[]", "Connection: close\r\n"}}},
      {"a field value too long to store",
       {"GET /i HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n"},
       {{"", "Connection: close\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\n431 Request Header Fields Too Large"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(port_);
    for (std::size_t i = 0; i < tc.sends.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(c.Send(tc.sends[i]));
    }
    for (const auto& want : tc.answers) {
      if (!want.fixed.empty()) {
        EXPECT_EQ(c.ReadToEnd(), want.fixed);
        continue;
      }
      RawResponse r = c.ReadResponse();
      const auto date = r.head.find("Date: ");
      ASSERT_NE(date, std::string::npos) << r.head;
      r.head.replace(date + 6, r.head.find("\r\n", date) - date - 6, "-");
      EXPECT_EQ(r.head, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(want.view.size()) +
                            "\r\nDate: -\r\n" + want.connection);
      EXPECT_EQ(r.body, want.view);
    }
    if (tc.answers.back().connection == "Connection: close\r\n") {
      EXPECT_TRUE(c.SeesClose());
    }
  }
}

TEST_P(ServerTest, HostileRequestsAreRefusedAndTheServerLives) {
  std::mutex mu;
  std::vector<std::string> paths;
  StartServer([&](Request& r, ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      paths.push_back(r.path);
    }
    if (r.method == "POST") {
      auto body = r.ReadBody(1024);
      if (!body) {
        WriteError(w, body.error().message(), body.error().Is(kBodyTooLarge) ? 413 : 400);
        return;
      }
    }
    (void)w.Write("host=" + r.host);
  });
  const std::string big(65534, 'a');
  struct Case {
    std::string name;
    std::string request;
    std::vector<int> statuses;  // the answers, in order; the connection then ends
    std::string last_body;      // checked when not empty
  };
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  auto te = [&](std::string_view codings) {
    return "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: " + std::string(codings) + "\r\n\r\n" + smuggled;
  };
  const std::vector<Case> cases = {
      {"field value of 65534 bytes", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n", {431}, ""},
      {"field name of 65534 bytes", "GET / HTTP/1.1\r\nHost: h\r\n" + big + ": v\r\n\r\n", {431}, ""},
      {"oversized field in the second request",
       "GET /first HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n", {200, 431}, ""},
      {"unknown coding", te("xchunked"), {501}, ""},
      {"identity", te("identity"), {501}, ""},
      {"chunked not last", te("chunked, identity"), {501}, ""},
      {"chunked twice", te("chunked, chunked"), {501}, ""},
      {"two fields", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n" +
                         smuggled, {400}, ""},
      {"chunk size past 64 bits",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000001\r\nx\r\n0\r\n\r\n" + smuggled,
       {400}, ""},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\nHost: evil.example\r\n\r\n", {400}, ""},
      {"Host with user information", "GET / HTTP/1.1\r\nHost: 127.0.0.1:1@evil.example\r\n\r\n", {400}, ""},
      {"absolute target with user information",
       "GET http://127.0.0.1:1@evil.example/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", {400}, ""},
      {"declared body past the limit, unsent", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 8388608\r\n\r\n",
       {413}, "http: request body too large\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(port_);
    ASSERT_TRUE(c.Send(tc.request));
    RawResponse r;
    for (int status : tc.statuses) {
      r = c.ReadResponse();
      EXPECT_EQ(r.status, status) << r.head;
    }
    if (!tc.last_body.empty()) {
      EXPECT_EQ(r.body, tc.last_body);
    }
    EXPECT_TRUE(c.SeesClose());
  }
  {
    // The absolute form's authority is the request's host, whatever the
    // Host field says, so the host checks above the server see it.
    RawConn c(port_);
    ASSERT_TRUE(c.Send("GET http://evil.example:8/x HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"));
    EXPECT_EQ(c.ReadResponse().body, "host=evil.example:8");
  }
  RawConn alive(port_);
  ASSERT_TRUE(alive.Send("GET /alive HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(alive.ReadResponse().status, 200);
  std::lock_guard lock(mu);
  EXPECT_THAT(paths, ::testing::Not(::testing::Contains("/smuggled")));
}

// Sends one byte of `more` per pause until the server closes the
// connection; returns how long that took, or nullopt when it stayed open
// for `give_up`.
std::optional<std::chrono::milliseconds> TrickleUntilClosed(RawConn& c, std::string_view more,
                                                            std::chrono::milliseconds give_up) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::size_t i = 0;
  while (Clock::now() - start < give_up) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char b;
      if (::recv(c.fd(), &b, 1, MSG_PEEK) <= 0) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      }
      return std::nullopt;  // an answer, not a close
    }
    if (!c.Send(more.substr(i % more.size(), 1))) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
    ++i;
  }
  return std::nullopt;
}

TEST_P(ServerTest, AHeaderTricklingInIsCutAtTheHeaderTimeout) {
  Server::Options o;
  o.header_timeout = std::chrono::milliseconds(300);
  o.idle_timeout = std::chrono::seconds(30);  // not what closes it
  StartServer([](Request&, ResponseWriter& w) { (void)w.Write("x"); }, o);
  RawConn c(port_);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n"));
  auto closed = TrickleUntilClosed(c, "X-Slow: aaaaaaaa\r\n", std::chrono::seconds(5));
  ASSERT_TRUE(closed);
  EXPECT_LT(*closed, std::chrono::seconds(3));

  // A kept-alive connection gets a fresh allowance for its next header.
  RawConn k(port_);
  ASSERT_TRUE(k.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(k.ReadResponse().body, "x");
  ASSERT_TRUE(k.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(k.ReadResponse().body, "x");
}

TEST_P(ServerTest, ABodyThatStopsComingIsAnswered408) {
  struct Case {
    std::string name;
    std::size_t prefetch;  // 0: the handler reads the body itself
  };
  for (const Case& tc : {Case{"read before the handler", kPrefetchBodyBytes}, Case{"read by the handler", 0}}) {
    SCOPED_TRACE(tc.name);
    Server::Options o;
    o.body_idle_timeout = std::chrono::milliseconds(200);
    o.prefetch_body_bytes = tc.prefetch;
    StartServer([](Request& r, ResponseWriter& w) {
      auto body = r.ReadBody(1024);
      if (!body) {
        WriteError(w, "handler: " + body.error().message(), 400);
        return;
      }
      (void)w.Write(*body);
    }, o);
    RawConn c(port_);
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
    RawResponse r = c.ReadResponse();
    EXPECT_THAT(r.head, StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
    EXPECT_EQ(r.body, "408 Request Timeout");
    EXPECT_TRUE(c.SeesClose());
    (void)server_->Shutdown(std::chrono::seconds(5));
  }
}

TEST_P(ServerTest, SlowBodiesHoldNoHandlerThread) {
  Server::Options o;
  o.handler_threads = 2;
  StartServer([](Request& r, ResponseWriter& w) { (void)w.Write("got:" + r.ReadBody(1024).value_or("?")); }, o);
  // More slow bodies than handler threads; half of them on connections that
  // already carried a request, so a handler's thread meets their header.
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 10; ++i) {
    auto c = std::make_unique<RawConn>(port_);
    if (i % 2 == 1) {
      ASSERT_TRUE(c->Send("GET /warm HTTP/1.1\r\nHost: h\r\n\r\n"));
      ASSERT_EQ(c->ReadResponse().body, "got:");
    }
    ASSERT_TRUE(c->Send("POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n{"));
    slow.push_back(std::move(c));
  }
  RawConn normal(port_);
  ASSERT_TRUE(normal.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}"));
  EXPECT_EQ(normal.ReadResponse().body, "got:{}");
  // A slow body that completes is served as usual.
  ASSERT_TRUE(slow[0]->Send(std::string(99, ' ')));
  EXPECT_EQ(slow[0]->ReadResponse().body, "got:{" + std::string(99, ' '));
}

// Clients trickling bodies hold no thread a quick request needs, whatever
// length they declare and however the prefetch budget stands; past the cap
// on threads waiting for bodies, a body is answered 503 unread.
TEST_P(ServerTest, SlowBodiesLeaveThreadsForOtherRequests) {
  struct Case {
    const char* name;
    std::size_t declared;        // body length each slow client declares
    std::size_t prefetch_total;  // the network threads' budget for bodies
    std::size_t readers;         // body_reader_threads
    std::size_t in_handler;      // slow requests that reach their handler
  };
  constexpr std::size_t kSlow = 5;
  const Case cases[] = {
      // Too large to be read ahead: every one waits on a handler's thread,
      // and the two past the cap are turned away.
      {"large bodies", 1 << 20, kPrefetchTotalBytes, 3, kSlow},
      // Small, but the first one spends the budget: the rest are read on
      // handler threads.
      {"budget spent", 100, 100, 8, kSlow - 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::mutex mu;
    std::condition_variable cv;
    std::size_t entered = 0;
    std::size_t refused = 0;
    Server::Options o;
    o.handler_threads = 2;
    o.body_reader_threads = tc.readers;
    o.prefetch_total_bytes = tc.prefetch_total;
    StartServer(
        [&](Request& r, ResponseWriter& w) {
          const bool slow = r.path == "/slow";
          if (slow) {
            std::lock_guard lock(mu);
            ++entered;
            cv.notify_all();
          }
          auto body = r.ReadBody(2 << 20);
          if (slow && !body && body.error().message() == "http: too many request bodies being read") {
            std::lock_guard lock(mu);
            ++refused;
            cv.notify_all();
          }
          (void)w.Write(body ? "got:" + std::to_string(body->size()) : "failed");
        },
        o);
    const std::string head =
        "POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(tc.declared) + "\r\n\r\n{";
    std::vector<std::unique_ptr<RawConn>> slow;
    for (std::size_t i = 0; i < kSlow; ++i) {
      slow.push_back(std::make_unique<RawConn>(port_));
      ASSERT_TRUE(slow.back()->Send(head));
    }
    const std::size_t busy = tc.in_handler > tc.readers ? tc.in_handler - tc.readers : 0;
    {
      // A failure guard only: every slow request is in its handler soon.
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10),
                              [&] { return entered == tc.in_handler && refused == busy; }))
          << entered << " in handlers, " << refused << " refused";
    }
    // Answered while every slow body still hangs.
    RawConn normal(port_);
    ASSERT_TRUE(normal.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}"));
    EXPECT_EQ(normal.ReadResponse().body, "got:2");
    const std::string busy_head =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n\r\n";
    if (busy > 0) {
      // With no waiter free, a client awaiting "100 Continue" is turned away
      // without being asked for its body.
      RawConn expecting(port_);
      ASSERT_TRUE(expecting.Send("POST /expect HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                                 "Content-Length: 1048576\r\n\r\n"));
      EXPECT_EQ(expecting.ReadUntil("\r\n\r\n"), busy_head);
    }
    // Those turned away have their answer already; the others are served
    // once their bodies arrive.
    std::size_t answered_busy = 0;
    for (auto& c : slow) {
      pollfd p{c->fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) {
        EXPECT_EQ(c->ReadUntil("\r\n\r\n"), busy_head);
        EXPECT_EQ(c->ReadExactly(23), "503 Service Unavailable");
        ++answered_busy;
        continue;
      }
      ASSERT_TRUE(c->Send(std::string(tc.declared - 1, ' ')));
      EXPECT_EQ(c->ReadResponse().body, "got:" + std::to_string(tc.declared));
    }
    EXPECT_EQ(answered_busy, busy);
    slow.clear();
    server_.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Linger, ServerTest, ::testing::Values(0, 200000),
                         [](const auto& info) { return info.param == 0 ? "HandBack" : "KeepOnWorker"; });

TEST(ServerAccept, OutOfDescriptorsBacksOffAndLogsRarely) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime checks open descriptors of their own (to probe
  // memory), and fail in every thread while none is left.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  std::mutex mu;
  std::vector<std::string> lines;
  Server::Options o;
  o.error_log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  auto srv = Server::New([](Request&, ResponseWriter& w) { (void)w.Write("ok"); }, o);
  auto port = srv->Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value());
  srv->Start();
  RawConn c(*port, /*connect_now=*/false);
  // No descriptor number is left for the server's accept.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  bool connected = c.Connect();
  // Watch the failures for a while (they repeat as long as the limit holds).
  pollfd p{c.fd(), POLLIN, 0};
  (void)::poll(&p, 1, 400);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(connected);
  std::size_t failures = 0;
  {
    std::lock_guard lock(mu);
    for (const auto& l : lines) failures += l.find("accept error") != std::string::npos;
    ASSERT_GE(failures, 1u);
    EXPECT_LE(failures, 1u) << lines.back();
  }
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(c.ReadResponse().body, "ok");
  (void)srv->Shutdown(std::chrono::seconds(1));
}

TEST(ServerListen, TakenPortFailsWithTheSystemText) {
  auto a = Server::New([](Request&, ResponseWriter&) {});
  auto port = a->Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value());
  auto b = Server::New([](Request&, ResponseWriter&) {});
  auto again = b->Listen("127.0.0.1", *port);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "bind: address already in use");
}

}  // namespace
}  // namespace nuvra::httpx
