/*
 * Finds skill and agent markdown files under the configured resource folders and keeps the
 * server's resources, prompts and tools in step with them. ScanBases turns a folder into scan
 * bases, Matches expands them with the small glob in Expand and orders the hits by full path, and
 * each Refresh reads and parses every hit, drops duplicate names, asks the gate which survivors
 * are enabled and then reconciles against what it registered last time. Scanning runs without a
 * lock; reconciling runs under refreshMu_, and the metadata table is swapped whole under mu_.
 */
#include "tools/skill_registry.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <boost/json.hpp>

#include "base/strings.h"
#include "logging/logging.h"
#include "platform/paths.h"
#include "resources/frontmatter.h"
#include "resources/manager.h"
#include "tools/prompt_tools.h"
#include "tools/registration.h"
#include "tools/resource_texts.h"
#include "tools/resourcegate.h"
#include "tools/result.h"

namespace nuvra::tools {

namespace bj = boost::json;

namespace {

std::string JoinRel(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

bool MatchesElement(const std::string& element, const std::string& name) {
  if (element == "*") return true;
  if (element == "*.md") return name.size() >= 3 && name.ends_with(".md");
  return element == name;
}

// The entries of one folder except "." and "..", in byte order; hidden names are kept, and a
// folder that cannot be opened gives an empty list rather than an error.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Matches pattern element i inside dir, where rel is dir as seen from the scan base, and appends
// each full match to out; recursion goes one level per element, so a three-element pattern never
// looks deeper than three levels.
void Expand(const std::string& dir, const std::string& rel, const std::vector<std::string>& pattern, std::size_t i,
            std::vector<std::string>& out) {
  const std::string& element = pattern[i];
  const bool last = i + 1 == pattern.size();
  std::vector<std::string> candidates;
  // A literal element is tested by its path alone, without listing the folder.
  if (element.find('*') == std::string::npos) {
    candidates.push_back(element);  // literal: compared exactly, case included
  } else {
    for (auto& n : Names(dir))
      if (MatchesElement(element, n)) candidates.push_back(std::move(n));
  }
  for (const auto& n : candidates) {
    const std::string path = platform::Join(dir, n);
    struct stat st{};
    // The last element uses lstat, so a symbolic link counts even when its target is missing;
    // inner elements use stat, so a link to a folder is descended like a folder.
    if (last) {
      if (::lstat(path.c_str(), &st) == 0) out.push_back(JoinRel(rel, n));
      continue;
    }
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) Expand(path, JoinRel(rel, n), pattern, i + 1, out);
  }
}

// Strips every leading and trailing '/', e.g. "/res/skills/" becomes "res/skills"; a string of
// only slashes becomes empty.
std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.front() == '/') s.erase(s.begin());
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

struct Scan {
  ResourceScanBase where;
  std::string skillsRoot;  // relative roots: the folder the resources must stay in
};

// Where to look: an absolute resource folder itself, else the relative
// folder below every workspace root (empty when there is none).
std::vector<Scan> ScanBases(const Deps& d, const std::string& folder, const std::vector<std::vector<std::string>>& patterns) {
  std::vector<Scan> out;
  if (platform::IsAbs(folder)) {
    // An absolute folder is the base itself, with no prefix and no skillsRoot, giving one base per
    // pattern however many workspaces are open.
    for (const auto& p : patterns) out.push_back({{folder, "", p}, ""});
    return out;
  }
  // Example: "res/skills/" under two roots with one pattern gives two bases with prefix
  // "res/skills"; with no roots the result is empty and the caller skips the refresh.
  const std::string prefix = TrimSlashes(platform::ToSlash(folder));
  for (const auto& root : d.Roots())
    for (const auto& p : patterns) out.push_back({{root, prefix, p}, platform::Join(root, prefix)});
  return out;
}

// scan points into the bases vector, which must outlive every Match made from it.
struct Match {
  const Scan* scan;
  std::string rel;
  std::string full;  // sort key
};

std::vector<Match> Matches(const std::vector<Scan>& bases) {
  std::vector<Match> out;
  for (const auto& b : bases)
    for (auto& rel : expandResourceGlob(b.where))
      out.push_back({&b, rel, platform::ToSlash(platform::Join(b.where.base, rel))});
  // Path order settles every later tie: the earlier path keeps a duplicate name and a contested
  // tool name, and stable_sort keeps scan order when two bases reach the same file.
  std::stable_sort(out.begin(), out.end(), [](const Match& a, const Match& b) { return a.full < b.full; });
  return out;
}

// A missing arguments value, a non-object or a non-string "input" all give an empty string.
std::string InputOf(const mcp::CallToolRequest& req) {
  if (!req.arguments.is_object()) return "";
  const auto* v = req.arguments.as_object().if_contains("input");
  if (!v || !v->is_string()) return "";
  return std::string(v->as_string());
}

// Input that is empty or only whitespace leaves the text unchanged, so a call without a task
// returns the bare instructions.
std::string WithTask(std::string text, const mcp::CallToolRequest& req) {
  const std::string raw = InputOf(req);
  const std::string_view input = base::TrimSpace(raw);
  if (!input.empty()) {
    text += texts::kTaskHeading;
    text += input;
  }
  return text;
}

// One string property, "input", with nothing marked required, so a call without arguments is
// valid.
bj::object InputSchema() {
  return bj::object{{"type", "object"}, {"properties", bj::object{{"input", bj::object{{"type", "string"}}}}}};
}

mcp::GetPromptResult PromptResult(const std::string& description, const std::string& text) {
  mcp::GetPromptResult r;
  r.description = description;
  mcp::PromptMessage m;
  m.content = mcp::TextContent(text);
  r.messages.push_back(std::move(m));
  return r;
}

}  // namespace

