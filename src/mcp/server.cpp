/*
 * Serves MCP over JSON-RPC. It keeps registries of tools, prompts, resources and resource
 * templates under mu_, and answers requests from a long-lived transport (Run) or from single
 * stateless HTTP messages (HandleStateless). Run reads messages, handles notifications inline,
 * hands each request to the shared worker pool, and waits for all of them before returning.
 * HandleRequest wraps every request in ReplyOnce and records a cancellable child context in the
 * session's in-flight table, keyed by the id's JSON text. It then dispatches by method and removes
 * the entry. Registry changes send list_changed to every connected session, and the full
 * tools/list answer is cached as text until the tool set changes.
 */
#include "mcp/server.h"

#include <atomic>
#include <condition_variable>

#include <boost/json.hpp>

#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/worker_pool.h"
#include "logging/logging.h"

namespace nuvra::mcp {

using jsonrpc::RpcError;
using Answer = std::expected<bj::value, RpcError>;

// Requests in flight by their id's JSON text, for notifications/cancelled.
// Stateless HTTP requests share one table, so ids from different clients can
// meet: a cancellation then reaches every call with that id.
struct InflightTable {
  // Guards only the calls map; it is never held while a context is cancelled.
  std::mutex mu;
  // A multimap, because several calls can share an id's text. The key is the written JSON, so the
  // ids 1 and "1" stay distinct.
  std::multimap<std::string, base::Context> calls;  // guarded by mu
};

// State of one connection or of one stateless request. version and log_level are read from worker
// threads, which is why they sit behind mu.
struct SessionState {
  std::mutex mu;
  // Stays at the HTTP default until initialize sets the negotiated version.
  std::string version{kDefaultHttpVersion};  // guarded by mu
  // 0 is "debug", so every level is sent until logging/setLevel raises the index.
  int log_level = 0;                         // guarded by mu: index into kLogLevels
  std::shared_ptr<InflightTable> inflight;

