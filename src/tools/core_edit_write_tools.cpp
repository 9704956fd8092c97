#include "tools/core_edit_write_tools.h"

#include "tools/registration.h"
#include "tools/result.h"
#include "tools/write_core.h"

namespace nuvra::tools {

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
  mcp::Tool write;
  write.name = "write";
  write.description = std::string(kWriteToolDescription);
  AddTool<createFileArgs>(
      server, std::move(write),
      [&deps](const base::Context&, const mcp::CallToolRequest&,
              const createFileArgs& in) -> base::Result<mcp::CallToolResult> {
        auto message = runWriteWorkspace(deps, in.path, in.content, in.overwrite.value_or(false),
                                         in.ignoreIfExists.value_or(false), in.createParentDirs);
        if (!message) return base::Fail(message.error());
        return TextResult(std::move(*message));
      });
}

}  // namespace nuvra::tools
