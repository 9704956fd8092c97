// An MCP client over any Transport: initialize, requests with deadlines that
// send notifications/cancelled, tool listing that follows nextCursor. A
// reader thread matches answers to requests, so calls may run concurrently.
// When the transport closes, pending calls fail at once with a kClosed error
// and so does every later call.
// Thread contract: thread-safe; destroy it from a thread that is not running
// one of its callbacks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "mcp/protocol.h"
#include "mcp/transport.h"

namespace nuvra::mcp {

class Client {
 public:
  struct Options {
    // How the client names itself in initialize.
    Implementation implementation{"nuvra-mcp-client", "dev"};
    // The version asked for; the server may answer an older one.
    std::string protocol_version{kLatestVersion};
    // Called on the reader thread for notifications/tools/list_changed; it
    // must not call back into the client synchronously.
    std::function<void()> on_tools_changed;
    // Any notification, on the reader thread (progress, log messages, ...).
    std::function<void(const std::string& method, const bj::value& params)> on_notification;
    // A ping this often; one that goes unanswered within the interval ends
    // the connection. Zero: no pings.
    std::chrono::milliseconds keepalive{0};
  };

  // Starts the reader and performs the initialize exchange under ctx.
  static base::Result<std::unique_ptr<Client>> Connect(const base::Context& ctx,
                                                       std::shared_ptr<Transport> transport, Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request. When ctx ends first, notifications/cancelled is sent for it
  // and the result is ctx's error. A JSON-RPC error answer is an error of
  // kind jsonrpc::kRpcError carrying the peer's message.
  base::Result<bj::value> Request(const base::Context& ctx, std::string_view method, bj::value params);
  base::Status Notify(std::string_view method, bj::value params);

  // Every page of tools/list, in order.
  base::Result<std::vector<Tool>> ListTools(const base::Context& ctx);
  base::Result<CallToolResult> CallTool(const base::Context& ctx, std::string_view name, bj::value arguments);
  base::Status Ping(const base::Context& ctx);

  // The initialize answer.
  const std::string& protocol_version() const { return protocol_version_; }
  const Implementation& server_info() const { return server_info_; }
  const std::string& instructions() const { return instructions_; }

  // Ends the connection; pending and later calls fail.
  void Close();
  // Blocks until the connection has ended (closed by either side).
  void Wait();
  bool closed() const;

 private:
  struct Call {
    bool done = false;
    base::Result<bj::value> result = bj::value();
  };

  Client(std::shared_ptr<Transport> t, Options opts);
  void ReadLoop();
  void KeepAliveLoop();
  void Fail(std::shared_ptr<Call> c, base::Error e);

  std::shared_ptr<Transport> transport_;
  Options opts_;
  std::string protocol_version_;
  Implementation server_info_;
  std::string instructions_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t next_id_ = 1;                              // guarded by mu_
  std::map<std::int64_t, std::shared_ptr<Call>> calls_;  // guarded by mu_
  bool closed_ = false;                                   // guarded by mu_
  std::thread reader_;
  std::thread keepalive_;
};

}  // namespace nuvra::mcp
