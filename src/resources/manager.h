// The resource root of one workspace server and the scan of the skill and
// agent folders under it.
// Thread contract: Manager is thread-safe; SetRoot may race with readers,
// which see either the old root or the new one.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nuvra::resources {

struct ScanResult {
  std::vector<std::string> skills;  // folder names under <root>/skills holding SKILL.md
  std::vector<std::string> agents;  // "<name>" and "<folder>/<name>" under <root>/agents
};

// Skill names are the folders directly under <root>/skills that hold a
// regular file SKILL.md. Agent names are <name> for every <name>.md directly
// under <root>/agents, and <folder>/<name> for every <name>.md and for every
// folder <name> holding a regular SKILL.md directly under <root>/agents/<folder>.
// Entries come sorted by name, as the folder listing gives them; a missing
// or unreadable folder counts as empty. The root is joined as given, so an
// empty root looks under the working directory.
ScanResult Scan(const std::string& root);

class Manager {
 public:
  explicit Manager(std::string root);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetRoot(std::string root);
  std::string Root() const;
  // The root joined with "skills" / "agents" and cleaned ("" gives the
  // relative "skills" / "agents").
  std::string SkillsPath() const;
  std::string AgentsPath() const;
  // Scan of the current root.
  ScanResult Scan() const;

 private:
  mutable std::mutex mu_;
  std::string root_;  // guarded by mu_
};

}  // namespace nuvra::resources