  // A session of its own; a stateless request's shares the server's table.
  explicit SessionState(std::shared_ptr<InflightTable> table = std::make_shared<InflightTable>())
      : inflight(std::move(table)) {}
};

namespace {

// Ordered from least to most severe, so comparing indexes compares severity.
constexpr std::string_view kLogLevels[] = {"debug", "info", "notice", "warning",
                                           "error", "critical", "alert", "emergency"};

// The 8 is the length of kLogLevels. Any unknown name gives -1.
int LogLevelIndex(std::string_view level) {
  for (int i = 0; i < 8; ++i)
    if (kLogLevels[i] == level) return i;
  return -1;
}

std::unexpected<RpcError> InvalidParams(std::string message) {
  return std::unexpected(RpcError{jsonrpc::kInvalidParams, std::move(message), std::nullopt});
}

// Null params count as an empty object. Any other non-object gives nullptr, which callers answer
// as invalid params. The static kEmpty gives that case a pointer that stays valid.
const bj::object* ParamsObject(const bj::value& params) {
  static const bj::object kEmpty;
  if (params.is_null()) return &kEmpty;
  return params.if_object();
}

std::optional<std::string> StringParam(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// One list page: items from the one after the cursor's name, at most `size`
// (0: all). The cursor is opaque to clients: the last name of the previous
// page, base64-encoded.
template <class Map, class Enc>
Answer Page(const Map& items, const bj::value& params, std::size_t size, std::string_view key, Enc encode) {
  // Example with names a, b, c and size 2: the first page holds a and b, with nextCursor set to
  // base64 of "b". The next call starts at upper_bound("b"), returns c, and has no cursor. A
  // cursor naming a removed item still works, because upper_bound finds the next greater name.
  const bj::object* p = ParamsObject(params);
  if (!p) return InvalidParams("params must be an object");
  auto it = items.begin();
  // An empty cursor string means the first page, the same as no cursor.
  if (auto cursor = StringParam(*p, "cursor"); cursor && !cursor->empty()) {
    auto after = base::Base64Decode(*cursor);
    if (!after) return InvalidParams(fmt::format("invalid cursor {}", base::Quote(*cursor)));
    it = items.upper_bound(*after);
  }
  bj::array out;
  std::string last;
  for (; it != items.end() && (size == 0 || out.size() < size); ++it) {
    out.push_back(encode(it->second));
    last = it->first;
  }
  bj::object r;
  r[key] = std::move(out);
  // nextCursor is set only when items remain, which tells the client the list is finished.
  if (it != items.end()) r["nextCursor"] = base::Base64Encode(last);
  return r;
}

// Every request gets exactly one reply: a second one is a fault we log and
// drop, a request dropped without a reply is answered with an internal error.
class ReplyOnce {
 public:
  // Holds the request's id and method for the reply and for the log lines.
  ReplyOnce(bj::value id, std::string method, std::shared_ptr<Peer> peer)
      : id_(std::move(id)), method_(std::move(method)), peer_(std::move(peer)) {}
  // A request whose handler returns without replying still gets an internal-error answer here, so
  // a client waiting on the id is always answered.
  ~ReplyOnce() {
    if (!replied_.exchange(true)) {
      logging::Error("[mcp] no reply to {} request {}", method_, base::json::Write(id_));
      peer_->Send(jsonrpc::EncodeError(id_, RpcError{jsonrpc::kInternalError, "request dropped without a reply", std::nullopt}));
    }
  }
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;

  void operator()(Answer a) {
    // The exchange lets exactly one of several concurrent callers send; the rest log and return.
    if (replied_.exchange(true)) {
      logging::Error("[mcp] second reply to {} request {} dropped", method_, base::json::Write(id_));
      return;
    }
    peer_->Send(a ? jsonrpc::EncodeResult(id_, std::move(*a)) : jsonrpc::EncodeError(id_, a.error()));
  }
  // The reply written straight into one buffer: `body` appends the result's
  // JSON text (about `size_hint` bytes) where EncodeResult puts the result;
  // the same bytes the encoder would write.
  template <class F>
  void Written(std::size_t size_hint, F&& body) {
    if (replied_.exchange(true)) {
      logging::Error("[mcp] second reply to {} request {} dropped", method_, base::json::Write(id_));
      return;
    }
    std::string out;
    // Room for the envelope and a little escaping, and for the newline the
    // HTTP answer adds, so that the text is not moved again.
    out.reserve(size_hint + size_hint / 16 + 96);
    out += R"({"jsonrpc":"2.0","id":)";
    // The id is written at depth 1, since it sits inside the envelope object.
    base::json::AppendTo(out, id_, 1);
    out += R"(,"result":)";
    // `body` must append exactly one JSON value, which becomes the "result" member.
    body(out);
    out += '}';
    peer_->SendText(std::move(out));
  }
  // The reply whose result is already JSON text; the same bytes the
  // encoder would write for it.
  void Text(std::string_view result) {
    if (replied_.exchange(true)) {
      logging::Error("[mcp] second reply to {} request {} dropped", method_, base::json::Write(id_));
      return;
    }
    std::string out;
    // Room for a usual id and the newline the HTTP answer adds.
    out.reserve(result.size() + 96);
    out += R"({"jsonrpc":"2.0","id":)";
    base::json::AppendTo(out, id_, 1);
    out += R"(,"result":)";
    out += result;
    out += '}';
    peer_->SendText(std::move(out));
  }

 private:
  bj::value id_;
  std::string method_;
  std::shared_ptr<Peer> peer_;
  std::atomic<bool> replied_{false};
};

// Adapts a Transport to Peer: objects are written as text, and text is sent as it is. The
// transport's send status is discarded.
class TransportPeer final : public Peer {
 public:
  explicit TransportPeer(std::shared_ptr<Transport> t) : t_(std::move(t)) {}
  void Send(bj::object message) override { (void)t_->Send(base::json::Write(bj::value(std::move(message)))); }
  void SendText(std::string json) override { (void)t_->Send(std::move(json)); }

 private:
  std::shared_ptr<Transport> t_;
};

}  // namespace

void CallToolRequest::NotifyProgress(double progress, std::optional<double> total, std::string_view message) const {
  // Sends nothing without a peer, or when the client gave no progress token (null). A token is
  // echoed back as it came, whatever its JSON kind.
  if (!peer || progress_token.is_null()) return;
  bj::object p;
  p["progressToken"] = progress_token;
  p["progress"] = progress;
  if (total) p["total"] = *total;
  if (!message.empty()) p["message"] = message;
  peer->Send(jsonrpc::EncodeNotification("notifications/progress", p));
}

void CallToolRequest::Log(std::string_view level, bj::value data, std::string_view logger) const {
  // An empty log_enabled lets every level through; otherwise the session's threshold decides.
  if (!peer || (log_enabled && !log_enabled(level))) return;
  bj::object p;
  p["level"] = level;
  if (!logger.empty()) p["logger"] = logger;
  p["data"] = std::move(data);
  peer->Send(jsonrpc::EncodeNotification("notifications/message", p));
}

void Peer::SendText(std::string json) {
  // The default for peers that send only objects: the text is parsed back. Text that does not
  // parse, or that is not an object, is not sent.
  auto v = base::json::Parse(json);
  if (v && v->is_object()) Send(std::move(v->get_object()));
}

// stateless_ owns the in-flight table that every stateless request shares.
Server::Server(Options opts) : opts_(std::move(opts)), stateless_(std::make_unique<SessionState>()) {}
Server::~Server() = default;

void Server::PutTool(ToolEntry entry) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The name is copied before `entry` is moved into the map, because the order in which the two
    // arguments are evaluated is unspecified.
    std::string name = entry.tool.name;
    tools_.insert_or_assign(name, std::move(entry));
    // Clears the cached tools/list text under the same lock as the change, so the next list
    // rebuilds it.
    tools_text_.reset();
  }
  // Called after the lock is released, because NotifyListChanged locks mu_ itself and std::mutex
  // is not recursive.
  NotifyListChanged("notifications/tools/list_changed");
}

