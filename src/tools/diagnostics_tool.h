// The get_diagnostics tool: the errors and warnings the workspace's language
// servers publish, for one file or the whole workspace. It parses nothing
// itself: it sends documents to the servers and reads back what they publish.
// Thread-safe: calls keep nothing between them; the clients guard their state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "base/context.h"
#include "base/error.h"
#include "lsp/protocol.h"
#include "mcp/server.h"
#include "tools/deps.h"

namespace nuvra::tools {

struct diagnosticsArgs {
  std::string path;
  std::vector<std::int64_t> severities;
  std::string format;
  std::optional<bool> includeSource;
  static std::string_view json_description(std::string_view m);
  static bool json_omitempty(std::string_view) { return true; }
};
BOOST_DESCRIBE_STRUCT(diagnosticsArgs, (), (path, severities, format, includeSource))

struct fileDiags {
  std::string path;
  std::vector<lsp::Diagnostic> diags;
};

struct diagnosticIssue {
  std::string file;
  std::int64_t line = 0;
  std::int64_t column = 0;
  std::string severity;
  std::string message;
  std::string source;
  static bool json_omitempty(std::string_view m) { return m == "source"; }
};
BOOST_DESCRIBE_STRUCT(diagnosticIssue, (), (file, line, column, severity, message, source))

inline constexpr std::size_t kMaxDiagnosticFiles = 200;
inline constexpr std::size_t kMaxDiagnosticOpeners = 8;
// Files larger than this are never sent to a language server.
inline constexpr std::size_t kMaxDiagnosticFileBytes = 10u << 20;

// The waits; tests shorten them.
struct diagnosticsTimings {
  std::chrono::milliseconds fileQuiet{500};
  std::chrono::milliseconds fileLimit{6000};
  std::chrono::milliseconds workspaceSettle{800};
  std::chrono::milliseconds workspaceLimit{30000};
};
diagnosticsTimings& diagnosticsWaits();

// The diagnostics of one resolved file, fresh for its text on disk now.
base::Result<std::vector<lsp::Diagnostic>> fileDiagnostics(const base::Context& ctx, const Deps& deps,
                                                           const std::string& path);

// The rows of the whole workspace. `checked` (when given) gets the reason
// nothing was checked, "" when something was.
std::vector<diagnosticIssue> workspaceDiagnostics(const base::Context& ctx, const Deps& deps,
                                                  const std::vector<std::int64_t>& severities, bool includeSource,
                                                  std::string* nothingChecked = nullptr);

std::vector<diagnosticIssue> collectIssuesForRoots(const std::vector<fileDiags>& files,
                                                   const std::vector<std::string>& roots,
                                                   const std::vector<std::int64_t>& severities, bool includeSource);

// The answer text of the rows (text or JSON by `format`).
std::string formatDiagnostics(const std::vector<diagnosticIssue>& rows, std::string_view format, bool includeSource,
                              std::string_view nothingChecked);

void RegisterDiagnosticsTools(mcp::Server& server, Deps& deps);

}  // namespace nuvra::tools
