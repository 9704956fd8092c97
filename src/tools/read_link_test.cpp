/*
 * Runs readLink against a local httpx server whose handlers cover ordinary pages, a 404, redirect
 * chains, a large and a binary body, a slow answer and redirects to chosen targets, and against a
 * second server that stands for this program's own listener and counts its hits. Fetch passes that
 * server's port as the protected one and parses every answer, error or not, as JSON. The tests
 * check metadata and key order, the redirect and body caps, the timeout, and that no address, name
 * or redirect reaches the own listener over IPv4 or IPv6.
 */
#include "tools/read_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/test_util.h"
#include "httpx/server.h"
#include "logging/logging.h"

namespace nuvra::tools {
namespace {

using ::testing::HasSubstr;

// A local site with the pages the tool meets in the wild, and a second server
// standing for this program's own listener.
class ReadLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Echoes the User-Agent and Accept the tool sent, so the test can see the fixed request
    // headers.
    mux_.Handle("/page", [](httpx::Request& r, httpx::ResponseWriter& w) {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.Header().Set("X-UA", r.header.Get("User-Agent"));
      (void)w.Write("<p>caf\xc3\xa9 " + r.header.Get("User-Agent") + " | " + r.header.Get("Accept") + "</p>");
    });
    // /r/N redirects to /r/N-1; /r/0 answers.
    mux_.Handle("/r/", [](httpx::Request& r, httpx::ResponseWriter& w) {
      // The path after "/r/" is the count; the relative Location "N-1" resolves against /r/N to
      // /r/N-1, so /r/19 takes 19 redirects.
      int n = std::stoi(r.path.substr(3));
      if (n == 0) {
        (void)w.Write("end of chain");
        return;
      }
      w.Header().Set("Location", std::to_string(n - 1));
      w.WriteHeader(302);
    });
    mux_.Handle("/missing", [](httpx::Request&, httpx::ResponseWriter& w) {
      w.Header().Set("Content-Type", "text/plain");
      w.WriteHeader(404);
      (void)w.Write("no such page");
    });
    mux_.Handle("/big", [](httpx::Request&, httpx::ResponseWriter& w) {
      // 25 chunks of 1 MiB, more than the 20 MiB cap; a failed Write, once the client stops
      // reading, ends the loop.
      std::string chunk(1 << 20, 'b');
      chunk[0] = '\xc3';  // a two-byte character across each chunk's start
      chunk[1] = '\xa9';
      for (int i = 0; i < 25; ++i)
        if (!w.Write(chunk)) return;
    });
    // The explicit length 8 keeps the NUL byte in the body.
    mux_.Handle("/binary", [](httpx::Request&, httpx::ResponseWriter& w) {
      w.Header().Set("Content-Type", "application/octet-stream");
      (void)w.Write(std::string("\xff\xfe\x00\x01png\x89", 8));
    });
    // No Content-Type header, so the answer's contentType is empty.
    mux_.Handle("/plain", [](httpx::Request&, httpx::ResponseWriter& w) { (void)w.Write("untyped"); });
    mux_.Handle("/slow", [](httpx::Request& r, httpx::ResponseWriter& w) {
      // Waits up to 10 seconds on the request's context, far past the 1.5 s timeout the test
      // gives.
      r.ctx.WaitFor(std::chrono::seconds(10));
      (void)w.Write("late");
    });
    mux_.Handle("/to", [this](httpx::Request& r, httpx::ResponseWriter& w) {
      // The raw query is the Location, or a name for the own listener over IPv4 or IPv6, or for a
      // file or gopher target.
      std::string target = r.raw_query;
      if (target == "own") target = "http://127.0.0.1:" + std::to_string(own_port_) + "/panel/api/state";
      if (target == "own6") target = "http://[::1]:" + std::to_string(own_port_) + "/";
      if (target == "file") target = "file:///etc/passwd";
      if (target == "gopher") target = "gopher://127.0.0.1/";
      w.Header().Set("Location", target);
      w.WriteHeader(302);
    });
    site_ = httpx::Server::New(mux_.AsHandler());
    // Port 0 lets the system pick a free port, returned here.
    auto port = site_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port);
    site_->Start();
    base_ = "http://127.0.0.1:" + std::to_string(*port);

