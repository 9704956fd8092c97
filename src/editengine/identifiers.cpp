// Identifier bookkeeping across an edit: which names grew or shrank, and
// whether an added name looks like one that still has references. The point
// is to catch an agent that "renames" a variable in one place only, leaving
// the old references pointing at a name that now means something else.
#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "editengine/validators.h"

namespace nuvra::editengine {

const std::vector<std::string_view> kSemanticPrefixes = {
    "pending", "can", "has", "is", "should", "will", "did", "was", "old",
    "new", "cur", "current", "prev", "previous", "next", "temp", "tmp"};

std::string stripSemanticPrefixes(std::string_view name) {
  const std::string lower = base::AsciiLower(name);
  for (std::string_view prefix : kSemanticPrefixes) {
    if (name.size() > prefix.size() && base::StartsWith(lower, prefix))
      return std::string(name.substr(prefix.size()));
  }
  return std::string(name);
}

int levenshtein(std::string_view a, std::string_view b) {
  const std::size_t la = a.size();
  const std::size_t lb = b.size();
  if ((la > lb ? la - lb : lb - la) > 2) return 3;
  std::vector<int> prev(lb + 1);
  std::vector<int> cur(lb + 1);
  for (std::size_t j = 0; j <= lb; ++j) prev[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= la; ++i) {
    cur[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= lb; ++j) {
      const int substitution = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitution});
    }
    std::swap(prev, cur);
  }
  return prev[lb];
}

