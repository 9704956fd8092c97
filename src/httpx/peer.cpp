/*
 * Finds the uid that owns the client socket of a loopback connection and gates requests on it.
 * PeerSocketUID parses both "host:port" ends and asks the kernel, through a sock_diag netlink
 * query, for that exact TCP socket. When that netlink family is unavailable, it scans
 * /proc/net/tcp or /proc/net/tcp6 instead. PeerAllowed caches its verdict on the connection, and
 * CheckPeer turns a refusal into a 403 JSON answer.
 */
#include "httpx/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "base/files.h"

namespace nuvra::httpx {

namespace {

// addr holds network-order bytes as inet_pton writes them, with the unused tail zero; port is in
// host order and is converted where a query needs it.
struct Endpoint {
  int family = AF_INET;
  unsigned char addr[16] = {};
  std::uint16_t port = 0;
};

std::size_t addrLen(int family) { return family == AF_INET ? 4 : 16; }

base::Result<Endpoint> parseEndpoint(std::string_view s) {
  // The last colon splits host from port, so "[::1]:8080" gives "[::1]" and "8080"; an IPv6
  // address without brackets falls to the IPv4 parse and fails.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return base::Failf("bad address {}", s);
  std::string host(s.substr(0, colon));
  std::string_view port = s.substr(colon + 1);
  Endpoint e;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // The whole port text must be digits within 0..65535, so "99999" and "80x" are refused.
  if (ec != std::errc() || p != port.data() + port.size() || v > 65535)
    return base::Failf("bad address {}", s);
  e.port = static_cast<std::uint16_t>(v);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    // inet_pton takes no zone index such as "%lo", so it is cut off first.
    if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
    e.family = AF_INET6;
    if (inet_pton(AF_INET6, host.c_str(), e.addr) != 1) return base::Failf("bad address {}", s);
    // A v4 client of a dual-stack listener: its own socket is a v4 one.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(e.addr, kMapped, 12) == 0) {
      e.family = AF_INET;
      std::memmove(e.addr, e.addr + 12, 4);
      std::memset(e.addr + 4, 0, 12);
    }
    return e;
  }
  if (inet_pton(AF_INET, host.c_str(), e.addr) != 1) return base::Failf("bad address {}", s);
  return e;
}

// Exact lookup of one socket through sock_diag. nullopt in the outer result
// means the netlink family itself is unavailable (use the /proc tables).
std::optional<base::Result<std::optional<std::uint32_t>>> lookupDiag(const Endpoint& own,
                                                                     const Endpoint& far) {
  using Out = base::Result<std::optional<std::uint32_t>>;
  // Failing to open the netlink socket means the family is missing, so the caller reads /proc
  // instead.
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  base::files::UniqueFd guard(fd);
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  // Asks for the one TCP socket, in any state, whose source is the client end and whose
  // destination is the listener; with no cookie the kernel matches by address and port.
  msg.req.sdiag_family = static_cast<std::uint8_t>(own.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(own.port);
  msg.req.id.idiag_dport = htons(far.port);
  std::memcpy(msg.req.id.idiag_src, own.addr, addrLen(own.family));
  std::memcpy(msg.req.id.idiag_dst, far.addr, addrLen(far.family));
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
    return std::nullopt;
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof(buf), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Out(base::Fail(base::FromErrno(errno, "sock_diag")));
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  for (int len = static_cast<int>(n); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      // The netlink error field holds a negative errno; ENOENT means there is no such socket,
      // which is a found-nothing answer rather than a failure.
      int err = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
      if (err == ENOENT) return Out(std::optional<std::uint32_t>());
      // Kernels without the TCP diag module answer as if the family were absent.
      if (err == EINVAL || err == EOPNOTSUPP || err == EPROTONOSUPPORT) return std::nullopt;
      return Out(base::Fail(base::FromErrno(err, "sock_diag")));
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      auto* m = reinterpret_cast<inet_diag_msg*>(NLMSG_DATA(h));
      // The lookup falls back to a listener on the own end; only a socket
      // connected to our end is the client.
      if (m->id.idiag_dport != htons(far.port) ||
          std::memcmp(m->id.idiag_dst, far.addr, addrLen(far.family)) != 0)
        return Out(std::optional<std::uint32_t>());
      return Out(std::optional<std::uint32_t>(m->idiag_uid));
    }
  }
  // A reply holding neither an error nor a socket message is a failure, not an absent socket.
  return Out(base::Failf("sock_diag: no answer"));
}

