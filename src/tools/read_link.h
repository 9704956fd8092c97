// The read_link tool: one HTTP(S) GET of an address an agent gives, redirects
// followed up to a limit, the body read up to a cap, answered with the
// response's metadata as JSON. Every failure is an error result.
//
// This program's own listeners (the MCP gateway and the control panel, which
// serves every workspace's memory and bridge settings) are never fetched: the
// address actually connected is checked on every request of the chain, so
// neither a name that resolves to this machine nor a redirect gets there.
// Other local servers stay reachable. Each call builds its own client:
// thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "base/context.h"
#include "mcp/protocol.h"
#include "mcp/server.h"

namespace nuvra::tools {

class Deps;

inline constexpr std::string_view kReadLinkUserAgent = "nuvra-mcp-server/2.5.27 (MCP tool: read_link)";
inline constexpr std::string_view kReadLinkAccept = "text/html,application/xhtml+xml,application/json;q=0.9,*/*;q=0.8";
inline constexpr std::size_t kReadLinkMaxBody = 20971520;
inline constexpr int kReadLinkMaxRequests = 20;

struct readLinkArgs {
  std::string url;
  int timeout = 0;
  static std::string_view json_description(std::string_view member);
  static bool json_omitempty(std::string_view member) { return member == "timeout"; }
};
BOOST_DESCRIBE_STRUCT(readLinkArgs, (), (url, timeout))

struct readLinkResult {
  std::string url;
  std::string finalUrl;
  int status = 0;
  std::string statusText;
  std::string contentType;
  int length = 0;
  std::string body;
};
BOOST_DESCRIBE_STRUCT(readLinkResult, (), (url, finalUrl, status, statusText, contentType, length, body))

// Whether ip (as libcurl prints it) on port is one of this program's own
// listeners: a loopback, unspecified or this machine's own interface address
// on one of ports (zero entries ignored).
bool isOwnListener(std::string_view ip, int port, const std::vector<int>& ports);

// The handler: ports gives the program's listening ports at call time.
mcp::CallToolResult readLink(const base::Context& ctx, const readLinkArgs& in,
                             const std::function<std::vector<int>()>& ports);

// Registers read_link; its port check reads the configuration's Port and
// AdminPort at each call.
void RegisterReadLinkTools(mcp::Server& server, Deps& deps);

}  // namespace nuvra::tools
