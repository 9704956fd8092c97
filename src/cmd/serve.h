// The serve command: hand-over to a running instance, configuration, log,
// the admin listener, the hub, the configuration watcher, then waiting for
// a signal and an orderly shutdown.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "cmd/cli.h"
#include "cmd/startup.h"
#include "config/manager.h"
#include "httpx/server.h"

namespace nuvra::app {
class App;
}

namespace nuvra::cmd {

// What serve and the other commands need of the application hub.
class ServeApp {
 public:
  virtual ~ServeApp() = default;
  // The hub's configuration manager, loaded.
  virtual std::shared_ptr<config::Manager> Config() = 0;
  // Registers a workspace folder given with -workspace.
  virtual base::Status EnsureWorkspace(const std::string& root) = 0;
  // The control panel's handler, or null while there is no panel.
  virtual httpx::Handler PanelHandler() = 0;
  virtual base::Status Start() = 0;
  virtual void Stop() = 0;
  // The application hub, for the commands that work on it; null for a
  // stand-in without one.
  virtual app::App* Hub() { return nullptr; }
};

// The seams serve leaves for the parts built around it. Every member may be
// empty; the defaults are noted.
struct ServeHooks {
  // Builds the hub from the configuration path and the workspace folder.
  // Default: a stand-in that only loads and serves the configuration.
  std::function<base::Result<std::unique_ptr<ServeApp>>(const std::string& config_path,
                                                        const std::string& workspace)>
      new_app;
  // Points the call monitor's error sink at the log folder. Default: none.
  std::function<void(const std::string& logs_dir)> enable_error_sink;
  // Opens the panel in the user's browser. Default: openBrowser.
  std::function<void(const std::string& url)> open_browser;
  InstallSeam install = DefaultInstallSeam();
  // The port of the first probe for a running instance.
  int default_admin_port = 18766;
};

// First-run creation, then the hub. Errors are the configuration's own (the
// caller prints "config error: ...").
base::Result<std::unique_ptr<ServeApp>> loadOrCreateApp(const std::string& config_path,
                                                        const std::string& workspace,
                                                        Console& console, const ServeHooks& hooks);

// Opens url with xdg-open; a failure to start it is logged.
void openBrowser(const std::string& url);

// The serve command. Blocks until SIGINT, SIGTERM or SIGHUP (see
// InstallStopSignals) and returns the exit status.
int runServe(const std::string& config_path, const std::string& workspace, bool new_instance,
             Console& console, const ServeHooks& hooks);

// Routes SIGINT, SIGTERM and SIGHUP to the serve loop's wait; a signal that
// arrives before the wait is kept for it. The handler only writes one byte
// to a pipe. Idempotent.
void InstallStopSignals();

// The command table: serve, version and the other commands.
CommandTable Commands(const ServeHooks& hooks);

}  // namespace nuvra::cmd
