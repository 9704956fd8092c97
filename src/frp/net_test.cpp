// The network client against the test frp server of tests/e2e/fixtures
// (Node), which shares no code with it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "frp/client.h"

namespace nuvra::frp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Sends the request on one new loopback TCP connection and returns all bytes read until the peer
// closes, a read fails or the 10 s timeout expires; returns an empty string if connect fails.
// Because it reads to end of stream, callers ask for Connection: close, or the call waits for the
// receive timeout.
std::string roundTrip(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A stalled transfer fails the test instead of hanging it.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  (void)!::write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Returns everything after the first blank line that ends the headers, or an empty string if there
// is none; for example "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nlocal saw /x" gives "local
// saw /x". No chunked decoding is done.
std::string body(const std::string& resp) {
  auto p = resp.find("\r\n\r\n");
  return p == std::string::npos ? "" : resp.substr(p + 4);
}

// The test server in a child process.
struct FakeServer {
  // pid stays -1 when no child was forked, and the ports stay 0 when the child never printed its
  // ready line; tests check this with ASSERT_GT(s.port, 0).
  pid_t pid = -1;
  int port = 0, publicPort = 0, adminPort = 0;
  std::string dir, ca;

  // Makes a fresh temp directory named by process id and the static counter, so servers in one
  // test run never share files. It then forks node on the fixture script with that directory and
  // the token, and waits for the child's first stdout line. ca names ca.pem in that directory,
  // which clients are given as their CA file.
  explicit FakeServer(const std::string& token) {
    dir = (std::filesystem::temp_directory_path() / ("frpfix-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(counter++)))
              .string();
    std::filesystem::create_directories(dir);
    ca = dir + "/ca.pem";
    int out[2];
    if (::pipe(out) != 0) return;
    pid = ::fork();
    // Child branch: stdout now goes into the pipe. _exit(127) runs only if execlp fails, so the
    // forked copy never returns into the test runner or runs its destructors.
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::string script = std::string(NUVRA_SOURCE_DIR) + "/tests/e2e/fixtures/frp_server.cjs";
      ::execlp("node", "node", script.c_str(), dir.c_str(), token.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // Reads one byte at a time so that nothing past the first newline is consumed.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // An empty line means the child closed its stdout or exited before it was ready.
    if (line.empty()) return;
    // A line that is not a JSON object with all three keys throws out of the constructor, from
    // parse, as_object or at.
    auto v = boost::json::parse(line).as_object();
    port = static_cast<int>(v.at("port").as_int64());
    publicPort = static_cast<int>(v.at("publicPort").as_int64());
    adminPort = static_cast<int>(v.at("adminPort").as_int64());
  }
  // Terminates and reaps the child before deleting its directory. The error_code overload keeps
  // remove_all from throwing inside a destructor.
  ~FakeServer() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // POSTs an empty request to the admin port and parses the response body as a JSON object. The
  // tests send commands such as /drop or /goaway this way, and read counters through /report. An
  // unreachable admin port yields "" and the parse throws.
  boost::json::object Admin(const std::string& path) {
    auto r = roundTrip(adminPort, "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return boost::json::parse(body(r)).as_object();
  }
  // Counters in the report are cumulative for the server's life, so tests that reuse one server
  // compare against an earlier snapshot.
  boost::json::object Report() { return Admin("/report"); }
  static inline int counter = 0;
};

// A stand-in for the gateway: answers every request with its path and
// the request body, if any; each connection on its own thread, as many at
// once as the tunnel opens.
struct LocalHTTP {
  // fd listens on the port the kernel picks, since the zeroed sockaddr binds port 0; the
  // constructor reads that port back with getsockname.
  int fd = -1, port = 0;
  std::thread t;
  // Set before the destructor wakes accept, so the acceptor can tell its wake-up connection from
  // real work.
  std::atomic<bool> stop{false};
  std::mutex m;
  std::vector<std::thread> workers;  // guarded by m
  // Reads until the end of the headers, then until Content-Length body bytes have arrived. It
  // answers "local saw " + path + body and closes. For example, "POST /mcp/w1/big" with a 3-byte
  // body "abc" gets back "local saw /mcp/w1/bigabc".
  static void serve(int c) {
    std::string req;
    char buf[2048];
    ssize_t n;
    while (req.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0)
      req.append(buf, static_cast<std::size_t>(n));
    std::size_t want = 0;
    // The match is case-sensitive and takes the first occurrence; stoul stops at the \r after the
    // digits. Without the header only the bytes that came with the headers count as the body.
    if (auto cl = req.find("Content-Length: "); cl != std::string::npos)
      want = std::stoul(req.substr(cl + 16));
    auto headEnd = req.find("\r\n\r\n");
    std::string reqBody = headEnd == std::string::npos ? "" : req.substr(headEnd + 4);
    while (reqBody.size() < want && (n = ::read(c, buf, sizeof buf)) > 0)
      reqBody.append(buf, static_cast<std::size_t>(n));
    auto sp = req.find(' ');
    // The path is the text between the first and second spaces, so "GET /mcp/w2 HTTP/1.1" gives
    // "/mcp/w2".
    std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    std::string b = "local saw " + path + reqBody;
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) +
                       "\r\nConnection: close\r\n\r\n" + b;
    // Loops over partial writes, which the 1.5 MiB reply in the multiplexed test needs.
    std::string_view out = resp;
    while (!out.empty() && (n = ::write(c, out.data(), out.size())) > 0) out.remove_prefix(static_cast<std::size_t>(n));
    ::close(c);
  }
  LocalHTTP() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Each accepted connection gets its own worker thread, kept in workers so the destructor can
    // join it. Connections are served concurrently, as many as the tunnel opens.
    t = std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0 || stop) {
          if (c >= 0) ::close(c);
          return;
        }
        std::lock_guard l(m);
        workers.emplace_back([c] { serve(c); });
      }
    });
  }
  // Order matters. stop is set first. shutdown and then a throwaway connection wake a blocked
  // accept, and the acceptor closes that connection because stop is set. The acceptor is joined
  // before the workers, so workers no longer grows while it is being iterated.
  ~LocalHTTP() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    roundTrip(port, "");
    t.join();
    for (auto& w : workers) w.join();
    ::close(fd);
  }
};

