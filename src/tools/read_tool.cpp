/*
 * Implements the "read" tool, which sends each call to a single decoded file read, a batch read,
 * or a directory listing according to `operation`. A file read resolves its path through the
 * sandbox with one PathLookups per call. That PathLookups holds the stat, real-path and
 * open-descriptor answers gathered while judging, and the same answers feed OpenedInsideCheck and
 * KnownPathFor. The reader then gets both the check and the known facts, so the file it opens is
 * tested against the roots that were judged, not against a second lookup. The json_description
 * functions supply the schema text for the argument structs.
 */
#include "tools/read_tool.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/strings.h"
#include "platform/paths.h"
#include "tools/read_file.h"
#include "tools/registration.h"
#include "tools/result.h"
#include "tools/workspace_listing.h"

namespace nuvra::tools {

// Schema text for each member of a batch entry, keyed by member name; any other name gets an empty
// view.
std::string_view readFilesFileInfo::json_description(std::string_view m) {
  if (m == "path") return "Relative path to the file";
  if (m == "startLine") return "Start line number (1-based, inclusive)";
  if (m == "endLine") return "End line number (1-based, inclusive)";
  return {};
}

// Schema text for the top-level arguments; the "path defaults to ." wording holds only for list,
// which is where List substitutes it.
std::string_view coreReadArgs::json_description(std::string_view m) {
  if (m == "operation") return "Read operation: file, files, or list (default file)";
  if (m == "path") return "Workspace-relative file or directory path; defaults to . for list";
  if (m == "recursive") return "Recursively list directory contents (do not use on workspace root)";
  if (m == "encoding") return "Text encoding, or base64";
  if (m == "maxCharacters") return "Maximum characters per file (default 100000)";
  if (m == "startLine") return "1-based inclusive start line for file reads";
  if (m == "endLine") return "1-based inclusive end line for file reads";
  if (m == "files") return "Files to read when operation=files; each supports path, startLine and endLine";
  return {};
}

base::files::OpenedCheck OpenedInsideCheck(const SandboxView& view, std::string_view written,
                                           const std::string& resolved) {
  // A fresh PathLookups here shares no answers with any earlier Resolve, so every root and path is
  // looked up anew.
  PathLookups look;
  return OpenedInsideCheck(view, written, resolved, look);
}

base::files::OpenedCheck OpenedInsideCheck(const SandboxView& view, std::string_view written,
                                           const std::string& resolved, PathLookups& look) {
  // First phase: the resolved path must sit under some root both by name (containsRoot) and after
  // the walk (pathWithinRoot). Otherwise an empty check comes back and nothing is tested after
  // opening.
  const auto roots = RootsOf(view);
  bool inside = false;
  for (const auto& r : roots) {
    if (containsRoot(r, resolved) && pathWithinRoot(r, resolved, look)) {
      inside = true;
      break;
    }
  }
  if (!inside) return {};
  // Second phase: each root's real form is gathered because the opened file's real path is
  // compared by prefix, and a root reached through a link would never prefix it.
  std::vector<std::string> real_roots;
  real_roots.reserve(roots.size());
  for (const auto& r : roots) {
    // A clean absolute root is its own absolute form.
    if (base::files::IsCleanAbsPath(r)) {
      const auto& real = look.Real(r);
      real_roots.push_back(real ? *real : std::string(r));
      continue;
    }
    // A relative root is made absolute first; if that fails, the root is dropped and can vouch for
    // no opened file.
    auto abs = platform::Abs(r);
    if (!abs) continue;
    const auto& real = look.Real(*abs);
    real_roots.push_back(real ? *real : *abs);
  }
  // Both captures are owned copies, so the check stays valid after `view`, `look` and the caller's
  // string_view are gone.
  return [real_roots = std::move(real_roots), written = std::string(written)](
             const std::string& real_path) -> base::Status {
    for (const auto& r : real_roots)
      if (containsRoot(r, real_path)) return base::Ok();
    // The refusal quotes the caller's written path, giving the same text the sandbox gives before
    // opening.
    return base::Failf("path {} is outside the workspace sandbox", base::Quote(written));
  };
}

base::files::KnownPath KnownPathFor(const std::string& resolved, bool checked, PathLookups& look) {
  base::files::KnownPath known;
  known.looked = look.Stat(resolved);
  known.fd = look.OpenedForRead(resolved);
  // The real path is filled only when a check exists, since only then was it judged inside and
  // worth handing on.
  if (checked)
    if (const auto& real = look.Real(resolved)) known.real = *real;
  return known;
}

namespace {

constexpr std::string_view kDescription =
    "Read workspace content. Set operation to \"file\" (default), \"files\" (batch read with SHA256 "
    "versions), or \"list\" (directory listing). File reads support encoding, line ranges and "
    "character limits.";

base::Result<mcp::CallToolResult> ReadOne(const base::Context& ctx, const Deps& deps,
                                          const coreReadArgs& in, std::int64_t limit) {
  // One view and one set of answers for the whole call: the checks before
  // and after opening look up the same roots and the same file.
  const SandboxView view = deps.View();
  PathLookups look;
  // Text or base64, the judged file is what is read.
  look.ExpectRead(view);
  auto resolved = tools::Resolve(view, in.path, look);
  if (!resolved) return base::Fail(resolved.error());
  // The resolved path is attached before reading, so even a failed read reports where the path
  // led.
  attachToolMeta(ctx, {{"resolved", *resolved}});
  const auto check = OpenedInsideCheck(view, in.path, *resolved, look);
  auto read = readWorkspaceFile(*resolved, in.encoding.empty() ? "utf-8" : in.encoding, limit,
                                in.startLine, in.endLine, check, KnownPathFor(*resolved, bool(check), look));
  if (!read) return base::Fail(read.error());
  // With maxCharacters=4 on "one\ntwo\nthree\n", the answer is "one\n" followed by the note naming
  // 4.
  if (!read->truncated) return TextResult(std::move(read->text));
  return TextResult(fmt::format(
      "{}\n\n[Truncated: file exceeds maxCharacters={}; read the relevant range with startLine/endLine]",
      read->text, limit));
}

base::Result<mcp::CallToolResult> List(const base::Context& ctx, const Deps& deps, const coreReadArgs& in) {
  // Unlike ReadOne, listing goes through deps and not a per-call PathLookups, and the resolved
  // path is attached only after the listing succeeded and only if deps can resolve it.
  const std::string path = in.path.empty() ? "." : in.path;
  auto entries = listWorkspaceFiles(deps, path, in.recursive);
  if (!entries) return base::Fail(entries.error());
  if (auto resolved = deps.Resolve(path)) attachToolMeta(ctx, {{"resolved", *resolved}});
  boost::json::array out;
  out.reserve(entries->size());
  for (const auto& e : *entries) out.push_back(toJson(e));
  return TextResult(JSONText(out));
}

base::Result<mcp::CallToolResult> ReadMany(const Deps& deps, const coreReadArgs& in, std::int64_t limit) {
  const SandboxView view = deps.View();
  // A missing workspace is an error result, not a Fail, and it is checked only for batch reads.
  if (view.workspace_root.empty()) return ErrorResult("Error: No workspace folder is open");
  PathLookups look;
  // Every path is judged before any file is read: one refusal answers the
  // whole call.
  std::vector<std::string> resolved;
  resolved.reserve(in.files.size());
  // Every entry is resolved before any is read, so one refusal fails the whole call with no
  // partial output.
  for (const auto& f : in.files) {
    auto r = tools::Resolve(view, f.path, look);
    if (!r) return base::Fail(r.error());
    resolved.push_back(std::move(*r));
  }
  boost::json::array out;
  out.reserve(in.files.size());
  // Read failures stay inside their own entry, so a missing file yields an error entry and the
  // call still succeeds. The top-level startLine, endLine and encoding are not passed here.
  for (std::size_t i = 0; i < in.files.size(); ++i) {
    const auto& f = in.files[i];
    const auto check = OpenedInsideCheck(view, f.path, resolved[i], look);
    out.push_back(toJson(readOneFileForBatch(resolved[i], f.path, f.startLine, f.endLine, limit, check,
                                             KnownPathFor(resolved[i], bool(check), look))));
  }
  boost::json::object answer;
  answer["files"] = std::move(out);
  return TextResult(JSONText(answer));
}

}  // namespace

// The lambda holds `deps` by reference, so deps must outlive the server, and changes to it are
// seen on the next call.
void RegisterCoreReadTool(mcp::Server& server, Deps& deps) {
  mcp::Tool tool;
  tool.name = "read";
  tool.description = std::string(kDescription);
  AddTool<coreReadArgs>(
      server, std::move(tool),
      [&deps](const base::Context& ctx, const mcp::CallToolRequest&,
              const coreReadArgs& in) -> base::Result<mcp::CallToolResult> {
        // Matching is case-sensitive: "File" falls through to the unknown-operation answer.
        const std::string op = in.operation.empty() ? "file" : in.operation;
        // Zero or a negative value selects kDefaultMaxCharacters.
        const std::int64_t limit = in.maxCharacters > 0 ? in.maxCharacters : kDefaultMaxCharacters;
        if (op == "file") return ReadOne(ctx, deps, in, limit);
        if (op == "list") return List(ctx, deps, in);
        if (op == "files") return ReadMany(deps, in, limit);
        return ErrorResult("Unknown read operation. Use file, files, or list.");
      });
}

}  // namespace nuvra::tools
