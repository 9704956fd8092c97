/*
 * Registers the edit and write tools, turning their JSON arguments into the inputs of the edit
 * workspace and the write core and their results into tool answers. The json_description functions
 * supply each argument's schema text by member name.
 */
#include "tools/core_edit_write_tools.h"

#include "tools/edit_workspace.h"
#include "tools/registration.h"
#include "tools/result.h"
#include "tools/write_core.h"

namespace nuvra::tools {

// Returns an empty view for a member it does not know, so an unlisted member gets no description.
std::string_view coreEditArgs::json_description(std::string_view member) {
  if (member == "operation") return "Edit operation: lines or patch; inferred from patch when omitted";
  if (member == "path") return "Target file path for operation=lines";
  if (member == "startLine") return "1-based inclusive start line for operation=lines";
  if (member == "endLine") return "1-based inclusive end line for operation=lines";
  if (member == "content") return "Replacement content for operation=lines";
  if (member == "originalCode") return "Exact original content required by Safe Edit unless fuzzyMatch=true";
  if (member == "fuzzyMatch") return "Allow non-exact line matching for operation=lines";
  if (member == "patch") return "Codex-style patch for operation=patch";
  if (member == "expected_versions") return "Optional SHA256 versions returned by read operation=files";
  if (member == "fuzzy") return "Allow indentation-tolerant patch context matching";
  return {};
}

std::string_view createFileArgs::json_description(std::string_view member) {
  if (member == "path") return "The path to the file to create";
  if (member == "content") return "The content to write to the file";
  if (member == "overwrite") return "Whether to overwrite if the file exists";
  if (member == "ignoreIfExists") return "Whether to ignore if the file exists";
  if (member == "createParentDirs")
    return "Whether to create parent directories if they don't exist (default: true)";
  return {};
}

void RegisterCoreEditWriteTools(mcp::Server& server, Deps& deps) {
  mcp::Tool edit;
  edit.name = "edit";
  edit.description = std::string(kEditToolDescription);
  AddTool<coreEditArgs>(
      server, std::move(edit),
      [&deps](const base::Context& ctx, const mcp::CallToolRequest&,
              const coreEditArgs& in) -> base::Result<mcp::CallToolResult> {
        // EditInput is filled by position, so this order must match its member order; a swapped
        // pair of same-typed fields would still compile.
        EditInput args{in.operation, in.path,   in.startLine, in.endLine,         in.content,
                       in.originalCode, in.fuzzyMatch, in.patch, in.expected_versions, in.fuzzy};
        // The edit result is passed to editToolAnswer as is, without being checked here.
        return editToolAnswer(ctx, runEditWorkspace(ctx, deps, args));
      });

  mcp::Tool write;
  write.name = "write";
  write.description = std::string(kWriteToolDescription);
  AddTool<createFileArgs>(
      server, std::move(write),
      [&deps](const base::Context&, const mcp::CallToolRequest&,
              const createFileArgs& in) -> base::Result<mcp::CallToolResult> {
        // Absent overwrite and ignoreIfExists count as false; createParentDirs stays optional and
        // is passed on for the write core to default.
        auto message = runWriteWorkspace(deps, in.path, in.content, in.overwrite.value_or(false),
                                         in.ignoreIfExists.value_or(false), in.createParentDirs);
        // A write error becomes a failed call; on success the core's message is returned as plain
        // text.
        if (!message) return base::Fail(message.error());
        return TextResult(std::move(*message));
      });
}

}  // namespace nuvra::tools
