/*
 * Fetches one URL for the read_link tool through httpx::Do and answers with the response's
 * metadata and body as JSON. readLink checks that the URL parses, builds a GET with fixed headers,
 * a timeout, a request cap and a body cap, and installs two checks run during the chain:
 * check_redirect allows only http and https targets, and check_connected refuses any peer that
 * isOwnListener places on one of this program's ports. The IP helpers put IPv4 and IPv6 addresses
 * in one 16-byte form so a single comparison covers both.
 */
#include "tools/read_link.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <boost/url/parse.hpp>

#include "base/strings.h"
#include "config/config.h"
#include "config/manager.h"
#include "httpx/client.h"
#include "logging/logging.h"
#include "tools/deps.h"
#include "tools/registration.h"
#include "tools/result.h"

namespace nuvra::tools {
namespace {

// An address in the 16-byte IPv6 form (IPv4 mapped), or nothing.
std::optional<in6_addr> ParseIP(std::string_view text) {
  // Accepts bracketed hosts such as [::1] and drops a %zone suffix, which inet_pton does not take.
  std::string s(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);  // zone
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) return a6;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    in6_addr m{};
    m.s6_addr[10] = 0xff;
    m.s6_addr[11] = 0xff;
    std::memcpy(&m.s6_addr[12], &a4, 4);
    return m;
  }
  return std::nullopt;
}

bool IsMappedV4(const in6_addr& a) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.s6_addr, prefix, 12) == 0;
}

bool IsLoopbackOrUnspecified(const in6_addr& a) {
  // 127.0.0.0/8 and 0.0.0.0/8 both reach this host.
  if (IsMappedV4(a)) return a.s6_addr[12] == 127 || a.s6_addr[12] == 0;
  return IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a);
}

// This machine's interface addresses, read afresh (they change).
bool IsOwnInterface(const in6_addr& a) {
  // A failed listing counts as not own, leaving only the loopback and unspecified checks.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  // Stops at the first match; entries without an address or of other families are skipped.
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    in6_addr mine{};
    if (i->ifa_addr->sa_family == AF_INET) {
      mine.s6_addr[10] = 0xff;
      mine.s6_addr[11] = 0xff;
      std::memcpy(&mine.s6_addr[12], &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      mine = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    found = std::memcmp(&mine, &a, sizeof a) == 0;
  }
  freeifaddrs(list);
  return found;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Descriptions for the tool's JSON schema; members without one get an empty view.
std::string_view readLinkArgs::json_description(std::string_view m) {
  if (m == "url") return "The absolute URL to fetch, e.g. https://example.com/docs/page.html";
  if (m == "timeout") return "Timeout in milliseconds (default: 30000)";
  return {};
}

bool isOwnListener(std::string_view ip, int port, const std::vector<int>& ports) {
  // The port is checked first, so interfaces are listed only for connections to a listener port; a
  // connected port of 0 never matches, which is why zero entries in ports are harmless.
  if (port <= 0 || std::find(ports.begin(), ports.end(), port) == ports.end()) return false;
  auto a = ParseIP(ip);
  // An address libcurl gives that cannot be read is not trusted.
  if (!a) return true;
  return IsLoopbackOrUnspecified(*a) || IsOwnInterface(*a);
}

mcp::CallToolResult readLink(const base::Context& ctx, const readLinkArgs& in,
                             const std::function<std::vector<int>()>& ports) {
  const std::string& url = in.url;
  auto failed = [&](const base::Error& err) {
    return ErrorResult(fmt::format("Error fetching {}: {}", url, err.message()));
  };
  if (auto u = boost::urls::parse_uri(url); !u) {
    return failed(base::Errorf("parse {}: {}", base::Quote(url), u.error().message()));
  }

  httpx::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.header.Set("User-Agent", std::string(kReadLinkUserAgent));
  req.header.Set("Accept", std::string(kReadLinkAccept));
  // A timeout of 0 or less means 30 seconds.
  req.timeout = std::chrono::milliseconds(in.timeout > 0 ? in.timeout : 30000);
  // The cap counts requests, so 20 allows the first request and 19 redirects.
  req.max_requests = kReadLinkMaxRequests;
  req.max_response_bytes = kReadLinkMaxBody;
  // With truncate_body the body is cut at kReadLinkMaxBody instead of failing the fetch.
  req.truncate_body = true;
  req.check_redirect = [](const httpx::Redirect& r) -> base::Status {
    auto u = boost::urls::parse_uri(r.to);
    // The scheme is compared lower-cased but reported as written; an unparsable target has an
    // empty scheme and is refused.
    std::string scheme = u ? Lower(u->scheme()) : std::string();
    if (scheme != "http" && scheme != "https")
      return base::Failf(httpx::kUnsupportedProtocol, "unsupported protocol scheme \"{}\"",
                         u ? std::string(u->scheme()) : std::string());
    return base::Ok();
  };
  // The ports are read once per call and this copy is used for every connection of the chain.
  std::vector<int> own = ports ? ports() : std::vector<int>{};
  req.check_connected = [own](const httpx::ConnectedPeer& p) -> base::Status {
    if (isOwnListener(p.ip, p.port, own))
      return base::Failf("refusing to fetch this program's own admin or MCP listener");
    return base::Ok();
  };

  auto resp = httpx::Do(ctx, req);
  if (!resp) {
    // Failures are logged with the URL before the error result is built.
    logging::Error("[read_link] Failed to fetch {}: {}", url, resp.error().message());
    return failed(resp.error());
  }
  readLinkResult out;
  out.url = url;
  out.finalUrl = resp->final_url;
  out.status = resp->status;
  out.statusText = resp->status_text;
  out.contentType = resp->header.Get("Content-Type");
  // Length counts code points and must be taken before the body is moved out.
  out.length = static_cast<int>(base::RuneCount(resp->body));
  out.body = std::move(resp->body);
  return TextResult(JSONText(out));
}

void RegisterReadLinkTools(mcp::Server& server, Deps& deps) {
  mcp::Tool tool;
  tool.name = "read_link";
  tool.description =
      "Fetches a URL over HTTP(S) and returns the raw HTML body, together with response metadata (status, content "
      "type, final URL after redirects).\n        Use this to read web pages, documentation, REST API responses or "
      "any link the user mentions.";
  // Captures deps by reference, so deps must outlive the registered tool; without a configuration
  // no port is protected.
  auto ports = [&deps]() -> std::vector<int> {
    if (!deps.Cfg) return {};
    auto cfg = deps.Cfg->Get();
    if (!cfg) return {};
    return {cfg->Port, cfg->AdminPort};
  };
  AddTool<readLinkArgs>(server, tool,
                        [ports](const base::Context& ctx, const mcp::CallToolRequest&,
                                const readLinkArgs& in) -> base::Result<mcp::CallToolResult> {
                          return readLink(ctx, in, ports);
                        });
}

}  // namespace nuvra::tools
