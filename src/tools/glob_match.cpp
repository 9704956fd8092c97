/*
 * Compiles shell-style glob patterns, with brace groups, `*`, `?`, bracket sets and whole-level
 * `**`, and matches slash-separated paths against them. Compile first expands every brace group
 * into alternatives, bounded in number and total bytes, then splits each at '/' into segments of
 * tokens, keeping each set as a 256-entry byte table in sets_. Matching walks each alternative as
 * a set of live segment positions over the path's levels, where a globstar segment takes zero or
 * more levels. Match asks whether a whole path fits; CouldMatchBelow asks whether some path below
 * a folder still could.
 */
#include "tools/glob_match.h"

#include <deque>

namespace nuvra::tools::glob {
namespace {

// Cap on alternatives times pattern length: a 1000-byte pattern may hold at most 4194 strings.
constexpr std::size_t kMaxExpandedBytes = std::size_t{1} << 22;

// Index just past the set starting at pattern[i] == '[', or npos when the set
// never closes. A ']' right after "[", "[!" or "[^" is a member.
std::size_t SkipSet(std::string_view p, std::size_t i) {
  // For "[]a]" the ']' at index 1 is a member and the set ends at index 3, so the result is 4.
  std::size_t j = i + 1;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size() && p[j] != ']') ++j;
  return j < p.size() ? j + 1 : std::string_view::npos;
}

// Braces balance and every set closes.
bool BracesBalanced(std::string_view p) {
  // Sets are skipped whole, so a brace inside "[{]" is a member, not a group; a '}' before its
  // '{', as in "}{", fails at once.
  int depth = 0;
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == '[') {
      i = SkipSet(p, i);
      if (i == std::string_view::npos) return false;
      continue;
    }
    if (p[i] == '{') ++depth;
    if (p[i] == '}' && --depth < 0) return false;
    ++i;
  }
  return depth == 0;
}

// Expands the first brace group of s into out; false when s has none.
bool ExpandFirst(const std::string& s, std::vector<std::string>& out) {
  std::size_t open = std::string::npos;
  std::vector<std::size_t> commas;
  int depth = 0;
  // Sets are known to close here because ExpandBraces checked BracesBalanced first; only commas at
  // depth 1 split, so nested groups stay whole for a later round.
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '[') {
      i = SkipSet(s, i);
      continue;
    }
    if (s[i] == '{') {
      if (depth++ == 0) open = i;
    } else if (s[i] == ',' && depth == 1) {
      commas.push_back(i);
    } else if (s[i] == '}' && --depth == 0) {
      // For "a{b,c}d": open is 1, commas are 3 then the closing 5, giving "abd" and "acd"; "{}"
      // gives one empty alternative.
      std::string_view prefix(s.data(), open);
      std::string_view suffix(s.data() + i + 1, s.size() - i - 1);
      std::size_t from = open + 1;
      commas.push_back(i);
      for (std::size_t c : commas) {
        std::string alt(prefix);
        alt.append(s, from, c - from);
        alt.append(suffix);
        out.push_back(std::move(alt));
        from = c + 1;
      }
      return true;
    }
    ++i;
  }
  return false;
}

std::optional<std::vector<std::string>> ExpandBraces(std::string_view pattern) {
  if (!BracesBalanced(pattern)) return std::nullopt;
  std::vector<std::string> done;
  std::deque<std::string> work{std::string(pattern)};
  // Breadth-first, one group per step: "{a,b}{c,d}" becomes "a{c,d}" and "b{c,d}", then "ac",
  // "ad", "bc", "bd".
  while (!work.empty()) {
    std::string s = std::move(work.front());
    work.pop_front();
    std::vector<std::string> expanded;
    if (!ExpandFirst(s, expanded)) {
      done.push_back(std::move(s));
    } else {
      for (auto& e : expanded) work.push_back(std::move(e));
    }
    // Each alternative is at most as long as the pattern, so this also bounds
    // the memory a long pattern with many braces could take.
    std::size_t count = done.size() + work.size();
    if (count > kMaxAlternatives || count * pattern.size() > kMaxExpandedBytes) return std::nullopt;
  }
  return done;
}

