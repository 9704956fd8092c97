// The command line: the command table, the three options every command
// shares, and dispatch. Options are parsed the single-dash way: "-x v",
// "-x=v", "--x", a Boolean alone means true, "--" ends the options, and
// parsing stops at the first argument that is not an option (the rest are
// the command's own). Arguments are never reordered.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace nuvra::cmd {

// Where a command prints: standard output and the error stream.
struct Console {
  std::ostream& out;
  std::ostream& err;
};

// The shared options, after parsing.
struct Options {
  std::string config;     // absolute when it could be made so
  std::string workspace;  // as typed
  bool new_instance = false;
};

struct Invocation {
  std::string command;
  Options options;
  std::vector<std::string> args;  // what follows the options
  Console& console;
};

// A command returns the process's exit status.
using Command = std::function<int(const Invocation&)>;
using CommandTable = std::map<std::string, Command, std::less<>>;

// Exit statuses.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The result of parsing the shared options: the options and remaining
// arguments, or the status to exit with at once (after -h, or a bad option,
// whose message and the option list went to the error stream).
struct ParsedOptions {
  Options options;
  std::vector<std::string> rest;
  std::optional<int> exit;
};
ParsedOptions ParseOptions(const std::string& command, const std::vector<std::string>& args,
                           const std::string& default_config, std::ostream& err);

// Picks the command (the first argument unless it begins with "-"; else
// "serve"), parses the options and runs the command from the table. A name
// not in the table prints the usage text to the error stream: status 2.
int Dispatch(const std::vector<std::string>& args, const CommandTable& table,
             const std::string& default_config, Console& console);

// The usage text of the whole program (to the error stream).
void usage(std::ostream& err, const std::string& default_config);

}  // namespace nuvra::cmd
