// The language servers of one workspace server: picks the configured server
// for a file by its extension, starts it on first use and hands out its
// Client; gathers and applies rename edits before a file moves.
//
// Thread contract: thread-safe. `mu` is held through a whole server start, so
// starts never run side by side and other lookups wait meanwhile. Callers
// that rename files take this lock (through WillRename) inside the write lock
// and path locks of the file tools, never the other way round.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lsp/client.h"
#include "lsp/workspace_edit.h"

namespace nuvra::lsp {

// The current `lsp.servers` table (server name -> configuration), read at
// every lookup; nullopt when there is no current configuration.
using ServerTable = std::map<std::string, LSPServerConfig>;
using ServerTableSource = std::function<std::optional<ServerTable>()>;

// "no language server configured for extension %q (configure lsp.servers in
// the config file)". Returned unwrapped.
inline constexpr base::ErrorKind kNoLanguageServer{"no language server configured"};
base::Error errNoLanguageServer(const std::string& ext);
// True for that error itself, false for one that wraps it.
bool IsNoLanguageServer(const base::Error& e);

inline constexpr std::chrono::milliseconds kWarmupWait{8000};
inline constexpr std::chrono::milliseconds kWarmupPoll{150};
inline constexpr std::chrono::seconds kWillRenameDeadline{30};

class Manager {
 public:
  // `servers` may be empty (no configuration: no server is ever chosen).
  Manager(ServerTableSource servers, std::string root);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& root() const { return root_; }

  base::Result<std::shared_ptr<Client>> ForFile(const std::string& path);
  base::Result<std::shared_ptr<Client>> EnsureForFile(const std::string& path) { return ForFile(path); }
  void WarmupForFile(const std::string& path);
  void CloseOpenedFile(const std::string& path);
  // Gathers the rename edits of every running server and applies them inside
  // the root; returns what it changed.
  base::Result<std::vector<AppliedFileEdit>> WillRename(const base::Context& ctx, const std::string& oldPath,
                                                        const std::string& newPath);
  base::Status WillRename(const std::string& oldPath, const std::string& newPath);
  void ShutdownAll();
  std::shared_ptr<Client> ClientForLanguage(const std::string& name);
  base::Result<std::shared_ptr<Client>> StartForLanguage(const std::string& name, const LSPServerConfig& config);
  std::vector<std::string> RunningLanguages();

 private:
  struct Choice {
    std::string name;
    LSPServerConfig config;
  };
  std::optional<Choice> languageForExt(const std::string& ext) const;
  std::shared_ptr<Client> clientForFileLocked(const std::string& path);
  // A running client of that name; one whose server has exited is stopped
  // and dropped so the caller starts it again.
  std::shared_ptr<Client> liveClientLocked(const std::string& name);
  base::Result<std::shared_ptr<Client>> startLocked(const std::string& name, const LSPServerConfig& config);

  ServerTableSource cfg_;
  const std::string root_;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Client>> clients;  // guarded by mu
  bool closed = false;                                     // guarded by mu
};

}  // namespace nuvra::lsp
