// Test-only helpers for the server and gateway tests: a workspace folder
// with its configuration file, a loopback listener and a raw POST.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/test_util.h"
#include "config/manager.h"
#include "httpx/server.h"
#include "httpx/test_util.h"

namespace nuvra::server::testing {

// A temporary folder holding a workspace root, a data folder, a resource
// folder and a configuration file that names them.
struct Workspace {
  // Members are set up in the order they are declared, so dir exists before the paths below are
  // taken from it.
  base::testing::TempDir dir;
  std::string root = dir.Sub("ws");
  std::string data = dir.Sub("data");
  std::string resources = dir.Sub("res");
  std::string cfgPath = dir.Sub("config.json");

  // Creates the root and resource folders but not the data folder. Keys from extra replace or add
  // to the defaults; for example {"resourceRoot", ""} empties the root. EXPECT reports a failure
  // and lets construction go on.
  explicit Workspace(boost::json::object extra = {}) {
    EXPECT_TRUE(base::files::MkdirAll(root));
    EXPECT_TRUE(base::files::MkdirAll(resources));
    boost::json::object file{{"host", "127.0.0.1"}, {"port", 40000}, {"dataDir", data}, {"resourceRoot", resources}};
    for (auto& kv : extra) file[kv.key()] = kv.value();
    EXPECT_TRUE(base::files::WriteFile(cfgPath, base::json::Write(file)));
  }

  // Each call builds and loads a new manager from the file. A failed load is reported, but the
  // manager is still returned.
  std::shared_ptr<config::Manager> Manager() const {
    auto m = config::NewManagerWithWorkspace(cfgPath, root);
    auto loaded = m->Load();
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message());
    return m;
  }
};

// Serves a handler on an ephemeral loopback port.
struct Listener {
  std::unique_ptr<httpx::Server> srv;
  int port = 0;
  // Port 0 lets the system choose a free port; port stays 0 if Listen fails.
  explicit Listener(httpx::Handler h) {
    srv = httpx::Server::New(std::move(h));
    auto p = srv->Listen("127.0.0.1", 0);
    EXPECT_TRUE(p);
    port = p ? *p : 0;
    srv->Start();
  }
  // Shuts down without waiting and ignores the result.
  ~Listener() { (void)srv->Shutdown(std::chrono::milliseconds(0)); }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// Adds a Host header only when the caller gave none (the name must match "Host" exactly). It
// always adds Content-Length and Connection: close, so each connection carries one exchange.
inline std::string RequestText(std::string_view method, std::string_view path, std::string_view body,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
  bool host = false;
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    host = host || k == "Host";
  }
  if (!host) req += "Host: 127.0.0.1\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  req += body;
  return req;
}

// One exchange on a fresh connection.
inline httpx::testing::RawResponse Exchange(int port, std::string_view method, std::string_view path,
                                            std::string_view body = {},
                                            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  httpx::testing::RawConn c(port);
  EXPECT_TRUE(c.Send(RequestText(method, path, body, headers)));
  return c.ReadResponse();
}

// Headers for a streamable MCP POST that accepts either a JSON answer or an event stream.
inline const std::vector<std::pair<std::string, std::string>> kJSONPost = {
    {"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};

// Builds a JSON-RPC tools/call body; the id defaults to 1.
inline std::string ToolsCall(std::string_view name, const boost::json::value& args, int id = 1) {
  return base::json::Write(boost::json::object{
      {"jsonrpc", "2.0"},
      {"id", id},
      {"method", "tools/call"},
      {"params", boost::json::object{{"name", name}, {"arguments", args}}}});
}

}  // namespace nuvra::server::testing