base::Status Server::AddRawTool(Tool tool, RawToolHandler handler) {
  // The check needs a "type" member that is the string "object"; an empty schema is refused.
  const bj::value* type = tool.input_schema.if_contains("type");
  if (!type || !type->is_string() || type->get_string() != "object")
    return base::Failf(base::kInvalidArgument, "AddRawTool: tool {}: input schema must have type \"object\"",
                       base::Quote(tool.name));
  ToolEntry e;
  e.tool = std::move(tool);
  // The handler is shared, so CallTool can copy it under the lock and run it unlocked, even if the
  // tool is replaced or removed meanwhile.
  e.call = std::make_shared<const RawToolHandler>(std::move(handler));
  PutTool(std::move(e));
  return base::Ok();
}

void Server::RemoveTools(const std::vector<std::string>& names) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // changed becomes true only when at least one name was erased, so unknown names cause no
    // notification.
    for (const auto& n : names) changed = tools_.erase(n) > 0 || changed;
    if (changed) tools_text_.reset();
  }
  if (changed) NotifyListChanged("notifications/tools/list_changed");
}

bool Server::HasTool(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  return tools_.find(std::string(name)) != tools_.end();
}

std::vector<Tool> Server::Tools() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Tool> out;
  for (const auto& [_, e] : tools_) out.push_back(e.tool);
  return out;
}

void Server::AddPrompt(Prompt prompt, PromptHandler handler) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied before `prompt` is moved into the pair within the same call.
    std::string name = prompt.name;
    prompts_.insert_or_assign(name, std::make_pair(std::move(prompt), std::move(handler)));
  }
  NotifyListChanged("notifications/prompts/list_changed");
}

