#include "cmd/serve.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "cmd/commands.h"
#include "cmd/daemon.h"
#include "cmd/version.h"
#include "cmd/watcher.h"
#include "crash/crash.h"
#include "logging/logging.h"
#include "monitor/monitor.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace nuvra::cmd {

namespace {

constexpr auto kPanelShutdownGrace = std::chrono::seconds(5);

// Until the hub exists: the configuration, loaded and watched, and no panel.
class ConfigOnlyApp : public ServeApp {
 public:
  explicit ConfigOnlyApp(std::shared_ptr<config::Manager> m) : manager_(std::move(m)) {}
  std::shared_ptr<config::Manager> Config() override { return manager_; }
  base::Status EnsureWorkspace(const std::string&) override { return base::Ok(); }
  httpx::Handler PanelHandler() override { return nullptr; }
  base::Status Start() override { return base::Ok(); }
  void Stop() override {}

 private:
  std::shared_ptr<config::Manager> manager_;
};

// The stop signals end up as one byte in this pipe; the serve loop waits on
// its read end. Written from a signal handler, so nothing else happens there.
int g_stop_pipe[2] = {-1, -1};

void OnStopSignal(int) {
  int saved = errno;
  char c = 1;
  (void)!::write(g_stop_pipe[1], &c, 1);
  errno = saved;
}

void WaitForStopSignal() {
  pollfd p = {g_stop_pipe[0], POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  char c;
  (void)!::read(g_stop_pipe[0], &c, 1);
}

}  // namespace

void InstallStopSignals() {
  if (g_stop_pipe[0] >= 0) return;
  if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

base::Result<std::unique_ptr<ServeApp>> loadOrCreateApp(const std::string& config_path,
                                                        const std::string& workspace,
                                                        Console& console, const ServeHooks& hooks) {
  if (auto st = ensureConfigFile(config_path, workspace, console, hooks.install); !st)
    return base::Fail(st.error());
  if (hooks.new_app) return hooks.new_app(config_path, workspace);
  // The hub applies changes in its callback; the stand-in has nothing to
  // apply, but a callback makes the manager report each change in the log.
  auto manager = config::NewManagerWithWorkspace(
      config_path, workspace, [](const config::ConfigPtr&, const config::ConfigPtr&) {});
  if (auto loaded = manager->Load(); !loaded) return base::Fail(loaded.error());
  return std::make_unique<ConfigOnlyApp>(std::move(manager));
}

void openBrowser(const std::string& url) {
  platform::SpawnOptions opts;
  opts.argv = {"xdg-open", url};
  opts.stdin_mode = platform::Stdio::Null;
  opts.stdout_mode = platform::Stdio::Null;
  opts.stderr_mode = platform::Stdio::Null;
  auto proc = platform::Process::Start(opts);
  if (!proc) {
    logging::Warn("[admin] could not open browser: {}", proc.error());
    return;
  }
  std::thread([p = std::move(*proc)] { p->Wait(); }).detach();
}

int runServe(const std::string& config_path, const std::string& workspace, bool new_instance,
             Console& console, const ServeHooks& hooks) {
  if (!new_instance) {
    if (auto code = forwardToDaemon(hooks.default_admin_port, workspace, console)) return *code;
  }
  auto app = loadOrCreateApp(config_path, workspace, console, hooks);
  if (!app) {
    console.err << fmt::format("config error: {}\n", app.error());
    return kExitFailed;
  }
  auto manager = (*app)->Config();
  auto cfg = manager->Get();
  if (!new_instance) {
    if (auto code = forwardToDaemon(cfg->AdminPort, workspace, console)) return *code;
  }

  const std::string logs_dir = platform::Join(cfg->DataDir, "logs");
  const char* level = std::getenv("LOG_LEVEL");
  if (auto st = logging::Setup(platform::Join(logs_dir, "server.log"),
                               logging::ParseLevel(level ? level : ""));
      !st) {
    console.err << fmt::format("logging setup failed: {}\n", st.error());
  }
  logging::Info("{} {} starting (config={})", kProgramName, kVersion, config_path);
  if (hooks.enable_error_sink) hooks.enable_error_sink(logs_dir);
  if (!workspace.empty()) {
    if (auto st = (*app)->EnsureWorkspace(workspace); !st)
      logging::Error("[workspace] register {} failed: {}", workspace, st.error());
  }

  // From here on a stop signal means an orderly shutdown; before, it simply
  // ends the process (a hand-over or a load has nothing to clean up).
  InstallStopSignals();

  // The admin listener also keeps a second instance on the same
  // configuration from starting, while there is no panel yet.
  httpx::Handler panel = (*app)->PanelHandler();
  httpx::Server::Options server_opts;
  server_opts.error_log = [](std::string_view line) { logging::WriterAdapter().Write(line); };
  auto server = httpx::Server::New(panel ? panel : httpx::Handler(httpx::NotFound), server_opts);
  const std::string admin_addr = fmt::format("127.0.0.1:{}", cfg->AdminPort);
  if (auto bound = server->Listen("127.0.0.1", cfg->AdminPort); !bound) {
    console.err << fmt::format("admin panel {} is unavailable: {}\n", admin_addr, bound.error())
                << "another instance may already be running — open its panel or change "
                   "adminPort in the config, or run with -new-instance after moving the ports.\n";
    logging::Close();
    return kExitFailed;
  }
  std::thread panel_thread(
      [&server] { crash::Guard("admin-panel", [&server] { server->Serve(); }); });
  logging::Info("control panel at http://{}/panel", admin_addr);

  if (auto st = (*app)->Start(); !st) {
    logging::Error("[app] startup error: {}", st.error());
    console.err << fmt::format("[app] startup error: {}\n", st.error());
  } else if (panel) {
    const std::string url = fmt::format("http://127.0.0.1:{}/panel", cfg->AdminPort);
    logging::Info("[admin] opening panel at {}", url);
    if (hooks.open_browser)
      hooks.open_browser(url);
    else
      openBrowser(url);
  }

  auto watcher = ConfigWatcher::Start(config_path, [manager] { (void)manager->Reload(); });
  if (!watcher) logging::Warn("[config] hot reload unavailable: {}", watcher.error());

  WaitForStopSignal();

  logging::Info("[app] shutting down...");
  if (watcher) (*watcher)->Stop();
  (void)server->Shutdown(kPanelShutdownGrace);
  panel_thread.join();
  (*app)->Stop();
  // The last calls' finishes are still held and the counters unwritten: apply
  // and write them now, and stop the monitor's timer, while every library is
  // still in place. Nothing may be left to run once main returns.
  monitor::Default().Stop();
  logging::Close();
  return kExitOK;
}

CommandTable Commands(const ServeHooks& hooks) {
  CommandTable t;
  t["serve"] = [hooks](const Invocation& inv) {
    return runServe(inv.options.config, inv.options.workspace, inv.options.new_instance,
                    inv.console, hooks);
  };
  t["version"] = [](const Invocation& inv) {
    inv.console.out << fmt::format("{} {}\n", kProgramName, kVersion);
    return kExitOK;
  };
  AddCommands(t, hooks);
  return t;
}

}  // namespace nuvra::cmd
