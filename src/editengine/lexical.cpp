// Lexical views of JavaScript-like text: comments and string contents
// removed, top-level declarations, identifier counts.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "editengine/lexical_chars.h"
#include "editengine/validators.h"

namespace nuvra::editengine {

namespace {

// The bytes that may open a comment or a string literal.
constexpr std::array<bool, 256> kOpensNonCode = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("/\"'`")) t[c] = true;
  return t;
}();

}  // namespace

std::string stripNonCode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      std::size_t nl = text.find('\n', i + 2);
      i = nl == std::string_view::npos ? n : nl;  // the line feed stays
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      std::size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') {
      out += c;
      std::size_t j = i + 1;
      while (j < n && text[j] != c) j += text[j] == '\\' ? 2 : 1;
      out += c;  // closing quote, even for a string that runs to the end
      i = std::min(j, n) + 1;
      continue;
    }
    // Plain code up to the next byte that may open a comment or a string
    // goes over in one piece.
    std::size_t next = i + 1;
    while (next < n && !kOpensNonCode[static_cast<unsigned char>(text[next])]) ++next;
    out.append(text.substr(i, next - i));
    i = next;
  }
  return out;
}

std::size_t scanDeclarators(std::string_view text, std::size_t start,
                            std::vector<std::string>& names) {
  int depth = 0;
  bool expecting_name = true;
  std::size_t i = start;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (depth == 0 && (c == '\n' || c == ';' || c == ')' || c == ']' || c == '}')) return i;
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      expecting_name = true;
    } else if (expecting_name && detail::IsIdentStart(c)) {
      std::size_t j = i + 1;
      while (j < n && detail::IsIdentPart(text[j])) ++j;
      names.emplace_back(text.substr(i, j - i));
      expecting_name = false;
      i = j;
      continue;
    }
    ++i;
  }
  return i;
}

namespace {

constexpr std::array<std::string_view, 6> kDeclKeywords = {"const", "let",   "var",
                                                           "function", "class", "enum"};
constexpr std::array<std::string_view, 5> kDeclModifiers = {"export", "default", "async",
                                                            "declare", "abstract"};

bool IsBlankByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// True when the keyword at `pos` begins a declaration statement rather than
// sitting inside an expression.
bool StartsDeclaration(std::string_view s, std::size_t pos) {
  std::size_t j = pos;
  while (j > 0 && IsBlankByte(s[j - 1])) --j;
  if (j == 0) return true;
  const char before = s[j - 1];
  if (std::string_view(";}{(,:").find(before) != std::string_view::npos) return true;
  std::string_view head = s.substr(0, j);
  return std::any_of(kDeclModifiers.begin(), kDeclModifiers.end(),
                     [&](std::string_view m) { return base::EndsWith(head, m); });
}

}  // namespace

std::map<std::string, int> countTopLevelDeclarations(std::string_view s) {
  std::map<std::string, int> counts;
  int depth = 0;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
      ++i;
      continue;
    }
    if (c == ')' || c == ']' || c == '}') {
      --depth;
      ++i;
      continue;
    }
    std::string_view keyword;
    // Most bytes cannot begin a keyword; skip the comparisons for them.
    const bool may_start = c == 'c' || c == 'l' || c == 'v' || c == 'f' || c == 'e';
    for (std::string_view kw : may_start ? std::span(kDeclKeywords) : std::span<const std::string_view>()) {
      if (s.substr(i, kw.size()) == kw &&
          (i + kw.size() >= n || !detail::IsIdentPart(s[i + kw.size()]))) {
        keyword = kw;
        break;
      }
    }
    if (keyword.empty() || depth != 0 || !StartsDeclaration(s, i)) {
      ++i;
      continue;
    }
    std::size_t after = i + keyword.size();
    if (keyword == "const" || keyword == "let" || keyword == "var") {
      std::vector<std::string> names;
      i = scanDeclarators(s, after, names);
      for (auto& name : names) ++counts[name];
      continue;
    }
    std::size_t p = after;
    if (keyword == "function" && p < n && s[p] == '*') ++p;
    while (p < n && IsBlankByte(s[p])) ++p;
    std::size_t q = p;
    while (q < n && detail::IsIdentPart(s[q])) ++q;
    if (q > p) ++counts[std::string(s.substr(p, q - p))];
    i = after;
  }
  return counts;
}

ValidationResult ValidateDuplicateSymbols(std::string_view text,
                                          std::optional<std::string_view> previous) {
  if (!previous) return ValidateDuplicateSymbolsStripped(stripNonCode(text), std::nullopt);
  return ValidateDuplicateSymbolsStripped(stripNonCode(text), stripNonCode(*previous));
}

