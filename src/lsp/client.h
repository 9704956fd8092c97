// One running language server spoken to in JSON-RPC over its standard input
// and output. Thread contract: every method is thread-safe; a reader task
// (and one task draining the server's standard error) runs beside callers.
// Lock order: openMu before writeMu; pendingMu and diagMu are leaves.
// Lifetime: handed out as shared_ptr by the manager; the reader tasks keep
// only the shared core alive, so destroying the last handle stops the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "lsp/protocol.h"

namespace nuvra::lsp {

// A configured server: program, arguments and the extensions it serves.
struct LSPServerConfig {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> extensions;
};

// A JSON-RPC error answer; its text is "LSP error %d: %s".
struct rpcError {
  std::int64_t code = 0;
  std::string message;
};
inline constexpr base::ErrorKind kRPCError{"LSP error"};
// The rpcError behind an error returned by a request, if it is one.
std::optional<rpcError> AsRPCError(const base::Error& e);

inline constexpr std::int64_t kMethodNotFound = -32601;

// Request time limits.
inline constexpr std::chrono::seconds kInitializeTimeout{30};
inline constexpr std::chrono::seconds kDocumentSymbolTimeout{30};
inline constexpr std::chrono::seconds kWorkspaceSymbolTimeout{60};
inline constexpr std::chrono::seconds kPositionTimeout{20};
inline constexpr std::chrono::seconds kWillRenameTimeout{30};
inline constexpr std::chrono::seconds kShutdownTimeout{2};
inline constexpr std::chrono::seconds kReaderStopWait{2};

class Client {
 public:
  // Starts the server in `root` and initialises it. Called by the manager.
  static base::Result<std::shared_ptr<Client>> StartClient(const base::Context& ctx, const std::string& name,
                                                           const std::string& root,
                                                           const LSPServerConfig& config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& name() const;
  const std::string& root() const;
  // The server's process id (0 once it has been stopped and reaped).
  int pid() const;
  // True once the reader task has ended (the server exited or broke framing).
  bool Exited() const;
  // Ends the server: shutdown, exit, kill the group, reap. Runs once.
  void Stop();

  ServerCapabilities Caps() const;

  // Documents. The URI (PathToURI of the path) is the document's identity.
  base::Status OpenDocument(const std::string& path, const std::string& text);
  // The same; *sentVersion gets the version the text was sent with.
  base::Status OpenDocument(const std::string& path, const std::string& text, std::int64_t* sentVersion);
  // The version of the text last sent for an open URI.
  std::optional<std::int64_t> OpenVersion(const std::string& uri) const;
  void CloseDocument(const std::string& path);
  std::vector<std::string> OpenURIs() const;
  // The text last sent for an open URI.
  std::optional<std::string> OpenText(const std::string& uri) const;

  // Diagnostics, stored under canonicalKey.
  std::vector<Diagnostic> DiagnosticsFor(const std::string& pathOrURI) const;
  std::map<std::string, std::vector<Diagnostic>> AllDiagnostics() const;
  int PublishedCount(const std::string& pathOrURI) const;
  // The version the last publication carried; nullopt when it had none.
  std::optional<std::int64_t> PublishedVersion(const std::string& pathOrURI) const;
  // Waits for a publication after the first `countBefore`: one carrying
  // `version` (or later) ends the wait; one without a version ends it once
  // `quiet` passes without another; one of an older version does not count.
  // False at the time limit.
  bool AwaitPublicationSince(const std::string& pathOrURI, int countBefore, std::int64_t version,
                             std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) const;
  void AwaitDiagnosticsStable(const std::string& pathOrURI, std::chrono::milliseconds quiet,
                              std::chrono::milliseconds timeout) const;
  void AwaitAllDiagnostics(const std::vector<std::string>& pathsOrURIs, std::chrono::milliseconds settle,
                           std::chrono::milliseconds timeout) const;

  // Requests.
  base::Result<std::vector<DocumentSymbol>> DocumentSymbols(const base::Context& ctx, const std::string& path);
  base::Result<std::vector<DocumentSymbol>> WorkspaceSymbols(const base::Context& ctx, const std::string& query);
  // Raw result JSON; empty when the server gave none.
  base::Result<std::string> Hover(const base::Context& ctx, const std::string& path, std::int64_t line,
                                  std::int64_t character);
  base::Result<std::string> PositionRequest(const base::Context& ctx, const std::string& method,
                                            const std::string& path, std::int64_t line, std::int64_t character,
                                            const boost::json::object& extra = {});
  // nullopt: the server offers no edit (or no will-rename support).
  base::Result<std::optional<WorkspaceEdit>> WillRename(const base::Context& ctx, const std::string& oldPath,
                                                        const std::string& newPath);

  // One request with its own time limit on top of ctx. The raw result
  // ("null" for a null result, empty when absent).
  base::Result<std::string> call(const base::Context& ctx, const std::string& method, const boost::json::value& params,
                                 std::chrono::milliseconds timeout);
  base::Status notify(const std::string& method, const boost::json::value& params);

  struct Core;

 private:
  explicit Client(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

// The "diagnostics fingerprint" used to tell when publications settle.
std::string diagnosticsFingerprint(const std::vector<Diagnostic>& diags);

}  // namespace nuvra::lsp