void Server::RemovePrompts(const std::vector<std::string>& names) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& n : names) changed = prompts_.erase(n) > 0 || changed;
  }
  if (changed) NotifyListChanged("notifications/prompts/list_changed");
}

void Server::AddResource(Resource resource, ResourceHandler handler) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied before `resource` is moved, for the same reason as the tool name.
    std::string uri = resource.uri;
    resources_.insert_or_assign(uri, std::make_pair(std::move(resource), std::move(handler)));
  }
  NotifyListChanged("notifications/resources/list_changed");
}

void Server::RemoveResources(const std::vector<std::string>& uris) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& u : uris) changed = resources_.erase(u) > 0 || changed;
  }
  if (changed) NotifyListChanged("notifications/resources/list_changed");
}

void Server::AddResourceTemplate(ResourceTemplate tmpl, ResourceHandler handler) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A template with the same text is replaced and moves to the end. This matters because
    // ReadResource takes the first template that matches.
    std::erase_if(templates_, [&](const auto& t) { return t.first.uri_template == tmpl.uri_template; });
    templates_.emplace_back(std::move(tmpl), std::move(handler));
  }
  NotifyListChanged("notifications/resources/list_changed");
}

void Server::NotifyListChanged(std::string_view method) {
  // The peers are copied under the lock and sent to after it is released, so mu_ is never held
  // during Send.
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    peers.assign(sessions_.begin(), sessions_.end());
  }
  // Sends never block (see Transport), so this is safe under a registrar's locks.
  for (const auto& p : peers) p->Send(jsonrpc::EncodeNotification(method, nullptr));
}

base::Status Server::Run(const base::Context& ctx, std::shared_ptr<Transport> transport) {
  // Each connection gets its own session, with its own in-flight table, version and log level.
  auto session = std::make_shared<SessionState>();
  auto peer = std::shared_ptr<Peer>(std::make_shared<TransportPeer>(transport));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Registered so that list_changed notifications reach this connection while it runs.
    sessions_.insert(peer);
  }
  base::Context conn = ctx.WithCancel();
  // Ties the transport to conn, so cancelling ctx, or conn at the end of Run, closes the
  // transport.
  auto close_on_done = conn.OnDone([transport] { transport->Close(); });

  // Requests in flight: Run returns only after they have replied, since they
  // use this server.
  struct Pending {
    // Counts this connection's requests on the worker pool. Run waits for the count to reach zero,
    // because each task uses `this`.
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
  };
  auto pending = std::make_shared<Pending>();

  // Notifications and responses run inline in receive order, so a cancellation takes effect before
  // later messages are read. Requests go to the worker pool.
  auto dispatch = [&](const bj::value& v) {
    auto msg = jsonrpc::Decode(v);
    if (!msg) {
      // The error is addressed to whatever id ReplyId finds in the message that failed to decode.
      peer->Send(jsonrpc::EncodeError(jsonrpc::ReplyId(v), RpcError{jsonrpc::kInvalidRequest, msg.error().message(), std::nullopt}));
      return;
    }
    if (!msg->is_request()) {
      Handle(conn, *msg, *session, peer);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(pending->mu);
      // Counted before Submit, so the final wait cannot miss a task that has not started yet.
      ++pending->n;
    }
    // The task holds its own copies of the context and of the session, peer and pending shared
    // pointers, so it outlives this loop.
    base::WorkerPool::Shared().Submit([this, conn, m = std::move(*msg), session, peer, pending]() mutable {
      Handle(conn, m, *session, peer);
      std::lock_guard<std::mutex> lock(pending->mu);
      if (--pending->n == 0) pending->cv.notify_all();
    });
  };

  for (;;) {
    auto text = transport->Receive();
    if (!text) break;
    auto v = base::json::Parse(*text);
    if (!v) {
      // A parse error has no id to answer to, so the reply's id is null.
      peer->Send(jsonrpc::EncodeError(nullptr, RpcError{jsonrpc::kParseError, v.error().message(), std::nullopt}));
      continue;
    }
    // An array is taken as a batch, and each element is dispatched as its own message with its own
    // reply.
    if (v->is_array()) {
      for (const auto& e : v->get_array()) dispatch(e);
    } else {
      dispatch(*v);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Unregistered before the wait, so no more list_changed notifications go to a connection that
    // is closing.
    sessions_.erase(peer);
  }
  // Cancelling conn reaches every call's child context, so handlers still running can stop early
  // before the wait.
  conn.Cancel();
  std::unique_lock<std::mutex> lock(pending->mu);
  pending->cv.wait(lock, [&] { return pending->n == 0; });
  // Ends with the outer context's error when that context is done; a transport that simply ran out
  // of input gives Ok.
  if (auto err = ctx.Err()) return base::Fail(*err);
  return base::Ok();
}

