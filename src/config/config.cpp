/*
 * Maps each record's C++ members to the file's JSON keys through per-type key tables, builds the
 * default record, and normalises and validates loaded ones. Decoding parses the text first.
 * PreferExactKeys then walks the parsed tree, guided by the described member lists, so that an
 * exact key beats a differently cased duplicate. Only then is the tree handed to the shared JSON
 * decoder, which writes over a caller's record. Encoding and equality both go through ToJSON, so
 * two records are equal exactly when their compact encodings match. Validate can rewrite root
 * paths to absolute form, so it changes the record it checks.
 */
#include "config/config.h"

#include <boost/json.hpp>
#include <boost/mp11.hpp>
#include <span>
#include <type_traits>

#include "base/files.h"
#include "base/json.h"
#include "base/record.h"
#include "base/strings.h"
#include "platform/paths.h"

namespace nuvra::config {

namespace bj = boost::json;

namespace {

// One member's JSON key and its omit-when-empty flag. `member` is the C++ field name as
// Boost.Describe reports it.
struct Key {
  std::string_view member, key;
  bool omitempty;
};

// Linear scan by name. A member with no entry keeps its C++ name as its key, e.g. "Port" would be
// written as "Port".
std::string_view Lookup(std::span<const Key> keys, std::string_view member) {
  for (const auto& k : keys)
    if (k.member == member) return k.key;
  return member;
}
// Same scan for the omit flag. Members without an entry are always written.
bool Omit(std::span<const Key> keys, std::string_view member) {
  for (const auto& k : keys)
    if (k.member == member) return k.omitempty;
  return false;
}

// Lookup is by name, so the order of entries in these tables does not matter.
constexpr Key kTLSKeys[] = {{"Enable", "enable", false},
                            {"InsecureSkipVerify", "insecureSkipVerify", false},
                            {"ServerName", "serverName", true},
                            {"CAFile", "caFile", true}};
constexpr Key kFRPKeys[] = {{"ServerAddr", "serverAddr", false},
                            {"ServerPort", "serverPort", false},
                            {"Token", "token", false},
                            {"AccessToken", "accessToken", true},
                            {"ProxyName", "proxyName", false},
                            {"ProxyType", "proxyType", true},
                            {"LocalPort", "localPort", false},
                            {"RemotePort", "remotePort", true},
                            {"CustomDomains", "customDomains", false},
                            {"Locations", "locations", false},
                            {"TLS", "tls", false},
                            {"TCPMux", "tcpMux", false},
                            {"PublicBaseURL", "publicBaseURL", false},
                            {"IdleTimeoutMinutes", "idleTimeoutMinutes", true}};
constexpr Key kBridgeKeys[] = {{"Name", "name", false},
                               {"URL", "url", true},
                               {"Headers", "headers", true},
                               {"Enabled", "enabled", false},
                               {"Transport", "transport", true},
                               {"Command", "command", true},
                               {"Args", "args", true},
                               {"Env", "env", true},
                               {"Cwd", "cwd", true}};
constexpr Key kLSPServerKeys[] = {
    {"Command", "command", false}, {"Args", "args", true}, {"Extensions", "extensions", false}};
constexpr Key kConfigKeys[] = {{"Port", "port", false},
                               {"Host", "host", false},
                               {"AdminPort", "adminPort", false},
                               {"DefaultEnabled", "defaultEnabled", false},
                               {"WorkspaceRoot", "workspaceRoot", false},
                               {"Workspaces", "workspaces", true},
                               {"ResourceRoot", "resourceRoot", false},
                               {"Bridge", "bridge", true},
                               {"FRP", "frp", false},
                               {"LSP", "lsp", false},
                               {"RipgrepPath", "ripgrepPath", false},
                               {"DataDir", "dataDir", false},
                               {"OutsideAccess", "outsideAccess", true}};

// These traits let PreferExactKeys recurse into vectors and string-keyed maps. Any other
// non-described type is a leaf and is left alone.
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class T>
struct is_map<std::map<std::string, T>> : std::true_type {};

// Where an object holds a field's exact key and also a differently cased
// twin, the twin is dropped so the exact key wins whatever the order.
template <class T>
void PreferExactKeys(bj::value& v) {
  // Only described records have member keys to compare. For arrays, maps and leaves, the other
  // branches apply.
  if constexpr (boost::describe::has_describe_members<T>::value) {
    if (!v.is_object()) return;
    bj::object& o = v.get_object();
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    // For each member, when its exact key is present, the object is rebuilt without the key's
    // case-folded twins. For example {"Port":20001,"port":20000} becomes {"port":20000}, and kept
    // entries stay in their order.
    boost::mp11::mp_for_each<Members>([&](auto D) {
      std::string_view key = T::json_name(D.name);
      if (o.contains(key)) {
        bj::object kept;
        for (auto& kv : o) {
          std::string_view k(kv.key().data(), kv.key().size());
          if (k != key && base::EqualFold(k, key)) continue;
          kept[kv.key()] = std::move(kv.value());
        }
        o = std::move(kept);
      }
      using F = std::remove_cvref_t<decltype(std::declval<T&>().*D.pointer)>;
      // Then every value whose key folds to the member's name is recursed into. That is the exact
      // key when it is present, otherwise any cased variants, so nested records such as frp.tls
      // get the same treatment.
      for (auto& kv : o) {
        if (base::EqualFold(std::string_view(kv.key().data(), kv.key().size()), key))
          PreferExactKeys<F>(kv.value());
      }
    });
  } else if constexpr (is_vector<T>::value) {
    // A value of the wrong JSON kind is left as it is for the decoder to handle.
    if (!v.is_array()) return;
    for (auto& e : v.get_array()) PreferExactKeys<typename T::value_type>(e);
  } else if constexpr (is_map<T>::value) {
    if (!v.is_object()) return;
    // Map keys are user data, such as LSP server names, so only the values are examined.
    for (auto& kv : v.get_object()) PreferExactKeys<typename T::mapped_type>(kv.value());
  }
}

// A root given as the file has it, made absolute in place when possible.
bool ExistingDir(std::string& root) {
  // If Abs fails, the root stays as given and is stat'ed relative to the current folder. A path
  // naming a regular file fails the is_dir check.
  if (auto abs = platform::Abs(root)) root = *abs;
  auto st = base::files::Stat(root);
  return st && st->is_dir();
}

}  // namespace

// Each record's name and omit hooks delegate to its own key table.
std::string_view FRPTLSConfig::json_name(std::string_view m) { return Lookup(kTLSKeys, m); }
bool FRPTLSConfig::json_omitempty(std::string_view m) { return Omit(kTLSKeys, m); }
std::string_view FRPConfig::json_name(std::string_view m) { return Lookup(kFRPKeys, m); }
bool FRPConfig::json_omitempty(std::string_view m) { return Omit(kFRPKeys, m); }
std::string_view BridgeServerConfig::json_name(std::string_view m) {
  return Lookup(kBridgeKeys, m);
}
bool BridgeServerConfig::json_omitempty(std::string_view m) { return Omit(kBridgeKeys, m); }
std::string_view LSPServerConfig::json_name(std::string_view m) {
  return Lookup(kLSPServerKeys, m);
}
bool LSPServerConfig::json_omitempty(std::string_view m) { return Omit(kLSPServerKeys, m); }
// LSPConfig has a single member and no omit hook.
std::string_view LSPConfig::json_name(std::string_view m) {
  return m == "Servers" ? std::string_view("servers") : m;
}
std::string_view Config::json_name(std::string_view m) { return Lookup(kConfigKeys, m); }
bool Config::json_omitempty(std::string_view m) { return Omit(kConfigKeys, m); }

// The TLS flags and TCPMux are set true only here, because normalize cannot tell a stored false
// from an absent key.
Config Default() {
  Config c;
  c.Port = kDefaultPort;
  c.Host = kDefaultHost;
  c.AdminPort = kDefaultAdminPort;
  c.DataDir = kDefaultDataDir;
  c.FRP.ServerAddr = kDefaultFRPServerAddr;
  c.FRP.ServerPort = kDefaultFRPServerPort;
  c.FRP.Token = kPlaceholderFRPToken;
  c.FRP.ProxyName = kDefaultFRPProxyName;
  c.FRP.LocalPort = kDefaultPort;
  c.FRP.TLS.Enable = true;
  c.FRP.TLS.InsecureSkipVerify = true;
  c.FRP.TCPMux = true;
  c.FRP.IdleTimeoutMinutes = kDefaultFRPIdleTimeoutMinutes;
  return c;
}

// Zero or empty counts as absent, so a file cannot keep port 0 or an empty host; {"port": 0} loads
// as 18765. Booleans are not touched.
void Config::normalize() {
  if (Port == 0) Port = kDefaultPort;
  if (Host.empty()) Host = kDefaultHost;
  if (AdminPort == 0) AdminPort = kDefaultAdminPort;
  if (DataDir.empty()) DataDir = kDefaultDataDir;
  if (FRP.ServerAddr.empty()) FRP.ServerAddr = kDefaultFRPServerAddr;
  if (FRP.ServerPort == 0) FRP.ServerPort = kDefaultFRPServerPort;
  if (FRP.Token.empty()) FRP.Token = kPlaceholderFRPToken;
  if (FRP.ProxyName.empty()) FRP.ProxyName = kDefaultFRPProxyName;
  if (FRP.LocalPort == 0) FRP.LocalPort = kDefaultPort;
  if (FRP.IdleTimeoutMinutes == 0) FRP.IdleTimeoutMinutes = kDefaultFRPIdleTimeoutMinutes;
  // Bridge fields are trimmed of surrounding space. Transport is not trimmed; it is only filled
  // when it is empty.
  for (auto& b : Bridge) {
    b.Name = base::TrimSpace(b.Name);
    b.URL = base::TrimSpace(b.URL);
    b.Command = base::TrimSpace(b.Command);
    b.Cwd = base::TrimSpace(b.Cwd);
    if (b.Transport.empty()) b.Transport = "http";
  }
}

// The range is inclusive: 1024 and 65535 pass, while 80 and 65536 fail with the received value in
// the message.
base::Status Config::Validate() {
  if (Port < 1024 || Port > 65535)
    return base::Failf("port must be between 1024 and 65535, got {}", Port);
  // An empty root means none and is not checked.
  if (!WorkspaceRoot.empty() && !ExistingDir(WorkspaceRoot))
    return base::Failf("workspaceRoot {} is not an existing directory", base::Quote(WorkspaceRoot));
  for (std::size_t i = 0; i < Workspaces.size(); ++i) {
    // Empty entries are skipped without error, so ["", "missing-folder"] fails at index 1.
    if (Workspaces[i].empty()) continue;
    // Copied before ExistingDir rewrites the entry, so the error quotes the path as the file gave
    // it.
    const std::string as_given = Workspaces[i];
    if (!ExistingDir(Workspaces[i]))
      return base::Failf("workspaces[{}] {} is not an existing directory", i,
                         base::Quote(as_given));
  }
  return base::Ok();
}

bj::value ToJSON(const Config& c) { return base::json::Encode(c); }

std::string EncodeIndented(const Config& c) { return base::json::WriteIndent(ToJSON(c)); }

// A parse failure is returned unwrapped. PreferExactKeys runs on the whole tree before any field
// is decoded.
base::Status DecodeOver(std::string_view text, Config& into) {
  auto v = base::json::Parse(text);
  if (!v) return base::Fail(v.error());
  PreferExactKeys<Config>(*v);
  return base::json::DecodeInto(*v, into);
}

// WorkspaceID is not described, so it never reaches the encoding and cannot make two records
// differ.
bool cfgEquals(const Config& a, const Config& b) {
  return base::json::Write(ToJSON(a)) == base::json::Write(ToJSON(b));
}

}  // namespace nuvra::config
