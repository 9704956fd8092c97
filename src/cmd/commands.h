// The commands other than serve and version: toggle, status,
// client-config, workspace, install, uninstall and doctor. Those that need
// the hub build it with loadOrCreateApp and never start it; toggle, status
// and workspace add/remove go through a running instance's panel while one
// answers on the configured admin port.
#pragma once

#include <boost/json/object.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/cli.h"
#include "cmd/serve.h"

namespace nuvra::cmd {

int runToggle(const std::string& config_path, const std::string& workspace, Console& console,
              const ServeHooks& hooks);
int runStatus(const std::string& config_path, const std::string& workspace, Console& console,
              const ServeHooks& hooks);
int runClientConfig(const std::string& config_path, const std::string& workspace,
                    Console& console, const ServeHooks& hooks);
int runWorkspace(const std::string& config_path, const std::vector<std::string>& args,
                 Console& console, const ServeHooks& hooks);
int runInstall(Console& console);
// runInstall of a given executable (the running one's path found).
int runInstallOf(const std::string& exe, Console& console);
int runUninstall(Console& console);
// Never fails: every finding is printed.
int runDoctor(const std::string& config_path, Console& console);

// "state: ...\nserver: ...\nworkspace: ...\n".
void printStatus(std::ostream& out, bool enabled, bool running, int port, std::string_view host,
                 std::string_view workspace_root);
// The same from a running instance's state reply; a missing field or one of
// another type counts as false, 0 or empty.
void printStatusMap(std::ostream& out, const boost::json::object& state);

// Adds the commands above to the table.
void AddCommands(CommandTable& table, const ServeHooks& hooks);

}  // namespace nuvra::cmd