void Server::HandleStateless(const base::Context& ctx, const jsonrpc::Message& msg, std::string_view version,
                             const std::shared_ptr<Peer>& peer) {
  // Copies the message and reuses the rvalue overload.
  HandleStateless(ctx, jsonrpc::Message(msg), version, peer);
}

void Server::HandleStateless(const base::Context& ctx, jsonrpc::Message&& msg, std::string_view version,
                             const std::shared_ptr<Peer>& peer) {
  // Each request stands alone but shares the in-flight table, so that a
  // notifications/cancelled sent in its own POST finds the call.
  SessionState session(stateless_->inflight);
  // The HTTP layer's version stands in for initialize, which a stateless request never runs.
  session.version = std::string(version);
  // Handle runs synchronously, so the stack session outlives everything that refers to it,
  // including the tool's log_enabled callback.
  Handle(ctx, msg, session, peer);
}

void Server::Handle(const base::Context& ctx, jsonrpc::Message& msg, SessionState& session,
                    const std::shared_ptr<Peer>& peer) {
  if (msg.is_request()) {
    HandleRequest(ctx, msg, session, peer);
    return;
  }
  if (msg.is_notification() && msg.method == "notifications/cancelled") {
    const bj::object* p = msg.params.if_object();
    // Cancellation without a requestId is ignored.
    const bj::value* id = p ? p->if_contains("requestId") : nullptr;
    if (!id) return;
    std::vector<base::Context> targets;
    {
      auto& t = *session.inflight;
      std::lock_guard<std::mutex> lock(t.mu);
      // Found by the id's JSON text; every call with that text is cancelled. The contexts are
      // copied out and cancelled after the table lock is released.
      auto [b, e] = t.calls.equal_range(base::json::Write(*id));
      for (auto it = b; it != e; ++it) targets.push_back(it->second);
    }
    for (const auto& c : targets) c.Cancel();
  }
  // notifications/initialized and other notifications need no action;
  // responses answer requests this server does not send.
}