// Shared through a shared_ptr captured by the client's log callback, which may run on client
// threads; m guards lines.
struct Logs {
  std::mutex m;
  std::vector<std::string> lines;
};

// Builds a client with one http proxy, "web", for example.com and /mcp/w1, forwarded to localPort.
// Short check and reconnect timings let reconnects finish inside the tests' polling windows. The
// log file lives in the server's directory and is removed with it. Each callback line is stored as
// "level message", such as "warn frp tunnel exited: ...".
std::shared_ptr<Client> makeClient(const FakeServer& s, const std::string& token, TLSOptions tls,
                                   int localPort, std::shared_ptr<Logs> logs, bool mux = false) {
  Options o;
  o.ServerAddr = "127.0.0.1";
  o.ServerPort = s.port;
  o.Token = token;
  o.Proxy = {"web", "http", localPort, {"example.com"}, {"/mcp/w1"}, 0};
  o.TLS = tls;
  o.TCPMux = mux;
  o.timing.check = 200ms;
  o.timing.reconnect = 100ms;
  // Short enough for a test to see pings, long enough that a slow machine
  // (sanitizers, a loaded CI host) answers each before the next tick ends
  // the session.
  o.timing.mux_keepalive = 500ms;
  o.LogFile = s.dir + "/frpc.log";
  o.Log = [logs](std::string_view level, const std::string& msg) {
    std::lock_guard l(logs->m);
    logs->lines.push_back(std::string(level) + " " + msg);
  };
  return Client::New(std::move(o));
}

// std::system returns 0 only when the shell ran node and it exited with 0. Every test skips,
// rather than fails, without node.
bool haveNode() { return std::system("node --version >/dev/null 2>&1") == 0; }