std::vector<std::string> expandResourceGlob(const ResourceScanBase& scan) {
  std::vector<std::string> out;
  if (scan.pattern.empty()) return out;
  const std::string start = scan.prefix.empty() ? scan.base : platform::Join(scan.base, scan.prefix);
  // Expansion starts at base joined with prefix, but rel starts as the prefix, so returned paths
  // still begin with it, e.g. "res/skills/a/SKILL.md" relative to a workspace root.
  Expand(start, scan.prefix, scan.pattern, 0, out);
  std::sort(out.begin(), out.end());
  return out;
}

// Only the last folder counts: "a/SKILL.md" gives "a", "x/y/SKILL.md" gives "y", and a path with
// no separator gives ".".
std::string skillDir(std::string_view relativePath) {
  const std::string rel = base::ReplaceAll(relativePath, "\\", "/");
  const auto slash = rel.rfind('/');
  if (slash == std::string::npos) return ".";
  return platform::Base(rel.substr(0, slash));
}

// The "/SKILL" strip needs the slash, so a bare "SKILL.md" gives "SKILL".
std::string agentToolBasis(std::string_view relativePath) {
  std::string b = base::ReplaceAll(relativePath, "\\", "/");
  if (b.size() > 2 && b.ends_with(".md")) b.resize(b.size() - 3);
  if (b.ends_with("/SKILL")) b.resize(b.size() - 6);
  return b;
}

std::string buildAgentPromptText(std::string_view body) { return std::string(texts::kAgentPreamble) + std::string(body); }

// Serves both the prompt, built once at registration, and the plain skill tool, built on each call
// from the description and body read then.
std::string buildSkillInstructionText(std::string_view name, std::string_view description, std::string_view body) {
  return fmt::format("你现在将执行一个 skill：「{}」。\n\n技能说明：{}\n\n以下是该 skill 的操作说明，请严格按其步骤执行：\n\n---\n\n{}",
                     name, description, body);
}

