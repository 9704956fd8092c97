// The built program, started as a real process: first run on a fresh
// folder, reloading while it runs, a clean exit on SIGTERM, and a second
// launch handing over to a running instance. Every test runs in a network
// namespace of its own, so the default ports the program probes and listens
// on can never meet a real instance's.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/test_util.h"
#include "cmd/test_support.h"
#include "config/config.h"
#include "httpx/test_util.h"

namespace nuvra::cmd {
namespace {

namespace files = base::files;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string Binary() {
  const char* dir = std::getenv("NUVRA_TEST_BINARY_DIR");
  if (dir && *dir) return std::string(dir) + "/riverave";
  // Run by hand: the test binary sits in <build>/src/cmd.
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  return self.substr(0, self.rfind("/src/cmd/")) + "/riverave";
}

// Brings the loopback interface of the current network namespace up.
bool LoopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct ifreq ifr {};
  std::memcpy(ifr.ifr_name, "lo", 3);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

// Moves the calling thread, and the threads and processes it starts from
// now on, into a new network namespace with only loopback up.
bool EnterPrivateNetwork() { return ::unshare(CLONE_NEWNET) == 0 && LoopbackUp(); }

// One run of the program with a scratch environment, its output in files.
class Program {
 public:
  // Runs in root/<cwd_name>.
  Program(const std::string& root, std::vector<std::string> args,
          const std::string& cwd_name = "run")
      : out_(root + "/out-" + std::to_string(++count_)), err_(out_ + ".err") {
    std::vector<std::string> env = {"HOME=" + root + "/home",
                                    "XDG_CONFIG_HOME=" + root + "/config",
                                    "XDG_DATA_HOME=" + root + "/data",
                                    "TMPDIR=" + root,
                                    "PATH=/usr/bin:/bin",
                                    "LOG_LEVEL=info"};
    std::vector<std::string> argv = {Binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const std::string cwd = root + "/" + cwd_name;
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(cwd.c_str()) != 0)
        ::_exit(98);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(99);
    }
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // The exit status, or -1 when it did not exit within the limit.
  int Wait(std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_)
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      else
        std::this_thread::sleep_for(10ms);
    }
    return status_.value_or(-1);
  }
  bool Running() {
    int st = 0;
    if (status_) return false;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      return false;
    }
    return true;
  }
  std::string out() const { return files::ReadFile(out_).value_or(""); }
  std::string err() const { return files::ReadFile(err_).value_or(""); }

 private:
  static inline int count_ = 0;
  std::string out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs fn on a thread of its own that has joined the network namespace of
// process `pid`, so it reaches what that process listens on. Only this
// thread changes namespace; false when it cannot.
bool InNetworkOf(pid_t pid, const std::function<void()>& fn) {
  bool joined = false;
  std::thread t([&] {
    const std::string ns = "/proc/" + std::to_string(pid) + "/ns/net";
    int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    joined = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (joined) fn();
  });
  t.join();
  return joined;
}

// Polls until `pred` holds or the limit passes.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own fake panels and the program it starts share it.
    if (!EnterPrivateNetwork())
      NUVRA_SKIP_OR_FAIL_IN_CI("no private network namespace (unshare needs root): " +
                               std::string(std::strerror(errno)));
    ASSERT_TRUE(files::MkdirAll(dir_.Sub("home")));
    ASSERT_TRUE(files::MkdirAll(dir_.Sub("run")));
    ASSERT_TRUE(files::Exists(Binary())) << Binary();
  }
  // The data folder is beside the configuration file.
  std::string Log() const {
    return files::ReadFile(dir_.Sub("conf/data/logs/server.log")).value_or("");
  }
  base::testing::TempDir dir_;
  std::string config_ = dir_.Sub("conf/c.json");
};

