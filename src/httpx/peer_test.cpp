/*
 * Tests peer checks end to end: a server whose handler runs CheckPeer is reached from sockets
 * owned by this uid and by another. PeerSocketUID is also checked directly over IPv4 and IPv6,
 * both by sock_diag and through /proc, along with unparsable addresses.
 */
#include "httpx/peer.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>

#include <thread>

#include "httpx/server.h"
#include "httpx/test_util.h"

namespace nuvra::httpx {
namespace {

// A uid that differs from the running root's own.
constexpr uid_t kOtherUid = 65534;

// A connection whose client socket belongs to another account: the socket
// takes its owner from the creating thread's file-system uid.
std::unique_ptr<testing::RawConn> ConnectAs(uid_t uid, int port) {
  std::unique_ptr<testing::RawConn> c;
  // A separate thread changes only its own file-system uid, and the join makes sure c is set
  // before it is read.
  std::thread([&] {
    setfsuid(uid);
    c = std::make_unique<testing::RawConn>(port);
    setfsuid(::geteuid());
  }).join();
  return c;
}

class PeerCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler answers "served" only when CheckPeer lets the request through; on a refusal the
    // 403 has already been written.
    server_ = Server::New([](Request& r, ResponseWriter& w) {
      if (!CheckPeer(r, w)) return;
      (void)w.Write("served");
    });
    // Port 0 lets the system pick a free port, which Listen returns.
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port.has_value());
    port_ = *port;
    server_->Start();
  }
  // Shutdown waits at most 500 ms, and its result is ignored.
  void TearDown() override { (void)server_->Shutdown(std::chrono::milliseconds(500)); }

  static testing::RawResponse Get(testing::RawConn& c) {
    // Connection: close limits each Get to one request per connection.
    c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return c.ReadResponse();
  }

  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(PeerCheck, ServesOwnAccountAndRefusesAnother) {
  // Only root can give a socket another owner through setfsuid, so other users skip.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a socket as another uid";
  auto own = ConnectAs(::geteuid(), port_);
  ASSERT_TRUE(own->connected());
  auto ok = Get(*own);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "served");

  auto other = ConnectAs(kOtherUid, port_);
  ASSERT_TRUE(other->connected());
  auto refused = Get(*other);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Field("Content-Type"), "application/json");
  EXPECT_EQ(refused.body, "{\"error\":\"peer not allowed\",\"ok\":false}\n");
}

// The verdict is worked out once per connection and must hold for each of
// its requests, either way.
TEST_F(PeerCheck, VerdictHoldsForEveryRequestOfAConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a socket as another uid";
  // Three keep-alive requests on one connection must all get the same status, including the ones
  // answered from the cached verdict.
  for (auto [uid, status] : {std::pair<uid_t, int>{::geteuid(), 200}, {kOtherUid, 403}}) {
    SCOPED_TRACE(uid);
    auto c = ConnectAs(uid, port_);
    ASSERT_TRUE(c->connected());
    for (int i = 0; i < 3; ++i) {
      c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(c->ReadResponse().status, status) << "request " << i;
    }
  }
}

TEST(PeerSocketUID, FindsTheClientSocketOverIPv4AndIPv6) {
  for (std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    std::string remote, local;
    auto srv = Server::New([&](Request& r, ResponseWriter& w) {
      remote = r.remote_addr;
      local = r.local_addr;
      (void)w.Write("x");
    });
    auto port = srv->Listen(host, 0);
    // Hosts without an IPv6 loopback skip the IPv6 round.
    if (!port && host == "::1") GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_TRUE(port.has_value());
    srv->Start();
    int fd = ::socket(host == "::1" ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage sa{};
    socklen_t len;
    if (host == "::1") {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&sa);
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(static_cast<uint16_t>(*port));
      a6->sin6_addr = in6addr_loopback;
      len = sizeof(*a6);
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&sa);
      a4->sin_family = AF_INET;
      a4->sin_port = htons(static_cast<uint16_t>(*port));
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(*a4);
    }
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
    const char req[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_GT(::send(fd, req, sizeof(req) - 1, MSG_NOSIGNAL), 0);
    char buf[512];
    // Waiting for the answer makes sure the handler has recorded both addresses before they are
    // looked up.
    ASSERT_GT(::recv(fd, buf, sizeof(buf), 0), 0);
    auto uid = PeerSocketUID(remote, local);
    ASSERT_TRUE(uid.has_value()) << uid.error().message();
    // The client socket is this process's own, so both ways must name the effective uid.
    ASSERT_TRUE(uid->has_value()) << remote << " -> " << local;
    EXPECT_EQ(**uid, ::geteuid());
    auto from_proc = TEST_PeerSocketUIDFromProc(remote, local);
    ASSERT_TRUE(from_proc.has_value()) << from_proc.error().message();
    ASSERT_TRUE(from_proc->has_value()) << "the /proc tables miss " << remote;
    EXPECT_EQ(**from_proc, ::geteuid());
    // A client end that no socket of this machine has (a relayed
    // connection) is no account at all.
    const std::string nobody = host == "::1" ? "[::1]:1" : "127.0.0.1:1";
    auto swapped = PeerSocketUID(nobody, local);
    ASSERT_TRUE(swapped.has_value());
    EXPECT_FALSE(swapped->has_value());
    auto swapped_proc = TEST_PeerSocketUIDFromProc(nobody, local);
    ASSERT_TRUE(swapped_proc.has_value());
    EXPECT_FALSE(swapped_proc->has_value());
    ::close(fd);
    (void)srv->Shutdown(std::chrono::milliseconds(500));
  }
}

TEST(PeerSocketUID, RefusesUnparsableAddresses) {
  // Empty text, no port, an unclosed bracket, a host name and a port above 65535 are each refused.
  for (const char* bad : {"", "127.0.0.1", "[::1", "host:80", "127.0.0.1:99999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PeerSocketUID(bad, "127.0.0.1:80").has_value());
  }
  Request r;
  r.remote_addr = "garbage";
  r.local_addr = "127.0.0.1:80";
  // An unparsable address refuses the request instead of serving it.
  EXPECT_FALSE(PeerAllowed(r));
  EXPECT_TRUE(PeerAllowed(Request{}));  // built in process, no connection
}

}  // namespace
}  // namespace nuvra::httpx
