/*
 * Implements the seven commands that AddCommands puts into the table. Most load the config and hub
 * through load, then ask daemonState whether an instance answers on the admin port; when one does,
 * changes go to its panel routes over loopback HTTP through postPanel so the running instance sees
 * them at once, otherwise they act on the hub's store or registry directly. Status from either
 * path is printed by printStatus, fed from the daemon's JSON by the tolerant field readers or from
 * the loaded config. install and uninstall skip config loading; doctor reads the config file
 * itself and probes whether the two ports could be bound.
 */
#include "cmd/commands.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "app/app.h"
#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "cmd/daemon.h"
#include "cmd/version.h"
#include "httpx/client.h"
#include "config/config.h"
#include "install/install.h"
#include "platform/paths.h"
#include "server/server.h"
#include "state/store.h"

namespace nuvra::cmd {

namespace bj = boost::json;
namespace files = base::files;

namespace {

// Bounds each panel request, so a daemon that accepts but never answers holds a command for at
// most 30 seconds.
constexpr auto kRequestTimeout = std::chrono::seconds(30);

// The field readers never fail: a missing key or a value of another JSON type gives false, an
// empty string or 0, so a partial daemon reply still prints.
bool boolField(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

std::string stringField(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A JSON number cut to an integer; anything else is 0.
int intField(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return static_cast<int>(v->get_int64());
  if (v->is_uint64()) return static_cast<int>(v->get_uint64());
  // A double is truncated toward zero, for example 8080.9 becomes 8080.
  if (v->is_double()) return static_cast<int>(v->get_double());
  return 0;
}

// The hub behind loadOrCreateApp, or the "config error" already printed.
struct Loaded {
  std::unique_ptr<ServeApp> app;
  app::App* hub = nullptr;
  config::ConfigPtr cfg;
};
// Any failure is printed here with the "config error" prefix and yields nullopt, so callers just
// return kExitFailed. A load that succeeds but gives no hub or no config counts as a failure too.
std::optional<Loaded> load(const std::string& config_path, const std::string& workspace,
                           Console& console, const ServeHooks& hooks) {
  auto app = loadOrCreateApp(config_path, workspace, console, hooks);
  if (!app) {
    console.err << fmt::format("config error: {}\n", app.error());
    return std::nullopt;
  }
  Loaded l;
  l.app = std::move(*app);
  l.hub = l.app->Hub();
  l.cfg = l.app->Config()->Get();
  if (!l.hub || !l.cfg) {
    console.err << "config error: the application hub is not available\n";
    return std::nullopt;
  }
  return l;
}

std::string panelURL(int admin_port, std::string_view path) {
  return fmt::format("http://127.0.0.1:{}/panel/api/{}", admin_port, path);
}

// The reply of a panel route: its object, or the request's failure. A reply
// that is not ok yields its error text (or the status when it has none).
struct PanelReply {
  bool ok = false;
  std::string error;
  bj::object body;
};
// Only a transport failure becomes an error result; a reply with any HTTP status comes back as a
// PanelReply. ok needs both status 200 and a body whose "ok" is true; an unparsable or non-object
// body leaves body empty, so the error falls back to text such as "HTTP 500".
base::Result<PanelReply> postPanel(int admin_port, std::string_view path, std::string_view json) {
  httpx::ClientRequest opts;
  opts.timeout = kRequestTimeout;
  auto resp = httpx::PostJSON(base::Context::Background(), panelURL(admin_port, path), json, opts);
  if (!resp) return base::Fail(resp.error());
  PanelReply r;
  if (auto v = base::json::Parse(resp->body); v && v->is_object()) r.body = v->get_object();
  r.ok = resp->status == 200 && boolField(r.body, "ok");
  if (!r.ok) {
    r.error = stringField(r.body, "error");
    if (r.error.empty()) r.error = fmt::format("HTTP {}", resp->status);
  }
  return r;
}

// Path segments are sent escaped, so an identifier cannot name another route.
std::string escapeSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

void printAdded(Console& console, const std::string& id, const std::string& root,
                const config::Config& cfg) {
  // The endpoint is /mcp/ followed by the id, the same per-workspace path client-config points its
  // guides at.
  console.out << fmt::format("id: {}\nroot: {}\nendpoint: http://{}:{}/mcp/{}\n", id, root,
                             app::hostForDisplay(cfg.Host), cfg.Port, id);
}

std::string hostPort(const std::string& host, int port) {
  // A host containing ':' is taken as IPv6 and bracketed: "::1" and 8080 give "[::1]:8080". The
  // result is used only in messages.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Tries to listen on host:port (every local address for an empty host);
// closes the socket again.
base::Status probeListen(const std::string& host, int port) {
  const std::string addr = hostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE with a null host gives wildcard addresses, which is how an empty host covers every
  // local address.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
      rc != 0)
    return base::Failf("listen tcp {}: {}", addr, gai_strerror(rc));
  // Holds the errno of the last failed step, so the final message reflects the last address tried.
  int err = 0;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok = ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
    if (!ok) err = errno;
    ::close(fd);
    // The first address that both binds and listens counts as success; the socket is already
    // closed, so the port is free again, though another process could take it before the server
    // starts.
    if (ok) {
      ::freeaddrinfo(res);
      return base::Ok();
    }
  }
  ::freeaddrinfo(res);
  // When no step set errno, EADDRNOTAVAIL is reported instead.
  return base::Fail(base::FromErrno(err ? err : EADDRNOTAVAIL, "listen tcp", addr));
}

// The user's current PATH has ~/.local/bin.
bool binOnPath(const std::string& bin) {
  // An unset PATH counts as not containing the directory; only this process's PATH is checked.
  const char* p = std::getenv("PATH");
  return p && install::PathHasEntry(p, bin);
}

}  // namespace

// Always prints three lines: the server line carries a URL only when running, and the workspace
// line is printed even when empty.
void printStatus(std::ostream& out, bool enabled, bool running, int port, std::string_view host,
                 std::string_view workspace_root) {
  std::string server = running ? fmt::format("running at http://{}:{}/mcp",
                                             app::hostForDisplay(host), port)
                               : std::string("not running");
  out << fmt::format("state: {}\nserver: {}\nworkspace: {}\n", enabled ? "enabled" : "disabled",
                     server, workspace_root);
}

// Missing or mistyped keys read as false, 0 or "", so a partial state prints as disabled and not
// running.
void printStatusMap(std::ostream& out, const bj::object& state) {
  printStatus(out, boolField(state, "enabled"), boolField(state, "running"),
              intField(state, "port"), stringField(state, "host"),
              stringField(state, "workspaceRoot"));
}

// With a daemon, the toggle goes through the panel and the state is read again afterwards; if that
// second read fails, the state from before is printed. Without one, the opposite of the stored
// enabled flag is saved with false as the second field, and the status printed says not running.
int runToggle(const std::string& config_path, const std::string& workspace, Console& console,
              const ServeHooks& hooks) {
  auto l = load(config_path, workspace, console, hooks);
  if (!l) return kExitFailed;
  if (auto first = daemonState(l->cfg->AdminPort)) {
    auto reply = postPanel(l->cfg->AdminPort, "toggle", "");
    if (!reply) {
      console.err << fmt::format("toggle failed: {}\n", reply.error());
      return kExitFailed;
    }
    auto now = daemonState(l->cfg->AdminPort);
    // A refused toggle is a failure, with the state it left behind.
    if (!reply->ok) console.err << fmt::format("toggle failed: {}\n", reply->error);
    // A refused toggle still prints a state and then exits 1.
    printStatusMap(console.out, now ? *now : *first);
    return reply->ok ? kExitOK : kExitFailed;
  }
  const bool was = l->hub->Enabled();
  if (auto st = l->hub->Store().Save(state::State{!was, false}); !st) {
    console.err << fmt::format("toggle failed: {}\n", st.error());
    return kExitFailed;
  }
  printStatus(console.out, !was, false, l->cfg->Port, l->cfg->Host, l->cfg->WorkspaceRoot);
  return kExitOK;
}

// Prefers the daemon's live state; otherwise reports the stored enabled flag, never running, with
// host, port and workspace from the config.
int runStatus(const std::string& config_path, const std::string& workspace, Console& console,
              const ServeHooks& hooks) {
  auto l = load(config_path, workspace, console, hooks);
  if (!l) return kExitFailed;
  if (auto state = daemonState(l->cfg->AdminPort)) {
    printStatusMap(console.out, *state);
    return kExitOK;
  }
  printStatus(console.out, l->hub->Enabled(), false, l->cfg->Port, l->cfg->Host,
              l->cfg->WorkspaceRoot);
  return kExitOK;
}

int runClientConfig(const std::string& config_path, const std::string& workspace,
                    Console& console, const ServeHooks& hooks) {
  auto l = load(config_path, workspace, console, hooks);
  if (!l) return kExitFailed;
  // The guides name a workspace's own endpoint: the bare /mcp answers 404.
  std::optional<workspace::Entry> chosen;
  // When the registry loads, an enabled entry whose root is the same path as the absolute
  // -workspace value is taken, the last such match winning; failing that, the first enabled entry.
  // A registry that does not load counts as none registered.
  if (l->hub->Registry().Load()) {
    auto entries = l->hub->Registry().Entries();
    if (!workspace.empty()) {
      if (auto abs = platform::Abs(workspace))
        for (const auto& e : entries)
          if (!e.Disabled && install::samePath(e.Root, *abs)) chosen = e;
    }
    if (!chosen)
      for (const auto& e : entries)
        if (!e.Disabled) {
          chosen = e;
          break;
        }
  }
  if (!chosen) {
    console.err << fmt::format("no workspace is registered; run {} workspace add <dir> first\n",
                               kCommandName);
    return kExitFailed;
  }
  // One block per guide, each followed by a blank line.
  for (const auto& g : server::GetClientGuides(l->cfg->Port, l->cfg->Host, chosen->ID))
    console.out << fmt::format("=== {} ===\n{}\n\n", g.Label, g.Config);
  return kExitOK;
}

// The -workspace option is ignored, since load gets an empty workspace. An empty argument list is
// rejected before loading, but wrong counts for add and remove are found only after the config
// loaded. Usage errors exit 2, failures 1.
int runWorkspace(const std::string& config_path, const std::vector<std::string>& args,
                 Console& console, const ServeHooks& hooks) {
  if (args.empty()) {
    console.err << "usage: workspace add <dir> | list | remove <uuid>\n";
    return kExitUsage;
  }
  auto l = load(config_path, "", console, hooks);
  if (!l) return kExitFailed;
  const std::string& sub = args[0];
  const int admin_port = l->cfg->AdminPort;
  if (sub == "add") {
    if (args.size() != 2) {
      console.err << "usage: workspace add <dir>\n";
      return kExitUsage;
    }
    // A running instance must serve the new workspace at once, so it does
    // the adding; the folder is made absolute here, against this directory.
    if (daemonState(admin_port)) {
      std::string root = args[1];
      if (auto abs = platform::Abs(root)) root = *abs;
      auto reply = postPanel(admin_port, "workspaces",
                             base::json::Write(bj::object{{"root", root}}));
      // A refused reply becomes an error, so a refusal and a transport failure share one message.
      if (reply && !reply->ok) reply = base::Fail(base::Errorf("{}", reply->error));
      if (!reply) {
        console.err << fmt::format("workspace add failed: {}\n", reply.error());
        return kExitFailed;
      }
      bj::object row;
      // The printed id and root come from the reply's "workspace" object; if it is missing or not
      // an object, both print empty.
      if (auto* w = reply->body.if_contains("workspace"); w && w->is_object()) row = w->get_object();
      printAdded(console, stringField(row, "id"), stringField(row, "root"), *l->cfg);
      return kExitOK;
    }
    // Without a daemon the argument goes to the hub as typed; the daemon path above made it
    // absolute first.
    auto e = l->hub->AddWorkspace(args[1]);
    if (!e) {
      console.err << fmt::format("workspace add failed: {}\n", e.error());
      return kExitFailed;
    }
    printAdded(console, e->ID, e->Root, *l->cfg);
    return kExitOK;
  }
  if (sub == "list") {
    // Listing always reads the local registry, even when a daemon is running.
    auto rows = l->hub->WorkspaceSnapshot();
    if (!rows) {
      // Say why: an empty listing would claim there is nothing registered.
      auto st = l->hub->Registry().Load();
      console.err << fmt::format("workspace list failed: {}\n",
                                 st ? std::string("registry unreadable") : st.error().message());
      return kExitFailed;
    }
    for (const auto& v : *rows) {
      // Non-object rows are skipped; each printed line is id, root and endpoint separated by tabs.
      if (!v.is_object()) continue;
      const auto& row = v.get_object();
      console.out << fmt::format("{}\t{}\t{}\n", stringField(row, "id"), stringField(row, "root"),
                                 stringField(row, "endpoint"));
    }
    return kExitOK;
  }
  if (sub == "remove") {
    if (args.size() != 2) {
      console.err << "usage: workspace remove <uuid>\n";
      return kExitUsage;
    }
    // Through a running instance, so the removed workspace stops being
    // served at once.
    if (daemonState(admin_port)) {
      // The identifier is escaped into one path segment: "a/b" goes to workspaces/a%2Fb/remove.
      auto reply = postPanel(admin_port, "workspaces/" + escapeSegment(args[1]) + "/remove", "{}");
      if (reply && !reply->ok) reply = base::Fail(base::Errorf("{}", reply->error));
      if (!reply) {
        console.err << fmt::format("workspace remove failed: {}\n", reply.error());
        return kExitFailed;
      }
    } else if (auto st = l->hub->RemoveWorkspace(args[1]); !st) {
      console.err << fmt::format("workspace remove failed: {}\n", st.error());
      return kExitFailed;
    }
    // Echoes the identifier as given, on both the daemon and the local path.
    console.out << fmt::format("removed: {}\n", args[1]);
    return kExitOK;
  }
  console.err << fmt::format("unknown workspace command: {}\n", sub);
  return kExitUsage;
}

// Resolves this process's own executable and hands it to runInstallOf, which takes the path
// explicitly.
int runInstall(Console& console) {
  auto exe = platform::ExecutablePath();
  if (!exe) {
    console.err << fmt::format("install failed: {}\n", exe.error());
    return kExitFailed;
  }
  return runInstallOf(*exe, console);
}

int runInstallOf(const std::string& exe, Console& console) {
  auto r = install::Install(exe);
  if (!r) {
    console.err << fmt::format("install failed: {}\n", r.error());
    return kExitFailed;
  }
  console.out << fmt::format("Installed executable: {}\nConfig directory: {}\n", r->executable,
                             r->config_directory);
  if (r->path_changed)
    console.out << fmt::format("Linked {} -> {}.\n", r->link, r->executable);
  else
    console.out << fmt::format("{} already links to the installed executable.\n", r->link);
  // The PATH hint checks the link's directory against the current PATH, which is why it asks for a
  // new terminal.
  const std::string bin = platform::Dir(r->link);
  if (!binOnPath(bin))
    console.out << fmt::format(
        "Add {} to PATH (for example in ~/.profile), then open a new terminal.\n", bin);
  return kExitOK;
}

int runUninstall(Console& console) {
  auto removed = install::Uninstall();
  if (!removed) {
    console.err << fmt::format("uninstall failed: {}\n", removed.error());
    return kExitFailed;
  }
  auto link = install::UserPathLink();
  const std::string link_path = link ? *link : std::string();
  // *removed tells whether a link was actually removed; the link path prints empty when
  // UserPathLink fails.
  if (*removed)
    console.out << fmt::format("Removed the link {}.\n", link_path);
  else
    console.out << fmt::format("No link to the installed executable at {}; nothing removed.\n",
                               link_path);
  auto dir = install::Directory();
  console.out << fmt::format("Configuration and data were kept at: {}\n",
                             install::ConfigDirectorySafe())
              << fmt::format("The executable directory can be deleted manually: {}\n",
                             dir ? *dir : std::string());
  return kExitOK;
}

// Always exits 0: each problem is printed as a line, and the first config problem (missing,
// unreadable, unparsable) ends the checks before any port is probed.
int runDoctor(const std::string& config_path, Console& console) {
  auto& out = console.out;
  out << fmt::format("{} doctor\n", kCommandName);
  if (auto exe = platform::ExecutablePath()) out << fmt::format("executable: {}\n", *exe);
  // The PATH line is printed only when both UserPath and Directory succeed.
  if (auto target = install::UserPath(); !target) {
    out << fmt::format("PATH: unavailable ({})\n", target.error());
  } else if (auto dir = install::Directory()) {
    auto bin = install::UserBinDirectory();
    // linked needs the user PATH link to target the installed executable; contains also needs its
    // bin directory on the current PATH. Either failing prints "does not contain".
    const bool linked = !target->empty() &&
                        install::samePath(*target, platform::Join(*dir, install::kExecutableName));
    const bool contains = linked && bin && binOnPath(*bin);
    out << fmt::format("user PATH: {}\n",
                       contains ? "contains install directory" : "does not contain install directory");
  }
  out << fmt::format("config: {}\n", config_path);
  if (auto st = files::Stat(config_path); !st) {
    out << fmt::format("config status: missing ({})\n", st.error());
    return kExitOK;
  }
  out << "config status: present\n";
  auto text = files::ReadFile(config_path);
  if (!text) {
    out << fmt::format("config read: {}\n", text.error());
    return kExitOK;
  }
  // Only the three keys matter here; an absent one is probed where the
  // server would listen, at its default.
  config::Config c;
  c.Host = config::kDefaultHost;
  c.Port = config::kDefaultPort;
  c.AdminPort = config::kDefaultAdminPort;
  if (auto d = config::DecodeOver(*text, c); !d) {
    out << fmt::format("config parse: {}\n", d.error());
    return kExitOK;
  }
  auto report = [&](std::string_view label, const std::string& host, int port) {
    if (auto st = probeListen(host, port); st)
      out << fmt::format("{}: available\n", label);
    else
      out << fmt::format("{}: unavailable ({})\n", label, st.error());
  };
  report("MCP port", c.Host, c.Port);
  // The admin port is probed on loopback only, where panelURL connects to it.
  report("admin port", "127.0.0.1", c.AdminPort);
  return kExitOK;
}

// Each closure that needs the hooks captures its own copy, so the table does not depend on the
// caller's hooks object staying alive. install and uninstall ignore every option; doctor uses only
// the config path.
void AddCommands(CommandTable& t, const ServeHooks& hooks) {
  t["toggle"] = [hooks](const Invocation& inv) {
    return runToggle(inv.options.config, inv.options.workspace, inv.console, hooks);
  };
  t["status"] = [hooks](const Invocation& inv) {
    return runStatus(inv.options.config, inv.options.workspace, inv.console, hooks);
  };
  t["client-config"] = [hooks](const Invocation& inv) {
    return runClientConfig(inv.options.config, inv.options.workspace, inv.console, hooks);
  };
  t["workspace"] = [hooks](const Invocation& inv) {
    return runWorkspace(inv.options.config, inv.args, inv.console, hooks);
  };
  t["install"] = [](const Invocation& inv) { return runInstall(inv.console); };
  t["uninstall"] = [](const Invocation& inv) { return runUninstall(inv.console); };
  t["doctor"] = [](const Invocation& inv) { return runDoctor(inv.options.config, inv.console); };
}

}  // namespace nuvra::cmd