void Server::HandleRequest(const base::Context& ctx, jsonrpc::Message& msg, SessionState& session,
                           const std::shared_ptr<Peer>& peer) {
  // Built first, so every return below, early or not, produces exactly one reply.
  ReplyOnce reply(msg.id, msg.method, peer);
  // The whole list kept as text is answered at once: nothing to cancel, so
  // it takes no child context and no place in the in-flight table.
  if (msg.method == "tools/list")
    if (auto text = ListToolsText(msg.params)) {
      reply.Text(*text);
      return;
    }
  base::Context call = ctx.WithCancel();
  auto& table = *session.inflight;
  std::multimap<std::string, base::Context>::iterator slot;
  {
    std::lock_guard<std::mutex> lock(table.mu);
    // Recorded before the handler runs, so a cancellation that arrives meanwhile finds it. A
    // multimap iterator stays valid while other entries come and go, so slot can be erased later.
    slot = table.calls.emplace(base::json::Write(msg.id), call);
  }
  Answer a;
  const std::string& m = msg.method;
  if (m == "initialize") a = Initialize(msg.params, session);
  else if (m == "ping") a = bj::value(bj::object());
  else if (m == "tools/list") a = ListTools(msg.params);
  else if (m == "tools/call") {
    // Runs with `call`, the child context that a cancellation for this id reaches.
    auto res = CallTool(call, msg.params, session, peer);
    if (res) {
      {
        std::lock_guard<std::mutex> lock(table.mu);
        // The success path leaves the table itself and returns, since Written sends the reply.
        // Errors fall through to the common erase and reply below.
        table.calls.erase(slot);
      }
      // Example: one text item of 1000 bytes gives 64 + 1000 + 0 + 32 = 1096.
      std::size_t hint = 64;
      for (const auto& c : res->content) hint += c.text.size() + c.data.size() + 32;
      // Depth 1, because the result sits inside the envelope object.
      reply.Written(hint, [&](std::string& out) { AppendCallToolResult(out, *res, 1); });
      return;
    }
    a = std::unexpected(std::move(res.error()));
  }
  else if (m == "prompts/list") a = ListPrompts(msg.params);
  else if (m == "prompts/get") a = GetPrompt(call, msg.params);
  else if (m == "resources/list") a = ListResources(msg.params);
  else if (m == "resources/templates/list") a = ListResourceTemplates(msg.params);
  else if (m == "resources/read") a = ReadResource(call, msg.params);
  else if (m == "logging/setLevel") {
    const bj::object* p = ParamsObject(msg.params);
    auto level = p ? StringParam(*p, "level") : std::nullopt;
    // Example: "warning" gives 3, after which Log sends "error" (index 4) and drops "info" (index
    // 1).
    int i = level ? LogLevelIndex(*level) : -1;
    if (i < 0) {
      a = InvalidParams("unknown logging level");
    } else {
      // Written under session.mu, because log_enabled callbacks of running calls read it from
      // other threads.
      std::lock_guard<std::mutex> lock(session.mu);
      session.log_level = i;
      a = bj::value(bj::object());
    }
  } else {
    a = std::unexpected(RpcError{jsonrpc::kMethodNotFound, fmt::format("method not found: {}", base::Quote(m)), std::nullopt});
  }
  {
    std::lock_guard<std::mutex> lock(table.mu);
    table.calls.erase(slot);
  }
  reply(std::move(a));
}

Answer Server::Initialize(const bj::value& params, SessionState& s) {
  const bj::object* p = ParamsObject(params);
  if (!p) return InvalidParams("params must be an object");
  // A missing or non-string protocolVersion becomes "", which negotiates to the newest version.
  std::string requested = StringParam(*p, "protocolVersion").value_or("");
  std::string_view version = NegotiateVersion(requested);
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Stored so that later tools/call requests on this session see the negotiated version.
    s.version = std::string(version);
  }
  bj::object caps;
  caps["logging"] = bj::object();
  // listChanged is advertised for prompts, resources and tools, matching the notifications sent on
  // each registry change.
  caps["prompts"] = bj::object{{"listChanged", true}};
  caps["resources"] = bj::object{{"listChanged", true}};
  caps["tools"] = bj::object{{"listChanged", true}};
  bj::object r;
  r["protocolVersion"] = version;
  r["capabilities"] = std::move(caps);
  r["serverInfo"] = bj::object{{"name", opts_.implementation.name}, {"version", opts_.implementation.version}};
  if (!opts_.instructions.empty()) r["instructions"] = opts_.instructions;
  return r;
}

Answer Server::ListTools(const bj::value& params) {
  std::lock_guard<std::mutex> lock(mu_);
  // The page is built under mu_, so it reflects one consistent tool set.
  return Page(tools_, params, opts_.page_size, "tools", [](const ToolEntry& e) { return EncodeTool(e.tool); });
}

