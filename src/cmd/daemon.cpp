/*
 * Connects this command-line program to an instance that is already running, through that
 * instance's panel JSON API on 127.0.0.1. daemonState is the probe: any answer other than a 200
 * with a JSON object or null counts as no instance. forwardToDaemon calls it first and returns
 * nothing when it fails, so the caller can carry on and start its own server. When the probe
 * succeeds, it either prints where the panel is or posts the workspace folder and turns the reply
 * into an exit status. The three described structs are the wire shapes that base::json encodes and
 * decodes.
 */
#include "cmd/daemon.h"

#include <fmt/format.h>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <chrono>

#include "base/context.h"
#include "base/json.h"
#include "base/record.h"
#include "httpx/client.h"
#include "platform/paths.h"

namespace nuvra::cmd {

namespace bj = boost::json;

namespace {

// The state probe is kept short because a closed or silent port means the caller goes on by
// itself.
constexpr auto kStateTimeout = std::chrono::seconds(2);
// The hand-over waits much longer, since the instance creates and registers the workspace before
// it replies.
constexpr auto kHandoverTimeout = std::chrono::seconds(30);

// Described so that base::json::DecodeInto can fill it from the reply's "workspace" member by
// field name.
struct HandoverWorkspace {
  std::string root, endpoint, publicEndpoint;
};
BOOST_DESCRIBE_STRUCT(HandoverWorkspace, (), (root, endpoint, publicEndpoint))

struct HandoverReply {
  // Starts false, so a reply whose "ok" member is missing or cannot be decoded counts as refused.
  bool ok = false;
  std::string error;
  HandoverWorkspace workspace;
};
BOOST_DESCRIBE_STRUCT(HandoverReply, (), (ok, error, workspace))

struct HandoverRequest {
  std::string root;
};
BOOST_DESCRIBE_STRUCT(HandoverRequest, (), (root))

}  // namespace

// A failed request, a status other than 200, or a body that is not JSON all give none. An array
// also gives none, while a JSON null gives an empty object.
std::optional<bj::object> daemonState(int admin_port) {
  httpx::ClientRequest opts;
  opts.timeout = kStateTimeout;
  auto resp = httpx::Get(base::Context::Background(),
                         fmt::format("http://127.0.0.1:{}/panel/api/state", admin_port), opts);
  if (!resp || resp->status != 200) return std::nullopt;
  auto v = base::json::Parse(resp->body);
  if (!v) return std::nullopt;
  // A null body still proves that an instance answered, so it yields an empty object rather than
  // none.
  if (v->is_null()) return bj::object();
  if (!v->is_object()) return std::nullopt;
  return std::move(v->get_object());
}

std::optional<int> forwardToDaemon(int admin_port, const std::string& workspace, Console& console) {
  // Nothing is printed or posted here, so the caller can go on without any output.
  if (!daemonState(admin_port)) return std::nullopt;
  const std::string panel = fmt::format("http://127.0.0.1:{}/panel", admin_port);
  // No folder was given, so nothing is registered: the user is only told how to add one, and the
  // exit status is success.
  if (workspace.empty()) {
    console.out << "Detected a running nuvra-mcp-server instance; this directory was NOT "
                   "registered.\n"
                   "To expose this directory, add it in the panel (工作空间 → 添加) or run: "
                   "riverave workspace add <path>\n"
                << fmt::format("Control panel: {}\n", panel);
    return kExitOK;
  }

  std::string root = workspace;
  // If the path cannot be made absolute, the folder is sent as given.
  if (auto abs = platform::Abs(workspace)) root = *abs;
  httpx::ClientRequest opts;
  opts.timeout = kHandoverTimeout;
  auto resp = httpx::PostJSON(base::Context::Background(),
                              fmt::format("http://127.0.0.1:{}/panel/api/workspaces", admin_port),
                              base::json::Write(base::json::Encode(HandoverRequest{root})), opts);
  // A transport failure gets its own message, without the -new-instance hint.
  if (!resp) {
    console.err << fmt::format(
        "a running instance answered on port {}, but registering the workspace failed: {}\n",
        admin_port, resp.error());
    return kExitFailed;
  }
  HandoverReply reply;
  bool decoded = false;
  if (auto v = base::json::Parse(resp->body))
    decoded = static_cast<bool>(base::json::DecodeInto(*v, reply));
  // Either a body that cannot be decoded into the reply or "ok" not true counts as a refusal.
  if (!decoded || !reply.ok) {
    // The instance's own reason is shown when it gives one. Otherwise the HTTP status is shown, so
    // an HTML 502 reads "HTTP 502" and {"ok":false,"error":""} sent with 200 reads "HTTP 200".
    std::string why = reply.error.empty() ? fmt::format("HTTP {}", resp->status) : reply.error;
    console.err << fmt::format(
                       "a running instance answered on port {}, but registering the workspace "
                       "failed: {}\n",
                       admin_port, why)
                << "start with -new-instance to force a separate instance.\n";
    return kExitFailed;
  }
  console.out << "Detected a running nuvra-mcp-server instance; the -workspace directory was "
                 "registered there.\n"
              << fmt::format("Workspace: {}\n", reply.workspace.root)
              << fmt::format("Local MCP URL: {}\n", reply.workspace.endpoint);
  // The public line is printed only when the instance reported a public endpoint.
  if (!reply.workspace.publicEndpoint.empty())
    console.out << fmt::format("Public MCP URL: {}\n", reply.workspace.publicEndpoint);
  console.out << fmt::format("Control panel: {}\n", panel);
  return kExitOK;
}

}  // namespace nuvra::cmd
