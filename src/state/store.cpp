/*
 * Loads and saves the run state as indented JSON. Members map to lower-camel keys, and FrpEnabled
 * is left out when false. Load turns every failure into the not-found result. Save creates the
 * parent folder, then writes the file atomically with mode 0644.
 */
#include "state/store.h"

#include "base/files.h"
#include "base/json.h"
#include "base/record.h"

namespace nuvra::state {

namespace files = base::files;

std::string_view State::json_name(std::string_view m) {
  if (m == "Enabled") return "enabled";
  if (m == "FrpEnabled") return "frpEnabled";
  // Other members keep their own names.
  return m;
}

bool State::json_omitempty(std::string_view m) { return m == "FrpEnabled"; }

std::pair<State, bool> Store::Load() const {
  std::lock_guard lock(mu);
  auto text = files::ReadFile(path_);
  // Read, parse and decode errors all give the all-false state with found false, so callers cannot
  // tell them apart.
  if (!text) return {State{}, false};
  auto value = base::json::Parse(*text);
  if (!value) return {State{}, false};
  auto st = base::json::Decode<State>(*value);
  if (!st) return {State{}, false};
  return {*st, true};
}

base::Status Store::Save(const State& st) {
  std::lock_guard lock(mu);
  auto slash = path_.find_last_of('/');
  // The parent folder: "." for a bare name, "/" for a file at the root, and a/b for
  // a/b/state.json.
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
  if (auto s = files::MkdirAll(dir, 0755); !s) return s;
  const std::string text = base::json::WriteIndent(base::json::Encode(st));
  // A unique temporary name, flushed before the rename: two processes saving
  // at once each rename a complete file into place.
  files::AtomicWriteOptions opts;
  opts.mode = 0644;
  return files::WriteAtomic(path_, text, opts);
}

}  // namespace nuvra::state
