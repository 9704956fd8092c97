// Property: whatever bytes a client sends as a request head, the HTTP server
// answers (with an HTTP status line) or closes the connection within a
// short time, and afterwards still answers a normal request on a new
// connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_util.h"
#include "httpx/server.h"

using nuvra::fuzz::Check;

namespace {

// Far above what a loopback answer takes, short enough for a replay.
constexpr int kWaitMs = 2000;

struct Listener {
  Listener() {
    nuvra::httpx::Server::Options opts;
    opts.max_header_bytes = 64 << 10;
    server = nuvra::httpx::Server::New(
        [](nuvra::httpx::Request& r, nuvra::httpx::ResponseWriter& w) {
          (void)r.ReadBody(1 << 16);
          w.Header().Set("Content-Type", "text/plain");
          (void)w.Write("ok");
        },
        opts);
    auto port_or = server->Listen("127.0.0.1", 0);
    Check(port_or.has_value(), "the server listens on a loopback port");
    port = *port_or;
    server->Start();
  }
  ~Listener() { (void)server->Shutdown(std::chrono::milliseconds(0)); }
  std::unique_ptr<nuvra::httpx::Server> server;
  int port = 0;
};

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(fd >= 0, "a socket can be made");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Check(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "the server accepts");
  return fd;
}

// Sends bytes (as many as the server takes), ends the sending side and
// reads until the server closes. False when it neither answers nor closes
// in time.
bool Exchange(int port, std::string_view bytes, std::string& answer) {
  int fd = Connect(port);
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early: fine, it has decided
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  bool done = false;
  while (!done) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      done = true;  // closed (or reset)
    } else {
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Listener listener;  // shut down at exit
  Listener* l = &listener;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string answer;
  Check(Exchange(l->port, bytes, answer), "the server answers or closes", bytes.substr(0, 200));
  Check(answer.empty() || answer.starts_with("HTTP/1."), "an answer starts with a status line",
        answer.substr(0, 200));

  std::string normal;
  Check(Exchange(l->port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", normal),
        "a normal request afterwards is served");
  Check(normal.starts_with("HTTP/1.1 200"), "a normal request afterwards is answered 200",
        normal.substr(0, 200));
  return 0;
}
