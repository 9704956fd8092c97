// The one glob matcher of the file tools (glob service, find_files).
//
// Patterns match '/'-joined paths relative to a base. Syntax: `*` (any run of
// bytes within one level), `?` (one byte), `[...]` / `[!...]` / `[^...]`
// (a byte set, ranges like a-z, in byte order), `{a,b}` (alternatives, may
// nest and may hold '/'), and `**` as a whole level (any number of levels,
// zero included). `**` inside a level acts as `*`. Names starting with a dot
// match like any other. There is no escape character: callers turn '\' into
// '/' first. A malformed pattern (unclosed '[' or '{', a stray '}') matches
// nothing; so does one whose alternatives expand past kMaxAlternatives (or
// past 4 MiB of text in all).
//
// Compiled patterns are immutable and safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::tools::glob {

inline constexpr std::size_t kMaxAlternatives = 1024;

class Pattern {
 public:
  // nullopt for a malformed pattern.
  static std::optional<Pattern> Compile(std::string_view pattern);

  // The whole path matches.
  bool Match(std::string_view path) const;
  // Some path strictly below the folder `dir` ("" for the base) could match;
  // the walker descends only where this holds.
  bool CouldMatchBelow(std::string_view dir) const;

  struct Token {
    enum Kind : std::uint8_t { kByte, kAny, kStar, kSet } kind;
    std::uint8_t byte = 0;
    std::uint32_t set = 0;  // index into sets_ for kSet
  };
  struct Segment {
    bool globstar = false;
    std::vector<Token> tokens;
    // Most levels of real patterns are a name, `name*`, `*name` or
    // `*name*`: told by a compare or a search of `literal`, not token by
    // token. kTokens for the rest.
    enum Shape : std::uint8_t { kTokens, kExact, kPrefix, kSuffix, kContains } shape = kTokens;
    std::string literal;
  };
  struct Alternative {
    std::vector<Segment> segments;
  };

 private:
  bool SegmentMatches(const Segment& seg, std::string_view name) const;
  // States of one alternative reachable after consuming the levels of path
  // (with `**` closure); returns false when none remains.
  bool Advance(const Alternative& alt, std::string_view path, std::vector<char>& states) const;

  std::vector<Alternative> alternatives_;
  std::vector<std::vector<bool>> sets_;  // 256 entries each, negation applied
};

// Compile + Match; false for a malformed pattern.
bool Match(std::string_view pattern, std::string_view path);

}  // namespace nuvra::tools::glob
