/*
 * Maps files to language-server clients by extension, reading the configured table fresh at each
 * lookup. A server is started under mu on first use, and one found to have exited is restarted.
 * clients and closed are shared under mu; ShutdownAll empties the map and sets closed, after which
 * starts are refused. WillRename snapshots the running clients, resyncs their open documents with
 * disk, asks each in name order for rename edits under one deadline, then merges the edits and
 * applies them inside root_.
 */
#include "lsp/manager.h"

#include <algorithm>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "logging/logging.h"

namespace nuvra::lsp {

namespace {

// Passed through "{}" so the text is used as a literal message.
constexpr char kShutDownText[] = "language server manager is shut down";

}  // namespace

base::Error errNoLanguageServer(const std::string& ext) {
  return base::Errorf(kNoLanguageServer,
                      "no language server configured for extension {} (configure lsp.servers in the config file)",
                      base::Quote(ext));
}

// Compares the kind by address, so only the error made by errNoLanguageServer matches.
bool IsNoLanguageServer(const base::Error& e) { return e.kind() == &kNoLanguageServer; }

Manager::Manager(ServerTableSource servers, std::string root) : cfg_(std::move(servers)), root_(std::move(root)) {}

Manager::~Manager() { ShutdownAll(); }

std::optional<Manager::Choice> Manager::languageForExt(const std::string& ext) const {
  if (!cfg_) return std::nullopt;
  auto table = cfg_();
  if (!table) return std::nullopt;
  std::string want = base::AsciiLower(ext);
  // The table is sorted by name, so when several servers list one extension
  // the first name wins, the same at every lookup.
  for (const auto& [name, conf] : *table) {
    for (const auto& e : conf.extensions) {
      if (base::AsciiLower(e) == want) return Choice{name, conf};
    }
  }
  return std::nullopt;
}

std::shared_ptr<Client> Manager::liveClientLocked(const std::string& name) {
  auto it = clients.find(name);
  if (it == clients.end()) return nullptr;
  if (!it->second->Exited()) return it->second;
  // A server that has exited would fail every request for the life of the
  // workspace; drop it so the next lookup starts it again.
  logging::Warn("[lsp] language server {} has exited; it will be started again", base::Quote(name));
  auto dead = it->second;
  clients.erase(it);
  dead->Stop();
  return nullptr;
}

base::Result<std::shared_ptr<Client>> Manager::startLocked(const std::string& name, const LSPServerConfig& config) {
  // Background context, so the server's lifetime is not tied to the request that started it; mu
  // stays held through the start.
  auto c = Client::StartClient(base::Context::Background(), name, root_, config);
  if (!c) return base::Fail(c.error());
  clients[name] = *c;
  return *c;
}

base::Result<std::shared_ptr<Client>> Manager::ForFile(const std::string& path) {
  {
    std::lock_guard lk(mu);
    // An early refusal before the config lookup, which runs without mu.
    if (closed) return base::Failf("{}", kShutDownText);
  }
  std::string ext = extensionOf(path);
  auto choice = languageForExt(ext);
  if (!choice) return base::Fail(errNoLanguageServer(ext));
  std::lock_guard lk(mu);
  // Checked again because ShutdownAll may have run while the lock was released.
  if (closed) return base::Failf("{}", kShutDownText);
  if (auto c = liveClientLocked(choice->name)) return c;
  logging::Info("[lsp] starting language server {} for {} files", base::Quote(choice->name), ext);
  return startLocked(choice->name, choice->config);
}

void Manager::WarmupForFile(const std::string& path) {
  auto c = ForFile(path);
  if (!c) return;
  // Best effort: any failure returns silently, and a file with published diagnostics needs no
  // warmup.
  if ((*c)->PublishedCount(path) > 0) return;
  auto text = base::files::ReadFile(path);
  if (!text) return;
  if (!(*c)->OpenDocument(path, *text)) return;
  auto deadline = std::chrono::steady_clock::now() + kWarmupWait;
  // Polls every 150 ms for up to 8 s without holding mu, returning as soon as the server publishes
  // for this path.
  while (std::chrono::steady_clock::now() < deadline) {
    if ((*c)->PublishedCount(path) > 0) return;
    std::this_thread::sleep_for(kWarmupPoll);
  }
}

std::shared_ptr<Client> Manager::clientForFileLocked(const std::string& path) {
  if (!cfg_) return nullptr;
  auto table = cfg_();
  if (!table) return nullptr;
  std::string want = base::AsciiLower(extensionOf(path));
  for (const auto& [name, conf] : *table) {
    for (const auto& e : conf.extensions) {
      // Never starts a server: the first server listing the extension decides, and if it is not
      // running the result is null even when another listed server is running.
      if (base::AsciiLower(e) != want) continue;
      auto it = clients.find(name);
      return it == clients.end() ? nullptr : it->second;
    }
  }
  return nullptr;
}

void Manager::CloseOpenedFile(const std::string& path) {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lk(mu);
    c = clientForFileLocked(path);
  }
  // CloseDocument runs after the lock is released, so a slow server does not block other lookups.
  if (c) c->CloseDocument(path);
}