// An empty path gives no calls; "a//b/" gives "a", "", "b" and "".
void ForEachLevel(std::string_view path, auto&& fn) {
  if (path.empty()) return;
  std::size_t from = 0;
  while (true) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) {
      fn(path.substr(from));
      return;
    }
    fn(path.substr(from, slash - from));
    from = slash + 1;
  }
}

// Sets seg.shape and seg.literal when the level is plain bytes with at most
// a `*` at either end.
void ClassifyShape(Pattern::Segment& seg) {
  const auto& t = seg.tokens;
  // A lone "*" counts only as leading, giving kSuffix with an empty literal, which ends every
  // name.
  const bool lead = !t.empty() && t.front().kind == Pattern::Token::kStar;
  const bool trail = t.size() > (lead ? 1u : 0u) && t.back().kind == Pattern::Token::kStar;
  const std::size_t from = lead ? 1 : 0, to = t.size() - (trail ? 1 : 0);
  std::string literal;
  for (std::size_t i = from; i < to; ++i) {
    if (t[i].kind != Pattern::Token::kByte) return;
    literal += static_cast<char>(t[i].byte);
  }
  seg.literal = std::move(literal);
  seg.shape = lead ? (trail ? Pattern::Segment::kContains : Pattern::Segment::kSuffix)
                   : (trail ? Pattern::Segment::kPrefix : Pattern::Segment::kExact);
}

}  // namespace

std::optional<Pattern> Pattern::Compile(std::string_view pattern) {
  auto alts = ExpandBraces(pattern);
  if (!alts) return std::nullopt;
  Pattern out;
  for (const auto& text : *alts) {
    Alternative alt;
    bool ok = true;
    ForEachLevel(text.empty() ? std::string_view() : std::string_view(text), [&](std::string_view level) {
      if (!ok) return;
      Segment seg;
      if (level == "**") {
        seg.globstar = true;
        // Consecutive `**` levels mean the same as one.
        if (!alt.segments.empty() && alt.segments.back().globstar) return;
        alt.segments.push_back(std::move(seg));
        return;
      }
      for (std::size_t i = 0; i < level.size();) {
        char c = level[i];
        if (c == '*') {
          if (seg.tokens.empty() || seg.tokens.back().kind != Token::kStar)
            seg.tokens.push_back({Token::kStar});
          ++i;
        } else if (c == '?') {
          seg.tokens.push_back({Token::kAny});
          ++i;
        } else if (c == '[') {
          std::size_t end = SkipSet(level, i);
          if (end == std::string_view::npos) {
            ok = false;
            return;
          }
          std::size_t j = i + 1;
          bool negate = level[j] == '!' || level[j] == '^';
          if (negate) ++j;
          std::vector<bool> set(256, false);
          // A range needs a byte on each side of '-' before ']', so in "[a-]" the '-' is a plain
          // member.
          std::size_t last = end - 1;  // the closing ']'
          while (j < last) {
            auto lo = static_cast<unsigned char>(level[j]);
            if (j + 2 < last && level[j + 1] == '-') {
              auto hi = static_cast<unsigned char>(level[j + 2]);
              if (lo > hi) {
                ok = false;
                return;
              }
              for (unsigned b = lo; b <= hi; ++b) set[b] = true;
              j += 3;
            } else {
              set[lo] = true;
              ++j;
            }
          }
          if (negate) set.flip();
          seg.tokens.push_back({Token::kSet, 0, static_cast<std::uint32_t>(out.sets_.size())});
          out.sets_.push_back(std::move(set));
          i = end;
        } else {
          seg.tokens.push_back({Token::kByte, static_cast<std::uint8_t>(c)});
          ++i;
        }
      }
      ClassifyShape(seg);
      alt.segments.push_back(std::move(seg));
    });
    if (!ok) return std::nullopt;
    out.alternatives_.push_back(std::move(alt));
  }
  return out;
}

