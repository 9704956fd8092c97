/*
 * Turns an edit into a JSON report. BuildChangeSummary compares old and new text line by line and
 * attaches an identifier diff. BuildReport copies an edit outcome and that summary into an
 * EditReport, and ReportJSON serializes it through the ToJson overloads with boost::json. The line
 * lists come from trimming the lines that are equal at the same place from the front and the back,
 * then listing the distinct non-blank lines of each middle that the other text lacks. Most empty
 * or unset parts are left out of the JSON rather than written empty.
 */
#include "editengine/report.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace nuvra::editengine {

namespace bj = boost::json;

namespace {

// A text's lines: split at line feeds, carriage returns at their ends
// removed; the piece after the last line feed counts too. Views into text: a
// file's lines are compared, never copied.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // "a\r\nb\n" gives "a", "b" and a final empty line, and an empty text gives one empty line.
  // Every \r at a line's end is removed, so "x\r\r" becomes "x".
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view piece =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    lines.push_back(piece);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Above this many candidate lines each line is looked up in a hash table
// rather than compared with every candidate.
constexpr std::size_t kDirectCompareLimit = 16;

// The distinct non-blank lines of `mine` found neither in `theirs` nor in the
// lines both texts share at their front and back; ascending.
std::vector<std::string> Missing(std::span<const std::string_view> mine, std::span<const std::string_view> theirs,
                                 std::span<const std::string_view> shared_front,
                                 std::span<const std::string_view> shared_back) {
  // Blank lines are never reported and duplicates are merged, so a line added three times is
  // listed once.
  std::vector<std::string_view> candidates;
  for (std::string_view line : mine) {
    if (!base::IsBlank(line)) candidates.push_back(line);
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (candidates.empty()) return {};

  std::vector<bool> present(candidates.size(), false);
  std::unordered_map<std::string_view, std::size_t> index;
  // With few candidates, a linear scan per line costs less than building the hash index. Both
  // paths mark the same entries because the candidates are distinct.
  const bool direct = candidates.size() <= kDirectCompareLimit;
  if (!direct) {
    for (std::size_t k = 0; k < candidates.size(); ++k) index.emplace(candidates[k], k);
  }
  auto mark = [&](std::span<const std::string_view> lines) {
    for (std::string_view line : lines) {
      if (direct) {
        for (std::size_t k = 0; k < candidates.size(); ++k) {
          if (candidates[k] == line) present[k] = true;
        }
      } else if (auto it = index.find(line); it != index.end()) {
        present[it->second] = true;
      }
    }
  };
  // A line counts as present if it occurs anywhere in the other text, not only in the other
  // middle. With old "a\nb\nc" and new "a\na\nc", the new middle is just "a", which the shared
  // front holds, so nothing is added and only "b" is removed.
  mark(theirs);
  mark(shared_front);
  mark(shared_back);

  std::vector<std::string> out;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    if (!present[k]) out.emplace_back(candidates[k]);
  }
  return out;
}

bj::array Strings(const std::vector<std::string>& v) {
  bj::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

bj::array NameCounts(const std::vector<NameCount>& v) {
  bj::array a;
  for (const auto& e : v) a.emplace_back(bj::object{{"name", e.Name}, {"references", e.References}});
  return a;
}

}  // namespace

EditChangeSummary BuildChangeSummary(std::string_view old_text, std::string_view new_text,
                                     const IdentifierDiff* identifiers) {
  EditChangeSummary s;
  // Equal texts (the summary of a refused edit) differ in no line and no name.
  if (old_text == new_text) {
    s.Identifiers = IdentifierDiff{};
    return s;
  }
  // Lines equal at the same place from the front or from the back are in
  // both texts; only the lines between can be added or removed.
  const auto before = Lines(old_text);
  const auto after = Lines(new_text);
  const std::span<const std::string_view> b(before), a(after);
  std::size_t front = 0;
  while (front < b.size() && front < a.size() && b[front] == a[front]) ++front;
  std::size_t back = 0;
  // Bounding back by the lines left after front keeps the two runs from overlapping. Old "a\na"
  // against new "a" gives front 1 and back 0, so the old middle is "a", and Missing drops it
  // because the shared front holds "a".
  while (back < b.size() - front && back < a.size() - front && b[b.size() - 1 - back] == a[a.size() - 1 - back])
    ++back;
  const auto shared_front = b.first(front);
  const auto shared_back = b.last(back);
  const auto old_middle = b.subspan(front, b.size() - front - back);
  const auto new_middle = a.subspan(front, a.size() - front - back);
  s.Added = Missing(new_middle, old_middle, shared_front, shared_back);
  s.Removed = Missing(old_middle, new_middle, shared_front, shared_back);
  // A caller that already holds the identifier diff passes it here, and analyzeIdentifierChanges
  // is skipped.
  s.Identifiers = identifiers ? *identifiers : analyzeIdentifierChanges(old_text, new_text);
  return s;
}

EditReport BuildReport(const EditOutcome& outcome, const EditChangeSummary& summary) {
  EditReport r;
  r.FilePath = outcome.FilePath;
  r.Success = outcome.Success;
  r.Changes = summary;
  r.Validations = outcome.Validations;
  r.Risk = outcome.Risk;
  r.Rollback = outcome.Rollback;
  r.Error = outcome.Error;
  // A failed outcome never reaches the report with an empty error, while a successful one keeps
  // whatever error it had.
  if (!r.Success && r.Error.empty()) r.Error = "Safe edit failed";
  return r;
}

bj::value ToJson(const ValidationResult& v) {
  bj::object o;
  o["passed"] = v.Passed;
  o["validator"] = v.Validator;
  if (!v.Message.empty()) o["message"] = v.Message;
  return o;
}

bj::value ToJson(const IdentifierDiff& d) {
  bj::object o;
  o["added"] = NameCounts(d.Added);
  o["removed"] = NameCounts(d.Removed);
  bj::array similar;
  for (const auto& e : d.Similar)
    similar.emplace_back(bj::object{{"added", e.Added}, {"existing", e.Existing}, {"reason", e.Reason}});
  o["similarToExisting"] = std::move(similar);
  o["danglingReferences"] = Strings(d.DanglingReferences);
  bj::array collisions;
  for (const auto& c : d.Collisions) {
    bj::object e;
    e["removed"] = c.Removed;
    e["added"] = c.Added;
    e["remainingReferences"] = c.RemainingReferences;
    e["reason"] = c.Reason;
    collisions.emplace_back(std::move(e));
  }
  o["collisions"] = std::move(collisions);
  return o;
}

bj::value ToJson(const RiskResult& r) {
  bj::object o;
  o["level"] = r.Level;
  o["safe"] = r.Safe;
  o["requiresConfirmation"] = r.RequiresConfirmation;
  if (r.Warnings.empty()) {
    // No warnings are written as JSON null rather than an empty array, so the key is always
    // present.
    o["warnings"] = nullptr;
  } else {
    o["warnings"] = Strings(r.Warnings);
  }
  if (!r.Source.empty()) o["source"] = r.Source;
  return o;
}

bj::value ToJson(const RollbackResult& r) {
  bj::object o;
  o["executed"] = r.Executed;
  o["success"] = r.Success;
  if (!r.Error.empty()) o["error"] = r.Error;
  return o;
}

bj::value ToJson(const EditChangeSummary& s) {
  bj::object o;
  // Empty line and node lists are left out, so equal texts serialize "changes" with only
  // "identifiers".
  if (!s.Added.empty()) o["added"] = Strings(s.Added);
  if (!s.Removed.empty()) o["removed"] = Strings(s.Removed);
  if (!s.ModifiedNodes.empty()) o["modifiedNodes"] = Strings(s.ModifiedNodes);
  if (s.Identifiers) o["identifiers"] = ToJson(*s.Identifiers);
  return o;
}

bj::value ToJson(const EditReport& r) {
  bj::object o;
  o["filePath"] = r.FilePath;
  o["success"] = r.Success;
  o["changes"] = ToJson(r.Changes);
  bj::array validations;
  for (const auto& v : r.Validations) validations.push_back(ToJson(v));
  o["validations"] = std::move(validations);
  if (r.Risk) o["risk"] = ToJson(*r.Risk);
  if (r.Rollback) o["rollback"] = ToJson(*r.Rollback);
  if (!r.Error.empty()) o["error"] = r.Error;
  return o;
}

std::string ReportJSON(const EditReport& r) { return base::json::WriteIndent(ToJson(r)); }

}  // namespace nuvra::editengine
