// The tunnel: settings turned into client options, workspace routes and the
// public address, and the tunnel object the hub switches (one client at a
// time, route leases, the lease supervisor).
//
// Locks: the hub's frpOpMu is held around StartTunnel/StopTunnel; inside,
// opMu_ serialises the tunnel's own operations (start, stop, republishing a
// route, a supervisor tick) and is taken before mu_, which guards the fields
// and is held only for short reads and writes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/context.h"
#include "frp/client.h"

namespace nuvra::app {

struct TunnelTLS {
  std::string ServerName;
  std::string CAFile;
};

struct TunnelConfig {
  std::string ServerAddr;
  int ServerPort = 0;
  std::string Token;  // plain
  std::string ProxyType;
  std::string ProxyNamePrefix;
  int RemotePort = 0;
  std::vector<std::string> CustomDomains;
  TunnelTLS TLS;
  bool TCPMux = false;
  std::string PublicBaseURL;

  base::Status Validate() const;
};

base::Status validatePublicBaseURL(std::string_view text);

base::Result<frp::Options> buildFRPOptions(const TunnelConfig* cfg, int local_port,
                                           const std::vector<std::string>& locations);

struct WorkspaceRoutes {
  std::map<std::string, frp::ProxyConfig> byID;
  std::vector<frp::ProxyConfig> list;  // in entry order
};
base::Result<WorkspaceRoutes> buildWorkspaceProxyConfigs(const std::vector<workspace::Entry>& entries,
                                                         const std::string& base_name,
                                                         const std::string& type, int local_port,
                                                         const std::vector<std::string>& domains);

struct frpPublicConfig {
  std::string ServerAddr;
  std::string ProxyName;
  std::string ProxyType;
  int RemotePort = 0;
  std::vector<std::string> CustomDomains;
  std::string PublicBaseURL;
};
frpPublicConfig buildFRPPublicConfig(const TunnelConfig& cfg, const std::string& base_name,
                                     const std::string& config_public_base);
std::string resolvePublicBaseURL(std::string_view settings, std::string_view config);
std::string publicURL(const frpPublicConfig* pub);

using TimePoint = std::chrono::system_clock::time_point;
std::vector<std::string> selectIdleWorkspaceEvictions(const std::map<std::string, TimePoint>& last_use,
                                                      const std::map<std::string, bool>& active,
                                                      const std::map<std::string, int>& order,
                                                      int retained, std::chrono::minutes idle,
                                                      TimePoint now);

// What the tunnel needs of a client (frp::Client, or a fake in tests).
class TunnelClient {
 public:
  virtual ~TunnelClient() = default;
  virtual std::string Status() const = 0;
  virtual base::Status Start(const base::Context& ctx) = 0;
  virtual base::Status UpdateProxies(const std::vector<frp::ProxyConfig>& proxies) = 0;
  virtual void Stop() = 0;
};
using TunnelClientFactory = std::function<std::shared_ptr<TunnelClient>(frp::Options)>;

struct FrpTunnelOptions {
  std::shared_ptr<config::Manager> cfg;
  workspace::Registry* registry = nullptr;
  TunnelClientFactory factory;  // default: the network client
  std::chrono::milliseconds lease_period{30000};
  std::function<TimePoint()> now;  // default: the system clock
};

inline constexpr int kRetainedWorkspaceTunnels = 3;
inline constexpr std::chrono::minutes kWorkspaceRouteIdleTimeout{30};

class FrpTunnel : public Tunnel, public std::enable_shared_from_this<FrpTunnel> {
 public:
  explicit FrpTunnel(FrpTunnelOptions o);
  ~FrpTunnel() override;

  bool Active() const override;
  base::Status StartTunnel() override;
  void StopTunnel() override;
  std::string PublicBaseURL() const override;
  void Touch(const std::string& workspace_id) override;
  std::optional<boost::json::object> State() const override;
  void NoteManualStop() override;
  std::string AccessToken() const override;
  void SetLocalPortSource(std::function<int()> source) override;

  // One lease-supervisor pass (tests call it directly).
  void LeaseTick();
  // The ids of the routes in the running proxy list.
  std::vector<std::string> ActiveRoutes() const;

 private:
  void stopLocked();
  void logLine(std::string_view level, const std::string& msg) const;
  // The stored access token in plain form; with create, one is made and
  // stored protected when there is none.
  base::Result<std::string> resolveAccessToken(bool create) const;

  FrpTunnelOptions opts;
  mutable std::mutex opMu_;
  mutable std::mutex mu_;
  std::shared_ptr<TunnelClient> client;
  std::optional<frpPublicConfig> pub;
  std::string token;  // for redaction
  mutable std::string accessToken;  // plain, once known
  std::function<int()> localPortSource;
  std::map<std::string, TimePoint> lastUse;
  std::map<std::string, std::uint64_t> generation;
  std::map<std::string, int> order;
  std::map<std::string, frp::ProxyConfig> routes;
  std::map<std::string, bool> activeRoutes;
  int retain = kRetainedWorkspaceTunnels;
  std::optional<base::Context> leaseCtx;
  std::thread leaseThread;
  std::string stopReason;
};

}  // namespace nuvra::app
