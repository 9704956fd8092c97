// Executable skills: a skill whose SKILL.md names an `entry` script runs it.
// The script is pinned (SHA-256) when the registry registers the skill; every
// run checks the skill file, the script's place and its digest again, copies
// the verified bytes into a snapshot beside the script and runs the snapshot
// with a filtered environment, the input on standard input, a time limit,
// capped output and a tree kill.
// Thread contract: thread-safe; runs of one skill may overlap (each has its
// own snapshot).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mcp/server.h"
#include "tools/deps.h"

namespace nuvra::tools {

inline constexpr std::size_t kMaxSkillScriptBytes = 1048576;
inline constexpr std::size_t kSkillStdoutCap = 524288;
inline constexpr std::size_t kSkillStderrCap = 65536;
// One environment entry may hold at most this many bytes with its NUL.
inline constexpr std::size_t kMaxEnvEntryBytes = 131072;

// One skill as a refresh found it; never changed once made.
struct SkillInfo {
  std::string base;          // scan base folder
  std::string relativePath;  // SKILL.md below base, forward slashes
  std::string name;
  std::string description;
  std::string body;
  std::string entry;
  std::string scriptDigest;  // empty: no entry, or pinning failed
  // The skills folder the skill must stay inside once links are resolved;
  // empty when the resource root is the user's own absolute folder.
  std::string skillsRoot;
  std::string Dir() const;  // base joined with the folder part of relativePath
};

// Output sink keeping at most `cap` bytes.
struct limitedBuilder {
  std::string b;
  std::size_t cap = 0;
  bool truncated = false;
  std::size_t Write(std::string_view bytes);
};

base::Result<std::string> readSkillScript(const std::string& path);
base::Result<std::string> skillScriptDigest(const std::string& skillDir, const std::string& entry,
                                            const std::string& skillsRoot = {});
struct SkillRunner {
  std::string program;
  std::vector<std::string> args;
};
base::Result<SkillRunner> resolveSkillRunner(const std::string& path);
std::vector<std::string> skillExecutionEnv(const std::vector<std::string>& env, std::string_view platform);
base::Result<std::string> runSkillScriptWithDigest(const base::Context& ctx, const std::string& skillDir,
                                                   const std::string& entry, const std::string& input,
                                                   const std::string& pinnedDigest,
                                                   const std::vector<std::string>& extra,
                                                   const std::string& skillsRoot = {});

// "3m0s", "250ms".
std::string formatDuration(std::chrono::milliseconds d);
// The run limit (180 s); tests shorten it. Not for concurrent use with runs.
void setSkillRunLimitForTest(std::chrono::milliseconds limit);

// The tool "skill__<folder>" running the skill's entry.
void registerExecutableSkillTool(mcp::Server& server, Deps& deps, const std::string& toolName,
                                 std::shared_ptr<const SkillInfo> info);
// The "[skill] " / "[agent] " / "[skill-exec] " description: prefix and the
// first line of the description, cut to 64 characters ("…" at the end).
std::string resourceToolDescription(std::string_view prefix, std::string_view description);

}  // namespace nuvra::tools