namespace {

// A name with the forms the similarity rules compare, computed once.
struct NameForms {
  std::string_view name;
  std::string lower;
  std::string core_lower;  // stripSemanticPrefixes, lower-cased
};

NameForms FormsOf(std::string_view name) {
  return {name, base::AsciiLower(name), base::AsciiLower(stripSemanticPrefixes(name))};
}

std::optional<std::string> Similar(const NameForms& a, const NameForms& b) {
  if (a.lower == b.lower) return "same name, different case";
  if (a.lower == b.core_lower || b.lower == a.core_lower)
    return "differ only by a semantic prefix (pending/can/has/is/should...)";
  if (a.core_lower == b.core_lower) return "same core name with different semantic prefixes";
  if (a.name.size() >= 4 && b.name.size() >= 4 && levenshtein(a.lower, b.lower) <= 2)
    return "edit distance <= 2";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> areSimilarIdentifiers(std::string_view a, std::string_view b) {
  return Similar(FormsOf(a), FormsOf(b));
}

IdentifierDiff analyzeIdentifierChanges(std::string_view old_text, std::string_view new_text) {
  return diffIdentifierCounts(extractIdentifierCounts(old_text), extractIdentifierCounts(new_text));
}

namespace {

// The similar-name lists of a diff whose Added and Removed are filled in;
// `now` gives a name's count after the edit.
template <class Now>
void FindSimilar(IdentifierDiff& diff, const std::map<std::string, int>& before, const Now& now) {
  // Names of the old text that are still there: the candidates an added name
  // may be confused with.
  std::vector<NameForms> surviving;
  for (const auto& [name, was] : before) {
    if (now(name, was) > 0) surviving.push_back(FormsOf(name));
  }
  // Removed names that still occur: only they can collide.
  std::vector<std::pair<NameForms, int>> remaining;
  for (const auto& removed : diff.Removed) {
    if (int left = now(removed.Name, before.at(removed.Name)); left > 0)
      remaining.emplace_back(FormsOf(removed.Name), left);
  }
  for (const auto& added : diff.Added) {
    const NameForms a = FormsOf(added.Name);
    for (const auto& [removed, left] : remaining) {
      if (auto reason = Similar(removed, a))
        diff.Collisions.push_back({std::string(removed.name), added.Name, left, std::move(*reason)});
    }
    for (const auto& existing : surviving) {
      if (existing.name == added.Name) continue;
      if (auto reason = Similar(existing, a))
        diff.Similar.push_back({added.Name, std::string(existing.name), std::move(*reason)});
    }
  }
}

int CountIn(const std::map<std::string, int>& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

IdentifierDiff diffIdentifierCounts(const std::map<std::string, int>& before,
                                    const std::map<std::string, int>& after) {
  // The maps iterate in ascending name order, so every list below comes out
  // sorted without a separate pass.
  IdentifierDiff diff;
  for (const auto& [name, count] : after) {
    const int was = CountIn(before, name);
    if (count > was) diff.Added.push_back({name, count - was});
  }
  for (const auto& [name, was] : before) {
    const int now = CountIn(after, name);
    if (now >= was) continue;
    diff.Removed.push_back({name, was - now});
    if (now == 0 && was >= 2) diff.DanglingReferences.push_back(name);
  }
  if (diff.Added.empty()) return diff;
  FindSimilar(diff, before, [&](const std::string& name, int) { return CountIn(after, name); });
  return diff;
}

IdentifierDiff diffIdentifierChanges(const std::map<std::string, int>& before,
                                     const std::map<std::string, int>& change) {
  // Only a name whose count changed can be added or removed; `change` is
  // ascending as `after` would be.
  IdentifierDiff diff;
  for (const auto& [name, delta] : change) {
    if (delta > 0) diff.Added.push_back({name, delta});
  }
  for (const auto& [name, delta] : change) {
    if (delta >= 0) continue;
    const int was = CountIn(before, name);
    diff.Removed.push_back({name, -delta});
    if (was + delta == 0 && was >= 2) diff.DanglingReferences.push_back(name);
  }
  if (diff.Added.empty()) return diff;
  FindSimilar(diff, before, [&](const std::string& name, int was) { return was + CountIn(change, name); });
  return diff;
}

std::string formatDiffList(const std::vector<NameCount>& list) {
  if (list.empty()) return "(none)";
  std::vector<std::string> parts;
  parts.reserve(list.size());
  for (const auto& e : list) parts.push_back(fmt::format("{}({})", e.Name, e.References));
  return base::Join(parts, ", ");
}

std::string collisionNames(const std::vector<IdentifierCollision>& collisions) {
  std::vector<std::string> names;
  names.reserve(collisions.size());
  for (const auto& c : collisions) names.push_back(c.Removed);
  return base::Join(names, ", ");
}

ValidationResult checkSimilarIdentifiers(std::string_view previous, std::string_view text) {
  return checkSimilarIdentifiers(analyzeIdentifierChanges(previous, text));
}

ValidationResult checkSimilarIdentifiers(const IdentifierDiff& diff) {
  ValidationResult r;
  r.Validator = std::string(kSimilarIdentifierCheck);
  if (diff.Collisions.empty()) {
    r.Passed = true;
    if (!diff.Added.empty() || !diff.Removed.empty()) {
      r.Message = "identifier diff — added: " + formatDiffList(diff.Added) +
                  "; removed: " + formatDiffList(diff.Removed);
    }
    return r;
  }
  std::vector<std::string> problems;
  for (const auto& c : diff.Collisions) {
    problems.push_back(fmt::format("{} → {} ({}); {} still has {} reference(s) in the edited content",
                                   base::Quote(c.Removed), base::Quote(c.Added), c.Reason,
                                   base::Quote(c.Removed), c.RemainingReferences));
  }
  r.Message = base::Join(
      {
          "Semantic-similar identifier swap detected — refusing to commit.",
          "新增变量: " + formatDiffList(diff.Added),
          "删除变量: " + formatDiffList(diff.Removed),
          "疑似被替换变量: " + collisionNames(diff.Collisions),
          "问题: " + base::Join(problems, "\n      "),
          "Rule: a variable that still has references must not be overwritten/displaced by a "
          "similar name. Update every reference to the old name first, or pick a clearly "
          "distinct name.",
      },
      "\n");
  return r;
}

}  // namespace nuvra::editengine
