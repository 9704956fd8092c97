// The skill and agent registries of one workspace server. Refresh brings the
// skills and agents offered on the server (resources, prompts and tools) in
// line with the resource folders and the resource gate; the metadata tables
// describe every valid skill and agent found, enabled or not, for the panel.
//
// Files in these folders may come from anyone (a cloned repository under a
// relative resource root): they are read without blocking, regular files
// only, size-checked, and a bad one is logged and passed over.
// Thread contract: thread-safe. Refreshes are serialised; a refresh replaces
// a metadata table whole, so readers see the old or the new one. Handlers
// use only what they were registered with and the file system.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server.h"
#include "tools/deps.h"
#include "tools/skillexec.h"

namespace nuvra::tools {

struct SkillMeta {
  std::string Description;
  bool Executable = false;  // the skill has an executable entry script
};

struct AgentMeta {
  std::string Description;
};

// One base of a resource scan: a folder, a literal path below it and the
// fixed pattern elements after that ("*" any name, "*.md" any name ending
// in ".md", anything else literal).
struct ResourceScanBase {
  std::string base;
  std::string prefix;                 // literal, may be empty; '/' separated
  std::vector<std::string> pattern;   // e.g. {"*", "SKILL.md"}
};
// The matches below base, as paths relative to it with '/' separators,
// sorted. Links to folders count as folders; unreadable folders give nothing.
std::vector<std::string> expandResourceGlob(const ResourceScanBase& scan);

// The folder that holds a SKILL.md path (either separator).
std::string skillDir(std::string_view relativePath);
// reviewer.md -> reviewer, qa/tester.md -> qa/tester, qa/t/SKILL.md -> qa/t.
std::string agentToolBasis(std::string_view relativePath);
std::string buildAgentPromptText(std::string_view body);
std::string buildSkillInstructionText(std::string_view name, std::string_view description, std::string_view body);
// skill://<name>, bytes outside unreserved ASCII percent-encoded.
std::string skillURI(std::string_view name);

class SkillRegistry {
 public:
  SkillRegistry(mcp::Server* server, Deps* deps);
  virtual ~SkillRegistry() = default;
  virtual void Refresh();
  // Skill folder name -> metadata, as of the last refresh.
  std::map<std::string, tools::SkillMeta> SkillMeta() const;

 protected:
  SkillRegistry() = default;  // a registry without a server (tests of callers)
  void replaceMeta(std::map<std::string, tools::SkillMeta> meta);

 private:
  struct Entry {
    std::shared_ptr<const SkillInfo> info;
    std::string toolName;
  };
  mcp::Server* srv_ = nullptr;
  Deps* d_ = nullptr;
  std::mutex refreshMu_;                   // serialises refreshes
  std::map<std::string, Entry> registered_;  // guarded by refreshMu_
  mutable std::mutex mu_;
  std::map<std::string, tools::SkillMeta> meta_;  // guarded by mu_
};

class AgentRegistry : public std::enable_shared_from_this<AgentRegistry> {
 public:
  AgentRegistry(mcp::Server* server, Deps* deps);
  virtual ~AgentRegistry() = default;
  virtual void Refresh();
  // Agent basis -> metadata, as of the last refresh.
  std::map<std::string, tools::AgentMeta> AgentMeta() const;

 protected:
  AgentRegistry() = default;
  void replaceMeta(std::map<std::string, tools::AgentMeta> meta);

 private:
  struct Entry {
    std::string relativePath;
    std::string basis;
    std::string description;
    std::string body;
    std::string toolName;
  };
  std::shared_ptr<const Entry> lookup(const std::string& name) const;
  mcp::Server* srv_ = nullptr;
  Deps* d_ = nullptr;
  std::mutex refreshMu_;
  std::map<std::string, std::shared_ptr<const Entry>> registered_;  // guarded by mu_ (written under refreshMu_ too)
  mutable std::mutex mu_;
  std::map<std::string, tools::AgentMeta> meta_;  // guarded by mu_
};

// A new registry, refreshed once.
std::shared_ptr<SkillRegistry> RegisterSkillTools(mcp::Server& server, Deps& deps);
std::shared_ptr<AgentRegistry> RegisterAgentTools(mcp::Server& server, Deps& deps);

}  // namespace nuvra::tools