// The /proc/net/tcp spelling of an endpoint: the address as 32-bit words in
// host order, then the port, in capital hex.
std::string procForm(const Endpoint& e) {
  std::string out;
  for (std::size_t i = 0; i < addrLen(e.family); i += 4) {
    std::uint32_t w;
    std::memcpy(&w, e.addr + i, 4);
    out += fmt::format("{:08X}", w);
  }
  return out + fmt::format(":{:04X}", e.port);
}

base::Result<std::optional<std::uint32_t>> lookupProc(const Endpoint& own, const Endpoint& far) {
  // The own end's family picks the table; parseEndpoint has already turned a v4-mapped client into
  // AF_INET.
  const char* table = own.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  auto text = base::files::ReadFile(table);
  if (!text) return base::Fail(text.error());
  const std::string want_own = procForm(own), want_far = procForm(far);
  std::istringstream lines(*text);
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string sl, local, rem, st, queues, timer, retr, uid;
    if (!(f >> sl >> local >> rem >> st >> queues >> timer >> retr >> uid)) continue;
    if (local != want_own || rem != want_far) continue;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), v);
    if (ec != std::errc()) return base::Failf("{}: bad uid column", table);
    return std::optional<std::uint32_t>(v);
  }
  // No line has both ends matching, so no socket of this machine is the client.
  return std::optional<std::uint32_t>();
}

}  // namespace

base::Result<std::optional<std::uint32_t>> PeerSocketUID(std::string_view remote_addr,
                                                         std::string_view local_addr) {
  auto own = parseEndpoint(remote_addr);
  if (!own) return base::Fail(own.error());
  auto far = parseEndpoint(local_addr);
  if (!far) return base::Fail(far.error());
  // Ends of different families match no socket entry, so none is reported.
  if (own->family != far->family) return std::optional<std::uint32_t>();
  // A sock_diag answer, found or failed, is final; only a missing netlink family falls through to
  // /proc.
  if (auto found = lookupDiag(*own, *far)) return *found;
  return lookupProc(*own, *far);
}

base::Result<std::optional<std::uint32_t>> TEST_PeerSocketUIDFromProc(std::string_view remote_addr,
                                                                      std::string_view local_addr) {
  auto own = parseEndpoint(remote_addr);
  if (!own) return base::Fail(own.error());
  auto far = parseEndpoint(local_addr);
  if (!far) return base::Fail(far.error());
  return lookupProc(*own, *far);
}

bool PeerAllowed(const Request& r) {
  if (r.remote_addr.empty() && r.local_addr.empty()) return true;
  // Asked once per connection: the lookup costs four system calls.
  if (r.conn) {
    // A value below zero means no verdict yet; 1 and 0 are the cached answers.
    if (int known = r.conn->peer_allowed.load(std::memory_order_relaxed); known >= 0) return known == 1;
  }
  auto uid = PeerSocketUID(r.remote_addr, r.local_addr);
  // A table that could not be read is asked again next time.
  if (!uid) return false;
  // Allowed when no local socket is the client, when root owns it, or when it has this process's
  // effective uid.
  bool allowed = !*uid || **uid == 0 || **uid == ::geteuid();
  if (r.conn) r.conn->peer_allowed.store(allowed ? 1 : 0, std::memory_order_relaxed);
  return allowed;
}

bool CheckPeer(const Request& r, ResponseWriter& w) {
  if (PeerAllowed(r)) return true;
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(403);
  (void)w.Write("{\"error\":\"peer not allowed\",\"ok\":false}\n");
  return false;
}

}  // namespace nuvra::httpx
