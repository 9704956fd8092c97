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
constexpr detail::ByteTable kOpensNonCode = detail::BytesOf("/\"'`");

}  // namespace

namespace {

// Where a stripped text goes: kept, or only measured.
struct Keep {
  std::string& out;
  void Put(char c) { out += c; }
  void Put(std::string_view s) { out.append(s); }
};
struct Measure {
  std::size_t size = 0;
  void Put(char) { ++size; }
  void Put(std::string_view s) { size += s.size(); }
};

// One piece of the stripper from i (a comment, a string literal or a run of
// plain code): puts its output and returns where the next piece starts. What
// it does depends on text[i:] alone.
template <class Out>
std::size_t StripPiece(std::string_view text, std::size_t i, Out& out) {
  const std::size_t n = text.size();
  const char c = text[i];
  if (c == '/' && i + 1 < n && text[i + 1] == '/') {
    std::size_t nl = text.find('\n', i + 2);
    return nl == std::string_view::npos ? n : nl;  // the line feed stays
  }
  if (c == '/' && i + 1 < n && text[i + 1] == '*') {
    std::size_t end = text.find("*/", i + 2);
    return end == std::string_view::npos ? n : end + 2;
  }
  if (c == '"' || c == '\'' || c == '`') {
    out.Put(c);
    std::size_t j = i + 1;
    while (j < n && text[j] != c) j += text[j] == '\\' ? 2 : 1;
    out.Put(c);  // closing quote, even for a string that runs to the end
    return std::min(j, n) + 1;
  }
  // Plain code up to the next byte that may open a comment or a string
  // goes over in one piece.
  std::size_t next = i + 1;
  while (next < n && !kOpensNonCode[static_cast<unsigned char>(text[next])]) ++next;
  out.Put(text.substr(i, next - i));
  return next;
}

}  // namespace

std::string stripNonCode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Keep keep{out};
  for (std::size_t i = 0; i < text.size();) i = StripPiece(text, i, keep);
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

constexpr detail::ByteTable kNameStart = detail::BytesWhere(detail::IsIdentStart);
constexpr detail::ByteTable kNamePart = detail::BytesWhere(detail::IsIdentPart);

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

void EditTexts::Strip() const {
  if (stripped_old_) return;
  const std::string_view o = old_, w = new_;
  const std::size_t shared = std::min(o.size(), w.size());
  // Compared a block at a time first: the texts mostly differ in a few lines.
  constexpr std::size_t kBlock = 64;
  std::size_t front = 0;
  while (front + kBlock <= shared && std::memcmp(o.data() + front, w.data() + front, kBlock) == 0) front += kBlock;
  while (front < shared && o[front] == w[front]) ++front;
  std::size_t back = 0;
  while (back + kBlock <= shared - front &&
         std::memcmp(o.data() + o.size() - back - kBlock, w.data() + w.size() - back - kBlock, kBlock) == 0)
    back += kBlock;
  while (back < shared - front && o[o.size() - 1 - back] == w[w.size() - 1 - back]) ++back;

  // The old text whole, noting the last piece that starts before the first
  // difference: every piece before it ended inside the shared front, so the
  // new text's pieces are the same up to there.
  std::string old_out;
  old_out.reserve(o.size());
  Keep keep_old{old_out};
  std::size_t start = 0, start_out = 0;
  for (std::size_t i = 0; i < o.size();) {
    if (i < front) {
      start = i;
      start_out = old_out.size();
    }
    i = StripPiece(o, i, keep_old);
  }

  // The new text from there, until one of its pieces starts in the shared
  // back at a place where a piece of the old text starts too: what follows is
  // the same bytes cut the same way.
  std::string middle;
  Keep keep_new{middle};
  std::size_t i = start;
  std::size_t old_i = start;
  Measure old_pos{start_out};
  bool joined = false;
  while (i < w.size()) {
    if (i >= w.size() - back) {
      const std::size_t twin = i + o.size() - w.size();
      while (old_i < twin) old_i = StripPiece(o, old_i, old_pos);
      if (old_i == twin) {
        joined = true;
        break;
      }
    }
    i = StripPiece(w, i, keep_new);
  }
  std::string new_out;
  new_out.reserve(start_out + middle.size() + (joined ? old_out.size() - old_pos.size : 0));
  new_out.append(old_out, 0, start_out);
  new_out.append(middle);
  if (joined) new_out.append(old_out, old_pos.size);

  // The stretches whose names may differ: from a place no name runs across,
  // before the first changed piece, to one after the last, in both texts.
  std::size_t from = start_out;
  while (from > 0 && detail::IsIdentPart(old_out[from - 1])) --from;
  std::size_t old_to = joined ? old_pos.size : old_out.size();
  std::size_t new_to = start_out + middle.size();
  while (old_to < old_out.size() &&
         ((old_to > 0 && detail::IsIdentPart(old_out[old_to - 1])) ||
          (new_to > 0 && detail::IsIdentPart(new_out[new_to - 1])))) {
    ++old_to;
    ++new_to;
  }
  changed_old_ = {from, old_to - from};
  changed_new_ = {from, new_to - from};
  stripped_old_ = std::move(old_out);
  stripped_new_ = std::move(new_out);
}

const std::string& EditTexts::StrippedOld() const {
  Strip();
  return *stripped_old_;
}

const std::string& EditTexts::StrippedNew() const {
  Strip();
  return *stripped_new_;
}

const IdentifierDiff& EditTexts::Identifiers() const {
  if (identifiers_) return *identifiers_;
  Strip();
  // Names outside the changed stretches occur as often in both texts.
  std::map<std::string, int> change =
      countIdentifiers(std::string_view(*stripped_new_).substr(changed_new_.first, changed_new_.second));
  for (const auto& [name, count] :
       countIdentifiers(std::string_view(*stripped_old_).substr(changed_old_.first, changed_old_.second)))
    change[name] -= count;
  identifiers_ = diffIdentifierChanges(countIdentifiers(*stripped_old_), change);
  return *identifiers_;
}

}  // namespace nuvra::editengine