// One server serves all cases. The failing cases must fail during TLS verification: an unchanged
// loginAttempts shows no login reached the server. Each passing case adds exactly one login. Local
// port 1 is enough because no traffic is forwarded.
TEST(Net, TLSIsVerified) {
  if (!haveNode()) GTEST_SKIP() << "node is not installed";
  struct Case {
    std::string name;
    bool withCA;
    std::string serverName;
    std::string err;  // empty: connects
  } cases[] = {
      {"system CAs only", false, "", "certificate verify failed"},
      {"our CA, address as name", true, "", ""},
      {"our CA, DNS name", true, "frp.test", ""},
      {"our CA, wrong name", true, "other.test", "certificate verify failed"},
  };
  FakeServer s("tok");
  ASSERT_GT(s.port, 0);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Snapshot taken per case because the counters carry over from earlier cases.
    auto before = s.Report();
    auto logs = std::make_shared<Logs>();
    auto c = makeClient(s, "tok", {true, tc.serverName, tc.withCA ? s.ca : ""}, 1, logs);
    auto st = c->Start(base::Context::Background());
    if (tc.err.empty()) {
      EXPECT_TRUE(st) << (st ? "" : st.error().message());
      EXPECT_EQ(c->GetStatus(), "connected");
      EXPECT_EQ(s.Report().at("logins").as_int64(), before.at("logins").as_int64() + 1);
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), HasSubstr("frp tunnel failed: "));
      EXPECT_THAT(st.error().message(), HasSubstr(tc.err));
      EXPECT_EQ(s.Report().at("loginAttempts").as_int64(), before.at("loginAttempts").as_int64());
    }
    c->Stop();
  }
}

// With the wrong token, Start fails with the server's message and the status becomes "error".
// Neither the log file nor any callback line may contain the token text "wrong".
TEST(Net, LoginRefused) {
  if (!haveNode()) GTEST_SKIP() << "node is not installed";
  FakeServer s("right");
  auto logs = std::make_shared<Logs>();
  auto c = makeClient(s, "wrong", {true, "", s.ca}, 1, logs);
  auto st = c->Start(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "frp tunnel failed: login to server failed: token in login doesn't match token from "
            "configuration");
  EXPECT_EQ(c->GetStatus(), "error");
  EXPECT_EQ(s.Report().at("badKeys").as_int64(), 1);
  auto lib = base::files::ReadFile(s.dir + "/frpc.log");
  ASSERT_TRUE(lib);
  EXPECT_THAT(*lib, HasSubstr("session ended: login to server failed"));
  EXPECT_THAT(*lib, ::testing::Not(HasSubstr("wrong")));
  std::lock_guard l(logs->m);
  for (const auto& line : logs->lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("wrong")));
}

TEST(Net, PublishesSplicesRefusesAndReconnects) {
  if (!haveNode()) GTEST_SKIP() << "node is not installed";
  FakeServer s("tok");
  LocalHTTP local;
  auto logs = std::make_shared<Logs>();
  auto c = makeClient(s, "tok", {true, "", s.ca}, local.port, logs);
  ASSERT_TRUE(c->Start(base::Context::Background()));
  auto r = s.Report();
  ASSERT_TRUE(r.at("proxies").as_object().contains("web"));
  EXPECT_EQ(r.at("proxies").at("web").at("locations").as_array()[0].as_string(), "/mcp/w1");

  // A public request travels a work connection to the local port and back.
  auto resp = roundTrip(s.publicPort, "GET /mcp/w1/health HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(body(resp), "local saw /mcp/w1/health");
  // One public request so far, carried by one work connection.
  EXPECT_EQ(s.Report().at("workConns").as_int64(), 1);

  // Add a second route, then one the server refuses: the set stays as it was.
  ProxyConfig w2{"web-w2", "http", local.port, {"example.com"}, {"/mcp/w2"}, 0};
  // UpdateProxies takes the whole desired set, so "web" is listed again to keep it.
  ASSERT_TRUE(c->UpdateProxies({{"web", "http", local.port, {"example.com"}, {"/mcp/w1"}, 0}, w2}));
  EXPECT_EQ(body(roundTrip(s.publicPort, "GET /mcp/w2 HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n")),
            "local saw /mcp/w2");
  s.Admin("/refuse-proxy?name=web-w3");
  ProxyConfig w3{"web-w3", "http", local.port, {"example.com"}, {"/mcp/w3"}, 0};
  // The set {w2, w3} would drop "web" and add "web-w3". The server refuses w3, the call fails, and
  // the report shows nothing changed: "web" is still there.
  auto refused = c->UpdateProxies({w2, w3});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("proxy refused by test server"));
  auto prox = s.Report().at("proxies").as_object();
  EXPECT_TRUE(prox.contains("web"));
  EXPECT_TRUE(prox.contains("web-w2"));
  EXPECT_FALSE(prox.contains("web-w3"));

  // A dropped control connection comes back by itself, with the routes.
  s.Admin("/drop");
  // Polls up to 200 × 25 ms, about 5 s, for a second login with both routes registered again and
  // the status back to connected.
  bool back = false;
  for (int i = 0; i < 200 && !back; ++i) {
    std::this_thread::sleep_for(25ms);
    auto rep = s.Report();
    back = rep.at("logins").as_int64() == 2 && rep.at("proxies").as_object().size() == 2 &&
           c->GetStatus() == "connected";
  }
  EXPECT_TRUE(back);
  EXPECT_EQ(body(roundTrip(s.publicPort, "GET /mcp/w2/x HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n")),
            "local saw /mcp/w2/x");
  c->Stop();
  std::lock_guard l(logs->m);
  // The dropped session reaches the log callback at warn level.
  EXPECT_THAT(logs->lines, ::testing::Contains(::testing::StartsWith("warn frp tunnel exited: ")));
}

