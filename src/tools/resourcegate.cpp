/*
 * Keeps the on/off flags of skills and agents for one data folder in memory behind a mutex and
 * persists them as one JSON file. SharedResourceGate makes one gate per cleaned folder path and
 * loads the file once, under its table lock. From then on Set and SetMany change memory under the
 * gate's lock, rewrite the whole file through an atomic write, and put memory back as it was when
 * that save fails. A file that exists but cannot be read or decoded is renamed to ".bad", so the
 * next save cannot overwrite the user's switches.
 */
#include "tools/resourcegate.h"

#include <boost/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/record.h"
#include "logging/logging.h"
#include "platform/paths.h"

namespace nuvra::tools {

// Gives the two C++ member names their lowercase JSON keys; any other member keeps its own name.
std::string_view ResourceStateFile::json_name(std::string_view member) {
  if (member == "Skills") return "skills";
  if (member == "Agents") return "agents";
  return member;
}

ResourceGate::ResourceGate(std::string path) : path_(std::move(path)) {}

namespace {

// Returning nullptr for any other kind lets SetMany refuse it before state or the file is touched.
std::map<std::string, bool>* TableFor(ResourceStateFile& s, std::string_view kind) {
  if (kind == kSkillKind) return &s.Skills;
  if (kind == kAgentKind) return &s.Agents;
  return nullptr;
}

}  // namespace

void ResourceGate::load() {
  auto text = base::files::ReadFile(path_);
  // A missing file is the normal first run: the gate stays empty and nothing is written or
  // renamed.
  if (!text && text.error().Is(base::kNotExist)) return;
  // Anything else would have the next switch overwrite the user's saved
  // switches: the file is kept aside and the gate starts empty.
  auto setAside = [&](const base::Error& why) {
    const std::string bad = path_ + ".bad";
    logging::Warn("[resource-gate] Cannot load {}: {}; keeping it as {} and starting with every resource enabled",
                  path_, why.message(), bad);
    if (auto st = base::files::Rename(path_, bad); !st)
      logging::Warn("[resource-gate] Cannot keep {} as {}: {}", path_, bad, st.error().message());
  };
  if (!text) return setAside(text.error());
  auto parsed = base::json::Parse(*text);
  if (!parsed) return setAside(parsed.error());
  auto decoded = base::json::Decode<ResourceStateFile>(*parsed);
  if (!decoded) return setAside(decoded.error());
  // Only a fully decoded file replaces the state, so a partly valid file leaves both tables empty.
  std::lock_guard<std::mutex> lock(mu);
  state = std::move(*decoded);
}

bool ResourceGate::Enabled(std::string_view kind, std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu);
  // Picks the table inline because TableFor takes a non-const state and this method is const.
  const std::map<std::string, bool>* table =
      kind == kSkillKind ? &state.Skills : kind == kAgentKind ? &state.Agents : nullptr;
  if (!table) return true;
  auto it = table->find(std::string(name));
  // A name with no entry counts as on; only an explicit false turns it off.
  return it == table->end() || it->second;
}

base::Status ResourceGate::Set(std::string_view kind, const std::string& name, bool enabled) {
  return SetMany(kind, {name}, enabled);
}

base::Status ResourceGate::SetMany(std::string_view kind, const std::vector<std::string>& names, bool enabled) {
  std::lock_guard<std::mutex> lock(mu);
  auto* table = TableFor(state, kind);
  if (!table) return base::Fail(base::Error(base::kInvalidArgument, "invalid argument"));
  // A copy of both tables, restored if the save fails so memory never holds flags the file lacks.
  ResourceStateFile before = state;
  // operator[] inserts or overwrites, so a name repeated in the list just sets the same flag
  // again.
  for (const auto& n : names) (*table)[n] = enabled;
  if (auto st = saveLocked(); !st) {
    state = std::move(before);
    return st;
  }
  return base::Ok();
}

std::map<std::string, std::map<std::string, bool>> ResourceGate::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu);
  return {{std::string(kSkillKind), state.Skills}, {std::string(kAgentKind), state.Agents}};
}

base::Status ResourceGate::saveLocked() {
  // The folder is made before every save because it may not exist yet, for example a nested data
  // folder on the first change.
  if (auto st = base::files::MkdirAll(platform::Dir(path_), 0755); !st) return st;
  // Both tables always appear, in this order, keys sorted (std::map order).
  boost::json::object doc;
  doc["skills"] = base::json::Encode(state.Skills);
  doc["agents"] = base::json::Encode(state.Agents);
  base::files::AtomicWriteOptions opts;
  opts.mode = 0644;
  opts.temp_prefix = ".resource-state-";
  opts.temp_suffix = ".tmp";
  return base::files::WriteAtomic(path_, base::json::WriteIndent(doc), opts);
}

// tableMu stays held across load, so two first callers for one folder get the same gate and the
// file is loaded only once.
std::shared_ptr<ResourceGate> SharedResourceGate(const std::string& dataFolder) {
  static std::mutex tableMu;
  static std::map<std::string, std::shared_ptr<ResourceGate>> sharedResourceGates;  // guarded by tableMu
  std::lock_guard<std::mutex> lock(tableMu);
  // Example: "/d/" and "/x/../d" both clean to the key "/d", while "" and "." share the key ".".
  std::string key = dataFolder.empty() ? std::string(".") : platform::Clean(dataFolder);
  if (auto it = sharedResourceGates.find(key); it != sharedResourceGates.end()) return it->second;
  auto gate = std::make_shared<ResourceGate>(platform::Join(key, kResourceStateFileName));
  gate->load();
  sharedResourceGates.emplace(key, gate);
  return gate;
}

bool ResourceEnabled(const ResourceGate* gate, std::string_view kind, std::string_view name) {
  // A null gate means no gating, so every resource counts as on.
  return gate == nullptr || gate->Enabled(kind, name);
}

}  // namespace nuvra::tools
