// Which account a connection to one of our listeners comes from. Loopback is
// shared by every account of a Linux machine, so a listener that acts as
// this user (the control panel, a workspace's MCP endpoint) must not serve a
// client another account runs. The client's socket is found in the kernel's
// socket table by the connection's two ends; its owner is the account.
//
// Thread contract: pure functions (each lookup opens its own netlink socket).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "httpx/server.h"

namespace nuvra::httpx {

// The uid owning the local TCP socket whose own end is `remote_addr` and
// whose far end is `local_addr` (both "host:port", IPv6 bracketed): the
// client side of a connection accepted at local_addr. None when no socket of
// this machine is that end (a connection relayed in from elsewhere). Fails
// for unparsable addresses or when the socket table cannot be read.
base::Result<std::optional<std::uint32_t>> PeerSocketUID(std::string_view remote_addr,
                                                         std::string_view local_addr);

// Test-only: PeerSocketUID through the /proc/net/tcp tables, the way taken
// where sock_diag is missing.
base::Result<std::optional<std::uint32_t>> TEST_PeerSocketUIDFromProc(std::string_view remote_addr,
                                                                      std::string_view local_addr);

// Whether the request's client may be served: its socket belongs to this
// process's uid or to root, or no local socket is its end. A request that
// did not come over a connection (no addresses; built in process) is served.
// A table that cannot be read refuses.
bool PeerAllowed(const Request& r);

// Answers 403 {"error":"peer not allowed","ok":false} and returns false when
// PeerAllowed refuses the request; otherwise writes nothing and returns true.
bool CheckPeer(const Request& r, ResponseWriter& w);

}  // namespace nuvra::httpx
