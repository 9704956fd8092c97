// The commands other than serve, run in-process against the real hub in a
// scratch home, with a fake panel standing in for a running instance.
#include "cmd/commands.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "cmd/hub.h"
#include "cmd/test_support.h"
#include "install/install.h"
#include "platform/paths.h"

namespace nuvra::cmd {
namespace {

namespace files = base::files;
using ::testing::HasSubstr;
using ::testing::Not;

// Binds a free loopback port and shuts the server down at once, so later connections to that port
// are refused. Gives 0 if Listen failed.
int ClosedPort() {
  auto s = httpx::Server::New(httpx::NotFound);
  int port = s->Listen("127.0.0.1", 0).value_or(0);
  (void)s->Shutdown(std::chrono::milliseconds(0));
  return port;
}

// A listening socket on 127.0.0.1:port (0: any free one).
struct HeldPort {
  // With want 0 the kernel picks the port, and getsockname reads the chosen number back. If bind
  // or listen fails, port stays 0 and fd may still be open.
  explicit HeldPort(int want = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(want));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) {
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    }
  }
  // The port is held only for the object's lifetime; closing fd frees it.
  ~HeldPort() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// Moves the calling thread into a network namespace of its own with
// loopback up, so the default ports can be held without meeting a real
// instance's.
bool EnterPrivateNetwork() {
  // Needs the right privileges; without them the caller falls back to skipping the test.
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  // A new network namespace starts with loopback down, so its flags are read and UP and RUNNING
  // are set before anything can listen on 127.0.0.1.
  struct ifreq ifr {};
  // Three bytes copy "lo" together with its terminating null.
  std::memcpy(ifr.ifr_name, "lo", 3);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

// Each test gets a scratch home with XDG_DATA_HOME inside it, so installs and data never touch the
// real user's folders. hooks_ builds the real hub in-process.
class CommandsTest : public ::testing::Test {
 protected:
  // home_ is declared before data_env_, so it already exists when its data path is taken here;
  // reordering the members would break this.
  CommandsTest() : data_env_("XDG_DATA_HOME", home_.Sub("data")) {}

  // A configuration whose admin port is the fake panel's (or a closed one).
  void WriteConfig(int admin_port, const std::string& extra = R"("host": "127.0.0.1", "port": 18765)") {
    ASSERT_TRUE(files::WriteFile(
        config(), fmt::format(R"({{{}, "adminPort": {}, "dataDir": "{}"}})", extra, admin_port,
                              home_.Sub("datadir"))));
  }
  std::string config() const { return home_.Sub("riverave.json"); }
  // The tests treat this as the working directory: a workspace given relatively resolves under it,
  // and it is the root shown when no workspace is named.
  std::string run() const { return home_.Sub("run"); }

  struct Out {
    int status;
    std::string out, err;
  };
  // Runs one command against fresh captured streams and returns its exit status with both streams'
  // text.
  template <typename F>
  Out Run(F&& f) {
    std::ostringstream out, err;
    Console console{out, err};
    int status = f(console);
    return {status, out.str(), err.str()};
  }
  Out Status(const std::string& workspace = "") {
    return Run([&](Console& c) { return runStatus(config(), workspace, c, hooks_); });
  }
  Out Toggle() { return Run([&](Console& c) { return runToggle(config(), "", c, hooks_); }); }
  Out Workspace(const std::vector<std::string>& args) {
    return Run([&](Console& c) { return runWorkspace(config(), args, c, hooks_); });
  }
  Out ClientConfig(const std::string& workspace = "") {
    return Run([&](Console& c) { return runClientConfig(config(), workspace, c, hooks_); });
  }
  Out Doctor() { return Run([&](Console& c) { return runDoctor(config(), c); }); }

  testing::ScratchHome home_;
  testing::ScopedEnv data_env_;
  // Real hub hooks, so the commands build and read the actual registry and state files.
  ServeHooks hooks_ = HubHooks();
};

TEST_F(CommandsTest, WorkspaceArguments) {
  // Alone: the usage line, before any configuration is read or created.
  auto none = Workspace({});
  // With no subcommand the usage line comes first, so the configuration file is not created yet.
  EXPECT_EQ(none.status, kExitUsage);
  EXPECT_EQ(none.err, "usage: workspace add <dir> | list | remove <uuid>\n");
  EXPECT_FALSE(files::Exists(config()));

  struct {
    std::vector<std::string> args;
    std::string err;  // its last line
  } cases[] = {
      {{"add"}, "usage: workspace add <dir>\n"},
      {{"add", "a", "b"}, "usage: workspace add <dir>\n"},
      {{"remove"}, "usage: workspace remove <uuid>\n"},
      {{"remove", "a", "b"}, "usage: workspace remove <uuid>\n"},
      {{"frob"}, "unknown workspace command: frob\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " with " + std::to_string(c.args.size()));
    auto r = Workspace(c.args);
    EXPECT_EQ(r.status, kExitUsage);
    EXPECT_THAT(r.err, ::testing::EndsWith(c.err));
    // A subcommand with bad arguments has already loaded, and on a first run created, the
    // configuration before it prints its usage line.
    EXPECT_TRUE(files::Exists(config()));  // first run: created before the usage line
  }
  // No folder is created for a rejected "add a b".
  EXPECT_FALSE(files::Exists(run() + "/a"));
}

TEST_F(CommandsTest, WorkspaceOnTheRegistryWithoutAnInstance) {
  // A closed admin port means no instance answers, so the commands work on the local registry.
  WriteConfig(ClosedPort());
  auto added = Workspace({"add", "proj"});
  ASSERT_EQ(added.status, kExitOK) << added.err;
  const std::string root = run() + "/proj";
  EXPECT_TRUE(files::Stat(root)->is_dir());
  // The id sits after the four-character "id: " prefix and runs up to the first newline.
  std::string id = added.out.substr(4, added.out.find('\n') - 4);
  EXPECT_EQ(added.out, fmt::format("id: {}\nroot: {}\nendpoint: http://127.0.0.1:18765/mcp/{}\n",
                                   id, root, id));
  // An extra argument after "list" is ignored rather than rejected.
  auto listed = Workspace({"list", "ignored"});
  EXPECT_EQ(listed.status, kExitOK);
  EXPECT_EQ(listed.out, fmt::format("{}\t{}\thttp://127.0.0.1:18765/mcp/{}\n", id, root, id));

  // The only workspace cannot go.
  auto refused = Workspace({"remove", id});
  EXPECT_EQ(refused.status, kExitFailed);
  EXPECT_THAT(refused.err, ::testing::StartsWith("workspace remove failed: "));
  // A second workspace must exist before the first one can be removed.
  ASSERT_EQ(Workspace({"add", "second"}).status, kExitOK);
  auto removed = Workspace({"remove", id});
  EXPECT_EQ(removed.status, kExitOK) << removed.err;
  EXPECT_EQ(removed.out, "removed: " + id + "\n");
  EXPECT_THAT(Workspace({"list"}).out, Not(HasSubstr(id)));

  // An unreadable registry is a failure, not an empty list.
  files::ScopedFaultHook hook([](files::Op op, const std::string& p) {
    // Only opening the registry file fails with EACCES; returning 0 lets every other operation go
    // through.
    return op == files::Op::Open && p.ends_with("workspaces.json") ? EACCES : 0;
  });
  auto unreadable = Workspace({"list"});
  EXPECT_EQ(unreadable.status, kExitFailed);
  EXPECT_THAT(unreadable.err, ::testing::StartsWith("workspace list failed: "));
  EXPECT_EQ(unreadable.out, "");
}

// The fake panel answers as a running instance, so add and remove are posted to it instead of
// touching the local registry.
TEST_F(CommandsTest, WorkspaceThroughARunningInstance) {
  testing::FakePanel panel;
  WriteConfig(panel.port());
  panel.SetRoute("POST /panel/api/workspaces",
                 {200, R"({"ok":true,"workspace":{"id":"w-1","root":"/srv/proj","endpoint":"x"}})"});
  panel.SetRoute("POST /panel/api/workspaces/w-1/remove", {200, R"({"ok":true})"});
  panel.SetRoute("POST /panel/api/workspaces/w-2/remove",
                 {400, R"({"ok":false,"error":"at least one workspace must remain registered"})"});

  auto added = Workspace({"add", "proj"});
  EXPECT_EQ(added.status, kExitOK) << added.err;
  // The endpoint printed comes from the configured host and port, not from the "x" the panel
  // returned.
  EXPECT_EQ(added.out, "id: w-1\nroot: /srv/proj\nendpoint: http://127.0.0.1:18765/mcp/w-1\n");
  auto removed = Workspace({"remove", "w-1"});
  EXPECT_EQ(removed.status, kExitOK) << removed.err;
  EXPECT_EQ(removed.out, "removed: w-1\n");
  auto refused = Workspace({"remove", "w-2"});
  EXPECT_EQ(refused.status, kExitFailed);
  EXPECT_EQ(refused.err,
            "workspace remove failed: at least one workspace must remain registered\n");
  // An identifier cannot reach another route.
  auto odd = Workspace({"remove", "../toggle"});
  // Its request must never reach the panel, which the count of three below confirms.
  EXPECT_EQ(odd.status, kExitFailed);

  auto seen = panel.requests();
  // Three requests: the add and the two removes.
  ASSERT_EQ(seen.size(), 3u);
  // The folder is sent absolute (the instance runs elsewhere), as JSON and
  // without an Origin, as the panel requires.
  auto body = base::json::Parse(seen[0].body);
  ASSERT_TRUE(body);
  // The body is parsed and written again before comparing, so spacing in the sent JSON does not
  // matter.
  EXPECT_EQ(base::json::Write(*body), fmt::format(R"({{"root":"{}"}})", run() + "/proj"));
  for (const auto& s : seen) {
    EXPECT_EQ(s.content_type, "application/json");
    EXPECT_EQ(s.origin, "");
  }
  // The registry file was left to the instance.
  EXPECT_FALSE(files::Exists(home_.Sub("datadir/workspaces.json")) &&
               files::ReadFile(home_.Sub("datadir/workspaces.json"))->find("proj") !=
                   std::string::npos);
  // When an instance takes the hand-over, the folder is not created locally.
  EXPECT_FALSE(files::Exists(run() + "/proj"));

  // The same route now refuses, and the instance's reason is passed on with nothing printed on
  // stdout.
  panel.SetRoute("POST /panel/api/workspaces", {400, R"({"ok":false,"error":"root is required"})"});
  auto refused_add = Workspace({"add", "x"});
  EXPECT_EQ(refused_add.status, kExitFailed);
  EXPECT_EQ(refused_add.err, "workspace add failed: root is required\n");
  EXPECT_EQ(refused_add.out, "");
}

TEST_F(CommandsTest, StatusAndToggleWithoutAnInstance) {
  WriteConfig(ClosedPort());
  auto first = Status();
  EXPECT_EQ(first.status, kExitOK);
  EXPECT_EQ(first.out, "state: disabled\nserver: not running\nworkspace: " + run() + "\n");
  // A given workspace is echoed as the workspace root in the output.
  EXPECT_EQ(Status(home_.Sub("home")).out,
            "state: disabled\nserver: not running\nworkspace: " + home_.Sub("home") + "\n");

  auto on = Toggle();
  EXPECT_EQ(on.status, kExitOK);
  EXPECT_EQ(on.out, "state: enabled\nserver: not running\nworkspace: " + run() + "\n");
  EXPECT_THAT(Status().out, ::testing::StartsWith("state: enabled\n"));
  auto off = Toggle();
  // Two toggles bring back the first output exactly.
  EXPECT_EQ(off.out, first.out);
  EXPECT_EQ(Status().out, first.out);

  // Every rename fails with ENOSPC, so saving the toggled state fails and the command reports it.
  files::ScopedFaultHook hook(
      [](files::Op op, const std::string&) { return op == files::Op::Rename ? ENOSPC : 0; });
  auto failed = Toggle();
  EXPECT_EQ(failed.status, kExitFailed);
  EXPECT_THAT(failed.err, ::testing::StartsWith("toggle failed: "));
}

TEST_F(CommandsTest, StatusAndToggleThroughARunningInstance) {
  testing::FakePanel panel;
  WriteConfig(panel.port());
  struct {
    std::string state, want;
  } states[] = {
      {R"({"enabled":true,"running":true,"port":18765.9,"host":"0.0.0.0","workspaceRoot":"/w"})",
       "state: enabled\nserver: running at http://127.0.0.1:18765/mcp\nworkspace: /w\n"},
      {R"({"enabled":true,"port":4000,"host":"10.0.0.2"})",
       "state: enabled\nserver: not running\nworkspace: \n"},
      {R"({"enabled":"yes","running":1,"port":"80","host":7})",
       "state: disabled\nserver: not running\nworkspace: \n"},
  };
  for (const auto& s : states) {
    SCOPED_TRACE(s.state);
    panel.SetState({200, s.state});
    auto r = Status();
    EXPECT_EQ(r.status, kExitOK);
    EXPECT_EQ(r.out, s.want);
  }

  panel.SetState({200, R"({"enabled":true,"running":true,"port":5000,"host":"127.0.0.1"})"});
  panel.SetRoute("POST /panel/api/toggle", {200, R"({"ok":true,"running":true,"enabled":true})"});
  auto ok = Toggle();
  EXPECT_EQ(ok.status, kExitOK);
  // The printed port comes from the state reply, not from the toggle reply.
  EXPECT_EQ(ok.out, "state: enabled\nserver: running at http://127.0.0.1:5000/mcp\nworkspace: \n");

  // The instance could not start its server: a failure, with the state it
  // reports afterwards.
  panel.SetState({200, R"({"enabled":false,"running":false,"port":5000,"host":"127.0.0.1"})"});
  panel.SetRoute("POST /panel/api/toggle",
                 {500, R"({"ok":false,"error":"Failed to start MCP Server: port in use"})"});
  auto refused = Toggle();
  EXPECT_EQ(refused.status, kExitFailed);
  EXPECT_EQ(refused.err, "toggle failed: Failed to start MCP Server: port in use\n");
  // Even after a refusal, the state read back from the instance is printed on stdout.
  EXPECT_EQ(refused.out, "state: disabled\nserver: not running\nworkspace: \n");
  // Two recorded requests, one for each toggle, and the second one is sent as JSON.
  ASSERT_EQ(panel.requests().size(), 2u);
  EXPECT_EQ(panel.requests()[1].content_type, "application/json");
  // Nothing was stored locally.
  EXPECT_FALSE(files::Exists(home_.Sub("datadir/state.json")));
}

TEST_F(CommandsTest, ConfigErrors) {
  ASSERT_TRUE(files::WriteFile(config(), "{not json"));
  // All four commands run before the loop body starts, and each one must report the malformed file
  // as a config error.
  for (auto r : {Status(), Toggle(), ClientConfig(), Workspace({"list"})}) {
    EXPECT_EQ(r.status, kExitFailed);
    EXPECT_THAT(r.err, ::testing::StartsWith("config error: "));
  }
}

TEST_F(CommandsTest, ClientConfigNamesARegisteredWorkspace) {
  WriteConfig(ClosedPort(), R"("host": "0.0.0.0", "port": 4567)");
  auto none = ClientConfig();
  EXPECT_EQ(none.status, kExitFailed);
  // With an empty registry the command fails instead of printing guides for nothing.
  EXPECT_EQ(none.err, "no workspace is registered; run riverave workspace add <dir> first\n");

  auto a = Workspace({"add", "a"});
  auto b = Workspace({"add", "b"});
  auto idOf = [](const std::string& out) { return out.substr(4, out.find('\n') - 4); };
  const std::string ida = idOf(a.out), idb = idOf(b.out);
  auto guides = [](const std::string& id) {
    const std::string url = "http://127.0.0.1:4567/mcp/" + id;
    return fmt::format(
        "=== Claude Desktop ===\n{{\n  \"mcpServers\": {{\n    \"vscode\": {{\n      \"url\": "
        "\"{}\"\n    }}\n  }}\n}}\n\n=== Cursor ===\nConfigure MCP server URL: {}\n\n"
        "=== Custom MCP Client ===\nConnect using MCP endpoint /mcp/{}\n\n",
        url, url, id);
  };
  // Without -workspace: the first in listing order.
  const std::string first = idOf(Workspace({"list"}).out.substr(0, 36).insert(0, "id: "));
  EXPECT_EQ(ClientConfig().out, guides(first));
  EXPECT_EQ(ClientConfig("a").out, guides(ida));
  // The "/./" is normalised away, so the path still matches workspace b.
  EXPECT_EQ(ClientConfig(run() + "/./b").out, guides(idb));
  // A folder that is not registered falls back to the first.
  EXPECT_EQ(ClientConfig(home_.Sub("home")).out, guides(first));
}

TEST_F(CommandsTest, InstallAndUninstallTexts) {
  // A small stand-in for the program: copying the test binary is slow.
  const std::string exe = home_.Sub("built-riverave");
  ASSERT_TRUE(files::WriteFile(exe, "#!/bin/sh\n", 0755));
  const std::string link = home_.Sub("home/.local/bin/riverave");
  // The executable is copied under the scratch XDG data home, and the link goes in
  // home/.local/bin.
  const std::string installed = home_.Sub("data/nuvra-mcp-server/riverave");
  const std::string head = fmt::format("Installed executable: {}\nConfig directory: {}\n",
                                       installed, home_.Sub("config/nuvra-mcp-server"));
  const std::string add_path = fmt::format(
      "Add {} to PATH (for example in ~/.profile), then open a new terminal.\n",
      home_.Sub("home/.local/bin"));
  const std::string tail = fmt::format(
      "Configuration and data were kept at: {}\nThe executable directory can be deleted "
      "manually: {}\n",
      home_.Sub("config/nuvra-mcp-server"), home_.Sub("data/nuvra-mcp-server"));
  {
    // PATH lacks the link's folder, so the install ends with the hint to add it.
    testing::ScopedEnv path("PATH", "/usr/bin:/bin");
    auto r = Run([&](Console& c) { return runInstallOf(exe, c); });
    EXPECT_EQ(r.status, kExitOK) << r.err;
    EXPECT_EQ(r.out, head + fmt::format("Linked {} -> {}.\n", link, installed) + add_path);
  }
  {
    // A PATH entry with a trailing slash still counts as the install directory.
    testing::ScopedEnv path("PATH", "/usr/bin:" + home_.Sub("home/.local/bin") + "/:/bin");
    auto r = Run([&](Console& c) { return runInstallOf(exe, c); });
    // A second install finds its own link in place and leaves it alone.
    EXPECT_EQ(r.out, head + link + " already links to the installed executable.\n");
    auto doctor = Doctor();
    EXPECT_THAT(doctor.out, HasSubstr("\nuser PATH: contains install directory\n"));
  }
  // Out of that scope PATH is restored, so doctor no longer finds the folder there.
  EXPECT_THAT(Doctor().out, HasSubstr("\nuser PATH: does not contain install directory\n"));

  auto removed = Run([](Console& c) { return runUninstall(c); });
  EXPECT_EQ(removed.status, kExitOK);
  EXPECT_EQ(removed.out, "Removed the link " + link + ".\n" + tail);
  // Uninstalling when no link is left still succeeds and prints the same closing lines.
  auto again = Run([](Console& c) { return runUninstall(c); });
  EXPECT_EQ(again.out,
            "No link to the installed executable at " + link + "; nothing removed.\n" + tail);
  // Uninstall removes only the link and keeps the installed executable.
  EXPECT_TRUE(files::Exists(installed));

  // A foreign file in the link's place fails the install, and stays.
  ASSERT_TRUE(files::WriteFile(link, "mine"));
  auto refused = Run([&](Console& c) { return runInstallOf(exe, c); });
  EXPECT_EQ(refused.status, kExitFailed);
  EXPECT_EQ(refused.err, "install failed: " + link + " exists and is not a link to " +
                             installed + "\n");
  // The foreign file is left unchanged.
  EXPECT_EQ(*files::ReadFile(link), "mine");
}

TEST_F(CommandsTest, DoctorConfigurationFindings) {
  // Held for the whole test so that one case can see its admin port as taken.
  HeldPort admin;
  struct {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  } cases[] = {
      {"missing", [] {}, {"\nconfig status: missing (stat "}, {"config status: present", "port:"}},
      {"unreadable", [&] { ASSERT_TRUE(files::WriteFile(config(), "{}")); },
       {"\nconfig status: present\nconfig read: "}, {"port:"}},
      {"unparsable", [&] { ASSERT_TRUE(files::WriteFile(config(), "{\"port\": ")); },
       {"\nconfig status: present\nconfig parse: "}, {"port:"}},
      {"admin port held",
       [&] { WriteConfig(admin.port, R"("host": "127.0.0.1", "port": 0)"); },
       {"\nMCP port: available\n",
        fmt::format("\nadmin port: unavailable (listen tcp 127.0.0.1:{}: address already in use)\n",
                    admin.port)},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)files::Remove(config());
    c.setup();
    std::optional<files::ScopedFaultHook> hook;
    // The hook is scoped to this iteration, so only the "unreadable" case sees the open fault.
    if (std::string(c.name) == "unreadable")
      hook.emplace([this](files::Op op, const std::string& p) {
        return op == files::Op::Open && p == config() ? EACCES : 0;
      });
    auto r = Doctor();
    // Doctor exits with success whatever it finds.
    EXPECT_EQ(r.status, kExitOK);
    EXPECT_THAT(r.out, ::testing::StartsWith("riverave doctor\nexecutable: "));
    EXPECT_THAT(r.out, HasSubstr("\nconfig: " + config() + "\n"));
    for (const auto& w : c.want) EXPECT_THAT(r.out, HasSubstr(w));
    for (const auto& a : c.absent) EXPECT_THAT(r.out, Not(HasSubstr(a)));
  }

  // The link's place cannot be looked at.
  files::ScopedFaultHook hook([](files::Op op, const std::string& p) {
    // Only stat of the link's own path fails, which doctor reports in its PATH line.
    return op == files::Op::Stat && p.ends_with("/.local/bin/riverave") ? EACCES : 0;
  });
  EXPECT_THAT(Doctor().out, HasSubstr("\nPATH: unavailable (lstat "));
}

// Absent keys are probed where the server would listen: the defaults. Held
// in a network namespace of this thread's own.
TEST_F(CommandsTest, DoctorProbesDefaultPorts) {
  // An empty object leaves every port at its default.
  ASSERT_TRUE(files::WriteFile(config(), "{}"));
  std::string out;
  bool entered = false;
  // The namespace change is done on a separate thread, so the test thread keeps the host's
  // network. Joining it before asserting makes out safe to read.
  std::thread([&] {
    // If the namespace cannot be entered, nothing runs and the test is skipped after the join.
    if (!(entered = EnterPrivateNetwork())) return;
    // Holds the default MCP port inside the private namespace, where no real instance can hold it.
    HeldPort mcp(18765);
    std::ostringstream o, e;
    Console c{o, e};
    runDoctor(config(), c);
    out = o.str();
  }).join();
  if (!entered) GTEST_SKIP() << "no network namespace";
  EXPECT_THAT(out, HasSubstr("\nMCP port: unavailable (listen tcp 127.0.0.1:18765: address "
                             "already in use)\nadmin port: available\n"));
}

// Only a whole number above zero with nothing after it overrides the delay; everything else keeps
// the 5000 ms default.
TEST(HubOptions, TheBridgeRetryDelayTakesOnlyAPositiveWholeNumber) {
  using std::chrono::milliseconds;
  struct Case {
    const char* value;
    milliseconds want;
  } cases[] = {
      {"250", milliseconds(250)}, {"", milliseconds(5000)},    {"0", milliseconds(5000)},
      {"-3", milliseconds(5000)}, {"12ms", milliseconds(5000)}, {"abc", milliseconds(5000)},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env("NUVRA_TEST_BRIDGE_RETRY_MS", c.value);
    EXPECT_EQ(HubOptions().bridge_options.first_delay, c.want) << '"' << c.value << '"';
  }
  // Each ScopedEnv is undone at the end of its iteration, so the variable is unset here.
  EXPECT_EQ(HubOptions().bridge_options.first_delay, milliseconds(5000)) << "unset";
}

}  // namespace
}  // namespace nuvra::cmd