std::shared_ptr<const std::string> Server::ListToolsText(const bj::value& params) const {
  const bj::object* p = ParamsObject(params);
  // nullptr means no cached answer applies, and the caller answers through ListTools.
  if (!p) return nullptr;
  if (auto cursor = StringParam(*p, "cursor"); cursor && !cursor->empty()) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  // The cache covers only the case where all tools fit in one page, so its text never needs a
  // nextCursor.
  if (opts_.page_size != 0 && tools_.size() > opts_.page_size) return nullptr;
  if (!tools_text_) {
    bj::array all;
    all.reserve(tools_.size());
    for (const auto& [_, e] : tools_) all.push_back(EncodeTool(e.tool));
    bj::object r;
    r["tools"] = std::move(all);
    // Built lazily on the first list after a change and shared. The returned pointer keeps the
    // text alive after the lock is released, even if the cache is cleared.
    tools_text_ = std::make_shared<const std::string>(base::json::Write(r));
  }
  return tools_text_;
}

std::expected<CallToolResult, RpcError> Server::CallTool(const base::Context& ctx, bj::value& params,
                                                        SessionState& s, const std::shared_ptr<Peer>& peer) {
  // params is non-const so that the arguments can be moved out of it.
  bj::object* p = params.if_object();
  if (!p) return InvalidParams("params must be an object");
  auto name = StringParam(*p, "name");
  if (!name) return InvalidParams("params.name must be a string");
  std::shared_ptr<const RawToolHandler> call;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tools_.find(*name);
    if (it == tools_.end()) return InvalidParams(fmt::format("unknown tool {}", base::Quote(*name)));
    // The handler pointer is copied under the lock and called after the lock is released.
    call = it->second.call;
  }
  CallToolRequest req;
  req.name = std::move(*name);
  // Taken, not copied, when they are on the default storage: the call is
  // the last to look at them. Assigned, so that arguments parsed onto a
  // request's scratch arena (which is not thread-safe) come to the tool on
  // the default storage all the same, free to go to other threads.
  if (bj::value* a = p->if_contains("arguments")) req.arguments = std::move(*a);
  // Missing arguments stay null and are accepted; any other non-object kind is refused.
  if (!req.arguments.is_null() && !req.arguments.is_object())
    return InvalidParams("params.arguments must be an object");
  // The progress token is read only when _meta is an object; it may be of any JSON kind.
  if (const bj::value* meta = p->if_contains("_meta"); meta && meta->is_object())
    if (const bj::value* t = meta->get_object().if_contains("progressToken")) req.progress_token = *t;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    req.protocol_version = s.version;
  }
  req.peer = peer;
  // Captures the session by reference, so it is valid only while the call runs. An unknown level
  // gives -1, which is below every threshold, so such messages are dropped.
  req.log_enabled = [&s](std::string_view level) {
    std::lock_guard<std::mutex> lock(s.mu);
    return LogLevelIndex(level) >= s.log_level;
  };
  auto res = (*call)(ctx, req);
  // A failing handler status becomes an internal error. A tool reports errors in-band through a
  // result with is_error set.
  if (!res) return std::unexpected(RpcError{jsonrpc::kInternalError, res.error().message(), std::nullopt});
  return std::move(*res);
}

Answer Server::ListPrompts(const bj::value& params) {
  std::lock_guard<std::mutex> lock(mu_);
  return Page(prompts_, params, opts_.page_size, "prompts", [](const auto& e) { return EncodePrompt(e.first); });
}