// Letters, digits and "-._~" pass through; any other byte, each byte of a multi-byte UTF-8
// character included, becomes '%' and two upper-case hex digits, e.g. a space becomes %20 and '/'
// becomes %2F.
std::string skillURI(std::string_view name) {
  std::string out = "skill://";
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// ---- skills ----

SkillRegistry::SkillRegistry(mcp::Server* server, Deps* deps) : srv_(server), d_(deps) {}

// A copy taken under mu_, so callers never see a table mid-swap.
std::map<std::string, tools::SkillMeta> SkillRegistry::SkillMeta() const {
  std::lock_guard<std::mutex> lock(mu_);
  return meta_;
}

void SkillRegistry::replaceMeta(std::map<std::string, tools::SkillMeta> meta) {
  std::lock_guard<std::mutex> lock(mu_);
  meta_ = std::move(meta);
}

void SkillRegistry::Refresh() {
  // A registry built without a server, deps or resource manager does nothing on refresh.
  if (!srv_ || !d_ || !d_->ResourceManager) return;
  auto bases = ScanBases(*d_, d_->ResourceManager->SkillsPath(), {{"*", "SKILL.md"}});
  if (bases.empty()) {
    logging::Warn("[registerSkillTools] No scan base available (no workspace folder open); skipping skill registration");
    return;
  }
  std::vector<std::shared_ptr<const SkillInfo>> found;  // scan order
  // byName keeps one skill per frontmatter name, first in path order; meta also lists skills the
  // gate will turn off, but never a skipped duplicate.
  std::map<std::string, std::shared_ptr<const SkillInfo>> byName;
  std::map<std::string, tools::SkillMeta> meta;
  for (const auto& m : Matches(bases)) {
    auto text = resources::ReadResourceFile(platform::Join(m.scan->where.base, m.rel), resources::kMaxResourceFileBytes, true);
    if (!text) {
      logging::Warn("[registerSkillTools] Skipping {}: {}", m.rel, text.error().message());
      continue;
    }
    auto fm = resources::ParseFrontmatter(*text);
    if (!fm) {
      logging::Warn("[registerSkillTools] Skipping {}: missing or invalid frontmatter (need name + description)", m.rel);
      continue;
    }
    if (byName.count(fm->Name)) {
      logging::Warn("[registerSkillTools] Duplicate skill name {} at {}; keeping the earlier registration",
                    base::Quote(fm->Name), m.rel);
      continue;
    }
    auto info = std::make_shared<SkillInfo>();
    info->base = m.scan->where.base;
    info->relativePath = m.rel;
    info->name = fm->Name;
    info->description = fm->Description;
    info->body = fm->Body;
    info->entry = fm->Entry;
    info->skillsRoot = m.scan->skillsRoot;
    // When the entry script's digest cannot be pinned, the skill is still registered, with an
    // empty digest, and only a warning is logged.
    if (!info->entry.empty()) {
      auto digest = skillScriptDigest(info->Dir(), info->entry, info->skillsRoot);
      if (digest)
        info->scriptDigest = *digest;
      else
        logging::Warn("[registerSkillTools] Cannot pin executable skill {} integrity: {}", base::Quote(info->name),
                      digest.error().message());
    }
    byName[info->name] = info;
    found.push_back(info);
    meta[skillDir(info->relativePath)] = {info->description, !info->entry.empty()};
  }

  // The lock is taken only after the file reads, so concurrent refreshes may scan together but
  // reconcile one at a time.
  std::lock_guard<std::mutex> lock(refreshMu_);
  // What will be offered: enabled skills (the gate asked about the folder
  // found now), each tool name going to the first skill in path order.
  std::map<std::string, std::string> claimed;  // tool name -> skill name
  std::map<std::string, std::string> winners;  // skill name -> tool name
  for (const auto& info : found) {
    const std::string folder = skillDir(info->relativePath);
    if (!ResourceEnabled(d_->ResourceGate.get(), kSkillKind, folder)) continue;
    // The tool name comes from the folder, not the frontmatter name, so distinct folders can
    // collide after sanitizing, e.g. "a b" and "a_b".
    const std::string tool = "skill__" + sanitizeToolName(folder);
    if (auto it = claimed.find(tool); it != claimed.end()) {
      logging::Warn("[registerSkillTools] Skipping skill {}: tool {} already belongs to skill {}", base::Quote(info->name),
                    tool, base::Quote(it->second));
      continue;
    }
    claimed[tool] = info->name;
    winners[info->name] = tool;
  }
  // Never removes a name this refresh hands to some winner, so dropping or renaming an old
  // registration cannot take away a tool another skill now owns or has just been given.
  auto removeTool = [&](const std::string& tool) {
    if (!claimed.count(tool)) srv_->RemoveTools({tool});
  };
  // First pass: each earlier registration that is not a winner now loses its resource, prompt and
  // tool; a name still found on disk is logged as disabled, a vanished one as no longer matching.
  for (auto it = registered_.begin(); it != registered_.end();) {
    const std::string name = it->first;
    if (winners.count(name)) {
      ++it;
      continue;
    }
    srv_->RemoveResources({skillURI(name)});
    // A fixed prompt name was never registered by a skill, so removing it would delete the
    // built-in prompt.
    if (!isFixedPromptName(name)) srv_->RemovePrompts({name});
    removeTool(it->second.toolName);
    if (byName.count(name))
      logging::Info("[registerSkillTools] Skill {} disabled by operator; unregistered", base::Quote(name));
    else
      logging::Info("[registerSkillTools] Unregistered skill {} ({} no longer matches configured skill roots)",
                    base::Quote(name), it->second.info->relativePath);
    it = registered_.erase(it);
  }
  replaceMeta(std::move(meta));

  for (const auto& info : found) {
    auto w = winners.find(info->name);
    if (w == winners.end()) continue;
    const std::string& tool = w->second;
    auto reg = registered_.find(info->name);
    if (reg != registered_.end()) {
      const SkillInfo& old = *reg->second.info;
      // The body is not compared, so a body-only edit keeps the prompt text captured earlier,
      // while the resource and the plain tool read the file on every use.
      if (old.relativePath == info->relativePath && old.description == info->description && old.entry == info->entry &&
          old.scriptDigest == info->scriptDigest && reg->second.toolName == tool)
        continue;
      if (reg->second.toolName != tool) removeTool(reg->second.toolName);
    }
    registered_[info->name] = {info, tool};

    const std::string name = info->name;
    mcp::Resource res;
    res.uri = skillURI(name);
    res.name = name;
    res.title = name;
    res.description = info->description;
    res.mime_type = "text/markdown";
    // The handler shares ownership of the SkillInfo and rereads the file, with the size limit, on
    // each request.
    srv_->AddResource(res, [info](const base::Context&, const std::string& uri) -> base::Result<mcp::ReadResourceResult> {
      auto text = resources::ReadResourceFile(platform::Join(info->base, info->relativePath),
                                              resources::kMaxResourceFileBytes, true);
      if (!text)
        return base::Failf("Failed to read skill {} ({}): {}", base::Quote(info->name), info->relativePath,
                           text.error().message());
      return mcp::ReadResourceResult{{{uri, "text/markdown", std::move(*text), std::nullopt}}};
    });
    if (isFixedPromptName(name)) {
      logging::Warn("[registerSkillTools] Skill {} registers no prompt: the name belongs to a built-in prompt",
                    base::Quote(name));
    } else {
      mcp::Prompt p;
      p.name = name;
      p.description = info->description;
      const std::string text = buildSkillInstructionText(name, info->description, info->body);
      const std::string description = info->description;
      // The prompt answers from copies of the description and text made now, until a later change
      // re-registers it.
      srv_->AddPrompt(p, [description, text](const base::Context&, const std::map<std::string, std::string>&)
                              -> base::Result<mcp::GetPromptResult> { return PromptResult(description, text); });
    }
    if (!info->entry.empty()) {
      registerExecutableSkillTool(*srv_, *d_, tool, info);
    } else {
      mcp::Tool t;
      t.name = tool;
      t.description = resourceToolDescription("[skill] ", info->description);
      t.input_schema = InputSchema();
      (void)registerMonitoredTool(
          *srv_, t, [info](const base::Context&, const mcp::CallToolRequest& req) -> base::Result<mcp::CallToolResult> {
            auto text = resources::ReadResourceFile(platform::Join(info->base, info->relativePath),
                                                    resources::kMaxResourceFileBytes, true);
            if (!text)
              return ErrorResult(fmt::format("Failed to read skill {} ({}): {}", base::Quote(info->name),
                                             info->relativePath, text.error().message()));
            auto fm = resources::ParseFrontmatter(*text);
            if (!fm)
              return ErrorResult(
                  fmt::format("Skill {} no longer has valid frontmatter on disk", base::Quote(info->name)));
            return TextResult(WithTask(buildSkillInstructionText(info->name, fm->Description, fm->Body), req));
          });
    }
    logging::Info("[registerSkillTools] Registered skill {} from {} (tool: {})", base::Quote(name), info->relativePath,
                  tool);
  }
}

std::shared_ptr<SkillRegistry> RegisterSkillTools(mcp::Server& server, Deps& deps) {
  auto reg = std::make_shared<SkillRegistry>(&server, &deps);
  reg->Refresh();
  return reg;
}

// ---- agents ----

AgentRegistry::AgentRegistry(mcp::Server* server, Deps* deps) : srv_(server), d_(deps) {}

std::map<std::string, tools::AgentMeta> AgentRegistry::AgentMeta() const {
  std::lock_guard<std::mutex> lock(mu_);
  return meta_;
}

void AgentRegistry::replaceMeta(std::map<std::string, tools::AgentMeta> meta) {
  std::lock_guard<std::mutex> lock(mu_);
  meta_ = std::move(meta);
}

// Returned as a shared pointer, so a running tool call keeps its entry alive even if a refresh
// replaces or erases it meanwhile.
std::shared_ptr<const AgentRegistry::Entry> AgentRegistry::lookup(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = registered_.find(name);
  return it == registered_.end() ? nullptr : it->second;
}

void AgentRegistry::Refresh() {
  if (!srv_ || !d_ || !d_->ResourceManager) return;
  // Three shapes: a top-level .md file, an .md file one folder down and a SKILL.md two folders
  // down; anything deeper is not scanned.
  auto bases = ScanBases(*d_, d_->ResourceManager->AgentsPath(), {{"*.md"}, {"*", "*.md"}, {"*", "*", "SKILL.md"}});
  if (bases.empty()) {
    logging::Warn("[registerAgentTools] No scan base available (no workspace folder open); skipping agent registration");
    return;
  }
  std::vector<std::shared_ptr<Entry>> found;
  std::set<std::string> names;
  std::map<std::string, tools::AgentMeta> meta;
  std::vector<std::string> foundNames;
  for (const auto& m : Matches(bases)) {
    auto text = resources::ReadResourceFile(platform::Join(m.scan->where.base, m.rel), resources::kMaxResourceFileBytes, true);
    if (!text) {
      logging::Warn("[registerAgentTools] Skipping {}: {}", m.rel, text.error().message());
      continue;
    }
    auto fm = resources::ParseFrontmatter(*text);
    if (!fm) {
      logging::Warn("[registerAgentTools] Skipping {}: missing or invalid frontmatter (need name + description)", m.rel);
      continue;
    }
    if (names.count(fm->Name)) {
      logging::Warn("[registerAgentTools] Duplicate agent name {} at {}; keeping the earlier registration",
                    base::Quote(fm->Name), m.rel);
      continue;
    }
    names.insert(fm->Name);
    auto e = std::make_shared<Entry>();
    e->relativePath = m.rel;
    // Under a relative root the basis is taken below the agents folder, as
    // the panel names agents.
    std::string below = m.rel;
    // Example: with prefix "res/agents", the hit "res/agents/qa/tester.md" becomes "qa/tester.md"
    // and the basis "qa/tester"; absolute roots have an empty prefix and keep the path as found.
    if (!m.scan->where.prefix.empty() && below.starts_with(m.scan->where.prefix + "/"))
      below = below.substr(m.scan->where.prefix.size() + 1);
    e->basis = agentToolBasis(below);
    e->description = fm->Description;
    e->body = fm->Body;
    e->toolName = "agent__" + sanitizeToolName(e->basis);
    found.push_back(e);
    foundNames.push_back(fm->Name);
    meta[e->basis] = {e->description};
  }

  std::lock_guard<std::mutex> refresh(refreshMu_);
  std::map<std::string, std::string> claimed;  // tool -> agent name
  // Winners are later visited in name order, but tool conflicts are settled here in path order.
  std::map<std::string, std::size_t> winners;  // agent name -> index in found
  for (std::size_t i = 0; i < found.size(); ++i) {
    const auto& e = found[i];
    if (!ResourceEnabled(d_->ResourceGate.get(), kAgentKind, e->basis)) continue;
    if (auto it = claimed.find(e->toolName); it != claimed.end()) {
      logging::Warn("[registerAgentTools] Skipping agent {}: tool {} already belongs to agent {}",
                    base::Quote(foundNames[i]), e->toolName, base::Quote(it->second));
      continue;
    }
    claimed[e->toolName] = foundNames[i];
    winners[foundNames[i]] = i;
  }
  auto removeTool = [&](const std::string& tool) {
    if (!claimed.count(tool)) srv_->RemoveTools({tool});
  };
  // Working on a copy lets the server calls below run without mu_, so lookup from tool calls only
  // waits for the brief erase and insert steps.
  std::map<std::string, std::shared_ptr<const Entry>> current;
  {
    std::lock_guard<std::mutex> lock(mu_);
    current = registered_;
  }
  for (const auto& [name, e] : current) {
    if (winners.count(name)) continue;
    if (!isFixedPromptName(name)) srv_->RemovePrompts({name});
    removeTool(e->toolName);
    if (names.count(name))
      logging::Info("[registerAgentTools] Agent {} disabled by operator; unregistered", base::Quote(name));
    else
      logging::Info("[registerAgentTools] Unregistered agent {} ({} no longer matches configured agent roots)",
                    base::Quote(name), e->relativePath);
    std::lock_guard<std::mutex> lock(mu_);
    registered_.erase(name);
  }
  replaceMeta(std::move(meta));

  for (const auto& [name, i] : winners) {
    const auto& e = found[i];
    if (auto it = current.find(name); it != current.end()) {
      // Only path, description and tool name are compared, so a body-only edit keeps the stored
      // entry and both prompt and tool keep the old body.
      if (it->second->relativePath == e->relativePath && it->second->description == e->description &&
          it->second->toolName == e->toolName)
        continue;
      if (it->second->toolName != e->toolName) removeTool(it->second->toolName);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      registered_[name] = e;
    }
    const std::string text = buildAgentPromptText(e->body);
    if (isFixedPromptName(name)) {
      logging::Warn("[registerAgentTools] Agent {} registers no prompt: the name belongs to a built-in prompt",
                    base::Quote(name));
    } else {
      mcp::Prompt p;
      p.name = name;
      p.description = e->description;
      const std::string description = e->description;
      srv_->AddPrompt(p, [description, text](const base::Context&, const std::map<std::string, std::string>&)
                              -> base::Result<mcp::GetPromptResult> { return PromptResult(description, text); });
    }
    mcp::Tool t;
    t.name = e->toolName;
    t.description = resourceToolDescription("[agent] ", e->description);
    t.input_schema = InputSchema();
    // The handler holds a weak pointer and looks the agent up by name on every call, returning an
    // error result once the registry is gone or the agent unregistered; weak_from_this is empty
    // unless a shared_ptr owns the registry, as RegisterAgentTools arranges.
    std::weak_ptr<AgentRegistry> weak = weak_from_this();
    (void)registerMonitoredTool(
        *srv_, t, [weak, name](const base::Context&, const mcp::CallToolRequest& req) -> base::Result<mcp::CallToolResult> {
          auto self = weak.lock();
          auto entry = self ? self->lookup(name) : nullptr;
          if (!entry) return ErrorResult(fmt::format("Agent {} is no longer registered", base::Quote(name)));
          return TextResult(WithTask(buildAgentPromptText(entry->body), req));
        });
    logging::Info("[registerAgentTools] Registered agent {} from {} (tool: {})", base::Quote(name), e->relativePath,
                  e->toolName);
  }
}

std::shared_ptr<AgentRegistry> RegisterAgentTools(mcp::Server& server, Deps& deps) {
  auto reg = std::make_shared<AgentRegistry>(&server, &deps);
  reg->Refresh();
  return reg;
}

}  // namespace nuvra::tools
