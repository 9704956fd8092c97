/*
 * Recognises the temporary-file names the writers use and removes old ones from a list of folders.
 * IsStaleTempName tries each prefix and suffix pair and requires the part between them to be
 * lower-case letters and digits. SweepStaleTempFiles reads each distinct folder once and collects
 * the matching names. It then checks each entry without following links and removes only regular
 * files whose modification time is older than the cutoff.
 */
#include "cmd/sweep.h"

#include <dirent.h>

#include <algorithm>
#include <set>

#include "base/files.h"
#include "platform/paths.h"

namespace nuvra::cmd {

namespace files = base::files;

namespace {

// A name matches when it starts with prefix, ends with suffix and has a non-empty RandomPart
// between them.
struct Pattern {
  std::string_view prefix;
  std::string_view suffix;
};

// Kept in step with the writers: workspace/registry.cpp, state/store.cpp
// (the file layer's default name), config/file.cpp and cmd/startup.cpp,
// secrets/user_key.cpp, tools/resourcegate.cpp.
constexpr Pattern kPatterns[] = {
    {".workspaces-", ".tmp"},
    {".state.json.tmp-", ".tmp"},
    {".config-", ".tmp"},
    {".protect-", ".key.tmp"},
    {".resource-state-", ".tmp"},
};

// Rejects upper case and dots, so ".config-ABC.tmp" and ".config-a.b.tmp" never match.
bool RandomPart(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
  });
}

}  // namespace

bool IsStaleTempName(std::string_view name) {
  for (const auto& p : kPatterns) {
    // This keeps prefix and suffix from overlapping and leaves at least one character between
    // them: ".workspaces-.tmp" is exactly 12 + 4 characters long, so it is skipped.
    if (name.size() <= p.prefix.size() + p.suffix.size()) continue;
    if (!name.starts_with(p.prefix) || !name.ends_with(p.suffix)) continue;
    // Example: ".protect-abc123xyz0.key.tmp" drops the 9-character prefix and the 8-character
    // suffix, which leaves "abc123xyz0".
    if (RandomPart(name.substr(p.prefix.size(), name.size() - p.prefix.size() - p.suffix.size())))
      return true;
  }
  return false;
}

std::vector<std::string> SweepStaleTempFiles(const std::vector<std::string>& folders,
                                             std::chrono::system_clock::time_point now,
                                             std::chrono::system_clock::duration min_age) {
  // The cutoff is in nanoseconds since the epoch so it can be compared directly with Lstat's
  // mtime_ns.
  const auto cutoff = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          (now - min_age).time_since_epoch())
                          .count();
  std::vector<std::string> removed;
  std::set<std::string> seen;
  for (const auto& folder : folders) {
    // The cleaned path is the key, so "data" and "data/" are swept only once; empty entries are
    // skipped.
    if (folder.empty() || !seen.insert(platform::Clean(folder)).second) continue;
    std::vector<std::string> names;
    // A folder that is missing or cannot be opened adds no names and raises no error.
    if (DIR* d = ::opendir(folder.c_str())) {
      while (auto* e = ::readdir(d))
        if (IsStaleTempName(e->d_name)) names.push_back(e->d_name);
      ::closedir(d);
    }
    // Removal starts only after the listing is closed, so the folder is not changed while it is
    // being read.
    for (const auto& name : names) {
      const std::string path = platform::Join(folder, name);
      auto info = files::Lstat(path);
      // Lstat does not follow links, so a link with a matching name is seen as a link and kept. A
      // time equal to the cutoff counts as fresh.
      if (!info || !info->is_regular() || info->mtime_ns >= cutoff) continue;
      // A removal that fails is not reported and is not in the returned list.
      if (files::Remove(path)) removed.push_back(path);
    }
  }
  return removed;
}

}  // namespace nuvra::cmd
