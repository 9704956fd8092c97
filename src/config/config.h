// The configuration file's records, their defaults, normalising and
// validation. A Config is a plain value: copy it to change it. Thread
// contract: none of its own; the Manager (manager.h) shares records
// read-only between threads.
#pragma once

#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nuvra::config {

// Default values, also used to refill keys a file gives as zero or empty.
inline constexpr int kDefaultPort = 18765;
inline constexpr int kDefaultAdminPort = 18766;
inline constexpr std::string_view kDefaultHost = "127.0.0.1";
inline constexpr std::string_view kDefaultDataDir = "data";
inline constexpr std::string_view kDefaultFRPServerAddr = "127.0.0.1";
inline constexpr int kDefaultFRPServerPort = 7000;
// This placeholder token ships in every new configuration file, so it is
// public knowledge and no secret. The tunnel must refuse to connect while
// the token is this placeholder or empty, and ask the user to set their own.
inline constexpr std::string_view kPlaceholderFRPToken = "put-your-own-key-now";
inline constexpr std::string_view kDefaultFRPProxyName = "web";
inline constexpr int kDefaultFRPIdleTimeoutMinutes = 30;

// Records start at their zero values (as the doctor command decodes a file
// with no defaults); Default() gives the default record.

struct FRPTLSConfig {
  bool Enable = false;              // carried; the tunnel always uses TLS
  bool InsecureSkipVerify = false;  // carried; nothing depends on it
  std::string ServerName;           // TLS server name
  std::string CAFile;               // PEM CAs in place of the system's (self-signed servers)

  static std::string_view json_name(std::string_view member);
  static bool json_omitempty(std::string_view member);
};
BOOST_DESCRIBE_STRUCT(FRPTLSConfig, (), (Enable, InsecureSkipVerify, ServerName, CAFile))

struct FRPConfig {
  std::string ServerAddr;
  int ServerPort = 0;
  std::string Token;  // plain, or protected ("dpapi:...") once saved
  // What every request through the tunnel must present as its bearer token;
  // made when the tunnel is first switched on. Protected like Token.
  std::string AccessToken;
  std::string ProxyName;
  std::string ProxyType;  // "http" or "tcp", checked by the tunnel
  int LocalPort = 0;      // carried; the tunnel uses Config::Port
  int RemotePort = 0;     // remote port of a TCP proxy
  std::vector<std::string> CustomDomains;
  std::vector<std::string> Locations;  // carried
  FRPTLSConfig TLS;
  bool TCPMux = false;
  std::string PublicBaseURL;
  int IdleTimeoutMinutes = 0;  // carried

  static std::string_view json_name(std::string_view member);
  static bool json_omitempty(std::string_view member);
};
BOOST_DESCRIBE_STRUCT(FRPConfig, (),
                      (ServerAddr, ServerPort, Token, AccessToken, ProxyName, ProxyType, LocalPort, RemotePort,
                       CustomDomains, Locations, TLS, TCPMux, PublicBaseURL, IdleTimeoutMinutes))

struct BridgeServerConfig {
  std::string Name;
  std::string URL;
  std::map<std::string, std::string> Headers;  // values may be protected
  bool Enabled = false;
  std::string Transport;  // "http" or "stdio"
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;  // values may be protected
  std::string Cwd;

  static std::string_view json_name(std::string_view member);
  static bool json_omitempty(std::string_view member);
};
BOOST_DESCRIBE_STRUCT(BridgeServerConfig, (),
                      (Name, URL, Headers, Enabled, Transport, Command, Args, Env, Cwd))

struct LSPServerConfig {
  std::string Command;
  std::vector<std::string> Args;
  std::vector<std::string> Extensions;

  static std::string_view json_name(std::string_view member);
  static bool json_omitempty(std::string_view member);
};
BOOST_DESCRIBE_STRUCT(LSPServerConfig, (), (Command, Args, Extensions))

struct LSPConfig {
  std::map<std::string, LSPServerConfig> Servers;

  static std::string_view json_name(std::string_view member);
};
BOOST_DESCRIBE_STRUCT(LSPConfig, (), (Servers))

struct Config {
  int Port = 0;
  std::string Host;
  int AdminPort = 0;
  bool DefaultEnabled = false;
  std::string WorkspaceRoot;  // replaced by the manager's root override at every load
  std::vector<std::string> Workspaces;
  std::string ResourceRoot;
  std::vector<BridgeServerConfig> Bridge;
  FRPConfig FRP;
  LSPConfig LSP;
  std::string RipgrepPath;
  std::string DataDir;
  // Not stored: the manager's workspace identifier, set at every load.
  std::string WorkspaceID;
  std::string OutsideAccess;

  // Refills keys a file gives as zero or empty with their defaults; trims
  // bridge entries and gives them the "http" transport when they name none.
  // The Boolean keys of the tunnel are left as stored.
  void normalize();
  // Checks the port and that the roots are existing folders, making the
  // roots absolute in place. Stops at the first failure.
  base::Status Validate();

  static std::string_view json_name(std::string_view member);
  static bool json_omitempty(std::string_view member);
};
// WorkspaceID is deliberately not described: it is never written or read.
BOOST_DESCRIBE_STRUCT(Config, (),
                      (Port, Host, AdminPort, DefaultEnabled, WorkspaceRoot, Workspaces,
                       ResourceRoot, Bridge, FRP, LSP, RipgrepPath, DataDir, OutsideAccess))

// The default record.
Config Default();

// The record as JSON (keys in field order, tables sorted), and its text in
// the file's form: two-space indentation, no trailing newline.
boost::json::value ToJSON(const Config& c);
std::string EncodeIndented(const Config& c);

// Decodes JSON text over `into` with the file's rules: a key matches its
// field exactly or else ignoring case (an exact key wins over a differently
// cased one wherever both appear), unknown keys are ignored, null leaves the
// field as it is.
base::Status DecodeOver(std::string_view text, Config& into);

// Same compact encoding byte for byte (the workspace identifier is not part
// of it).
bool cfgEquals(const Config& a, const Config& b);

}  // namespace nuvra::config
