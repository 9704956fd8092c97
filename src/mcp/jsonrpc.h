// JSON-RPC 2.0 messages as MCP exchanges them. Request ids are kept exactly
// as the peer sent them, since the reply must echo them: a string, or an
// integer within the signed or unsigned 64-bit range. Other ids (fractions,
// exponents, larger integers, which a double would round; objects, arrays,
// booleans) make the message invalid.
// Thread contract: value types and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace nuvra::mcp::jsonrpc {

namespace bj = boost::json;

// Error codes of JSON-RPC and the ones MCP adds.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kServerError = -32000;
inline constexpr int kResourceNotFound = -32002;

// The error a request gets back, and its code for the wire.
struct RpcError {
  int code = kInternalError;
  std::string message;
  std::optional<bj::value> data;
};

// The kind a base::Error carries when it stands for a JSON-RPC error object
// received from the peer; its text is the peer's message.
inline constexpr base::ErrorKind kRpcError{"json-rpc error"};

enum class Kind { Request, Notification, Response };

struct Message {
  Kind kind = Kind::Notification;
  bj::value id;          // number or string for requests and responses; null otherwise
  std::string method;    // requests and notifications
  bj::value params;      // null when absent
  bj::value result;      // responses without error
  std::optional<RpcError> error;  // error responses

  bool is_request() const { return kind == Kind::Request; }
  bool is_notification() const { return kind == Kind::Notification; }
  bool is_response() const { return kind == Kind::Response; }
};

// Reads one message object. A malformed one is an error whose text says why
// (the caller answers it with kInvalidRequest).
base::Result<Message> Decode(const bj::value& v);
// The same, taking the params out of v instead of copying them (v keeps the
// rest; on an error v is left as it was). They keep v's storage.
base::Result<Message> Decode(bj::value&& v);

// The id an error answer to a message that did not decode carries: the
// message's id when it is a valid one, else null.
bj::value ReplyId(const bj::value& v);

// The wire forms.
bj::object EncodeRequest(const bj::value& id, std::string_view method, const bj::value& params);
bj::object EncodeNotification(std::string_view method, const bj::value& params);
bj::object EncodeResult(const bj::value& id, bj::value result);
// The one place error responses are built. `id` is null when the request's
// id could not be read.
bj::object EncodeError(const bj::value& id, const RpcError& err);
bj::object Encode(const Message& m);

// A base::Error (kind kRpcError) for a received error object.
base::Error ErrorFromRpc(const RpcError& e);

}  // namespace nuvra::mcp::jsonrpc