TEST_F(ProgramTest, FirstRunReloadAndSignalledExit) {
  Program p(dir_.path(), {"-config", config_});
  ASSERT_TRUE(Eventually([&] {
    return !p.Running() || Log().find("control panel at") != std::string::npos;
  })) << p.err();
  ASSERT_TRUE(p.Running()) << p.err();

  // Every default key, private, with the resource folder beside it.
  config::Config want = config::Default();
  want.ResourceRoot = dir_.Sub("home/.nuvra");
  EXPECT_EQ(files::ReadFile(config_).value_or(""), config::EncodeIndented(want));
  struct stat st {};
  ASSERT_EQ(::stat(config_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(files::Exists(dir_.Sub("home/.nuvra/skills")));
  EXPECT_TRUE(files::Exists(dir_.Sub("home/.nuvra/agents")));
  EXPECT_THAT(p.err(), HasSubstr("Created config at " + config_ + " — edit it and restart.\n"));
  EXPECT_THAT(Log(), HasSubstr("nuvra-mcp-server 2.5.27 starting (config=" + config_ + ")"));
  EXPECT_THAT(Log(), HasSubstr("control panel at http://127.0.0.1:18766/panel"));

  // Editing the file while it runs reloads it; a broken edit keeps the old one.
  // The watcher starts only after the hub, a while after the panel line:
  // save again now and then until a save lands while it watches.
  want.RipgrepPath = "/usr/bin/rg";
  int polls = 0;
  EXPECT_TRUE(Eventually([&] {
    if (Log().find("configuration changed, applying updates") != std::string::npos) return true;
    if (polls++ % 10 == 0) {
      EXPECT_TRUE(files::WriteAtomic(config_, config::EncodeIndented(want)));
    }
    return false;
  })) << Log();
  // Pacing, not synchronisation: the quiet period began before the line above
  // was logged, so this wait only ever overshoots it.
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(files::WriteFile(config_, "{ broken"));
  EXPECT_TRUE(Eventually([&] {
    return Log().find("(keeping previous config)") != std::string::npos;
  })) << Log();

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.err();
  EXPECT_THAT(Log(), HasSubstr("shutting down..."));
}

// A call's finish is held for 3.5 s after its start; a stop signal that comes
// while it is held must still count the call in the statistics file and end
// the process cleanly, with nothing left to run during exit.
TEST_F(ProgramTest, StopRightAfterACallKeepsItsStatisticsAndExitsZero) {
  ASSERT_TRUE(files::MkdirAll(dir_.Sub("conf/data")));
  ASSERT_TRUE(files::WriteFile(dir_.Sub("conf/data/state.json"), R"({"enabled":true})"));
  ASSERT_TRUE(files::MkdirAll(dir_.Sub("ws")));
  Program p(dir_.path(), {"-config", config_, "-workspace", dir_.Sub("ws")});
  ASSERT_TRUE(Eventually([&] {
    return !p.Running() || Log().find("MCP gateway running at") != std::string::npos;
  })) << p.err();
  ASSERT_TRUE(p.Running()) << p.err();

  auto registry = base::json::Parse(files::ReadFile(dir_.Sub("conf/data/workspaces.json")).value_or(""));
  ASSERT_TRUE(registry && registry->is_array() && registry->get_array().size() == 1) << Log();
  const std::string id(registry->get_array()[0].at("id").as_string());

  httpx::testing::RawResponse answer;
  ASSERT_TRUE(InNetworkOf(p.pid(), [&] {
    const std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
    httpx::testing::RawConn c(config::Default().Port);
    ASSERT_TRUE(c.Send("POST /mcp/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                       "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body));
    answer = c.ReadResponse();
  }));
  ASSERT_EQ(answer.status, 200) << answer.head << answer.body;
  // Answered in far less than the 3.5 s hold: the call's finish is pending.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.err();
  EXPECT_THAT(p.err(), ::testing::Not(HasSubstr("[crash]")));

  auto stats = base::json::Parse(files::ReadFile(dir_.Sub("conf/data/logs/workspace-call-stats.json")).value_or(""));
  ASSERT_TRUE(stats && stats->is_object()) << Log();
  ASSERT_EQ(stats->get_object().size(), 1u) << base::json::Write(*stats);
  const auto& counted = stats->get_object().at(id);
  EXPECT_EQ(counted.at("total"), boost::json::value(1)) << base::json::Write(*stats);
  EXPECT_EQ(counted.at("success"), boost::json::value(1));
  EXPECT_EQ(counted.at("error"), boost::json::value(0));
  // The write went through a temporary file renamed over the target: none is left.
  for (const auto& e : std::filesystem::directory_iterator(dir_.Sub("conf/data/logs")))
    EXPECT_FALSE(e.path().filename().string().starts_with(".workspace-call-stats-")) << e.path();
}

TEST_F(ProgramTest, SecondLaunchHandsOverToTheRunningInstance) {
  // The first probe always asks the default admin port, where nothing
  // answers in this namespace; then the fake one.
  testing::FakePanel panel;
  config::Config c = config::Default();
  c.AdminPort = panel.port();
  ASSERT_TRUE(files::MkdirAll(dir_.Sub("conf")));
  ASSERT_TRUE(files::WriteFile(config_, config::EncodeIndented(c)));
  const std::string panel_url = "http://127.0.0.1:" + std::to_string(panel.port()) + "/panel";

  Program plain(dir_.path(), {"-config", config_});
  EXPECT_EQ(plain.Wait(), 0) << plain.err();
  EXPECT_EQ(plain.out(),
            "Detected a running nuvra-mcp-server instance; this directory was NOT registered.\n"
            "To expose this directory, add it in the panel (工作空间 → 添加) or run: riverave "
            "workspace add <path>\n"
            "Control panel: " +
                panel_url + "\n");

  // The folder must exist: the configuration, loaded before the second
  // probe, checks the root it is given.
  ASSERT_TRUE(files::MkdirAll(dir_.Sub("run/sub")));
  panel.SetWorkspaces({200, R"({"ok":true,"workspace":{"root":")" + dir_.Sub("run/sub") +
                                R"(","endpoint":"http://127.0.0.1:18765/mcp/id1"}})"});
  Program with(dir_.path(), {"-config", config_, "-workspace", "sub"});
  EXPECT_EQ(with.Wait(), 0) << with.err();
  EXPECT_EQ(with.out(),
            "Detected a running nuvra-mcp-server instance; the -workspace directory was "
            "registered there.\n"
            "Workspace: " +
                dir_.Sub("run/sub") +
                "\n"
                "Local MCP URL: http://127.0.0.1:18765/mcp/id1\n"
                "Control panel: " +
                panel_url + "\n");
  EXPECT_THAT(panel.posted(),
              ::testing::ElementsAre(R"({"root":")" + dir_.Sub("run/sub") + R"("})"));

  panel.SetWorkspaces({400, R"({"ok":false,"error":"boom"})"});
  Program refused(dir_.path(), {"-config", config_, "-workspace", dir_.Sub("run")});
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_EQ(refused.err(), "a running instance answered on port " + std::to_string(panel.port()) +
                               ", but registering the workspace failed: boom\n"
                               "start with -new-instance to force a separate instance.\n");
  // Nothing was started: no log was written.
  EXPECT_FALSE(files::Exists(dir_.Sub("conf/data")));
  EXPECT_FALSE(files::Exists(dir_.Sub("run/data")));
}

