// Talking to an instance that is already running, through its control
// panel's JSON API on 127.0.0.1.
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>

#include "cmd/cli.h"

namespace nuvra::cmd {

// GET /panel/api/state within 2 seconds. The reply's object (a JSON null
// gives an empty one) when the instance answered 200 with one; else none.
std::optional<boost::json::object> daemonState(int admin_port);

// Hands the workspace folder (made absolute against the working directory)
// to the instance on admin_port, or, without a folder, tells the user where
// its panel is. None when no instance answered: the caller goes on. Else
// the status to exit with: 0 after a hand-over, 1 when it failed.
std::optional<int> forwardToDaemon(int admin_port, const std::string& workspace, Console& console);

}  // namespace nuvra::cmd
