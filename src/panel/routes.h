// The route handlers of the panel, one group per file. Internal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "app/app.h"
#include "base/error.h"
#include "httpx/server.h"
#include "panel/panel.h"

namespace nuvra::panel {

// Everything a handler may reach: the hub and the panel options, both held by reference, so
// whoever builds an Env must keep both alive for the whole call. Every handler below has the
// RouteFn shape. The trailing string_view carries the workspace id for the workspace and memory
// handlers, and goes unused by the server, resource, bridge, state and log handlers.
struct Env {
  app::App& hub;
  const Options& opts;
};

using RouteFn = void (*)(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view id);

// Page and static folder.
void servePage(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);
void serveLogo(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);
void serveStatic(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);
// State and logs.
void serveState(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);
void serveLogs(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);
// Server, tunnel, resources, bridges.
void serveToggle(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);
// The resource switches answer with the hub's resource snapshot, and the reload answers with
// counts taken from it, so a client can refresh its view from the reply alone.
void serveResourcesReload(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);
void serveResourcesToggle(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);
void serveResourcesToggleGroup(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);
// Saving and testing take the same bridge body. Testing needs a command for the stdio transport
// and a url otherwise, while saving leaves every check to the hub.
void serveBridgeSave(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);
void serveBridgeRemove(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);
void serveBridgeTest(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);
void serveFrpToggle(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);
// Workspaces.
void serveAddWorkspace(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);
// Remove, toggle, pin, open and update act on the workspace named by the id argument; adding and
// reordering ignore it.
void serveRemoveWorkspace(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);
void serveToggleWorkspace(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);
void servePinWorkspace(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);
void serveReorderWorkspaces(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);
void serveOpenWorkspace(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);
void serveUpdateWorkspace(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);
// Memory.
void serveMemory(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);
// Each memory handler opens the workspace's store anew and answers 404 when the workspace has no
// registered root.
void serveMemoryDelete(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);
void serveMemoryEnabled(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);
void serveMemoryClear(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);
// Directory browser.
struct browseEntry {
  std::string name;
  std::string path;
};
// The described member names are the JSON keys, so renaming a member changes the wire format.
BOOST_DESCRIBE_STRUCT(browseEntry, (), (name, path))
struct browseResult {
  std::string path;
  std::string parent;
  std::vector<browseEntry> dirs;
};
BOOST_DESCRIBE_STRUCT(browseResult, (), (path, parent, dirs))
// The sub-folders of a folder ("~" is the home folder; blank lists the
// roots), sorted by lower-cased name, without links and names starting
// with "." or "$".
base::Result<browseResult> listDirectories(std::string_view path);
browseResult listRoots();
void serveBrowse(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);
void serveMkdir(Env&, httpx::Request&, httpx::ResponseWriter&, std::string_view);

}  // namespace nuvra::panel