// A local port that takes one connection, reads it until the other end
// closes, and records both events.
struct HoldLocal {
  // The test thread reads accepted and closed through eventually while the accept thread sets
  // them.
  int fd = -1, port = 0;
  std::atomic<bool> accepted{false}, closed{false};
  std::thread t;
  HoldLocal() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Accepts one connection and discards its data until end of stream or an error. If nothing
    // connects, the destructor's shutdown makes accept fail. If a connection is still open, join
    // waits until the other end closes it.
    t = std::thread([this] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      accepted = true;
      char buf[4096];
      while (::read(c, buf, sizeof buf) > 0) {
      }
      closed = true;
      ::close(c);
    });
  }
  ~HoldLocal() {
    ::shutdown(fd, SHUT_RDWR);
    t.join();
    ::close(fd);
  }
};

// Checks f every 10 ms, 400 times (about 4 s), then once more, so a condition that turns true at
// the very end still counts.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 400; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(Net, MultiplexedSessionCarriesEverything) {
  if (!haveNode()) GTEST_SKIP() << "node is not installed";
  FakeServer s("tok");
  LocalHTTP local;
  auto logs = std::make_shared<Logs>();
  auto c = makeClient(s, "tok", {true, "", s.ca}, local.port, logs, true);
  auto st = c->Start(base::Context::Background());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(c->GetStatus(), "connected");
  auto r = s.Report();
  EXPECT_EQ(r.at("muxSessions").as_int64(), 1);
  EXPECT_TRUE(r.at("proxies").as_object().contains("web"));

  EXPECT_EQ(body(roundTrip(s.publicPort, "GET /mcp/w1/health HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n")),
            "local saw /mcp/w1/health");

  // Many requests at once, each on its own stream of the one connection.
  constexpr int kN = 24;
  // Each thread writes only its own slot, so no lock is needed.
  std::vector<std::string> got(kN);
  {
    std::vector<std::thread> ts;
    for (int i = 0; i < kN; ++i)
      ts.emplace_back([&, i] {
        got[static_cast<std::size_t>(i)] = body(roundTrip(
            s.publicPort, "GET /mcp/w1/n" + std::to_string(i) +
                              " HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n"));
      });
    for (auto& t : ts) t.join();
  }
  for (int i = 0; i < kN; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], "local saw /mcp/w1/n" + std::to_string(i));

  // A body several windows large, each way: the server refuses any frame
  // past a window, and neither side moves on without window updates.
  std::string big(1536 * 1024, 'x');
  // 1536 × 1024 = 1,572,864 bytes, with a letter every 4093 bytes, so shifted or reordered chunks
  // do not compare equal.
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  auto resp = roundTrip(s.publicPort, "POST /mcp/w1/big HTTP/1.1\r\nHost: example.com\r\nContent-Length: " +
                                          std::to_string(big.size()) + "\r\nConnection: close\r\n\r\n" + big);
  // Compared with EXPECT_TRUE so a failure prints only the size, not megabytes of body.
  EXPECT_TRUE(body(resp) == "local saw /mcp/w1/big" + big) << "got " << resp.size() << " bytes";

  r = s.Report();
  // Everything went over one TCP connection.
  EXPECT_EQ(r.at("connections").as_int64(), 1);
  // Streams: 1 control + 1 health request + 24 parallel requests + 1 big request = 27. Work
  // connections are the same minus control, 26.
  EXPECT_EQ(r.at("muxStreams").as_int64(), 1 + 1 + kN + 1);  // control + work streams
  EXPECT_EQ(r.at("workConns").as_int64(), 1 + kN + 1);
  EXPECT_TRUE(r.at("muxErrors").as_array().empty()) << boost::json::serialize(r.at("muxErrors"));
  EXPECT_GT(r.at("muxBytesIn").as_int64(), static_cast<std::int64_t>(big.size()));
  EXPECT_GT(r.at("muxBytesOut").as_int64(), static_cast<std::int64_t>(big.size()));
  // Keep-alive pings flow on the session.
  EXPECT_TRUE(eventually([&] { return s.Report().at("muxPings").as_int64() >= 2; }));
  EXPECT_EQ(c->GetStatus(), "connected");
  c->Stop();
}

