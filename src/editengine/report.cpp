#include "editengine/report.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace nuvra::editengine {

namespace bj = boost::json;

namespace {

// Distinct lines, carriage returns at their ends removed, ascending; the
// piece after the last line feed counts too. Views into text: a file's lines
// are compared, never copied.
std::vector<std::string_view> lineSet(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view piece =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    lines.push_back(piece);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  return lines;
}

// Lines of `a` that `b` lacks, blank ones skipped; ascending, as `a` is.
// Both sets are sorted, so one walk through them side by side finds them.
std::vector<std::string> Missing(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<std::string> out;
  auto in_b = b.begin();
  for (std::string_view line : a) {
    while (in_b != b.end() && *in_b < line) ++in_b;
    if (in_b != b.end() && *in_b == line) continue;
    if (!base::IsBlank(line)) out.emplace_back(line);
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
  const auto before = lineSet(old_text);
  const auto after = lineSet(new_text);
  s.Added = Missing(after, before);
  s.Removed = Missing(before, after);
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
