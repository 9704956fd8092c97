// The services every tool handler of one workspace server closes over, and
// the sandbox methods that every tool path passes through. One Deps per
// server: built by the server, held by reference by its tools, never copied.
// Thread-safe: the sandbox reads the configuration afresh at every call; the
// fields are set before any tool runs (BashOps once, by the bash tool).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "mcp/protocol.h"
#include "tools/sandbox.h"

namespace nuvra::config {
class Manager;
}
namespace nuvra::lsp {
class Manager;
}
namespace nuvra::resources {
class Manager;
}
namespace nuvra::shellx {
class SessionOperations;
}

namespace nuvra::tools {

class ResourceGate;
class BashOperations;
class CommandAnalyzer;
class PolicyEngine;

// What an approval provider is asked about: the command and shell exactly as
// they would run, with the policy engine's risk and reason.
struct ApprovalRequest {
  std::string Command;
  std::string Shell;
  std::string Risk;
  std::string Reason;
};

// Asks a person whether a command may run. The system has no implementation.
class ApprovalProvider {
 public:
  virtual ~ApprovalProvider() = default;
  virtual base::Result<bool> RequestApproval(const base::Context& ctx, const ApprovalRequest& req) = 0;
};

// Calls another tool of the same server (the batch tool's way in).
class BatchCaller {
 public:
  virtual ~BatchCaller() = default;
  virtual base::Result<mcp::CallToolResult> CallTool(const base::Context& ctx, std::string_view name,
                                                     std::string_view raw_arguments) = 0;
};

class Deps {
 public:
  std::shared_ptr<config::Manager> Cfg;
  std::shared_ptr<resources::Manager> ResourceManager;
  std::shared_ptr<lsp::Manager> LSP;
  std::shared_ptr<tools::ResourceGate> ResourceGate;
  std::shared_ptr<shellx::SessionOperations> Sessions;
  std::shared_ptr<tools::BashOperations> BashOps;
  std::shared_ptr<tools::CommandAnalyzer> CommandAnalyzer;
  std::shared_ptr<tools::PolicyEngine> PolicyEngine;
  std::shared_ptr<tools::ApprovalProvider> ApprovalProvider;
  BatchCaller* Batch = nullptr;  // the server itself; outlives its tools
  std::string OutsideAccess;

  // The configuration's workspaceRoot, "" when no configuration is loaded.
  std::string WorkspaceRoot() const;
  std::vector<std::string> Roots() const;
  std::string RootForPath(std::string_view path) const;
  base::Result<std::string> Resolve(std::string_view path) const;
  base::Result<std::string> ResolveWrite(std::string_view path) const;

  // Runs ResolveWrite on the written path again right before a tool acts, and
  // fails with "resolved path changed from %s to %s" when the answer moved.
  base::Status verifyResolvedWritePath(std::string_view written, std::string_view resolved) const;

  // What the sandbox sees now.
  SandboxView View() const;
};

}  // namespace nuvra::tools
