// Test-only helpers: a raw TCP client that speaks HTTP/1.1 byte by byte, so
// the tests see exactly what the server puts on the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nuvra::httpx::testing {

// One parsed answer; body decoded from chunks when chunked.
struct RawResponse {
  int status = 0;
  std::string head;  // status line and header fields, up to the blank line
  std::string body;
  bool chunked = false;
  // The value of a header field (first one), or nullopt.
  std::optional<std::string> Field(std::string_view name) const {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      std::size_t end = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, end - pos - 2);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos && colon == name.size() &&
          strncasecmp(line.data(), name.data(), name.size()) == 0) {
        std::size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        return line.substr(v);
      }
      pos = end;
    }
    return std::nullopt;
  }
};

class RawConn {
 public:
  // Connects at once unless told not to (then Connect does it, with the
  // socket already made: for a test that runs out of descriptors between).
  explicit RawConn(int port, bool connect_now = true) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};  // a broken server fails the test instead of hanging it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect_now) Connect();
  }
  bool Connect() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    return connected_;
  }
  int fd() const { return fd_; }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until the buffered bytes hold marker; returns everything up to and
  // including it and keeps the rest. Empty when the stream ended first.
  std::string ReadUntil(std::string_view marker) {
    for (;;) {
      std::size_t pos = buf_.find(marker);
      if (pos != std::string::npos) {
        std::string out = buf_.substr(0, pos + marker.size());
        buf_.erase(0, pos + marker.size());
        return out;
      }
      if (!Fill()) return {};
    }
  }

  std::string ReadExactly(std::size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return {};
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // Everything until the server closes the connection.
  std::string ReadToEnd() {
    while (Fill()) {
    }
    std::string out;
    out.swap(buf_);
    return out;
  }

  // True when the server closed the connection (reads end), false when data
  // arrived or the wait timed out.
  bool SeesClose() { return !Fill() && buf_.empty() && !timed_out_; }

  RawResponse ReadResponse() {
    RawResponse r;
    r.head = ReadUntil("\r\n\r\n");
    if (r.head.empty()) return r;
    r.head.resize(r.head.size() - 2);
    r.status = std::atoi(r.head.c_str() + 9);
    if (auto cl = r.Field("Content-Length")) {
      r.body = ReadExactly(static_cast<std::size_t>(std::stoull(*cl)));
    } else if (auto te = r.Field("Transfer-Encoding"); te && *te == "chunked") {
      r.chunked = true;
      for (;;) {
        std::string size_line = ReadUntil("\r\n");
        if (size_line.empty()) break;
        std::size_t n = std::stoul(size_line, nullptr, 16);
        if (n == 0) {
          ReadUntil("\r\n");
          break;
        }
        r.body += ReadExactly(n);
        ReadExactly(2);
      }
    } else if (r.status != 204 && r.status != 304 && r.status >= 200) {
      r.body = ReadToEnd();
    }
    return r;
  }

 private:
  bool Fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    timed_out_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int port_ = 0;
  int fd_ = -1;
  bool connected_ = false;
  bool timed_out_ = false;
  std::string buf_;
};

}  // namespace nuvra::httpx::testing
