/*
 * Implements get_diagnostics, which asks configured language servers for errors and warnings on
 * one file or the whole workspace. For a file it resolves the path, reuses a server's stored
 * diagnostics when they already match the file's text, and otherwise opens the text and waits for
 * a new publication. For the workspace it walks the roots for files whose extension a server
 * claims, groups them by client, opens them on a bounded number of threads and waits per client.
 * Both paths filter results by severity into rows with root-relative paths, which
 * formatDiagnostics renders as text or JSON.
 */
#include "tools/diagnostics_tool.h"

#include <atomic>
#include <map>
#include <semaphore>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/bounded_read.h"
#include "base/strings.h"
#include "config/manager.h"
#include "crash/crash.h"
#include "lsp/manager.h"
#include "platform/paths.h"
#include "tools/batch_tool.h"
#include "tools/registration.h"
#include "tools/result.h"
#include "tools/workspace_listing.h"

namespace nuvra::tools {

namespace {

constexpr std::string_view kDescription =
    "CRITICAL: Run this after EVERY series of code changes to check for errors before completing tasks.\n"
    "\n"
    "        Analyzes code for warnings and errors using configured language servers (LSP).\n"
    "\n"
    "        WHEN TO USE: After edits, before task completion, debugging build issues.\n"
    "        Scope: Single file (faster) or entire workspace (comprehensive).\n"
    "        Severities: 0=Error, 1=Warning, 2=Info, 3=Hint. Defaults to errors and warnings only.";

constexpr std::string_view kNoIssues = "No issues found.";
constexpr std::string_view kConfigureHint = "(configure lsp.servers in the config file)";

// The extension as the walk compares it: from the last '.' after the last
// separator, dot included.
std::string extensionOf(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  const auto dot = path.rfind('.');
  // A dot before the last separator belongs to a folder, so "a.b/file" has no extension while
  // "dir/x.tar.GZ" gives ".GZ", lowered by the caller.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return std::string(path.substr(dot));
}

// Folders never descended into, neither as a root nor anywhere below one.
bool skippedFolder(std::string_view name) {
  return name == "node_modules" || name == ".git" || name == "dist" || name == "build";
}

// The file's text, read through the bounded reader (a FIFO or device is
// refused without blocking); larger than the limit is an error.
base::Result<std::string> readForServer(const std::string& path) {
  // kMaxDiagnosticFileBytes is the read limit, so a file just over it comes back truncated and is
  // refused rather than sent in part.
  auto r = base::files::ReadFileBounded(path, kMaxDiagnosticFileBytes);
  if (!r) return base::Fail(r.error());
  if (r->truncated)
    return base::Failf("{} is larger than {} bytes; it is not sent to a language server", path,
                       kMaxDiagnosticFileBytes);
  return std::move(r->bytes);
}

// Unions the extensions of every configured server, lowercased so matching ignores case; an empty
// set means no server is configured.
std::set<std::string> configuredExtensions(const Deps& deps) {
  std::set<std::string> exts;
  if (!deps.Cfg) return exts;
  auto cfg = deps.Cfg->Get();
  if (!cfg) return exts;
  for (const auto& [name, server] : cfg->LSP.Servers)
    for (const auto& e : server.Extensions) exts.insert(base::AsciiLower(e));
  return exts;
}

std::vector<std::string> collectFiles(const std::vector<std::string>& roots, const std::set<std::string>& exts) {
  std::vector<std::string> out;
  for (const auto& root : roots) {
    // The file cap holds across roots: once it is reached, later roots are not walked.
    if (out.size() >= kMaxDiagnosticFiles) break;
    if (skippedFolder(platform::Base(root))) continue;
    WalkOptions opts;
    opts.stop_on_error = false;
    // rel is relative to the root, so its last segment is the folder about to be entered.
    opts.descend = [](std::string_view rel) {
      const auto slash = rel.rfind('/');
      return !skippedFolder(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
    };
    (void)walkTree(root, opts, [&](const WalkEntry& e) {
      if (e.type != WalkEntry::kFile) return true;
      if (!exts.contains(base::AsciiLower(extensionOf(e.rel)))) return true;
      out.push_back(root + "/" + e.rel);
      // Returns false once the cap is reached, so the list never grows past kMaxDiagnosticFiles.
      return out.size() < kMaxDiagnosticFiles;
    });
  }
  return out;
}

bool wantsJSON(std::string_view format) { return base::AsciiLower(format) == "json"; }

}  // namespace

// One shared set of timings for every call; the reference is mutable, so a change applies to all
// later diagnostics runs.
diagnosticsTimings& diagnosticsWaits() {
  static diagnosticsTimings t;
  return t;
}

std::string_view diagnosticsArgs::json_description(std::string_view m) {
  if (m == "path")
    return "Optional file path to check. If not provided, checks the entire workspace. The file path must be a "
           "file, not a directory.";
  if (m == "severities") return "Array of severity levels to include (0=Error, 1=Warning, 2=Information, 3=Hint)";
  if (m == "format") return "Output format: text (default) or json";
  if (m == "includeSource")
    return "Whether to include the diagnostic source to identify which linter flagged each issue (default: true)";
  return {};
}

base::Result<std::vector<lsp::Diagnostic>> fileDiagnostics(const base::Context&, const Deps& deps,
                                                           const std::string& path) {
  // ForFile's error is returned as is; RunDiagnostics recognises a no-language-server error and
  // reports it as nothing checked.
  auto client = deps.LSP->ForFile(path);
  if (!client) return base::Fail(client.error());
  auto text = readForServer(path);
  if (!text) return base::Fail(text.error());
  const std::string uri = lsp::PathToURI(path);
  const auto& waits = diagnosticsWaits();
  lsp::Client& c = **client;

  // The server already holds this text and has published for it: its
  // stored diagnostics are fresh.
  if (auto held = c.OpenText(uri); held && *held == *text && c.PublishedCount(uri) > 0) {
    auto pv = c.PublishedVersion(uri);
    auto ov = c.OpenVersion(uri);
    // Reused when no published version is known, or when the published version is not behind the
    // open one; published 3 with open 4, or a published version with no open one, falls through to
    // reopening.
    if (!pv || (ov && *pv >= *ov)) return c.DiagnosticsFor(uri);
  }
  // Count before sending, so only a publication that follows this text
  // ends the wait, never the one of the text before the edit.
  const int before = c.PublishedCount(uri);
  std::int64_t version = 0;
  // version receives the document version this open uses, so the wait can require a publication
  // for it.
  if (auto s = c.OpenDocument(path, *text, &version); !s) return base::Fail(s.error());
  (void)c.AwaitPublicationSince(uri, before, version, waits.fileQuiet, waits.fileLimit);
  // The wait's outcome is ignored: whatever the client holds when it ends, even after a timeout,
  // is returned.
  return c.DiagnosticsFor(uri);
}

std::vector<diagnosticIssue> workspaceDiagnostics(const base::Context&, const Deps& deps,
                                                  const std::vector<std::int64_t>& severities, bool includeSource,
                                                  std::string* nothingChecked) {
  // Records why nothing was checked and returns no rows; the caller prints the reason after the
  // no-issues line.
  auto note = [&](std::string why) {
    if (nothingChecked) *nothingChecked = std::move(why);
    return std::vector<diagnosticIssue>{};
  };
  const auto roots = deps.Roots();
  if (roots.empty()) return note("no workspace folder is open.");
  const auto exts = configuredExtensions(deps);
  if (exts.empty()) return note(fmt::format("no language server is configured {}.", kConfigureHint));
  const auto files = collectFiles(roots, exts);
  if (files.empty()) {
    std::string list;
    // Lists the extensions in set order, e.g. ".go, .py", so the user sees which ones were looked
    // for.
    for (const auto& e : exts) list += (list.empty() ? "" : ", ") + e;
    return note(fmt::format("no file with a configured extension ({}) was found in the workspace.", list));
  }

  // Group by client, keeping each client's files in walk order.
  std::vector<std::shared_ptr<lsp::Client>> clients;
  // Keyed by raw pointer for lookup; clients holds the shared pointers, keeping each alive and in
  // first-seen order. Files no server takes are dropped.
  std::map<lsp::Client*, std::vector<std::string>> byClient;
  for (const auto& f : files) {
    auto c = deps.LSP->ForFile(f);
    if (!c) continue;
    auto& list = byClient[c->get()];
    if (list.empty()) clients.push_back(*c);
    list.push_back(f);
  }
  if (clients.empty()) return note("no language server could be started for the workspace's files.");

  // Open with at most kMaxDiagnosticOpeners readers at a time.
  std::counting_semaphore<kMaxDiagnosticOpeners> tokens(kMaxDiagnosticOpeners);
  std::vector<std::thread> openers;
  for (const auto& client : clients) {
    for (const auto& f : byClient[client.get()]) {
      // Acquired before the thread starts, so at most kMaxDiagnosticOpeners openers hold a token
      // at once and this loop blocks until one finishes.
      tokens.acquire();
      // The lambda copies client and path; tokens is captured by reference, which holds because
      // every thread is joined before the function returns.
      openers.emplace_back([&tokens, client, f] {
        crash::Guard("diagnostics", [&] {
          // A file that cannot be read, or fails to open, is skipped without stopping the others.
          if (auto text = readForServer(f)) (void)client->OpenDocument(f, *text);
        });
        tokens.release();
      });
    }
  }
  for (auto& t : openers) t.join();

  // Each client waits only for its own documents: a silent server must not
  // hold up the others.
  const auto& waits = diagnosticsWaits();
  std::vector<fileDiags> all;
  for (const auto& client : clients) {
    // Waits on every URI this client has open, including documents opened by earlier calls, then
    // takes all of its stored diagnostics.
    client->AwaitAllDiagnostics(client->OpenURIs(), waits.workspaceSettle, waits.workspaceLimit);
    for (auto& [key, diags] : client->AllDiagnostics()) all.push_back(fileDiags{key, std::move(diags)});
  }
  // Cleared only after checking, so a non-empty reason always means no file was checked.
  if (nothingChecked) nothingChecked->clear();
  return collectIssuesForRoots(all, roots, severities, includeSource);
}

std::vector<diagnosticIssue> collectIssuesForRoots(const std::vector<fileDiags>& files,
                                                   const std::vector<std::string>& roots,
                                                   const std::vector<std::int64_t>& severities, bool includeSource) {
  std::set<std::int64_t> wanted;
  // Requested severities count from 0 and the protocol's from 1, so {0, 1} becomes {1, 2}, errors
  // and warnings.
  for (auto s : severities) wanted.insert(s + 1);
  std::vector<diagnosticIssue> rows;
  for (const auto& f : files) {
    std::string display = f.path;
    for (const auto& root : roots) {
      auto rel = platform::Rel(root, f.path);
      // The first root that contains the file gives the displayed relative path; a file outside
      // every root keeps its full path.
      if (!rel || *rel == ".." || base::StartsWith(*rel, "../")) continue;
      display = *rel;
      break;
    }
    for (auto& ch : display)
      if (ch == '\\') ch = '/';
    for (const auto& d : f.diags) {
      if (!wanted.contains(d.severity)) continue;
      auto name = severityNames.find(static_cast<int>(d.severity));
      rows.push_back(diagnosticIssue{display, d.range.start.line + 1, d.range.start.character + 1,
                                     name == severityNames.end() ? std::string() : name->second, d.message,
                                     includeSource ? d.source : std::string()});
    }
  }
  return rows;
}

std::string formatDiagnostics(const std::vector<diagnosticIssue>& rows, std::string_view format, bool includeSource,
                              std::string_view nothingChecked) {
  // JSON output is the rows only; the nothing-checked reason is not included.
  if (wantsJSON(format)) return JSONText(base::json::Encode(rows));
  if (rows.empty()) {
    if (nothingChecked.empty()) return std::string(kNoIssues);
    return fmt::format("{} Nothing was checked: {}", kNoIssues, nothingChecked);
  }
  // Each issue prints its severity name, file, line and column, then its message indented below,
  // then its source when asked for and present.
  std::string out = fmt::format("Found {} issue(s):\n\n", rows.size());
  for (const auto& r : rows) {
    out += fmt::format("{}: {}:{}:{}\n", r.severity, r.file, r.line, r.column);
    out += fmt::format("  {}\n", r.message);
    if (includeSource && !r.source.empty()) out += fmt::format("  Source: {}\n", r.source);
    out += "\n";
  }
  return out;
}

namespace {

base::Result<mcp::CallToolResult> RunDiagnostics(const base::Context& ctx, const Deps& deps,
                                                 const diagnosticsArgs& in) {
  std::vector<std::int64_t> severities = in.severities;
  // No severities given means errors and warnings.
  if (severities.empty()) severities = {0, 1};
  const bool includeSource = in.includeSource.value_or(true);
  // Without a language server manager the call still succeeds, answering no issues with the
  // reason.
  if (!deps.LSP) {
    return TextResult(formatDiagnostics({}, in.format, includeSource,
                                        fmt::format("no language server manager runs in this server {}.",
                                                    kConfigureHint)));
  }
  std::vector<diagnosticIssue> rows;
  std::string nothing;
  if (!in.path.empty()) {
    // A single file needs an open workspace, since its display path is made relative to the
    // workspace root only.
    if (deps.WorkspaceRoot().empty()) return base::Failf("No workspace folder is open");
    auto resolved = deps.Resolve(in.path);
    if (!resolved) return base::Fail(resolved.error());
    auto diags = fileDiagnostics(ctx, deps, *resolved);
    if (!diags) {
      // A file no server handles is not an error: the answer is no issues, naming the extension,
      // e.g. ".py", or its absence.
      if (lsp::IsNoLanguageServer(diags.error())) {
        const std::string ext = platform::Ext(*resolved);
        nothing = ext.empty() ? fmt::format("no language server is configured for files without an extension {}.",
                                            kConfigureHint)
                              : fmt::format("no language server is configured for {} files {}.", base::Quote(ext),
                                            kConfigureHint);
        return TextResult(formatDiagnostics({}, in.format, includeSource, nothing));
      }
      return base::Fail(diags.error());
    }
    rows = collectIssuesForRoots({fileDiags{*resolved, std::move(*diags)}}, {deps.WorkspaceRoot()}, severities,
                                 includeSource);
  } else {
    // workspaceDiagnostics leaves nothing non-empty only when it found nothing to check.
    rows = workspaceDiagnostics(ctx, deps, severities, includeSource, &nothing);
  }
  return TextResult(formatDiagnostics(rows, in.format, includeSource, nothing));
}

}  // namespace

void RegisterDiagnosticsTools(mcp::Server& server, Deps& deps) {
  mcp::Tool tool;
  tool.name = "get_diagnostics";
  tool.description = std::string(kDescription);
  // The handler closes over deps by reference, so deps must outlive the server.
  AddTool<diagnosticsArgs>(server, std::move(tool),
                           [&deps](const base::Context& ctx, const mcp::CallToolRequest&, const diagnosticsArgs& in) {
                             return RunDiagnostics(ctx, deps, in);
                           });
}

}  // namespace nuvra::tools