bool Pattern::SegmentMatches(const Segment& seg, std::string_view name) const {
  switch (seg.shape) {
    case Segment::kExact: return name == seg.literal;
    case Segment::kPrefix: return name.starts_with(seg.literal);
    case Segment::kSuffix: return name.ends_with(seg.literal);
    case Segment::kContains: return name.find(seg.literal) != std::string_view::npos;
    case Segment::kTokens: break;
  }
  // Greedy matching with one back-off point: a later `*` supersedes an
  // earlier one, so this is linear in practice and never recursive.
  const auto& t = seg.tokens;
  std::size_t ti = 0, ni = 0;
  std::size_t star_t = std::string_view::npos, star_n = 0;
  // For "*x?" against "axyxz", the first try matches "xy" and leaves "xz", so the star is widened
  // until "xz" closes the name.
  while (ni < name.size()) {
    auto b = static_cast<unsigned char>(name[ni]);
    if (ti < t.size()) {
      const Token& tok = t[ti];
      if (tok.kind == Token::kStar) {
        star_t = ti++;
        star_n = ni;
        continue;
      }
      bool one = (tok.kind == Token::kAny) || (tok.kind == Token::kByte && tok.byte == b) ||
                 (tok.kind == Token::kSet && sets_[tok.set][b]);
      if (one) {
        ++ti;
        ++ni;
        continue;
      }
    }
    // No earlier star to widen means the name cannot match.
    if (star_t == std::string_view::npos) return false;
    ti = star_t + 1;
    ni = ++star_n;
  }
  while (ti < t.size() && t[ti].kind == Token::kStar) ++ti;
  return ti == t.size();
}

bool Pattern::Advance(const Alternative& alt, std::string_view path, std::vector<char>& states) const {
  const auto& segs = alt.segments;
  const std::size_t n = segs.size();
  auto close = [&](std::vector<char>& s) {
    // One forward pass suffices because each step only sets a later index; this lets `**` match
    // zero levels.
    for (std::size_t i = 0; i < n; ++i)
      if (s[i] && segs[i].globstar) s[i + 1] = 1;
  };
  states.assign(n + 1, 0);
  states[0] = 1;
  close(states);
  std::vector<char> next(n + 1, 0);
  bool alive = true;
  ForEachLevel(path, [&](std::string_view level) {
    if (!alive) return;
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!states[i]) continue;
      // A live globstar takes the level and stays live, so it can take any number of levels.
      if (segs[i].globstar) {
        next[i] = 1;
        any = true;
      } else if (SegmentMatches(segs[i], level)) {
        next[i + 1] = 1;
        any = true;
      }
    }
    close(next);
    states.swap(next);
    alive = any;
  });
  return alive;
}

bool Pattern::Match(std::string_view path) const {
  // The last level of a path must match the last level of a pattern that
  // does not end in `**`: most paths a walk meets fail there, told without
  // following every level.
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::vector<char> states;
  for (const auto& alt : alternatives_) {
    if (!path.empty() && !alt.segments.empty() && !alt.segments.back().globstar &&
        !SegmentMatches(alt.segments.back(), last))
      continue;
    // states.back() means every segment was consumed by the path's levels.
    if (Advance(alt, path, states) && states.back()) return true;
  }
  return false;
}

bool Pattern::CouldMatchBelow(std::string_view dir) const {
  std::vector<char> states;
  for (const auto& alt : alternatives_) {
    if (!Advance(alt, dir, states)) continue;
    for (std::size_t i = 0; i + 1 < states.size(); ++i)
      if (states[i]) return true;
  }
  return false;
}

bool Match(std::string_view pattern, std::string_view path) {
  // Compiles on each call; an invalid pattern matches nothing.
  auto p = Pattern::Compile(pattern);
  return p && p->Match(path);
}

}  // namespace nuvra::tools::glob