ValidationResult ValidateDuplicateSymbolsStripped(std::string_view stripped,
                                                  std::optional<std::string_view> stripped_previous) {
  const std::optional<std::string_view>& previous = stripped_previous;
  auto counts = countTopLevelDeclarations(stripped);
  std::map<std::string, int> before;
  if (previous) before = countTopLevelDeclarations(*previous);
  std::vector<std::string> duplicates;  // ascending: the map is ordered
  for (const auto& [name, count] : counts) {
    if (count < 2) continue;
    // A name that was already declared this often before the edit (say, the
    // overloads of one function) is not the edit's doing.
    auto it = before.find(name);
    if (previous && it != before.end() && it->second >= count) continue;
    duplicates.push_back(name);
  }
  ValidationResult r;
  r.Validator = std::string(kDuplicateSymbolChecker);
  if (duplicates.empty()) {
    r.Passed = true;
    r.Message = "No duplicate top-level declarations";
  } else {
    r.Message = "Duplicate top-level declaration: " + base::Join(duplicates, ", ");
  }
  return r;
}

std::map<std::string, int> extractIdentifierCounts(std::string_view text) {
  return countIdentifiers(stripNonCode(text));
}

namespace {

constexpr std::array<bool, 256> kNameStart = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = detail::IsIdentStart(static_cast<char>(c));
  return t;
}();
constexpr std::array<bool, 256> kNamePart = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = detail::IsIdentPart(static_cast<char>(c));
  return t;
}();

// Occurrence counts by name in an open-addressing table over views of the
// text: a file repeats a few hundred names thousands of times, and each
// occurrence costs one short hash and, mostly, one comparison.
class NameTally {
 public:
  void Add(std::string_view name) {
    if (2 * (used_ + 1) > slots_.size()) Grow();
    Slot& slot = Find(slots_, name);
    if (slot.count == 0) {
      slot.name = name;
      ++used_;
    }
    ++slot.count;
  }

  std::map<std::string, int> Sorted() const {
    std::map<std::string, int> out;
    for (const Slot& slot : slots_) {
      if (slot.count > 0) out.emplace(slot.name, slot.count);
    }
    return out;
  }

 private:
  struct Slot {
    std::string_view name;
    int count = 0;
  };

  // The length and the first and last eight bytes, mixed: names that share
  // all three differ in the middle and only cost a longer probe.
  static std::size_t Hash(std::string_view name) {
    std::uint64_t head = 0, tail = 0;
    if (name.size() >= 8) {
      std::memcpy(&head, name.data(), 8);
      std::memcpy(&tail, name.data() + name.size() - 8, 8);
    } else {
      for (std::size_t k = 0; k < name.size(); ++k)
        head |= static_cast<std::uint64_t>(static_cast<unsigned char>(name[k])) << (8 * k);
    }
    std::uint64_t h = (head ^ (tail * 0x9e3779b97f4a7c15ull) ^ name.size()) * 0xff51afd7ed558ccdull;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }

  static Slot& Find(std::vector<Slot>& slots, std::string_view name) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = Hash(name) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots[i];
      if (slot.count == 0 || slot.name == name) return slot;
    }
  }

  void Grow() {
    std::vector<Slot> bigger(slots_.empty() ? 64 : 2 * slots_.size());
    for (const Slot& slot : slots_) {
      if (slot.count > 0) Find(bigger, slot.name) = slot;
    }
    slots_ = std::move(bigger);
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

}  // namespace

std::map<std::string, int> countIdentifiers(std::string_view stripped) {
  const std::string_view sv = stripped;
  NameTally tally;
  const std::size_t n = sv.size();
  std::size_t i = 0;
  while (i < n) {
    if (!kNameStart[static_cast<unsigned char>(sv[i])]) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < n && kNamePart[static_cast<unsigned char>(sv[j])]) ++j;
    tally.Add(sv.substr(i, j - i));
    i = j;
  }
  return tally.Sorted();
}

const std::string& EditTexts::StrippedOld() const {
  if (!stripped_old_) stripped_old_ = stripNonCode(old_);
  return *stripped_old_;
}

const std::string& EditTexts::StrippedNew() const {
  if (!stripped_new_) stripped_new_ = stripNonCode(new_);
  return *stripped_new_;
}

const IdentifierDiff& EditTexts::Identifiers() const {
  if (!identifiers_)
    identifiers_ = diffIdentifierCounts(countIdentifiers(StrippedOld()), countIdentifiers(StrippedNew()));
  return *identifiers_;
}

}  // namespace nuvra::editengine
