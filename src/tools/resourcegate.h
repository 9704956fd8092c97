// The on/off record of the skills and agents of one data folder, kept in
// <dataFolder>/resource-state.json. One gate per data folder in the process
// (SharedResourceGate); a name the record does not hold counts as on.
//
// The file is read once, when the gate is made; from then on the gate's
// memory is authoritative and every change rewrites the whole file.
// Thread contract: thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "base/error.h"

namespace nuvra::tools {

inline constexpr std::string_view kResourceStateFileName = "resource-state.json";
inline constexpr std::string_view kSkillKind = "skill";
inline constexpr std::string_view kAgentKind = "agent";

struct ResourceStateFile {
  std::map<std::string, bool> Skills;
  std::map<std::string, bool> Agents;

  static std::string_view json_name(std::string_view member);
};
BOOST_DESCRIBE_STRUCT(ResourceStateFile, (), (Skills, Agents))

class ResourceGate {
 public:
  // A gate over the state file at `path`, empty; SharedResourceGate loads it.
  explicit ResourceGate(std::string path);
  ResourceGate(const ResourceGate&) = delete;
  ResourceGate& operator=(const ResourceGate&) = delete;

  // False only for a name switched off under kind "skill" or "agent".
  bool Enabled(std::string_view kind, std::string_view name) const;
  // Records the flag and saves the file. Kinds other than "skill" and
  // "agent" give the invalid-argument error. On any error the state in
  // memory is what it was before.
  base::Status Set(std::string_view kind, const std::string& name, bool enabled);
  // Like Set for every name, with one save (also for an empty list).
  base::Status SetMany(std::string_view kind, const std::vector<std::string>& names, bool enabled);
  // Exactly the keys "skill" and "agent", each a copy of its table.
  std::map<std::string, std::map<std::string, bool>> Snapshot() const;

  const std::string& path() const { return path_; }

 private:
  friend std::shared_ptr<ResourceGate> SharedResourceGate(const std::string& dataFolder);
  // Takes up the file's tables; a missing, unreadable or malformed file
  // leaves both empty.
  void load();
  base::Status saveLocked();

  mutable std::mutex mu;
  const std::string path_;
  ResourceStateFile state;  // guarded by mu
};

// The gate of the data folder (path cleaned lexically; "" is "."), made and
// loaded on first use. Never fails.
std::shared_ptr<ResourceGate> SharedResourceGate(const std::string& dataFolder);

// Enabled of the gate; true when there is no gate.
bool ResourceEnabled(const ResourceGate* gate, std::string_view kind, std::string_view name);

}  // namespace nuvra::tools
