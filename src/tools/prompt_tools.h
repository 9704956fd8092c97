// The fixed prompts of every workspace server (execute-devplan,
// troubleshoot, verify) and the project-instruction resources and tool
// (agents://instructions, get_project_instructions, devplan://current).
// Thread contract: the handlers are thread-safe and read from disk per call.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "mcp/server.h"
#include "tools/deps.h"

namespace nuvra::tools {

inline constexpr std::string_view kFixedPromptNames[] = {"execute-devplan", "troubleshoot", "verify"};
bool isFixedPromptName(std::string_view name);

void RegisterPromptTools(mcp::Server& server, Deps& deps);
// The message of a fixed prompt for these arguments (missing reads as "").
mcp::GetPromptResult fixedPromptResult(std::string_view prompt,
                                       const std::map<std::string, std::string>& args);

void RegisterResourceTools(mcp::Server& server, Deps& deps);
// The merged AGENTS.md guidance applying to a workspace-relative path.
base::Result<std::string> readAgentInstructions(const Deps& deps, std::string_view path);
base::Result<std::string> readDevplan(const Deps& deps);

inline constexpr std::size_t kMaxInstructionFileBytes = 131072;
inline constexpr std::size_t kMaxInstructionBytes = 524288;

}  // namespace nuvra::tools
