/*
 * Speaks MCP over a Transport. Connect starts a reader thread, runs the initialize handshake,
 * sends the initialized notification, and can start a keepalive thread. Each request registers a
 * Call under a fresh id in calls_ while holding mu_, sends, then waits on cv_ until the reader
 * stores the answer or the context ends. The reader routes answers by id, answers server pings,
 * rejects other server requests and passes notifications to the callbacks. When Receive fails, the
 * reader sets closed_ and fails every pending call. Close only closes the transport, so closed_,
 * Wait and closed() follow the reader's end.
 */
#include "mcp/client.h"

#include <boost/json.hpp>

#include "base/json.h"
#include "base/thread_hook.h"
#include "mcp/jsonrpc.h"

namespace nuvra::mcp {

namespace {

// Returned by calls made after the reader ended, and used to fail calls still pending when it
// ends.
base::Error ClosedError() { return base::Error(kClosed, "connection closed"); }

}  // namespace

Client::Client(std::shared_ptr<Transport> t, Options opts) : transport_(std::move(t)), opts_(std::move(opts)) {}

// The joins rely on Close making the reader's Receive fail. The keepalive thread then sees the
// closed_ flag that the reader sets.
Client::~Client() {
  Close();
  if (reader_.joinable()) reader_.join();
  if (keepalive_.joinable()) keepalive_.join();
}

void Client::KeepAliveLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Sleeps one interval, or returns early once closed_ is set. Each ping is given that same
      // interval as its timeout.
      if (cv_.wait_for(lock, opts_.keepalive, [&] { return closed_; })) return;
    }
    auto st = Ping(base::Context::Background().WithTimeout(opts_.keepalive));
    if (!st) {
      Close();
      return;
    }
  }
}

base::Result<std::unique_ptr<Client>> Client::Connect(const base::Context& ctx, std::shared_ptr<Transport> transport,
                                                      Options opts) {
  // The reader must run before initialize, because the answer reaches Request only through
  // ReadLoop. If Connect fails, the client is destroyed, and its destructor closes the transport
  // and joins the reader before the captured pointer is freed.
  std::unique_ptr<Client> c(new Client(std::move(transport), std::move(opts)));
  c->reader_ = std::thread([p = c.get()] { base::RunThreadBody("mcp-client-reader", [p] { p->ReadLoop(); }); });
  bj::object params;
  params["protocolVersion"] = c->opts_.protocol_version;
  params["capabilities"] = bj::object();
  params["clientInfo"] = bj::object{{"name", c->opts_.implementation.name}, {"version", c->opts_.implementation.version}};
  auto res = c->Request(ctx, "initialize", params);
  if (!res) return base::Fail(base::Wrap(res.error(), "initialize"));
  const bj::object* o = res->if_object();
  if (!o) return base::Failf("initialize: answer is not an object");
  // Without a string "protocolVersion", the earlier value of protocol_version_ is the one checked.
  if (const bj::value* v = o->if_contains("protocolVersion"); v && v->is_string())
    c->protocol_version_ = std::string(v->get_string());
  if (!IsSupportedVersion(c->protocol_version_))
    return base::Failf("initialize: server answered unsupported protocol version {}",
                       base::json::QuoteString(c->protocol_version_));
  if (const bj::value* si = o->if_contains("serverInfo"); si && si->is_object()) {
    const bj::object& so = si->get_object();
    if (const bj::value* n = so.if_contains("name"); n && n->is_string()) c->server_info_.name = std::string(n->get_string());
    if (const bj::value* n = so.if_contains("version"); n && n->is_string())
      c->server_info_.version = std::string(n->get_string());
  }
  if (const bj::value* i = o->if_contains("instructions"); i && i->is_string()) c->instructions_ = std::string(i->get_string());
  if (auto st = c->Notify("notifications/initialized", nullptr); !st) return base::Fail(base::Wrap(st.error(), "initialize"));
  // The keepalive thread starts only after a successful handshake, and only for a positive
  // interval.
  if (c->opts_.keepalive.count() > 0)
    c->keepalive_ =
        std::thread([p = c.get()] { base::RunThreadBody("mcp-client-keepalive", [p] { p->KeepAliveLoop(); }); });
  return c;
}

