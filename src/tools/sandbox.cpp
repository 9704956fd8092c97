#include "tools/sandbox.h"

#include <sys/stat.h>

#include "base/strings.h"
#include "platform/paths.h"

namespace nuvra::tools {

namespace {

bool ExistsFollowing(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string Quoted(std::string_view s) { return base::Quote(s); }

// A path that exists only in part: resolve the nearest existing ancestor and
// join the missing rest back. Empty when nothing up to "/" resolves.
std::string ResolveExistingPrefix(const std::string& abs_path) {
  if (auto r = platform::EvalSymlinks(abs_path)) return *r;
  std::vector<std::string> rest;
  std::string cur = abs_path;
  while (true) {
    std::string parent = platform::Dir(cur);
    rest.push_back(platform::Base(cur));
    if (parent == cur) return {};
    if (auto r = platform::EvalSymlinks(parent)) {
      std::string out = *r;
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) out = platform::Join(out, *it);
      return out;
    }
    cur = parent;
  }
}

}  // namespace

std::string outsideMode(std::string_view mode) {
  std::string m = base::AsciiLower(base::TrimSpace(mode));
  if (m == kModeDeny || m == kModeWrite) return m;
  return std::string(kModeRead);
}

std::vector<std::string> Roots(const SandboxView& v) {
  std::vector<std::string> roots;
  if (!v.has_config) return roots;
  if (!v.workspace_root.empty()) roots.push_back(v.workspace_root);
  for (const auto& w : v.workspaces) {
    if (w.empty()) continue;
    bool dup = false;
    for (const auto& r : roots) dup = dup || r == w;
    if (!dup) roots.push_back(w);
  }
  return roots;
}

bool containsRoot(std::string_view root, std::string_view path) {
  auto rel = platform::Rel(root, path);
  if (!rel) return false;
  if (*rel == ".") return true;
  if (*rel == ".." || rel->starts_with("../")) return false;
  return true;
}

std::string RootForPath(const SandboxView& v, std::string_view path) {
  std::string best;
  for (const auto& r : Roots(v)) {
    if (containsRoot(r, path) && r.size() > best.size()) best = r;
  }
  return best;
}

bool pathWithinRoot(std::string_view root, std::string_view path) {
  auto abs_root = platform::Abs(root);
  auto abs_path = platform::Abs(path);
  if (!abs_root || !abs_path) return false;
  if (!containsRoot(*abs_root, *abs_path)) return false;
  auto real_root = platform::EvalSymlinks(*abs_root);
  if (!real_root) return true;  // a root that is gone: the lexical answer stands
  std::string real_path = ResolveExistingPrefix(*abs_path);
  if (real_path.empty()) return false;
  return containsRoot(*real_root, real_path);
}

base::Error missingRootError(std::string_view root) {
  return base::Errorf(
      "workspace root {} does not exist on disk (moved, renamed, or deleted) — update it in the "
      "control panel's 工作空间 page, or point the MCP client at another workspace endpoint",
      Quoted(root));
}

base::Result<Candidate> resolveCandidate(const SandboxView& v, std::string_view path) {
  const auto roots = Roots(v);
  const std::string p = platform::ToSlash(path);
  if (platform::IsAbs(p)) {
    Candidate c{platform::Clean(p), false};
    if (roots.empty()) return c;
    bool inside = false;
    for (const auto& r : roots) {
      if (containsRoot(r, c.path) && pathWithinRoot(r, c.path)) {
        inside = true;
        break;
      }
    }
    c.outside = !inside;
    return c;
  }
  if (roots.empty()) return Candidate{platform::Clean(p), false};
  for (const auto& r : roots) {
    std::string joined = platform::Join(r, p);
    if (pathWithinRoot(r, joined) && ExistsFollowing(joined)) return Candidate{joined, false};
  }
  if (!ExistsFollowing(roots.front())) return base::Fail(missingRootError(roots.front()));
  std::string joined = platform::Join(roots.front(), p);
  return Candidate{joined, !pathWithinRoot(roots.front(), joined)};
}

base::Result<std::string> Resolve(const SandboxView& v, std::string_view path) {
  auto c = resolveCandidate(v, path);
  if (!c) return base::Fail(c.error());
  if (c->outside && outsideMode(v.outside_access) == kModeDeny)
    return base::Failf("path {} is outside the workspace sandbox", Quoted(path));
  return c->path;
}

std::string tempTarget(std::string_view candidate) {
  std::string abs = platform::Clean(candidate);
  std::string resolved = ResolveExistingPrefix(abs);
  return resolved.empty() ? abs : resolved;
}

bool isTempPath(const SandboxView& v, std::string_view target) {
  std::string tmp = platform::Clean(platform::TempDir());
  if (tmp.empty() || tmp == ".") return false;
  if (auto real = platform::EvalSymlinks(tmp)) tmp = *real;
  // A temporary folder that is "/", the home folder, or one that holds a
  // workspace root would turn the scratch exception into write access to
  // everything there.
  if (tmp == "/") return false;
  std::string home = platform::HomeDir();
  if (!home.empty()) {
    std::string h = platform::Clean(home);
    if (auto real = platform::EvalSymlinks(h)) h = *real;
    if (tmp == h) return false;
  }
  for (const auto& r : Roots(v)) {
    auto abs = platform::Abs(r);
    if (!abs) continue;
    std::string rr = *abs;
    if (auto real = platform::EvalSymlinks(rr)) rr = *real;
    if (containsRoot(tmp, rr)) return false;
  }
  std::string t = platform::Clean(target);
  return t == tmp || t.starts_with(tmp + "/");
}

base::Result<std::string> ResolveWrite(const SandboxView& v, std::string_view path) {
  auto c = resolveCandidate(v, path);
  if (!c) return base::Fail(c.error());
  if (!c->outside) return c->path;
  const std::string mode = outsideMode(v.outside_access);
  if (mode == kModeWrite) return c->path;
  if (mode == kModeDeny)
    return base::Failf("path {} is outside the workspace sandbox", Quoted(path));
  if (isTempPath(v, tempTarget(c->path))) return c->path;
  return base::Failf(
      "write to {} refused: this workspace allows only read-only access outside its roots "
      "(outsideAccess=read); write scratch files to the system temp directory or inside the "
      "workspace roots, or set outsideAccess=write in the dashboard",
      Quoted(path));
}

}  // namespace nuvra::tools
