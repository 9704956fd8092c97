// Test-only helpers of the cmd tests: a scratch home for one test (HOME,
// XDG_CONFIG_HOME and a working folder inside a temporary folder) and a fake
// control panel on an ephemeral loopback port.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/test_util.h"
#include "httpx/server.h"

namespace nuvra::cmd::testing {

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* v = getenv(name_.c_str())) previous_ = v;
    setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (previous_)
      setenv(name_.c_str(), previous_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A temporary folder with home/, config/ and run/ below it; HOME and
// XDG_CONFIG_HOME point there and run/ is the working directory meanwhile.
class ScratchHome {
 public:
  ScratchHome()
      : home_env_("HOME", dir_.Sub("home")), config_env_("XDG_CONFIG_HOME", dir_.Sub("config")) {
    (void)base::files::MkdirAll(dir_.Sub("home"));
    (void)base::files::MkdirAll(dir_.Sub("run"));
    char buf[4096];
    if (::getcwd(buf, sizeof buf)) old_cwd_ = buf;
    if (::chdir(dir_.Sub("run").c_str()) != 0) old_cwd_.clear();
  }
  ~ScratchHome() {
    if (!old_cwd_.empty()) (void)::chdir(old_cwd_.c_str());
  }
  std::string Sub(const std::string& name) const { return dir_.Sub(name); }
  const std::string& path() const { return dir_.path(); }

 private:
  base::testing::TempDir dir_;
  ScopedEnv home_env_, config_env_;
  std::string old_cwd_;
};

// A stand-in for a running instance's control panel: answers the state
// route and the workspace route with what the test sets, and records the
// bodies posted to the latter.
class FakePanel {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  FakePanel() {
    server_ = httpx::Server::New([this](httpx::Request& r, httpx::ResponseWriter& w) {
      Answer a;
      {
        std::lock_guard lock(mu_);
        if (auto it = routes_.find(r.method + " " + r.path); it != routes_.end()) {
          auto body = r.ReadBody(1 << 20);
          requests_.push_back({r.method + " " + r.path, body ? *body : "",
                               std::string(r.header.Get("Content-Type")),
                               std::string(r.header.Get("Origin"))});
          a = it->second;
        } else if (r.path == "/panel/api/state" && r.method == "GET") {
          a = state_;
        } else if (r.path == "/panel/api/workspaces" && r.method == "POST") {
          auto body = r.ReadBody(1 << 20);
          posted_.push_back(body ? *body : "");
          content_types_.push_back(std::string(r.header.Get("Content-Type")));
          a = workspaces_;
        } else {
          a = {404, "404 page not found\n"};
        }
      }
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(a.status);
      (void)w.Write(a.body);
    });
    auto port = server_->Listen("127.0.0.1", 0);
    port_ = port ? *port : 0;
    server_->Start();
  }
  ~FakePanel() { (void)server_->Shutdown(std::chrono::seconds(1)); }

  int port() const { return port_; }
  void SetState(Answer a) {
    std::lock_guard lock(mu_);
    state_ = std::move(a);
  }
  void SetWorkspaces(Answer a) {
    std::lock_guard lock(mu_);
    workspaces_ = std::move(a);
  }
  // Answers "METHOD /path" (checked before the two routes above) and
  // records each request to it.
  struct Seen {
    std::string route, body, content_type, origin;
  };
  void SetRoute(const std::string& route, Answer a) {
    std::lock_guard lock(mu_);
    routes_[route] = std::move(a);
  }
  std::vector<Seen> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> posted() const {
    std::lock_guard lock(mu_);
    return posted_;
  }
  std::vector<std::string> content_types() const {
    std::lock_guard lock(mu_);
    return content_types_;
  }

 private:
  mutable std::mutex mu_;
  Answer state_{200, R"({"enabled":true,"running":true,"port":18765,"host":"127.0.0.1"})"};
  Answer workspaces_{200, "{}"};
  std::vector<std::string> posted_, content_types_;
  std::map<std::string, Answer> routes_;
  std::vector<Seen> requests_;
  std::unique_ptr<httpx::Server> server_;
  int port_ = 0;
};

}  // namespace nuvra::cmd::testing
