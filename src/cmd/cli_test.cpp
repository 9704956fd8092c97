/*
 * Tests command dispatch end to end against the real command table, with the serve and workspace
 * entries swapped for recorders that capture the invocation instead of starting anything. Each
 * test calls the local one-argument Dispatch, which builds fresh string streams, runs the library
 * Dispatch and returns the status, both streams and what the recorder saw. Table-driven cases
 * cover option spellings, where option parsing stops, usage errors and help, unknown command
 * names, the version command and the full usage text. A recorder that never ran leaves
 * Outcome::command empty, which is how the error cases show that no command started.
 */
#include "cmd/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "cmd/serve.h"

namespace nuvra::cmd {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// An absolute path, so the cases can expect it unchanged in Options::config and inside the usage
// text.
constexpr const char* kDefaultConfig = "/opt/rv/riverave.json";

// Builds the expected absolute form of a relative -config value; an empty string when getcwd
// fails, for example when the path is longer than the 4096-byte buffer.
std::string Cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

struct Outcome {
  // Starts at -1 so a run that never set the status differs from every real exit status.
  int status = -1;
  std::string out, err;
  std::optional<std::string> command;  // the recorded command, if one ran
  Options options;
  std::vector<std::string> args;
};

// Dispatches against the real table with serve and workspace replaced by
// recorders, so nothing is started.
Outcome Dispatch(const std::vector<std::string>& argv) {
  Outcome r;
  std::ostringstream out, err;
  Console console{out, err};
  // Starting from the real table keeps every other entry as Commands built it, which is why the
  // version test sees real output.
  CommandTable table = Commands(ServeHooks{});
  for (const char* name : {"serve", "workspace"}) {
    // The recorders capture r by reference; they can only run inside the Dispatch call below,
    // while r is still alive.
    table[name] = [&r](const Invocation& inv) {
      r.command = inv.command;
      r.options = inv.options;
      r.args = inv.args;
      return 0;
    };
  }
  // Overload resolution picks the four-argument library Dispatch here, not this one-argument
  // helper, so there is no recursion.
  r.status = Dispatch(argv, table, kDefaultConfig, console);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Expected text for serve's option list; a usage error prints one message line before it, help
// prints it alone, so any change to an option's help must be copied here.
constexpr const char* kOptionList =
    "Usage of serve:\n"
    "  -config string\n"
    "    \tconfig file path (default \"/opt/rv/riverave.json\")\n"
    "  -new-instance\n"
    "    \tserve: start a separate instance even if one is already running\n"
    "  -workspace string\n"
    "    \tworkspace root (overrides config)\n";

// Case defaults describe a run with no options. Traced: {"workspace", "-config", "x", "add", "p"}
// turns the relative config into Cwd() + "/x" and leaves {"add", "p"} as the command's arguments;
// "-new-instance=1" reads as true.
TEST(Dispatch, CommandsAndOptions) {
  struct Case {
    Case(std::vector<std::string> v, std::string cmd, std::string cfg = kDefaultConfig,
         std::string ws = "", bool ni = false, std::vector<std::string> a = {})
        : argv(std::move(v)),
          command(std::move(cmd)),
          config(std::move(cfg)),
          workspace(std::move(ws)),
          new_instance(ni),
          args(std::move(a)) {}
    std::vector<std::string> argv;
    std::string command, config, workspace;
    bool new_instance;
    std::vector<std::string> args;
  } cases[] = {
      {{}, "serve"},
      {{"-workspace", "/p"}, "serve", kDefaultConfig, "/p"},
      {{"-workspace=rel/dir"}, "serve", kDefaultConfig, "rel/dir"},  // stays as typed
      {{"serve", "--new-instance", "--workspace", "w"}, "serve", kDefaultConfig, "w", true},
      {{"-new-instance", "-workspace", "w"}, "serve", kDefaultConfig, "w", true},
      {{"-new-instance=false"}, "serve", kDefaultConfig, "", false},
      {{"-new-instance=1"}, "serve", kDefaultConfig, "", true},
      {{"workspace", "-config", "x", "add", "p"},
       "workspace",
       Cwd() + "/x",
       "",
       false,
       {"add", "p"}},
      {{"workspace", "-config=/abs/c.json", "list"},
       "workspace",
       "/abs/c.json",
       "",
       false,
       {"list"}},
      // Parsing stops at the first non-option; nothing is reordered.
      {{"serve", "extra", "-workspace", "w"},
       "serve",
       kDefaultConfig,
       "",
       false,
       {"extra", "-workspace", "w"}},
      {{"serve", "--", "-workspace", "w"}, "serve", kDefaultConfig, "", false, {"-workspace", "w"}},
      {{"serve", "-", "x"}, "serve", kDefaultConfig, "", false, {"-", "x"}},
  };
  // Every case must reach a recorder with status 0 and an empty error stream.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Outcome r = Dispatch(c.argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.command.has_value());
    EXPECT_EQ(*r.command, c.command);
    EXPECT_EQ(r.options.config, c.config);
    EXPECT_EQ(r.options.workspace, c.workspace);
    EXPECT_EQ(r.options.new_instance, c.new_instance);
    EXPECT_THAT(r.args, ElementsAreArray(c.args));
  }
}

// Each case must exit without running a command; errors give status 2, help gives 0.
TEST(Dispatch, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string err_first_line;  // "" when the option list comes first
  } cases[] = {
      {{"serve", "-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-workspace"}, 2, "flag needs an argument: -workspace"},
      {{"-new-instance=maybe"},
       2,
       "invalid boolean value \"maybe\" for -new-instance: parse error"},
      {{"---x"}, 2, "bad flag syntax: ---x"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"serve", "-h", "-bogus"}, 0, ""},
  };
  // The error stream must be exactly the message line then the option list. "serve -h -bogus"
  // exits 0 with no error line, so parsing stops at -h before the unknown option is seen.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Outcome r = Dispatch(c.argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.command.has_value());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, (c.err_first_line.empty() ? "" : c.err_first_line + "\n") + kOptionList);
  }
  // The heading names the command.
  EXPECT_THAT(Dispatch({"workspace", "-nope"}).err,
              StartsWith("flag provided but not defined: -nope\nUsage of workspace:\n"));
}

