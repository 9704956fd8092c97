// Lexical path rules. Everything here works on text only; the functions that
// ask the system (Abs, EvalSymlinks, the user folders) live in posix/.
#include "platform/paths.h"

#include <algorithm>

namespace nuvra::platform {
namespace {

bool IsSep(char c) { return c == '/'; }

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of a drive prefix ("C:") on a slashed path. Only a drive letter
// followed by a separator counts: "C:x" is an ordinary relative name here.
std::size_t VolumeLen(std::string_view p) {
  // Only a letter, ':' and a separator make a volume: "C:/x" gives 2, while "C:x" and "C:" give 0.
  if (p.size() >= 3 && IsLetter(p[0]) && p[1] == ':' && IsSep(p[2])) return 2;
  return 0;
}

// Clean of a path that already uses '/' only.
std::string CleanSlashed(std::string_view original) {
  const std::size_t vol_len = VolumeLen(original);
  std::string_view path = original.substr(vol_len);
  // A volume is always followed by '/', so path is empty only for empty input, which becomes ".".
  if (path.empty()) return std::string(original) + ".";
  const bool rooted = IsSep(path[0]);
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n + 1);
  // r reads path, and out never shrinks below dotdot, which covers the root slash or the leading
  // ".." elements of a relative result.
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsSep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsSep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSep(path[r + 2]))) {
      r += 2;
      // This drops the last element: for "a/b/.." out is "a/b", w backs up to the '/' at index 1
      // and out becomes "a"; for "a/.." out becomes empty.
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && !IsSep(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes before every element except the first one of a relative path or the one
      // right after the root slash.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && !IsSep(path[r]); ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out.push_back('.');
  // The volume prefix is put back unchanged, so "C:/.." gives "C:/".
  return std::string(original.substr(0, vol_len)) + out;
}

}  // namespace

std::string ToSlash(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string Clean(std::string_view p) { return CleanSlashed(ToSlash(p)); }

bool IsAbs(std::string_view p) {
  if (p.empty()) return false;
  if (p[0] == '/' || p[0] == '\\') return true;
  return p.size() >= 3 && IsLetter(p[0]) && p[1] == ':' && (p[2] == '/' || p[2] == '\\');
}

std::string Join(std::string_view a, std::string_view b) { return Join(std::vector<std::string_view>{a, b}); }

// Empty parts add no separator, so Join("", "b") is "b"; when every part is empty the result is ""
// instead of Clean's ".".
std::string Join(const std::vector<std::string_view>& parts) {
  std::string joined;
  bool any = false;
  for (std::string_view e : parts) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::string Dir(std::string_view p) {
  const std::string s = ToSlash(p);
  const std::size_t vol = VolumeLen(s);
  std::size_t i = s.size();
  while (i > vol && !IsSep(s[i - 1])) --i;
  std::string dir = CleanSlashed(std::string_view(s).substr(vol, i - vol));
  return s.substr(0, vol) + dir;
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  std::string s = ToSlash(p);
  const std::size_t vol = VolumeLen(s);
  while (s.size() > vol && IsSep(s.back())) s.pop_back();
  s.erase(0, vol);
  const std::size_t slash = s.rfind('/');
  if (slash != std::string::npos) s.erase(0, slash + 1);
  if (s.empty()) return "/";
  return s;
}

std::string Ext(std::string_view p) {
  // Scanning stops at either kind of separator, so a dot in a folder name, as in "a.d/b", gives no
  // extension.
  for (std::size_t i = p.size(); i > 0 && p[i - 1] != '/' && p[i - 1] != '\\'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

base::Result<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  auto fail = [&] {
    return base::Failf("Rel: can't make {} relative to {}", target_path, base_path);
  };
  const std::string b_clean = Clean(base_path);
  const std::string t_clean = Clean(target_path);
  if (b_clean == t_clean) return std::string(".");
  const std::size_t b_vol = VolumeLen(b_clean), t_vol = VolumeLen(t_clean);
  std::string_view base = std::string_view(b_clean).substr(b_vol);
  std::string_view targ = std::string_view(t_clean).substr(t_vol);
  // A base of "." matches no component, so the whole target is kept: "." to "a" gives "a".
  if (base == ".") base = {};
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  // Paths that differ in rootedness or volume have no relative form.
  if (base_slashed != targ_slashed ||
      std::string_view(b_clean).substr(0, b_vol) != std::string_view(t_clean).substr(0, t_vol)) {
    return fail();
  }
  const std::size_t bl = base.size(), tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Both paths are walked one component at a time; b0 and t0 mark where the current components
  // start, and the loop stops at the first mismatch.
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (targ.substr(t0, ti - t0) != base.substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A leftover base component ".." would need the name of the folder it climbs out of, so no
  // answer exists.
  if (base.substr(b0, bi - b0) == "..") return fail();
  if (b0 != bl) {
    // One ".." is emitted per remaining base component: "/a/b/c" to "/a" leaves "b/c", which has
    // one separator, so the result is "../..".
    const auto seps = std::count(base.begin() + static_cast<std::ptrdiff_t>(b0), base.end(), '/');
    std::string out = "..";
    for (std::ptrdiff_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out += targ.substr(t0);
    }
    return out;
  }
  return std::string(targ.substr(t0));
}

bool SamePath(std::string_view a, std::string_view b) { return Clean(a) == Clean(b); }

bool IsWithin(std::string_view root, std::string_view child) {
  const std::string r = Clean(root);
  const std::string c = Clean(child);
  if (r == c) return true;
  auto rel = Rel(r, c);
  if (!rel) return false;
  // A leading ".." element means child lies outside root. "..a" is an ordinary name, which is why
  // the check is for "../" and not a bare ".." prefix.
  return *rel != ".." && !rel->starts_with("../");
}

}  // namespace nuvra::platform