TEST(Net, MultiplexedResetAndGoAway) {
  if (!haveNode()) GTEST_SKIP() << "node is not installed";
  FakeServer s("tok");
  LocalHTTP local;
  HoldLocal hold;
  auto logs = std::make_shared<Logs>();
  auto c = makeClient(s, "tok", {true, "", s.ca}, local.port, logs, true);
  ASSERT_TRUE(c->Start(base::Context::Background()));
  ASSERT_TRUE(c->UpdateProxies({{"web", "http", local.port, {"example.com"}, {"/mcp/w1"}, 0},
                                {"web-hold", "http", hold.port, {"example.com"}, {"/mcp/hold"}, 0}}));

  // A stream the server resets closes its local connection; the session
  // and the other routes go on.
  std::thread pub([&] {
    // This request lacks Connection: close and the hold port never answers. roundTrip returns only
    // when the public connection ends or its 10 s timeout passes.
    roundTrip(s.publicPort, "GET /mcp/hold HTTP/1.1\r\nHost: example.com\r\n\r\n");
  });
  ASSERT_TRUE(eventually([&] { return hold.accepted.load(); }));
  s.Admin("/reset-work");
  EXPECT_TRUE(eventually([&] { return hold.closed.load(); }));
  pub.join();
  EXPECT_EQ(body(roundTrip(s.publicPort, "GET /mcp/w1/after HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n")),
            "local saw /mcp/w1/after");
  // Still one login: the reset ended a stream, not the session.
  EXPECT_EQ(s.Report().at("logins").as_int64(), 1);

  // Go away ends the session; the client logs in again by itself.
  s.Admin("/goaway");
  EXPECT_TRUE(eventually([&] {
    auto rep = s.Report();
    return rep.at("logins").as_int64() == 2 && rep.at("muxSessions").as_int64() == 2 &&
           rep.at("proxies").as_object().size() == 2 && c->GetStatus() == "connected";
  }));
  EXPECT_EQ(body(roundTrip(s.publicPort, "GET /mcp/w1/again HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n")),
            "local saw /mcp/w1/again");

  // A frame the client cannot read ends the session (go away, protocol
  // error), not the process; it logs in again.
  s.Admin("/bad-frame");
  EXPECT_TRUE(eventually([&] {
    auto rep = s.Report();
    return rep.at("logins").as_int64() == 3 && rep.at("proxies").as_object().size() == 2 &&
           c->GetStatus() == "connected";
  }));
  c->Stop();
  auto lib = base::files::ReadFile(s.dir + "/frpc.log");
  ASSERT_TRUE(lib);
  // Both session endings are in the library log with their reasons.
  EXPECT_THAT(*lib, HasSubstr("session ended: multiplexed session ended: the server sent go away (code 0)"));
  EXPECT_THAT(*lib, HasSubstr("session ended: multiplexed session ended: mux: unknown version 1"));
  // The server recorded no protocol errors from the client, even after the bad frame.
  EXPECT_TRUE(s.Report().at("muxErrors").as_array().empty());
}

}  // namespace
}  // namespace nuvra::frp