Answer Server::GetPrompt(const base::Context& ctx, const bj::value& params) {
  const bj::object* p = params.if_object();
  if (!p) return InvalidParams("params must be an object");
  auto name = StringParam(*p, "name");
  if (!name) return InvalidParams("params.name must be a string");
  std::pair<Prompt, PromptHandler> entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = prompts_.find(*name);
    if (it == prompts_.end()) return InvalidParams(fmt::format("unknown prompt {}", base::Quote(*name)));
    // The prompt and handler are copied so the handler runs without mu_.
    entry = it->second;
  }
  std::map<std::string, std::string> args;
  if (const bj::value* a = p->if_contains("arguments"); a && a->is_object()) {
    for (const auto& kv : a->get_object()) {
      // Every argument value must be a string; the first one that is not fails the request.
      if (!kv.value().is_string()) return InvalidParams(fmt::format("prompt argument {} must be a string", base::Quote(kv.key())));
      args[std::string(kv.key())] = std::string(kv.value().get_string());
    }
  }
  // Only arguments the prompt declares as required are checked; undeclared extra arguments pass
  // through to the handler.
  for (const auto& arg : entry.first.arguments)
    if (arg.required && !args.contains(arg.name))
      return InvalidParams(fmt::format("missing required prompt argument {}", base::Quote(arg.name)));
  auto res = entry.second(ctx, args);
  if (!res) return std::unexpected(RpcError{jsonrpc::kInternalError, res.error().message(), std::nullopt});
  return EncodeGetPromptResult(*res);
}

Answer Server::ListResources(const bj::value& params) {
  std::lock_guard<std::mutex> lock(mu_);
  return Page(resources_, params, opts_.page_size, "resources", [](const auto& e) { return EncodeResource(e.first); });
}

Answer Server::ListResourceTemplates(const bj::value& params) {
  // Templates are not paginated: all of them come back in registration order.
  if (!ParamsObject(params)) return InvalidParams("params must be an object");
  std::lock_guard<std::mutex> lock(mu_);
  bj::array out;
  for (const auto& t : templates_) out.push_back(EncodeResourceTemplate(t.first));
  return bj::object{{"resourceTemplates", std::move(out)}};
}

namespace {

// Level-1 URI template match: literal text must match, each {name} takes one
// or more characters up to the next literal.
bool MatchTemplate(std::string_view tmpl, std::string_view uri) {
  while (!tmpl.empty()) {
    if (tmpl.front() == '{') {
      auto close = tmpl.find('}');
      // An unclosed brace never matches.
      if (close == std::string_view::npos) return false;
      tmpl.remove_prefix(close + 1);
      auto next = tmpl.find('{');
      std::string_view lit = tmpl.substr(0, next);
      // A variable at the end of the template takes the rest of the uri. Otherwise it takes text
      // up to the first occurrence of the next literal.
      std::size_t at = lit.empty() ? uri.size() : uri.find(lit);
      // at == 0 means the variable would be empty, and each variable needs at least one character.
      if (at == std::string_view::npos || at == 0) return false;
      if (uri.substr(0, at).find('/') != std::string_view::npos) return false;
      uri.remove_prefix(at);
    } else {
      if (uri.empty() || uri.front() != tmpl.front()) return false;
      uri.remove_prefix(1);
      tmpl.remove_prefix(1);
    }
  }
  // Matches only when the whole uri is used up, so trailing text fails.
  return uri.empty();
}

}  // namespace

Answer Server::ReadResource(const base::Context& ctx, const bj::value& params) {
  const bj::object* p = params.if_object();
  if (!p) return InvalidParams("params must be an object");
  auto uri = StringParam(*p, "uri");
  if (!uri) return InvalidParams("params.uri must be a string");
  ResourceHandler h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An exact URI wins over any template; templates are tried in order and the first match is
    // used.
    if (auto it = resources_.find(*uri); it != resources_.end()) {
      h = it->second.second;
    } else {
      for (const auto& t : templates_)
        if (MatchTemplate(t.first.uri_template, *uri)) {
          h = t.second;
          break;
        }
    }
  }
  if (!h)
    return std::unexpected(RpcError{jsonrpc::kResourceNotFound, fmt::format("resource not found: {}", *uri),
                                    bj::value(bj::object{{"uri", *uri}})});
  auto res = h(ctx, *uri);
  if (!res) return std::unexpected(RpcError{jsonrpc::kInternalError, res.error().message(), std::nullopt});
  return EncodeReadResourceResult(*res);
}

}  // namespace nuvra::mcp