TEST_F(ProgramTest, AdminPortHeldByAnotherProgramExitsOne) {
  testing::FakePanel other;  // answers, but not as a panel
  other.SetState({404, "404 page not found\n"});
  config::Config c = config::Default();
  c.AdminPort = other.port();
  ASSERT_TRUE(files::MkdirAll(dir_.Sub("conf")));
  ASSERT_TRUE(files::WriteFile(config_, config::EncodeIndented(c)));
  Program p(dir_.path(), {"-config", config_});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.out(), "");
  EXPECT_THAT(p.err(),
              ::testing::EndsWith(
                  "admin panel 127.0.0.1:" + std::to_string(other.port()) +
                  " is unavailable: bind: address already in use\n"
                  "another instance may already be running — open its panel or change adminPort "
                  "in the config, or run with -new-instance after moving the ports.\n"));
}

// The data folder belongs to the configuration file: started from another
// folder with the same configuration, the program finds the same registry
// and keeps the workspace's identifier.
TEST_F(ProgramTest, SameConfigurationFromAnotherFolderFindsTheSameRegistry) {
  const std::string ws = dir_.Sub("ws");
  ASSERT_TRUE(files::MkdirAll(ws));
  ASSERT_TRUE(files::MkdirAll(dir_.Sub("conf")));
  ASSERT_TRUE(files::MkdirAll(dir_.Sub("elsewhere")));
  ASSERT_TRUE(files::WriteFile(config_, config::EncodeIndented(config::Default())));
  const std::string registry = dir_.Sub("conf/data/workspaces.json");
  auto started = [&](Program& p, std::size_t nth) {
    return Eventually([&] {
      const std::string log = Log();
      std::size_t count = 0;
      for (auto at = log.find("control panel at"); at != std::string::npos;
           at = log.find("control panel at", at + 1))
        ++count;
      return !p.Running() || count >= nth;
    });
  };

  std::string first_text;
  for (const auto& [cwd, nth] : {std::pair<std::string, std::size_t>{"run", 1}, {"elsewhere", 2}}) {
    SCOPED_TRACE(cwd);
    Program p(dir_.path(), {"-config", config_, "-workspace", ws}, cwd);
    ASSERT_TRUE(started(p, nth)) << p.err();
    ASSERT_TRUE(p.Running()) << p.err();
    const std::string text = files::ReadFile(registry).value_or("");
    EXPECT_THAT(text, HasSubstr("\"root\": \"" + ws + "\""));
    if (first_text.empty())
      first_text = text;
    else
      EXPECT_EQ(text, first_text) << "the same entry, the same identifier";
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.err();
  }
  EXPECT_FALSE(files::Exists(dir_.Sub("run/data")));
  EXPECT_FALSE(files::Exists(dir_.Sub("elsewhere/data")));
}

TEST_F(ProgramTest, BadConfigurationExitsOne) {
  ASSERT_TRUE(files::MkdirAll(dir_.Sub("conf")));
  ASSERT_TRUE(files::WriteFile(config_, R"({"port": 80})"));
  Program p(dir_.path(), {"-new-instance", "-config", config_});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.err(), "config error: port must be between 1024 and 65535, got 80\n");
}

}  // namespace
}  // namespace nuvra::cmd
