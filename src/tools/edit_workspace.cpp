/*
 * Routes one edit call to either a line-range replacement or a multi-file patch, then turns the
 * outcome into the tool's answer. runEditWorkspace holds the workspace mutation lock for the whole
 * call, requires a configured workspace root, infers the operation and dispatches to RunLines or
 * RunPatch. V2EditWorkspace only builds an EditInput from loose JSON before calling it. Failures
 * travel as a variant of rejected edit, patch failure or plain error, and editToolAnswer gives
 * each its own result shape, with patchErrorResult writing the APPLY_PATCH block.
 */
#include "tools/edit_workspace.h"

#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/manager.h"
#include "lsp/rename_hook.h"
#include "patchengine/apply.h"
#include "tools/edit_locks.h"
#include "tools/registration.h"
#include "tools/replace_lines.h"
#include "tools/result.h"
#include "tools/v2_read.h"

namespace nuvra::tools {

namespace bj = boost::json;

namespace {

// Wraps any error into the unexpected side of EditResult, so every failure path returns the same
// form.
std::unexpected<EditError> Failed(EditError e) { return std::unexpected<EditError>(std::move(e)); }

// Copies only the engine's code and message, so no engine error type travels past this point.
patchFailedError FromEngine(const patchengine::Error& e) { return {e.Code, e.Message}; }

// Builds one file's entry of the "files" array; destination_path appears only when DestPath is
// non-empty, so an added or updated file without a move has no such key.
bj::object FileResultJson(const patchengine::FileResult& fr) {
  bj::object o;
  o["action"] = std::string(patchengine::ToString(fr.Action));
  o["path"] = fr.Path;
  if (!fr.DestPath.empty()) o["destination_path"] = fr.DestPath;
  o["old_version"] = fr.OldVersion;
  o["new_version"] = fr.NewVersion;
  o["additions"] = fr.Additions;
  o["deletions"] = fr.Deletions;
  return o;
}

// A missing report (a bad range, an originalCode mismatch) passes its error straight through as a
// plain error. A report with Success false becomes editRejectedError and keeps the report, so the
// answer can show whether the rollback ran.
EditResult RunLines(const Deps& deps, const EditInput& in) {
  auto report = replaceWorkspaceFileLines(deps, in.path, in.startLine, in.endLine, in.content,
                                          in.originalCode, in.fuzzyMatch);
  if (!report) return Failed(report.error());
  if (!report->Success) {
    return Failed(editRejectedError{
        fmt::format("Lines {}-{} were NOT changed in {} \u2014 edit rejected by safe-edit validation.",
                    in.startLine, in.endLine, in.path),
        std::move(*report)});
  }
  bj::object out;
  out["message"] = fmt::format("Lines {}-{} replaced successfully in {}", in.startLine, in.endLine, in.path);
  out["report"] = editengine::ToJson(*report);
  return out;
}

EditResult RunPatch(const base::Context& ctx, const Deps& deps, const EditInput& in) {
  auto parsed = patchengine::Parse(in.patch);
  // A parse failure returns before any path is resolved or locked.
  if (!parsed) return Failed(FromEngine(parsed.error()));

  // Paths the sandbox refuses stay unlocked: the engine refuses them itself.
  std::vector<std::string> paths;
  // Both the source and any move destination are locked; a path ResolveWrite refuses is skipped
  // here rather than failing the call.
  for (const auto& op : parsed->Ops) {
    if (auto r = deps.ResolveWrite(op.Path)) paths.push_back(std::move(*r));
    if (op.MoveTo.empty()) continue;
    if (auto r = deps.ResolveWrite(op.MoveTo)) paths.push_back(std::move(*r));
  }
  Held locks(lockWorkspaceEditsWithAncestors(true, paths));

  // Without a language server the hook stays empty and moves rewrite no importers.
  patchengine::BeforeRenameHook hook;
  if (deps.LSP) hook = lsp::lspBeforeRenameHook(deps.LSP.get());
  // Captures deps by reference, which holds only because Apply finishes before this function
  // returns.
  const patchengine::Resolver resolver = [&deps](const std::string& p) { return deps.ResolveWrite(p); };
  patchengine::ExpectedVersions expected;
  // Absent expected_versions leaves the map empty.
  if (in.expected_versions) expected.insert(in.expected_versions->begin(), in.expected_versions->end());

  auto applied = patchengine::Apply(ctx, in.patch, expected, in.fuzzy, resolver, hook);
  if (!applied) return Failed(FromEngine(applied.error()));

  bj::array list;
  // Totals over all files; for +2/-1, +1/-1 and +2/-0 the summary reads additions 5 and deletions
  // 2 with files_changed 3.
  std::int64_t additions = 0, deletions = 0;
  for (const auto& fr : applied->Files) {
    list.push_back(FileResultJson(fr));
    additions += fr.Additions;
    deletions += fr.Deletions;
  }
  bj::object summary;
  summary["additions"] = additions;
  summary["deletions"] = deletions;
  summary["files_changed"] = static_cast<std::int64_t>(applied->Files.size());
  // Keys ascending, as every result map of the tools.
  bj::object out;
  out["diff"] = std::move(applied->Diff);
  out["diff_truncated"] = applied->DiffTruncated;
  out["files"] = std::move(list);
  out["status"] = "success";
  out["summary"] = std::move(summary);
  return out;
}

}  // namespace

// Built once as a function-local static and returned by reference; editToolAnswer recognises it by
// its kind.
const base::Error& errUnknownEditOperation() {
  static const base::Error e(kUnknownEditOperation, "Unknown edit operation. Use lines or patch.");
  return e;
}

// Picks the text by the variant's alternative: a patch failure reads as "CODE: message".
std::string EditErrorText(const EditError& e) {
  if (const auto* r = std::get_if<editRejectedError>(&e)) return r->Message;
  if (const auto* p = std::get_if<patchFailedError>(&e)) return p->text();
  return std::get<base::Error>(e).message();
}

EditResult runEditWorkspace(const base::Context& ctx, const Deps& deps, const EditInput& in) {
  Held mutation(lockWorkspaceMutation());
  // Either a missing config manager or a null config gives the same "No workspace folder is open"
  // error.
  config::ConfigPtr cfg = deps.Cfg ? deps.Cfg->Get() : nullptr;
  if (!cfg || cfg->WorkspaceRoot.empty()) return Failed(base::Error("No workspace folder is open"));

  std::string op = in.operation;
  // Example: empty operation with patch "garbage" runs the patch; no patch runs lines. Any other
  // non-empty operation, such as "Patch", is compared exactly and falls through to the
  // unknown-operation error.
  if (op.empty()) op = in.patch.empty() ? "lines" : "patch";
  if (op == "lines") return RunLines(deps, in);
  // Only the patch path is guarded; an exception from the lines path propagates to the caller.
  if (op == "patch") {
    // Nothing below throws by design; an allocation failure or a library
    // exception still answers in the patch's own shape.
    try {
      return RunPatch(ctx, deps, in);
    } catch (const std::exception& ex) {
      return Failed(patchFailedError{"UNEXPECTED", ex.what()});
    }
  }
  return Failed(errUnknownEditOperation());
}

EditResult V2EditWorkspace(const base::Context& ctx, const Deps& deps, const bj::object& args) {
  // Missing keys and non-string values both read as the empty string.
  auto text = [&](const char* key) -> std::string {
    auto* v = args.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  // True only for a JSON boolean true; the string "true" counts as false.
  auto flag = [&](const char* key) {
    auto* v = args.if_contains(key);
    return v && v->is_bool() && v->get_bool();
  };
  EditInput in;
  // An operation other than the two known names is dropped, so runEditWorkspace infers it from the
  // patch.
  if (std::string op = text("operation"); op == "lines" || op == "patch") in.operation = std::move(op);
  in.path = text("path");
  in.content = text("content");
  in.originalCode = text("originalCode");
  in.patch = text("patch");
  in.fuzzy = flag("fuzzy");
  in.fuzzyMatch = flag("fuzzyMatch");
  in.startLine = v2InputInt(args, "startLine");
  in.endLine = v2InputInt(args, "endLine");
  if (auto* v = args.if_contains("expected_versions"); v && v->is_object()) {
    std::map<std::string, std::string> m;
    for (const auto& kv : v->get_object())
      m[std::string(kv.key())] = kv.value().is_string() ? std::string(kv.value().get_string()) : std::string();
    in.expected_versions = std::move(m);
  }
  return runEditWorkspace(ctx, deps, in);
}

mcp::CallToolResult patchErrorResult(const patchengine::Error& err) {
  // After a rollback that did not complete, "no files were modified" would
  // be false; the agent is told to look before retrying.
  const std::string note =
      err.Code == patchengine::kRollbackFailed
          ? "NOTE: the rollback of this failed patch did not complete; the files named above may hold patched "
            "content. Re-read them before retrying."
          : "NOTE: no files were modified by this failed patch; files may have been read to validate context. "
            "Re-read the affected file(s), correct the reported issue, and retry.";
  std::string block = "=== APPLY_PATCH BEGIN ===\nstatus: error\nerror_code: " + err.Code +
                      "\nmessage: " + err.Message + "\n" + note + "\n=== APPLY_PATCH END ===";
  return ErrorResult(block);
}

// A plain error is reported as an engine error with code "UNEXPECTED" and its own text.
mcp::CallToolResult patchErrorResult(const base::Error& err) {
  return patchErrorResult(patchengine::Error{"UNEXPECTED", err.message()});
}

// Routes each failure: a rejection becomes a JSON error result with message and report, a patch
// failure the APPLY_PATCH block, the unknown operation an error result with its text, and every
// other plain error the call's own error.
base::Result<mcp::CallToolResult> editToolAnswer(const base::Context& ctx, EditResult outcome) {
  if (!outcome) {
    EditError& e = outcome.error();
    if (auto* r = std::get_if<editRejectedError>(&e)) {
      bj::object body;
      body["message"] = r->Message;
      body["report"] = editengine::ToJson(r->Report);
      return ErrorResult(JSONText(body));
    }
    if (auto* p = std::get_if<patchFailedError>(&e))
      return patchErrorResult(patchengine::Error{p->Code, p->Message});
    base::Error& plain = std::get<base::Error>(e);
    // Compares the kind by address against the one kUnknownEditOperation object.
    if (plain.kind() == &kUnknownEditOperation) return ErrorResult(plain.message());
    return base::Fail(std::move(plain));
  }
  // Only a patch result has both "files" and "status", so a line edit attaches no meta; three
  // patched files attach "3 file(s) patched".
  if (const auto* files = outcome->if_contains("files"); files && outcome->contains("status")) {
    attachToolMeta(ctx, bj::object{{"resolved", fmt::format("{} file(s) patched", files->as_array().size())}});
  }
  return TextResult(JSONText(*outcome));
}

}  // namespace nuvra::tools
