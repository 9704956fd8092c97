// The bridge: one MCP client session per enabled bridged server of the
// configuration, each with its own reconnect loop, and the re-export of the
// remote tools on every workspace server as <bridge>__<tool>.
//
// Thread contract: thread-safe. Lock order: the manager's `mu` before a
// session's `mu`, never the other way; a re-discovery holds the session's
// `reconcileMu` throughout and takes the other two only briefly, one at a
// time. Session loops and re-discoveries run on guarded background tasks
// that hold shared ownership of the manager, the session and the servers
// they touch, so dropping the manager or a server never frees them under a
// running task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "mcp/client.h"
#include "mcp/server.h"

namespace nuvra::bridge {

using ServerList = std::vector<std::shared_ptr<mcp::Server>>;
using Connection = std::shared_ptr<mcp::Client>;
// Opens one connection; the handler (may be empty) runs for every
// tools/list_changed notice of the peer.
using ConnectFn = std::function<base::Result<Connection>(const config::BridgeServerConfig& cfg,
                                                         std::function<void()> on_tools_changed)>;

inline constexpr std::string_view kClientName = "nuvra-mcp-server";
inline constexpr std::string_view kClientVersion = "2.5.27";
inline constexpr std::chrono::seconds kHandshakeDeadline{20};
inline constexpr std::chrono::seconds kKeepalive{30};
inline constexpr std::chrono::seconds kFirstDelay{5};
inline constexpr std::chrono::seconds kDoubleBelow{60};

struct Options {
  // How sessions and the connection test connect. Default: connectSession.
  ConnectFn connect;
  // Test seam: called with each back-off delay in place of sleeping.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The first wait of the reconnect loop, doubled after each failed attempt
  // while below 60 s. Only tests shorten it.
  std::chrono::milliseconds first_delay{kFirstDelay};
  // Deadline of one tool listing (the whole of it, every page).
  std::chrono::milliseconds list_deadline{std::chrono::seconds(20)};
  // Deadline of one forwarded call.
  std::chrono::milliseconds call_deadline{std::chrono::seconds(90)};
};

// One re-exported tool of a session.
struct remoteTool {
  std::string localName;   // SanitizeName(bridge) "__" SanitizeName(tool)
  std::string remoteName;  // the name to call it by
  std::string description;
  boost::json::object schema;
};

// One connection's worth of state for one configured entry.
struct session {
  std::mutex mu;           // guards every field below but reconcileMu and cfg
  std::mutex reconcileMu;  // serialises this session's re-discoveries
  const config::BridgeServerConfig cfg;  // as configured (name untrimmed); never changed
  // The current connection (our client object is both the client and its
  // session); null while none is established.
  Connection conn;
  std::vector<remoteTool> tools;
  std::set<std::string> registered;  // local names the last re-discovery put on the servers
  std::string status;                // "connecting", "connected", "error", "reconnecting"
  std::string lastErr;
  bool closed = false;  // set when the session is given up, never cleared
  std::condition_variable wake;  // wakes a loop sleeping between attempts when closed

  explicit session(config::BridgeServerConfig c) : cfg(std::move(c)) {}
  bool isClosed();
};

// The handler of the session's re-exported tool `t`: an MCP tool result,
// never an error value. It keeps the session alive while a server offers it.
mcp::RawToolHandler callHandler(std::shared_ptr<session> s, const remoteTool& t,
                                std::chrono::milliseconds deadline);

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  explicit Manager(Options opts);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Reconciles the sessions with the configured list and hands every kept
  // session's tools to `servers`. Returns at once; sessions connect in the
  // background. Nothing once the manager is stopped.
  void Apply(const std::vector<config::BridgeServerConfig>& cfgs, const ServerList& servers);
  // Stops the manager and closes every session's connection; registered
  // tools stay on the servers. Does not wait for the loops, but wakes the
  // sleeping ones so they end at once.
  void Close();
  // One record per configured entry, in order (see reexport.cpp).
  boost::json::array Status();
  // Connects to the entry as given, lists its tools and closes again: the
  // sorted tool names, or the failure unchanged.
  base::Result<std::vector<std::string>> TestConnection(const config::BridgeServerConfig& cfg);

  bool isStopped();

  // Test seam: waits until no session loop is running (after Close).
  void WaitLoopsForTest();

 private:
  void startSession(const std::shared_ptr<session>& s);
  void runLoop(const std::shared_ptr<session>& s);
  void rediscover(const std::shared_ptr<session>& s);
  void sleepFor(const std::shared_ptr<session>& s, std::chrono::milliseconds d);

  const Options opts;
  std::mutex mu;
  ServerList servers;                                        // guarded by mu
  std::map<std::string, std::shared_ptr<session>> sessions;  // guarded by mu: by trimmed name
  std::vector<config::BridgeServerConfig> cfgs;              // guarded by mu
  bool stopped = false;                                      // guarded by mu

  std::mutex loopsMu;
  std::condition_variable loopsCv;
  int loops = 0;  // guarded by loopsMu: session loops running
};

std::shared_ptr<Manager> NewManager(Options opts = {});

// A name usable as a tool name (one implementation: tools::sanitizeToolName).
std::string SanitizeName(std::string_view text);

// Opens the MCP session an entry describes: its protected values resolved,
// a child process ("stdio", exactly) or streamable HTTP, the handshake
// under a 20-second deadline.
base::Result<Connection> connectSession(const config::BridgeServerConfig& cfg,
                                        std::function<void()> on_tools_changed);
// Every page of the peer's tools under one deadline.
base::Result<std::vector<mcp::Tool>> listAllTools(const base::Context& ctx, mcp::Client& conn);
// Whether `next` can take `prev`'s place without a new connection.
bool sameBridgeConfig(const config::BridgeServerConfig& next, const config::BridgeServerConfig& prev);
// Withdraws the session's tools from `servers`.
void removeRegistration(session& s, const ServerList& servers);
// Names of `before` that `after` lacks, sorted.
std::vector<std::string> removedNames(const std::set<std::string>& before,
                                      const std::set<std::string>& after);
// The first line of a description, trimmed, cut at 200 bytes with "…".
std::string firstLine(std::string_view description);
// A URL with its user information, query and fragment hidden.
std::string safeStatusURL(std::string_view url);
// An error text with the entry's URL in its display form and the entry's
// header and environment values hidden.
std::string safeStatusError(std::string_view text, const config::BridgeServerConfig& cfg);
// A header name in its canonical spelling ("mcp-session-id" -> "Mcp-Session-Id").
std::string canonicalHeaderName(std::string_view name);

}  // namespace nuvra::bridge
