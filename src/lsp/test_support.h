// Test-only: a scratch folder with a scripted fake language server (the
// nuvra_lsp_fake_server program) and readers of what it received.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/test_util.h"
#include "lsp/client.h"

namespace nuvra::lsp::testing {

namespace bj = boost::json;

class FakeServers {
 public:
  FakeServers() {
    char buf[4096];
    root_ = realpath(tmp_.path().c_str(), buf) ? std::string(buf) : tmp_.path();
    ws_ = root_ + "/ws";
    (void)base::files::MkdirAll(ws_);
  }
  const std::string& ws() const { return ws_; }
  const std::string& root() const { return root_; }

  // A server configuration running the fake with this script; `name` picks
  // its log file.
  LSPServerConfig Config(const std::string& name, bj::object script, std::vector<std::string> extensions = {}) {
    script["log"] = LogPath(name);
    std::string path = root_ + "/" + name + ".script.json";
    (void)base::files::WriteFile(path, base::json::Write(script));
    return LSPServerConfig{LSP_FAKE_SERVER, {path}, std::move(extensions)};
  }
  std::string LogPath(const std::string& name) const { return root_ + "/" + name + ".log"; }

  // Every message the named server received, in order; a {"start": pid}
  // line opens each run.
  std::vector<bj::object> Received(const std::string& name) const {
    std::vector<bj::object> out;
    auto text = base::files::ReadFile(LogPath(name));
    if (!text) return out;
    for (const auto& line : base::Split(*text, "\n")) {
      if (line.empty()) continue;
      auto v = base::json::Parse(line);
      if (v && v->is_object()) out.push_back(v->as_object());
    }
    return out;
  }
  // Messages with this method.
  std::vector<bj::object> ReceivedMethod(const std::string& name, std::string_view method) const {
    std::vector<bj::object> out;
    for (auto& m : Received(name)) {
      if (auto* v = m.if_contains("method"); v && v->is_string() && v->as_string() == method) out.push_back(m);
    }
    return out;
  }
  std::vector<std::int64_t> Starts(const std::string& name) const {
    std::vector<std::int64_t> out;
    for (auto& m : Received(name)) {
      if (auto* v = m.if_contains("start")) out.push_back(v->as_int64());
    }
    return out;
  }

 private:
  base::testing::TempDir tmp_;
  std::string root_, ws_;
};

// Polls until pred holds or about five seconds have passed.
inline bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 250; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// True when no process (not even a zombie) has this id.
inline bool Reaped(std::int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace nuvra::lsp::testing