void Client::ReadLoop() {
  for (;;) {
    auto text = transport_->Receive();
    if (!text) break;
    auto v = base::json::Parse(*text);
    // Unparsable text is skipped. An array is treated as a batch and split into its messages.
    if (!v) continue;
    std::vector<bj::value> msgs;
    if (v->is_array())
      msgs.assign(v->get_array().begin(), v->get_array().end());
    else
      msgs.push_back(std::move(*v));
    for (const auto& mv : msgs) {
      auto m = jsonrpc::Decode(mv);
      if (!m) continue;
      if (m->is_response()) {
        // Only integer ids can match, since Request uses next_id_. Answers for ids no longer in
        // calls_, such as cancelled requests, are dropped.
        if (!m->id.is_int64()) continue;
        std::lock_guard<std::mutex> lock(mu_);
        auto it = calls_.find(m->id.get_int64());
        if (it == calls_.end()) continue;
        it->second->done = true;
        if (m->error)
          it->second->result = base::Fail(jsonrpc::ErrorFromRpc(*m->error));
        else
          it->second->result = std::move(m->result);
        calls_.erase(it);
        cv_.notify_all();
      } else if (m->is_request()) {
        // The server may ping us; we offer no other client features.
        if (m->method == "ping")
          (void)transport_->Send(base::json::Write(jsonrpc::EncodeResult(m->id, bj::object())));
        else
          (void)transport_->Send(base::json::Write(jsonrpc::EncodeError(
              m->id, {jsonrpc::kMethodNotFound, "method not found: " + m->method, std::nullopt})));
      } else {
        // A list_changed notice calls on_tools_changed and then still goes to on_notification.
        // Both run on the reader thread without mu_ held.
        if (m->method == "notifications/tools/list_changed" && opts_.on_tools_changed) opts_.on_tools_changed();
        if (opts_.on_notification) opts_.on_notification(m->method, m->params);
      }
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  for (auto& [_, c] : calls_) {
    c->done = true;
    c->result = base::Fail(ClosedError());
  }
  calls_.clear();
  cv_.notify_all();
}

base::Result<bj::value> Client::Request(const base::Context& ctx, std::string_view method, bj::value params) {
  auto call = std::make_shared<Call>();
  std::int64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return base::Fail(ClosedError());
    id = next_id_++;
    // The call is registered before sending, so an answer that arrives quickly still finds it.
    calls_[id] = call;
  }
  if (auto st = transport_->Send(base::json::Write(jsonrpc::EncodeRequest(id, method, params))); !st) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.erase(id);
    return base::Fail(st.error());
  }
  // Wake this wait when ctx ends; the callback only touches the condition
  // variable under our lock.
  auto wake = ctx.OnDone([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return call->done || ctx.Done(); });
  // If the answer and the context's end both happened, the answer wins.
  if (call->done) return std::move(call->result);
  // Erasing the id makes a late answer be dropped. The lock is released before Notify, which takes
  // mu_ itself.
  calls_.erase(id);
  lock.unlock();
  bj::object p;
  p["requestId"] = id;
  p["reason"] = ctx.Err() ? ctx.Err()->message() : std::string("cancelled");
  (void)Notify("notifications/cancelled", p);
  return base::Fail(*ctx.Err());
}

base::Status Client::Notify(std::string_view method, bj::value params) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return base::Fail(ClosedError());
  }
  return transport_->Send(base::json::Write(jsonrpc::EncodeNotification(method, params)));
}

base::Result<std::vector<Tool>> Client::ListTools(const base::Context& ctx) {
  std::vector<Tool> out;
  std::string cursor;
  for (;;) {
    bj::object params;
    // The first page is asked for without a cursor. Paging ends when nextCursor is missing, not a
    // string, or empty.
    if (!cursor.empty()) params["cursor"] = cursor;
    auto res = Request(ctx, "tools/list", params);
    if (!res) return base::Fail(res.error());
    const bj::object* o = res->if_object();
    if (!o) return base::Failf("tools/list: answer is not an object");
    if (const bj::value* tools = o->if_contains("tools"); tools && tools->is_array()) {
      for (const auto& t : tools->get_array()) {
        auto tool = DecodeTool(t);
        // One bad tool fails the whole list.
        if (!tool) return base::Fail(base::Wrap(tool.error(), "tools/list"));
        out.push_back(std::move(*tool));
      }
    }
    const bj::value* next = o->if_contains("nextCursor");
    if (!next || !next->is_string() || next->get_string().empty()) return out;
    cursor = std::string(next->get_string());
  }
}

base::Result<CallToolResult> Client::CallTool(const base::Context& ctx, std::string_view name, bj::value arguments) {
  bj::object params;
  params["name"] = name;
  // Null arguments are left out of the request.
  if (!arguments.is_null()) params["arguments"] = std::move(arguments);
  auto res = Request(ctx, "tools/call", params);
  if (!res) return base::Fail(res.error());
  return DecodeCallToolResult(*res);
}

base::Status Client::Ping(const base::Context& ctx) {
  auto res = Request(ctx, "ping", bj::object());
  if (!res) return base::Fail(res.error());
  return base::Ok();
}

// closed_ changes only once the reader sees Receive fail.
void Client::Close() { transport_->Close(); }

void Client::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns after the reader has ended and failed every pending call.
  cv_.wait(lock, [&] { return closed_; });
}

bool Client::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

}  // namespace nuvra::mcp
