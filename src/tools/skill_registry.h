// The skill and agent registries of one workspace server, as the server and
// the hub see them: Refresh brings the registered skill and agent tools in
// line with the resource folders and the resource gate, and the metadata
// tables describe what was found.
//
// Scanning and registering come with the skill and agent tools; until then
// Refresh keeps the tables as they are.
// Thread contract: thread-safe; a refresh replaces a table whole, so readers
// see the old or the new one.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace nuvra::tools {

struct SkillMeta {
  std::string Description;
  bool Executable = false;  // the skill has an executable entry script
};

struct AgentMeta {
  std::string Description;
};

class SkillRegistry {
 public:
  virtual ~SkillRegistry() = default;
  virtual void Refresh() {}
  // Skill name -> metadata, as of the last refresh.
  std::map<std::string, tools::SkillMeta> SkillMeta() const {
    std::lock_guard<std::mutex> lock(mu_);
    return meta_;
  }

 protected:
  void replaceMeta(std::map<std::string, tools::SkillMeta> meta) {
    std::lock_guard<std::mutex> lock(mu_);
    meta_ = std::move(meta);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, tools::SkillMeta> meta_;  // guarded by mu_
};

class AgentRegistry {
 public:
  virtual ~AgentRegistry() = default;
  virtual void Refresh() {}
  // Agent name -> metadata, as of the last refresh.
  std::map<std::string, tools::AgentMeta> AgentMeta() const {
    std::lock_guard<std::mutex> lock(mu_);
    return meta_;
  }

 protected:
  void replaceMeta(std::map<std::string, tools::AgentMeta> meta) {
    std::lock_guard<std::mutex> lock(mu_);
    meta_ = std::move(meta);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, tools::AgentMeta> meta_;  // guarded by mu_
};

}  // namespace nuvra::tools
