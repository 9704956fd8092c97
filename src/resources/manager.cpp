/*
 * Finds skill and agent names by listing folders with opendir and stat, and keeps one workspace
 * root behind a mutex. Each Manager accessor copies the root under the lock and works on the copy,
 * so one scan or path uses a single root even while SetRoot runs. Scan joins paths raw, while the
 * path getters use platform::Join.
 */
#include "resources/manager.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/paths.h"

namespace nuvra::resources {

namespace {

struct DirEntry {
  std::string name;
  bool dir = false;
  bool regular = false;
};

// Joins without cleaning, so an empty root stays relative.
std::string JoinRaw(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

// The entries of a folder sorted by name (symbolic links followed); empty
// when the folder cannot be read.
std::vector<DirEntry> List(const std::string& dir) {
  std::vector<DirEntry> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // stat follows symbolic links, so a link to a folder counts as a folder; an entry that cannot
    // be stat'ed, such as a dangling link, is skipped.
    if (stat(JoinRaw(dir, name).c_str(), &st) != 0) continue;
    out.push_back({name, S_ISDIR(st.st_mode), S_ISREG(st.st_mode)});
  }
  closedir(d);
  // Sorted with std::string's operator<, so the result does not depend on readdir's order.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

bool HasSkillFile(const std::string& dir) {
  struct stat st{};
  // A folder named SKILL.md fails S_ISREG and does not count.
  return stat(JoinRaw(dir, "SKILL.md").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "<name>" of a regular file "<name>.md" with a non-empty name.
bool MarkdownName(const DirEntry& e, std::string& name) {
  // The size check rejects a bare ".md", which would give an empty name.
  if (!e.regular || e.name.size() <= 3 || !e.name.ends_with(".md")) return false;
  name = e.name.substr(0, e.name.size() - 3);
  return true;
}

}  // namespace

ScanResult Scan(const std::string& root) {
  ScanResult r;
  const std::string skills = JoinRaw(root, "skills");
  for (const auto& e : List(skills))
    if (e.dir && HasSkillFile(JoinRaw(skills, e.name))) r.skills.push_back(e.name);

  const std::string agents = JoinRaw(root, "agents");
  for (const auto& e : List(agents)) {
    std::string name;
    if (MarkdownName(e, name)) {
      r.agents.push_back(name);
      continue;
    }
    if (!e.dir) continue;
    const std::string folder = JoinRaw(agents, e.name);
    // Only one level inside an agent folder is read: a deeper folder such as "deeper/more" is
    // neither a .md file nor holds SKILL.md, so it is ignored.
    for (const auto& inner : List(folder)) {
      if (MarkdownName(inner, name))
        r.agents.push_back(e.name + "/" + name);
      else if (inner.dir && HasSkillFile(JoinRaw(folder, inner.name)))
        r.agents.push_back(e.name + "/" + inner.name);
    }
  }
  return r;
}

Manager::Manager(std::string root) : root_(std::move(root)) {}

void Manager::SetRoot(std::string root) {
  std::lock_guard<std::mutex> lock(mu_);
  root_ = std::move(root);
}

std::string Manager::Root() const {
  std::lock_guard<std::mutex> lock(mu_);
  return root_;
}

std::string Manager::SkillsPath() const { return platform::Join(Root(), "skills"); }

std::string Manager::AgentsPath() const { return platform::Join(Root(), "agents"); }

// Root() is read once, so the whole scan sees a single root.
ScanResult Manager::Scan() const { return resources::Scan(Root()); }

}  // namespace nuvra::resources