    // Any request reaching the own listener is counted; the tests expect none.
    own_mux_.Handle("/", [this](httpx::Request&, httpx::ResponseWriter& w) {
      ++own_hits_;
      (void)w.Write("every workspace's secrets");
    });
    own_ = httpx::Server::New(own_mux_.AsHandler());
    auto own = own_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(own);
    own_port_ = *own;
    own_->Start();
  }
  void TearDown() override {
    (void)site_->Shutdown(std::chrono::seconds(5));
    (void)own_->Shutdown(std::chrono::seconds(5));
  }

  // The answer's JSON object, or the error envelope's message.
  struct Answer {
    bool is_error = false;
    boost::json::object json;
    std::string message;
  };
  Answer Fetch(const std::string& url, int timeout = 0) {
    readLinkArgs in;
    in.url = url;
    in.timeout = timeout;
    // 0 is an unset port and must be ignored; own_port_ is the listener to protect.
    auto r = readLink(base::Context::Background(), in, [this] { return std::vector<int>{0, own_port_}; });
    Answer a;
    a.is_error = r.is_error;
    // Every answer, error included, is one text item holding JSON; errors carry their text under
    // message.
    EXPECT_EQ(r.content.size(), 1u);
    auto v = base::json::Parse(r.content.at(0).text);
    EXPECT_TRUE(v) << r.content[0].text;
    if (!v) return a;
    a.json = v->as_object();
    if (a.is_error) a.message = std::string(a.json.at("message").as_string());
    return a;
  }

  httpx::ServeMux mux_, own_mux_;
  std::unique_ptr<httpx::Server> site_, own_;
  std::string base_;
  int own_port_ = 0;
  std::atomic<int> own_hits_{0};
};

TEST_F(ReadLinkTest, AnswersAnyStatusWithItsMetadata) {
  auto page = Fetch(base_ + "/page");
  ASSERT_FALSE(page.is_error) << page.message;
  EXPECT_EQ(page.json.at("url").as_string(), base_ + "/page");
  EXPECT_EQ(page.json.at("finalUrl").as_string(), base_ + "/page");
  EXPECT_EQ(page.json.at("status").as_int64(), 200);
  EXPECT_EQ(page.json.at("statusText").as_string(), "200 OK");
  EXPECT_EQ(page.json.at("contentType").as_string(), "text/html; charset=utf-8");
  const std::string body =
      "<p>caf\xc3\xa9 nuvra-mcp-server/2.5.27 (MCP tool: read_link) | "
      "text/html,application/xhtml+xml,application/json;q=0.9,*/*;q=0.8</p>";
  EXPECT_EQ(page.json.at("body").as_string(), body);
  // é is two bytes and one character, so the character count is one less than the byte count.
  EXPECT_EQ(page.json.at("length").as_int64(), static_cast<std::int64_t>(body.size()) - 1);  // é is two bytes
  std::vector<std::string> keys;
  for (const auto& kv : page.json) keys.emplace_back(kv.key());
  // Keys appear in the order readLinkResult declares its members.
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "finalUrl", "status", "statusText", "contentType", "length",
                                            "body"}));

  auto missing = Fetch(base_ + "/missing");
  ASSERT_FALSE(missing.is_error);
  // A 404 is a normal answer, not an error result.
  EXPECT_EQ(missing.json.at("status").as_int64(), 404);
  EXPECT_EQ(missing.json.at("statusText").as_string(), "404 Not Found");
  EXPECT_EQ(missing.json.at("body").as_string(), "no such page");

  auto plain = Fetch(base_ + "/plain");
  ASSERT_FALSE(plain.is_error);
  EXPECT_EQ(plain.json.at("contentType").as_string(), "");

  // Bytes that are not UTF-8 still give valid JSON (checked by Fetch), one
  // character per invalid byte.
  auto binary = Fetch(base_ + "/binary");
  ASSERT_FALSE(binary.is_error);
  // Of the 8 bytes, three are invalid and count one character each, giving 8 characters in all.
  EXPECT_EQ(binary.json.at("length").as_int64(), 8);
}

