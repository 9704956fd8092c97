// Temporary files that a writer killed between creating and renaming them
// leaves behind. Every writer of the data and configuration folders names
// its temporary file after one fixed pattern; at start those files are
// removed, and nothing else.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::cmd {

// A file left this long is no longer being written by a live process.
inline constexpr std::chrono::minutes kStaleTempAge{10};

// True for the names the writers give their temporary files:
// ".workspaces-*.tmp" (the registry), ".state.json.tmp-*.tmp" (the run
// state), ".config-*.tmp" (the configuration file), ".protect-*.key.tmp"
// (the protection key) and ".resource-state-*.tmp" (the resource gate), the
// star a non-empty run of lower-case letters and digits.
bool IsStaleTempName(std::string_view name);

// Removes from each folder (not below it) the regular files with such names
// whose modification time is older than min_age before now; links and
// folders are left alone, as is anything that cannot be read. Returns the
// paths removed.
std::vector<std::string> SweepStaleTempFiles(
    const std::vector<std::string>& folders,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
    std::chrono::system_clock::duration min_age = kStaleTempAge);

}  // namespace nuvra::cmd
