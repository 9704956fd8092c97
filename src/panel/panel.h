// The control panel: one HTTP handler on the admin listener serving the
// embedded page and the JSON API under /panel/api/ through which the page
// and the command line read and change the running process. It keeps no
// state of its own; every reply is built from the hub, the monitor and the
// stores at the moment of the request.
//
// Every request must name the panel itself (a loopback Host with the admin
// port, no Origin or the panel's own), every POST must carry JSON, and the
// client must run as this account: any web page the user visits, and any
// other account of the machine, can otherwise reach it.
//
// Thread contract: the handler is safe to call from any number of threads;
// the hub must outlive it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "httpx/server.h"

namespace nuvra::panel {

struct Options {
  // The embedded static folder: a file's bytes by its name ("panel.html"),
  // none when missing. Default: the files compiled into the program.
  std::function<std::optional<std::string_view>(std::string_view name)> static_file;
};

// admin_port is the port the panel listens on; requests naming another host
// or origin are refused.
httpx::Handler NewHandler(app::App& hub, int admin_port, Options opts = {});

}  // namespace nuvra::panel