void Manager::ShutdownAll() {
  std::map<std::string, std::shared_ptr<Client>> taken;
  {
    std::lock_guard lk(mu);
    // A second call, including the destructor's, returns here.
    if (closed) return;
    closed = true;
    // Clients are moved out under the lock and stopped outside it, so Stop never runs while mu is
    // held.
    taken.swap(clients);
  }
  for (auto& [name, c] : taken) {
    logging::Info("[lsp] shutting down language server {}", base::Quote(name));
    c->Stop();
  }
}

std::shared_ptr<Client> Manager::ClientForLanguage(const std::string& name) {
  std::lock_guard lk(mu);
  auto it = clients.find(name);
  // Unlike liveClientLocked, this only hides an exited client and does not drop it.
  if (it == clients.end() || it->second->Exited()) return nullptr;
  return it->second;
}

base::Result<std::shared_ptr<Client>> Manager::StartForLanguage(const std::string& name, const LSPServerConfig& config) {
  std::lock_guard lk(mu);
  if (closed) return base::Failf("{}", kShutDownText);
  // config is used only when no live client of that name exists.
  if (auto c = liveClientLocked(name)) return c;
  logging::Info("[lsp] starting language server {}", base::Quote(name));
  return startLocked(name, config);
}

std::vector<std::string> Manager::RunningLanguages() {
  std::lock_guard lk(mu);
  std::vector<std::string> out;
  for (const auto& [name, c] : clients) {
    if (!c->Exited()) out.push_back(name);
  }
  return out;  // the map keeps names in byte order
}

namespace {

// Brings every open document of a server in line with the file on disk, so
// the offsets of its edits fit the bytes they will be applied to.
void syncOpenDocuments(Client& c) {
  for (const std::string& uri : c.OpenURIs()) {
    std::string path = URIToPath(uri);
    auto disk = base::files::ReadFile(path);
    // Unreadable files are skipped; a file whose sent text already matches disk is not reopened.
    if (!disk) continue;
    auto sent = c.OpenText(uri);
    if (sent && *sent == *disk) continue;
    if (auto s = c.OpenDocument(path, *disk); !s) {
      logging::Warn("[lsp:{}] could not resync {} before rename: {}", c.name(), path, s.error().message());
    }
  }
}

}  // namespace

base::Result<std::vector<AppliedFileEdit>> Manager::WillRename(const base::Context& ctx, const std::string& oldPath,
                                                               const std::string& newPath) {
  // Starts the server for oldPath if one is configured; any failure other than a missing
  // configuration is only logged and does not stop the rename.
  if (auto c = ForFile(oldPath); !c && !IsNoLanguageServer(c.error())) {
    logging::Warn("[lsp] willRename: language server not available for {}: {}", oldPath, c.error().message());
  }
  std::vector<std::shared_ptr<Client>> running;
  {
    std::lock_guard lk(mu);
    for (const auto& [name, c] : clients) {
      if (!c->Exited()) running.push_back(c);
    }
  }
  // Sorted by name so servers are queried and their edits combined in the same order at every
  // call.
  std::sort(running.begin(), running.end(), [](const auto& a, const auto& b) { return a->name() < b->name(); });
  // One deadline covers all servers together and is checked before each query; any server's error
  // aborts the rename with nothing applied.
  base::Context deadline = ctx.WithTimeout(kWillRenameDeadline);
  std::vector<WorkspaceEdit> kept;
  for (const auto& c : running) {
    if (auto err = deadline.Err()) {
      return base::Fail(base::Wrap(*err, "willRename deadline exceeded before querying {}", base::Quote(c->name())));
    }
    syncOpenDocuments(*c);
    auto edit = c->WillRename(deadline, oldPath, newPath);
    if (!edit) return base::Fail(base::Wrap(edit.error(), "willRename via {}", base::Quote(c->name())));
    // A server that answers with no edit contributes nothing.
    if (*edit) kept.push_back(std::move(**edit));
  }
  WorkspaceEdit merged = combineWorkspaceEdits(kept);
  if (merged.empty()) return std::vector<AppliedFileEdit>{};
  auto applied = applyWorkspaceEditWithinRoot(&merged, root_);
  if (!applied) return base::Fail(base::Wrap(applied.error(), "apply combined willRename edits"));
  return applied;
}

base::Status Manager::WillRename(const std::string& oldPath, const std::string& newPath) {
  auto r = WillRename(base::Context::Background(), oldPath, newPath);
  // Keeps only success or failure and drops the list of applied edits.
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace nuvra::lsp
