/*
 * Builds and runs the workspace server. New wires the configuration manager, the language-server
 * manager, the resource gate and the tool dependencies into an MCP server with every tool
 * registered. It then puts that server's streamable handler behind the SSE keep-alive wrapper and
 * mounts it at /mcp in the mux. A batch session connects an in-process MCP client to the same
 * server over in-memory transports so that CallTool can run tools. Stop cancels that session's
 * context, and the destructor waits for its task to end. Free functions render the client setup
 * guides for local and public endpoints.
 */
#include "server/server.h"

#include <condition_variable>

#include <boost/json.hpp>

#include "base/json.h"
#include "base/record.h"
#include "config/config.h"
#include "crash/crash.h"
#include "logging/logging.h"
#include "mcp/streamable.h"
#include "resources/manager.h"
#include "shellx/sessions.h"
#include "tools/monitor_sink.h"
#include "tools/skill_registry.h"

namespace nuvra::server {

namespace bj = boost::json;

// Shared between the spawned batch-session task and the server, so the flag outlives whichever
// side finishes first; the destructor waits on cv until ended is set.
struct Server::BatchTask {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;  // guarded by mu
};

// Maps the two member names to their lowercase JSON names and leaves any other name unchanged.
std::string_view ClientGuideItem::json_name(std::string_view member) {
  if (member == "Label") return "label";
  if (member == "Config") return "config";
  return member;
}

namespace {

// The language-server table of the manager's current configuration.
lsp::ServerTableSource ServerTableOf(std::shared_ptr<config::Manager> cfg) {
  // Reads the configuration on every call, so the table follows reloads; no configuration gives
  // nullopt.
  return [cfg = std::move(cfg)]() -> std::optional<lsp::ServerTable> {
    auto c = cfg->Get();
    if (!c) return std::nullopt;
    lsp::ServerTable table;
    for (const auto& [name, s] : c->LSP.Servers) table[name] = lsp::LSPServerConfig{s.Command, s.Args, s.Extensions};
    return table;
  };
}

// Hosts the MCP handler accepts in Host and Origin besides loopback: the
// configured host when it names one.
std::vector<std::string> AllowedHostsOf(const config::Config& c) {
  std::vector<std::string> hosts;
  // Wildcard bind addresses name no host a client could send, so only a concrete host is added.
  if (!c.Host.empty() && c.Host != "0.0.0.0" && c.Host != "::" && c.Host != "[::]") hosts.push_back(c.Host);
  // The names under which the tunnel publishes the endpoints: its custom
  // domains, the host of the public base address and, for tcp, the server
  // address. Requests through the tunnel carry them.
  for (const auto& d : c.FRP.CustomDomains)
    if (!d.empty()) hosts.push_back(d);
  if (auto p = c.FRP.PublicBaseURL.find("://"); p != std::string::npos) {
    std::string rest = c.FRP.PublicBaseURL.substr(p + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    if (!rest.starts_with('[')) rest = rest.substr(0, rest.find(':'));
    if (!rest.empty()) hosts.push_back(rest);
  }
  if (c.FRP.ProxyType == "tcp" && !c.FRP.ServerAddr.empty()) hosts.push_back(c.FRP.ServerAddr);
  return hosts;
}

// A test switch: when set, initBatchSession closes the client side before connecting, so the
// connect fails.
std::atomic<bool> failBatchSession{false};

// The host as a client's URL names it: the wildcard addresses are no host
// to connect to, and an IPv6 literal needs its brackets.
std::string DisplayHost(std::string_view host) {
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]") return "127.0.0.1";
  if (host.find(':') != std::string_view::npos && !host.starts_with('['))
    return "[" + std::string(host) + "]";
  return std::string(host);
}

}  // namespace

base::Result<std::shared_ptr<Server>> Server::New(std::shared_ptr<config::Manager> cfgMgr) {
  tools::InstallMonitorCallSink();
  std::shared_ptr<Server> s(new Server());
  s->cfg = std::move(cfgMgr);
  config::ConfigPtr current = s->cfg->Get();
  // With no configuration loaded, every component is built from default settings.
  const config::Config c = current ? *current : config::Config{};

  s->lspMgr = std::make_shared<lsp::Manager>(ServerTableOf(s->cfg), c.WorkspaceRoot);
  s->gate = tools::SharedResourceGate(c.DataDir);

  s->deps_.Cfg = s->cfg;
  s->deps_.ResourceManager = std::make_shared<resources::Manager>(c.ResourceRoot);
  s->deps_.LSP = s->lspMgr;
  s->deps_.ResourceGate = s->gate;
  s->deps_.Sessions = shellx::Default();
  // A raw pointer to the server, so tools can run calls through its batch session.
  s->deps_.Batch = s.get();
  s->deps_.OutsideAccess = c.OutsideAccess;

  mcp::Server::Options opts;
  opts.implementation = {std::string(kServerName), std::string(kServerVersion)};
  opts.instructions = Instructions();
  s->mcpServer = std::make_unique<mcp::Server>(std::move(opts));

  tools::Registries regs = tools::RegisterAll(*s->mcpServer, s->deps_);
  s->skillReg = regs.skills;
  s->agentReg = regs.agents;
  RegisterSecondGeneration(*s->mcpServer, s->deps_);

  mcp::StreamableOptions sopts;
  sopts.max_body_bytes = kMaxMCPBody;
  sopts.allowed_hosts = AllowedHostsOf(c);
  // Copied before the options are moved into the handler.
  s->allowedHosts = sopts.allowed_hosts;
  s->mcpHandler = mcp::NewStreamableHandler(*s->mcpServer, std::move(sopts));
  // The handler is a member of the server, so capturing a shared_ptr would make the server own
  // itself; the raw pointer lives exactly as long as the handler.
  Server* raw = s.get();
  s->handler = [raw](httpx::Request& r, httpx::ResponseWriter& w) { raw->withSSEKeepalive(r, w); };
  s->buildMux();

  // A batch failure only logs a warning. The server is still returned, and CallTool then fails
  // with "batch session not initialized".
  if (auto st = s->initBatchSession(); !st) logging::Warn("[server] batch session disabled: {}", st.error().message());
  return s;
}

void SetBatchSessionFailureForTest(bool fail) { failBatchSession = fail; }

// Stop cancels batchCtx so that Run returns. The task uses mcpServer through a raw pointer, so
// waiting for ended keeps mcpServer alive until Run is done.
Server::~Server() {
  (void)Stop();
  if (batchTask) {
    std::unique_lock<std::mutex> lock(batchTask->mu);
    batchTask->cv.wait(lock, [&] { return batchTask->ended; });
  }
  batchSession.reset();
}

base::Status Server::initBatchSession() {
  auto [serverSide, clientSide] = mcp::NewInMemoryTransports();
  batchTask = std::make_shared<BatchTask>();
  // After Run returns, the server transport is closed and ended is set under the lock, which wakes
  // the destructor.
  crash::SpawnGuarded("batch-session", [srv = mcpServer.get(), ctx = batchCtx, t = serverSide, task = batchTask] {
    (void)srv->Run(ctx, t);
    t->Close();
    std::lock_guard<std::mutex> lock(task->mu);
    task->ended = true;
    task->cv.notify_all();
  });
  if (failBatchSession) clientSide->Close();
  mcp::Client::Options copts;
  copts.implementation = {std::string(kBatchClientName), std::string(kBatchClientVersion)};
  auto client = mcp::Client::Connect(batchCtx, clientSide, std::move(copts));
  // Cancelling the context ends the spawned Run, so the destructor's wait can finish even though
  // no session was made.
  if (!client) {
    batchCtx.Cancel();
    return base::Fail(base::Wrap(client.error(), "batch session"));
  }
  batchSession = std::move(*client);
  return base::Ok();
}

void Server::buildMux() {
  mux.Handle("/mcp", [this](httpx::Request& r, httpx::ResponseWriter& w) {
    // Only POST reaches the keep-alive handler. GET gets a JSON-RPC error with a null id, and any
    // other method gets a plain 405.
    if (r.method == "POST") {
      handler(r, w);
      return;
    }
    if (r.method == "GET") {
      bj::object err{{"code", -32000},
                     {"message", "Method Not Allowed: stateless JSON-only server, use POST /mcp"}};
      bj::object body{{"error", std::move(err)}, {"id", nullptr}, {"jsonrpc", "2.0"}};
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(405);
      (void)w.Write(base::json::Write(body) + "\n");
      return;
    }
    httpx::WriteError(w, "Method Not Allowed", 405);
  });
}

void Server::SetPublicRequestHook(PublicRequestHook h) {
  std::lock_guard<std::mutex> lock(hookMu);
  onPublicRequest = std::move(h);
}

PublicRequestHook Server::hook() const {
  std::lock_guard<std::mutex> lock(hookMu);
  // A copy is returned under the lock, so callers run the hook without holding hookMu and a
  // concurrent SetPublicRequestHook cannot swap it out from under them.
  return onPublicRequest;
}

httpx::Handler Server::Handler() {
  return [this](httpx::Request& r, httpx::ResponseWriter& w) { monitorMiddleware(r, w); };
}

base::Result<mcp::CallToolResult> Server::CallTool(const base::Context& ctx, std::string_view name,
                                                   std::string_view raw_arguments) {
  // Arguments must parse as JSON. Each call gets kBatchCallDeadline on top of ctx, and the derived
  // context is cancelled once the call has returned.
  if (!batchSession) return base::Failf("batch session not initialized");
  auto args = base::json::Parse(raw_arguments);
  if (!args) return base::Failf("invalid arguments: {}", args.error().message());
  base::Context call = ctx.WithTimeout(kBatchCallDeadline);
  auto result = batchSession->CallTool(call, name, std::move(*args));
  call.Cancel();
  return result;
}

void Server::RefreshResources() {
  // The instance's own manager is never reloaded (it carries the entry's
  // root, id and outside-access mode), so the resource root is read afresh
  // from the configuration file by a manager of its own.
  std::string root = deps_.ResourceManager->Root();
  if (auto current = cfg->Get()) {
    root = current->ResourceRoot;
    config::Manager fresh(cfg->Path(), current->WorkspaceRoot, nullptr);
    // If the configuration file fails to load, the root already held by the configuration is used;
    // with no configuration at all, the manager's current root is kept.
    if (auto loaded = fresh.Load()) root = (*loaded)->ResourceRoot;
  }
  deps_.ResourceManager->SetRoot(root);
  if (skillReg) skillReg->Refresh();
  if (agentReg) agentReg->Refresh();
}

bj::object Server::ResourceState() {
  const std::string root = deps_.ResourceManager->Root();
  resources::ScanResult scan = deps_.ResourceManager->Scan();
  std::string status;
  // The status reports "not configured" for an empty root, "Loaded" when any skill or agent was
  // found, and "No resources found" otherwise.
  if (root.empty())
    status = "Resource Root not configured";
  else if (!scan.skills.empty() || !scan.agents.empty())
    status = "Loaded";
  else
    status = "No resources found";

  std::map<std::string, tools::SkillMeta> skillMeta;
  if (skillReg) skillMeta = skillReg->SkillMeta();
  std::map<std::string, tools::AgentMeta> agentMeta;
  if (agentReg) agentMeta = agentReg->AgentMeta();

  bj::array skills;
  for (const auto& name : scan.skills) {
    auto it = skillMeta.find(name);
    skills.push_back(bj::object{{"name", name},
                                {"description", it == skillMeta.end() ? "" : it->second.Description},
                                {"executable", it != skillMeta.end() && it->second.Executable}});
  }
  bj::array agents;
  for (const auto& name : scan.agents) {
    auto it = agentMeta.find(name);
    auto slash = name.find('/');
    // The category is the part before the first slash when that part is not empty; otherwise a
    // fixed default category is used. For example, "dev/reviewer" gives "dev", while "/x" and
    // "plain" get the default.
    std::string category = slash != std::string::npos && slash > 0 ? name.substr(0, slash) : "通用";
    agents.push_back(bj::object{{"name", name},
                                {"category", category},
                                {"description", it == agentMeta.end() ? "" : it->second.Description}});
  }
  return bj::object{{"root", root}, {"status", status}, {"skills", std::move(skills)}, {"agents", std::move(agents)}};
}

base::Status Server::Stop() {
  if (lspMgr) lspMgr->ShutdownAll();
  batchCtx.Cancel();
  return base::Ok();
}

std::vector<ClientGuideItem> GetClientGuides(int port, std::string_view host, std::string_view workspaceID) {
  std::string path = "/mcp";
  if (!workspaceID.empty()) path += "/" + std::string(workspaceID);
  const std::string address = fmt::format("http://{}:{}{}", DisplayHost(host), port, path);
  bj::object doc{{"mcpServers", bj::object{{"vscode", bj::object{{"url", address}}}}}};
  return {
      {"Claude Desktop", base::json::WriteIndent(doc)},
      {"Cursor", fmt::format("Configure MCP server URL: {}", address)},
      {"Custom MCP Client", "Connect using MCP endpoint " + path},
  };
}

std::vector<ClientGuideItem> GetPublicClientGuides(std::string_view endpoint, std::string_view accessToken) {
  // Every guide text carries this Authorization header value alongside the endpoint.
  const std::string header = "Bearer " + std::string(accessToken);
  bj::object doc{{"mcpServers", bj::object{{"vscode", bj::object{{"headers", bj::object{{"Authorization", header}}},
                                                                 {"url", endpoint}}}}}};
  return {
      {"Claude Desktop", base::json::WriteIndent(doc)},
      {"Cursor", fmt::format("Configure MCP server URL: {} with the header Authorization: {}", endpoint, header)},
      {"Custom MCP Client",
       fmt::format("Connect using MCP endpoint {} with the header Authorization: {}", endpoint, header)},
  };
}

}  // namespace nuvra::server
