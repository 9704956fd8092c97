// The tunnel client: logs in to an frp server, publishes a proxy list that
// forwards to the local gateway, calls itself connected once the service has
// run for the check time (3 s) and its login was answered, reconnects by
// itself when the running service ends, and swaps its whole proxy list on
// demand, putting the previous one back when the swap fails. A stopped
// Client is final. Locks: startMu, then proxyMu, then mu.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nuvra::frp {

using Status = std::string;  // "disconnected", "connecting", "connected", "error"

struct TLSOptions {
  bool Enable = false;
  std::string ServerName;  // verified name and SNI; empty: the server address
  std::string CAFile;      // PEM; empty: the system's CAs
};

struct ProxyConfig {
  std::string ProxyName;
  std::string ProxyType;  // "http" or "tcp"
  int LocalPort = 0;
  std::vector<std::string> CustomDomains;
  std::vector<std::string> Locations;
  int RemotePort = 0;  // filled from Options::RemotePort for "tcp"
};

// Level "info", "warn" or "error", and the finished message.
using LogFn = std::function<void(std::string_view level, const std::string& message)>;

// What one connection to the server needs.
struct CommonConfig {
  std::string ServerAddr;
  int ServerPort = 0;
  std::string Token;
  TLSOptions TLS;
  bool TCPMux = false;
  std::string LogFile;  // the library log; empty: none
  // How often a multiplexed session pings the server; one ping left
  // unanswered for that long ends the session.
  std::chrono::milliseconds MuxKeepalive{30000};
};

// One login session with the server and its proxies.
class Service {
 public:
  virtual ~Service() = default;
  // Blocks while the session runs; fails soon when the login is refused;
  // returns when closed or when ctx ends. `on_login` runs once the server
  // has answered the login.
  virtual base::Status Run(const base::Context& ctx, std::function<void()> on_login) = 0;
  // Replaces the published set, all or nothing as far as the server
  // answers; before Run it only records the set.
  virtual base::Status UpdateProxies(const std::vector<ProxyConfig>& proxies) = 0;
  // Ends the session at once; Run then returns.
  virtual void Close() = 0;
};

class Library {
 public:
  virtual ~Library() = default;
  virtual base::Result<std::shared_ptr<Service>> NewService(const CommonConfig& common) = 0;
};

// The network library (TCP, TLS, multiplexing, the frp protocol).
std::shared_ptr<Library> NetLibrary();

struct Timing {
  std::chrono::milliseconds check{3000};
  std::chrono::milliseconds reconnect{2000};
  std::chrono::milliseconds max_reconnect{30000};
  std::chrono::milliseconds mux_keepalive{30000};
  // Waits d or until ctx ends (true then). Tests replace it.
  std::function<bool(const base::Context&, std::chrono::milliseconds)> sleep;
};

struct Options {
  std::string ServerAddr;
  int ServerPort = 0;
  std::string Token;
  ProxyConfig Proxy;
  std::vector<ProxyConfig> Proxies;
  TLSOptions TLS;
  bool TCPMux = false;
  int RemotePort = 0;
  LogFn Log;
  std::string LogFile;
  std::shared_ptr<Library> library;  // default: NetLibrary()
  Timing timing;
};

// "2s", "30s".
std::string FormatSeconds(std::chrono::milliseconds d);

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(Options opts);
  ~Client();

  Status GetStatus() const;
  base::Status Start(const base::Context& ctx);
  base::Status UpdateProxies(const std::vector<ProxyConfig>& proxies);
  void Stop();

  // The proxy list as last accepted (copies).
  std::vector<ProxyConfig> Proxies() const;

 private:
  struct Chan;
  explicit Client(Options opts);
  void log(std::string_view level, const std::string& msg) const;
  void setStatus(const Status& s);
  bool setStartFailureStatus(const base::Context& run);
  void cleanupFailedStart();
  void closeServiceIfOwned(const std::shared_ptr<Service>& s);
  void cleanupRun(const base::Context& run, const std::shared_ptr<Service>& s);
  bool stopRequested() const;
  base::Result<std::vector<ProxyConfig>> buildProxyConfigs(const std::vector<ProxyConfig>& in) const;
  base::Result<std::shared_ptr<Service>> buildService();
  base::Status installService(const base::Context& ctx, const std::shared_ptr<Service>& s);
  std::shared_ptr<Chan> spawnRun(const base::Context& run, const std::shared_ptr<Service>& s);
  void supervise(base::Context run, std::shared_ptr<Service> svc, std::shared_ptr<Chan> ch);

  Options opts;
  Status status = "disconnected";
  std::mutex startMu;
  mutable std::mutex proxyMu;
  mutable std::mutex mu;
  std::shared_ptr<Service> svc;
  std::optional<base::Context> cancel;  // the run context, cancelled by Stop
  bool stopReq = false;
  std::vector<ProxyConfig> proxies;
};

}  // namespace nuvra::frp
