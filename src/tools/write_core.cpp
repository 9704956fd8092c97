/*
 * Creates or replaces one workspace file. runWriteWorkspace takes the workspace-wide mutation
 * lock, resolves the path, then locks that path. It checks whether the target exists, makes parent
 * folders if asked and re-verifies the resolved path. It then writes through either an atomic
 * replace or an exclusive create, passing a callback that judges the folder actually opened.
 * V2WriteWorkspace turns loose JSON arguments into one runWriteWorkspace call.
 */
#include "tools/write_core.h"

#include <utility>

#include "base/files.h"
#include "config/manager.h"
#include "platform/paths.h"
#include "tools/atomic_write.h"
#include "tools/edit_locks.h"

namespace nuvra::tools {

namespace files = base::files;

namespace {

// The skip result reads as a success and names the caller's path, not the resolved one.
std::string SkippedMessage(std::string_view path) {
  return "File created successfully: " + std::string(path) + " (skipped, already exists)";
}

base::Error ExistsError(const std::string& resolved) {
  return base::Errorf("File already exists: {}. Use overwrite=true to replace it.", resolved);
}

}  // namespace

base::Result<std::string> runWriteWorkspace(const Deps& deps, std::string_view path,
                                            std::string_view content, bool overwrite,
                                            bool ignoreIfExists,
                                            std::optional<bool> createParentDirs) {
  // Held for the whole call; the per-path locks can only be taken later, once the path is
  // resolved.
  Held mutation(lockWorkspaceMutation());

  // A missing manager, missing config or empty root fails before any path is resolved or touched.
  config::ConfigPtr cfg = deps.Cfg ? deps.Cfg->Get() : nullptr;
  if (!cfg || cfg->WorkspaceRoot.empty()) return base::Failf("No workspace folder is open");

  auto resolved_or = deps.ResolveWrite(path);
  if (!resolved_or) return base::Fail(resolved_or.error());
  const std::string resolved = std::move(*resolved_or);

  Held path_locks(lockWorkspaceEditsWithAncestors(true, {resolved}));

  // Lstat, so a symlink (even a dangling one) counts as an existing target instead of being
  // followed.
  auto st = files::Lstat(resolved);
  if (!st && !st.error().Is(base::kNotExist))
    return base::Fail(base::Wrap(st.error(), "check target {}", resolved));
  if (st) {
    // Tested before overwrite, so ignoreIfExists wins when both are set.
    if (ignoreIfExists) return SkippedMessage(path);
    if (!overwrite) return base::Fail(ExistsError(resolved));
  }

  if (createParentDirs.value_or(true)) {
    // Verified before and after MkdirAll, since the new folders are created along the resolved
    // path and it may have changed in between.
    if (auto v = deps.verifyResolvedWritePath(path, resolved); !v)
      return base::Fail(base::Wrap(v.error(), "write path changed before creating parent directories"));
    if (auto made = files::MkdirAll(platform::Dir(resolved), 0755); !made)
      return base::Fail(made.error());
    if (auto v = deps.verifyResolvedWritePath(path, resolved); !v)
      return base::Fail(base::Wrap(v.error(), "write path changed while creating parent directories"));
  }
  // Runs even when no parents were requested, so every write is checked once more just before
  // opening.
  if (auto v = deps.verifyResolvedWritePath(path, resolved); !v)
    return base::Fail(base::Wrap(v.error(), "write path is no longer inside an allowed workspace root"));

  // The folder the writer opened is judged again where it really is: a link
  // swapped in since the checks above must not place the bytes elsewhere.
  // Its refusal is the sandbox's own, passed on unchanged.
  bool refused = false;
  PlacedCheck placed = [&](const std::string& real_target) -> base::Status {
    auto ok = checkOpenedWritePath(deps.View(), path, real_target);
    // Records whether the sandbox refused, so that error can be returned without the "Failed to
    // create file" wrapper.
    refused = !ok;
    return ok;
  };

  if (overwrite) {
    auto mode = workspaceOverwriteMode(resolved);
    if (!mode) return base::Fail(base::Wrap(mode.error(), "check target permissions {}", resolved));
    if (auto w = writeWorkspaceFileAtomically(resolved, content, *mode, placed); !w) {
      if (refused) return base::Fail(w.error());
      return base::Fail(base::Wrap(w.error(), "Failed to create file: {}", resolved));
    }
  } else if (auto w = createWorkspaceFileExclusive(resolved, content, 0644, placed); !w) {
    if (refused) return base::Fail(w.error());
    if (w.error().Is(base::kExist)) {
      if (ignoreIfExists) return SkippedMessage(path);
      return base::Fail(ExistsError(resolved));
    }
    return base::Fail(base::Wrap(w.error(), "Failed to create file: {}", resolved));
  }
  return "File created successfully: " + std::string(path);
}

base::Result<boost::json::value> V2WriteWorkspace(const Deps& deps, const boost::json::object& args) {
  auto text = [&](const char* key) -> std::string {
    auto it = args.find(key);
    // Missing or non-string values become "", e.g. {"content": 7} writes an empty file.
    if (it == args.end() || !it->value().is_string()) return {};
    return std::string(it->value().get_string());
  };
  auto flag = [&](const char* key) -> std::optional<bool> {
    auto it = args.find(key);
    if (it == args.end() || !it->value().is_bool()) return std::nullopt;
    return it->value().get_bool();
  };
  const std::string path = text("path");
  auto message = runWriteWorkspace(deps, path, text("content"), flag("overwrite").value_or(false),
                                   flag("ignoreIfExists").value_or(false), flag("createParentDirs"));
  if (!message) return base::Fail(message.error());
  boost::json::object out;
  out["message"] = *message;
  out["path"] = path;
  return out;
}

}  // namespace nuvra::tools