// A status line without a reason phrase (as HTTP/2 always sends) reads with
// the standard one.
TEST_F(ReadLinkTest, StatusTextWithoutAReasonGetsTheStandardOne) {
  // A raw socket server, because it must send a status line with no reason phrase.
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  socklen_t len = sizeof addr;
  // Bound to port 0, so the chosen port is read back here.
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::thread peer([lfd] {
    // Reads the request up to the blank line before answering, then closes the connection.
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.1 503\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy";
    (void)send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(c);
  });
  auto a = Fetch("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
  // Joined after the fetch, so the peer thread has finished before the sockets are closed.
  peer.join();
  close(lfd);
  ASSERT_FALSE(a.is_error) << a.message;
  EXPECT_EQ(a.json.at("status").as_int64(), 503);
  EXPECT_EQ(a.json.at("statusText").as_string(), "503 Service Unavailable");
  EXPECT_EQ(a.json.at("body").as_string(), "busy");
}

TEST_F(ReadLinkTest, NineteenRedirectsAreFollowedNotTwenty) {
  // 19 redirects make 20 requests, exactly the cap.
  auto followed = Fetch(base_ + "/r/19");
  ASSERT_FALSE(followed.is_error) << followed.message;
  EXPECT_EQ(followed.json.at("finalUrl").as_string(), base_ + "/r/0");
  EXPECT_EQ(followed.json.at("body").as_string(), "end of chain");
  // 20 redirects would need a 21st request.
  auto stopped = Fetch(base_ + "/r/20");
  ASSERT_TRUE(stopped.is_error);
  EXPECT_THAT(stopped.message, HasSubstr("Error fetching " + base_ + "/r/20: "));
  EXPECT_THAT(stopped.message, HasSubstr("stopped after 20 redirects"));
}

TEST_F(ReadLinkTest, BodyIsCutAtTwentyMiB) {
  auto big = Fetch(base_ + "/big");
  ASSERT_FALSE(big.is_error) << big.message;
  const auto& body = big.json.at("body").as_string();
  // 25 MiB are sent and the body stops at exactly 20 MiB.
  EXPECT_EQ(body.size(), kReadLinkMaxBody);
  // 20 whole chunks, each holding one two-byte character.
  EXPECT_EQ(big.json.at("length").as_int64(), static_cast<std::int64_t>(kReadLinkMaxBody) - 20);
}

TEST_F(ReadLinkTest, TimeoutEndsASlowAnswer) {
  // 1.5 s against a handler that waits 10 s.
  auto slow = Fetch(base_ + "/slow", 1500);
  ASSERT_TRUE(slow.is_error);
  EXPECT_THAT(slow.message, HasSubstr("Error fetching " + base_ + "/slow: "));
  EXPECT_THAT(slow.message, HasSubstr("timeout"));
}

TEST_F(ReadLinkTest, RefusesOtherSchemesAndThisProgramsOwnListeners) {
  base::testing::TempDir dir;
  // Console logging goes to a file for this test so the failure log line can be checked; the old
  // descriptor is restored afterwards.
  int log_fd = open(dir.Sub("log").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(log_fd, 0);
  int old = logging::TEST_SetConsole(log_fd, false);

  const std::string own = "http://127.0.0.1:" + std::to_string(own_port_) + "/panel/api/state";
  const std::string refusal = "refusing to fetch this program's own admin or MCP listener";
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"gopher://127.0.0.1/", "unsupported protocol scheme \"gopher\""},
      {"not a url", "Error fetching not a url: "},
      {own, "Error fetching " + own + ": Get \"" + own + "\": " + refusal},
      {"http://localhost:" + std::to_string(own_port_) + "/", refusal},
      {"http://0.0.0.0:" + std::to_string(own_port_) + "/", refusal},
      {base_ + "/to?own", refusal},
      {base_ + "/to?file", "unsupported protocol scheme \"file\""},
      {base_ + "/to?gopher", "unsupported protocol scheme \"gopher\""},
  };
  for (const auto& c : cases) {
    auto a = Fetch(c.url);
    EXPECT_TRUE(a.is_error) << c.url;
    EXPECT_THAT(a.message, HasSubstr(c.error)) << c.url;
  }
  // No refused request reached the own listener's handler.
  EXPECT_EQ(own_hits_.load(), 0);
  logging::TEST_SetConsole(old, false);
  // Reads up to 64 KiB of the log from its start.
  std::string log(1 << 16, '\0');
  ssize_t n = pread(log_fd, log.data(), log.size(), 0);
  close(log_fd);
  log.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_THAT(log, HasSubstr("Failed to fetch " + own + ": Get \"" + own + "\": " + refusal));

  // Other local servers stay reachable, and so does the own port elsewhere.
  EXPECT_FALSE(Fetch(base_ + "/to?" + base_ + "/page").is_error);
  EXPECT_TRUE(isOwnListener("::1", own_port_, {own_port_}));
  EXPECT_TRUE(isOwnListener("::ffff:127.0.0.2", own_port_, {own_port_}));
  EXPECT_TRUE(isOwnListener("::", own_port_, {own_port_}));
  // A different port is never own, even on loopback.
  EXPECT_FALSE(isOwnListener("127.0.0.1", own_port_ + 1, {own_port_}));
  // A documentation-range address on the own port is not refused when no interface holds it.
  EXPECT_FALSE(isOwnListener("192.0.2.7", own_port_, {own_port_}));
}

TEST_F(ReadLinkTest, RefusesTheOwnListenerOverIPv6) {
  auto six = httpx::Server::New(own_mux_.AsHandler());
  // A second own listener on the IPv6 loopback with the same port; skipped where ::1 cannot be
  // bound.
  auto port = six->Listen("::1", own_port_);
  if (!port) GTEST_SKIP() << "no IPv6 loopback here: " << port.error().message();
  six->Start();
  // Both the direct [::1] address and a redirect to it are refused.
  for (const auto& url : {"http://[::1]:" + std::to_string(own_port_) + "/", base_ + "/to?own6"}) {
    auto a = Fetch(url);
    EXPECT_TRUE(a.is_error) << url;
    EXPECT_THAT(a.message, HasSubstr("refusing to fetch this program's own admin or MCP listener")) << url;
  }
  EXPECT_EQ(own_hits_.load(), 0);
  (void)six->Shutdown(std::chrono::seconds(5));
}

}  // namespace
}  // namespace nuvra::tools
