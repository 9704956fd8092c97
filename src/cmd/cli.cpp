/*
 * Parses the command line into a command name, options and remaining arguments, and prints usage
 * text. Dispatch takes the first argument as the command unless it starts with a dash, defaulting
 * to serve. It then runs ParseOptions over the rest and calls the handler found in the command
 * table. ParseOptions reads the flags of kFlags up to the first non-flag argument. It returns an
 * exit code instead of options when help was asked for or the syntax is wrong, and usage lists
 * every command in two aligned groups.
 */
#include "cmd/cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "base/strings.h"
#include "cmd/version.h"
#include "platform/paths.h"

namespace nuvra::cmd {

namespace {

// A boolean flag takes a value only after '=', never from the next argument.
struct Flag {
  std::string_view name;
  bool boolean;
  std::string_view help;
};

// Sorted by name, the order the option list shows them in.
constexpr Flag kFlags[] = {
    {"config", false, "config file path"},
    {"new-instance", true, "serve: start a separate instance even if one is already running"},
    {"workspace", false, "workspace root (overrides config)"},
};

void PrintOptionList(std::ostream& err, const std::string& command,
                     const std::string& default_config) {
  // Non-boolean flags show " string" after the name, and only config shows its default, when one
  // exists.
  err << fmt::format("Usage of {}:\n", command);
  for (const auto& f : kFlags) {
    err << "  -" << f.name << (f.boolean ? "" : " string") << "\n    \t" << f.help;
    if (f.name == "config" && !default_config.empty())
      err << " (default " << base::Quote(default_config) << ")";
    err << "\n";
  }
}

// Only these twelve spellings are accepted; anything else, like "yes", is a parse error.
std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  return std::nullopt;
}

}  // namespace

ParsedOptions ParseOptions(const std::string& command, const std::vector<std::string>& args,
                           const std::string& default_config, std::ostream& err) {
  ParsedOptions p;
  p.options.config = default_config;
  // Every syntax error prints the message and the option list, and returns the options parsed so
  // far with the usage exit code.
  auto fail = [&](const std::string& message) {
    err << message << "\n";
    PrintOptionList(err, command, default_config);
    p.exit = kExitUsage;
    return p;
  };
  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view s = args[i];
    // Parsing stops at the first argument that is not a flag, including a lone "-", which stays
    // among the remaining arguments.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    // One or two leading dashes mean the same, so -config and --config are one flag.
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(minuses);
    // A third dash or an empty name before '=' is rejected, e.g. "---x" or "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail(fmt::format("bad flag syntax: {}", s));
    ++i;
    std::optional<std::string_view> value;
    // A value after '=' is split off, e.g. "-config=a.json" gives the name config and the value
    // "a.json".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = nullptr;
    for (const auto& f : kFlags)
      if (f.name == name) flag = &f;
    if (!flag) {
      // Help is reached only for names that no flag defines, and it exits with success.
      if (name == "h" || name == "help") {
        PrintOptionList(err, command, default_config);
        p.exit = kExitOK;
        return p;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    // Without '=', a boolean is set to true and the next argument is not consumed, e.g.
    // "-new-instance false" leaves "false" as the first remaining argument.
    if (flag->boolean) {
      bool b = true;
      if (value) {
        auto parsed = ParseBool(*value);
        if (!parsed)
          return fail(fmt::format("invalid boolean value {} for -{}: parse error",
                                  base::Quote(*value), name));
        b = *parsed;
      }
      p.options.new_instance = b;
      continue;
    }
    if (!value) {
      // A string flag without '=' takes the next argument whatever it looks like, so "-config
      // -workspace" sets config to "-workspace".
      if (i >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[i++];
    }
    // Repeated flags overwrite each other, so the last value wins.
    if (name == "config")
      p.options.config = std::string(*value);
    else
      p.options.workspace = std::string(*value);
  }
  p.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  // The config path is made absolute only when it is non-empty and Abs succeeds; otherwise it
  // stays as given.
  if (auto abs = platform::Abs(p.options.config); abs && !p.options.config.empty())
    p.options.config = *abs;
  return p;
}

int Dispatch(const std::vector<std::string>& args, const CommandTable& table,
             const std::string& default_config, Console& console) {
  std::string command = "serve";
  std::vector<std::string> option_args = args;
  // E.g. ["status", "-workspace", "d"] runs status, while ["-config", "x"] runs serve.
  if (!args.empty() && !args[0].starts_with('-')) {
    command = args[0];
    option_args.erase(option_args.begin());
  }
  // Options are parsed before the command is looked up, so a flag error is reported even for an
  // unknown command, and help exits before any lookup.
  auto parsed = ParseOptions(command, option_args, default_config, console.err);
  if (parsed.exit) return *parsed.exit;
  auto it = table.find(command);
  if (it == table.end()) {
    // An unknown command prints the full usage and exits with the usage code.
    usage(console.err, default_config);
    return kExitUsage;
  }
  Invocation inv{command, std::move(parsed.options), std::move(parsed.rest), console};
  return it->second(inv);
}

void usage(std::ostream& err, const std::string& default_config) {
  struct Row {
    std::string_view command, options, description;
  };
  constexpr std::string_view kServeOptions = "[-config <path>] [-workspace <dir>] [-new-instance]";
  constexpr std::string_view kCommonOptions = "[-config <path>] [-workspace <dir>]";
  constexpr Row kServeRows[] = {
      {"", kServeOptions, "run the server (default)"},
      {"serve", kServeOptions, "run the server explicitly"},
  };
  constexpr Row kOtherRows[] = {
      {"toggle", kCommonOptions, "start/stop the running server (or persist the state)"},
      {"status", kCommonOptions, "show server state"},
      {"client-config", kCommonOptions, "print MCP client snippets"},
      {"install", "", "install for the current user (link in ~/.local/bin)"},
      {"uninstall", "", "remove the user PATH entry (keeps data)"},
      {"doctor", "[-config <path>]", "diagnose installation and local ports"},
      {"workspace add <dir>", "", "register a workspace and print its UUID"},
      {"workspace list", "", "list registered workspaces"},
      {"workspace remove <uuid>", "", "unregister a workspace"},
      {"version", "", ""},
  };
  auto head = [](const Row& r) {
    return r.command.empty() ? std::string(kCommandName)
                             : fmt::format("{} {}", kCommandName, r.command);
  };
  // Widths are measured over both groups, so all rows line up in one set of columns.
  std::size_t head_width = 0, options_width = 0;
  for (const auto& r : kServeRows) {
    head_width = std::max(head_width, head(r).size());
    options_width = std::max(options_width, r.options.size());
  }
  for (const auto& r : kOtherRows) {
    head_width = std::max(head_width, head(r).size());
    options_width = std::max(options_width, r.options.size());
  }
  auto line = [&](const Row& r) {
    std::string s = fmt::format("  {:<{}}  {:<{}}  {}", head(r), head_width, r.options,
                                options_width, r.description);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s + "\n";
  };
  err << fmt::format("{} {} — standalone MCP server\n\nUsage:\n", kCommandName, kVersion);
  for (const auto& r : kServeRows) err << line(r);
  err << "\n"
         "When an instance is already running, a fresh serve registers the launch\n"
         "directory with that instance and exits; pass -new-instance to force a\n"
         "separate process instead.\n"
         "\n";
  for (const auto& r : kOtherRows) err << line(r);
  err << fmt::format("\nThe config file ({}) is created on first run next to the executable.\n",
                     default_config);
}

}  // namespace nuvra::cmd