// Names match case-sensitively ("Serve", "VERSION" fail), and an empty first argument is a name
// rather than no command, so it is not routed to serve even with options after it.
TEST(Dispatch, UnknownCommandsPrintTheUsageText) {
  std::ostringstream want;
  usage(want, kDefaultConfig);
  for (std::vector<std::string> argv : std::vector<std::vector<std::string>>{
           {""}, {"bogus"}, {"Serve"}, {"VERSION"}, {"", "-workspace", "x"}}) {
    Outcome r = Dispatch(argv);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(argv);
    EXPECT_EQ(r.err, want.str());
    EXPECT_FALSE(r.command.has_value());
  }
}

// Version writes to the standard stream only; a config path that does not exist changes nothing.
TEST(Dispatch, VersionPrintsNameAndVersion) {
  Outcome r = Dispatch({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "nuvra-mcp-server 2.5.27\n");
  EXPECT_EQ(r.err, "");
  // Options are accepted and ignored.
  EXPECT_EQ(Dispatch({"version", "-config", "/nowhere/c.json"}).out, "nuvra-mcp-server 2.5.27\n");
}

// The usage text is compared byte for byte; the default config path passed in appears in its last
// line.
TEST(Usage, Text) {
  std::ostringstream got;
  usage(got, kDefaultConfig);
  EXPECT_EQ(
      got.str(),
      "riverave 2.5.27 — standalone MCP server\n"
      "\n"
      "Usage:\n"
      "  riverave                          [-config <path>] [-workspace <dir>] [-new-instance]  "
      "run the server (default)\n"
      "  riverave serve                    [-config <path>] [-workspace <dir>] [-new-instance]  "
      "run the server explicitly\n"
      "\n"
      "When an instance is already running, a fresh serve registers the launch\n"
      "directory with that instance and exits; pass -new-instance to force a\n"
      "separate process instead.\n"
      "\n"
      "  riverave toggle                   [-config <path>] [-workspace <dir>]                  "
      "start/stop the running server (or persist the state)\n"
      "  riverave status                   [-config <path>] [-workspace <dir>]                  "
      "show server state\n"
      "  riverave client-config            [-config <path>] [-workspace <dir>]                  "
      "print MCP client snippets\n"
      "  riverave install                                                                       "
      "install for the current user (link in ~/.local/bin)\n"
      "  riverave uninstall                                                                     "
      "remove the user PATH entry (keeps data)\n"
      "  riverave doctor                   [-config <path>]                                     "
      "diagnose installation and local ports\n"
      "  riverave workspace add <dir>                                                           "
      "register a workspace and print its UUID\n"
      "  riverave workspace list                                                                "
      "list registered workspaces\n"
      "  riverave workspace remove <uuid>                                                       "
      "unregister a workspace\n"
      "  riverave version\n"
      "\n"
      "The config file (/opt/rv/riverave.json) is created on first run next to the "
      "executable.\n");
}

}  // namespace
}  // namespace nuvra::cmd
