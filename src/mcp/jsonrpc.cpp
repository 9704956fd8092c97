/*
 * Turns decoded JSON values into JSON-RPC messages and back. DecodeMessage classifies an object by
 * whether it has a method (request or notification) or only an id (response), and it checks the
 * version, id, params and error shapes along the way. The two Decode overloads share it: one
 * copies params, the other moves them out of its argument afterwards. The Encode functions build
 * the wire objects, and Encode dispatches on the message kind. ReplyId recovers an id for
 * answering messages that failed to decode.
 */
#include "mcp/jsonrpc.h"

#include <memory>

#include <boost/json.hpp>

namespace nuvra::mcp::jsonrpc {

namespace {

// A number id must be an integer the parser kept exactly: a double (a
// fraction, an exponent, or an integer past 64 bits, which the parser rounds)
// could not be echoed as sent.
bool ValidId(const bj::value& id) { return id.is_string() || id.is_int64() || id.is_uint64(); }

// A double id gets the "within 64 bits" message. Any other non-string, non-integer id (object,
// array, boolean, null) gets the string-or-number message.
base::Status CheckId(const bj::value& id) {
  if (ValidId(id)) return base::Ok();
  if (id.is_double()) return base::Failf(base::kInvalidArgument, "id must be an integer within 64 bits");
  return base::Failf(base::kInvalidArgument, "id must be a string or a number");
}

}  // namespace

// Checks only that v is an object and that its id is valid. The version and everything else are
// ignored, so {"jsonrpc":"1.0","id":"a"} still yields "a". A missing, null or invalid id gives
// null.
bj::value ReplyId(const bj::value& v) {
  if (!v.is_object()) return nullptr;
  const bj::value* id = v.get_object().if_contains("id");
  if (id == nullptr || !ValidId(*id)) return nullptr;
  return *id;
}

namespace {

// With copy_params false, m.params stays null, leaving the rvalue Decode to move the params in.
base::Result<Message> DecodeMessage(const bj::value& v, bool copy_params) {
  if (!v.is_object()) return base::Failf(base::kInvalidArgument, "message is not an object");
  const bj::object& o = v.get_object();
  const bj::value* ver = o.if_contains("jsonrpc");
  if (!ver || !ver->is_string() || ver->get_string() != "2.0")
    return base::Failf(base::kInvalidArgument, "jsonrpc must be \"2.0\"");
  Message m;
  const bj::value* id = o.if_contains("id");
  const bj::value* method = o.if_contains("method");
  // A method makes the message a request or a notification; any result or error members are not
  // read. Null params pass the check.
  if (method) {
    if (!method->is_string()) return base::Failf(base::kInvalidArgument, "method must be a string");
    m.method = std::string(method->get_string());
    if (const bj::value* p = o.if_contains("params")) {
      if (!p->is_object() && !p->is_array() && !p->is_null())
        return base::Failf(base::kInvalidArgument, "params must be an object or an array");
      if (copy_params) m.params = *p;
    }
    if (id) {
      if (auto st = CheckId(*id); !st) return base::Fail(st.error());
      m.kind = Kind::Request;
      m.id = *id;
    } else {
      m.kind = Kind::Notification;
    }
    return m;
  }
  // A response needs an id member. A null id is allowed, as in an error answer to a request whose
  // id could not be read.
  if (!id) return base::Failf(base::kInvalidArgument, "message has neither method nor id");
  if (!id->is_null())
    if (auto st = CheckId(*id); !st) return base::Fail(st.error());
  m.kind = Kind::Response;
  m.id = *id;
  // An error member wins over result. A non-int64 or missing code keeps kInternalError, a
  // non-string message stays empty, and data is copied whatever its type.
  if (const bj::value* e = o.if_contains("error")) {
    if (!e->is_object()) return base::Failf(base::kInvalidArgument, "error must be an object");
    RpcError err;
    const bj::object& eo = e->get_object();
    if (const bj::value* c = eo.if_contains("code"); c && c->is_int64()) err.code = static_cast<int>(c->get_int64());
    if (const bj::value* msg = eo.if_contains("message"); msg && msg->is_string())
      err.message = std::string(msg->get_string());
    if (const bj::value* d = eo.if_contains("data")) err.data = *d;
    m.error = std::move(err);
    return m;
  }
  if (const bj::value* r = o.if_contains("result")) {
    m.result = *r;
    return m;
  }
  return base::Failf(base::kInvalidArgument, "response has neither result nor error");
}

}  // namespace

base::Result<Message> Decode(const bj::value& v) { return DecodeMessage(v, true); }

// DecodeMessage only reads v, so on failure v is unchanged. On success v is known to be an object,
// which makes get_object valid. Params are moved only for requests and notifications, and an
// absent params leaves m->params null.
base::Result<Message> Decode(bj::value&& v) {
  auto m = DecodeMessage(v, false);
  if (m && m->kind != Kind::Response)
    if (bj::value* p = v.get_object().if_contains("params")) {
      // Moved by construction, so they stay on their storage (assigning
      // across storages would copy them).
      std::destroy_at(&m->params);
      std::construct_at(&m->params, std::move(*p));
    }
  return m;
}

bj::object EncodeRequest(const bj::value& id, std::string_view method, const bj::value& params) {
  bj::object o;
  o["jsonrpc"] = "2.0";
  o["id"] = id;
  o["method"] = method;
  // Null params are left out, so absent and null params encode the same way.
  if (!params.is_null()) o["params"] = params;
  return o;
}

bj::object EncodeNotification(std::string_view method, const bj::value& params) {
  bj::object o;
  o["jsonrpc"] = "2.0";
  o["method"] = method;
  if (!params.is_null()) o["params"] = params;
  return o;
}

bj::object EncodeResult(const bj::value& id, bj::value result) {
  bj::object o;
  o["jsonrpc"] = "2.0";
  o["id"] = id;
  o["result"] = std::move(result);
  return o;
}

bj::object EncodeError(const bj::value& id, const RpcError& err) {
  bj::object e;
  e["code"] = err.code;
  e["message"] = err.message;
  if (err.data) e["data"] = *err.data;
  bj::object o;
  o["jsonrpc"] = "2.0";
  o["id"] = id;
  o["error"] = std::move(e);
  return o;
}

bj::object Encode(const Message& m) {
  switch (m.kind) {
    case Kind::Request: return EncodeRequest(m.id, m.method, m.params);
    case Kind::Notification: return EncodeNotification(m.method, m.params);
    // When error is set the result is not written.
    case Kind::Response: return m.error ? EncodeError(m.id, *m.error) : EncodeResult(m.id, m.result);
  }
  return {};
}

// Only the message is kept; the code and data are dropped.
base::Error ErrorFromRpc(const RpcError& e) { return base::Error(kRpcError, e.message); }

}  // namespace nuvra::mcp::jsonrpc
