// What the edit tool hands back to the agent about one safe edit: the change
// summary and the report, with their JSON forms (fixed key order).
// Thread contract: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "editengine/engine.h"
#include "editengine/validators.h"

namespace nuvra::editengine {

// JSON: added, removed, modifiedNodes (each left out when empty), identifiers
// (left out when absent).
struct EditChangeSummary {
  std::vector<std::string> Added;    // lines only the new text has, ascending
  std::vector<std::string> Removed;  // lines only the old text had, ascending
  std::vector<std::string> ModifiedNodes;  // always empty: nothing is parsed into nodes
  std::optional<IdentifierDiff> Identifiers;
};

// JSON: filePath, success, changes, validations (always, [] when empty),
// risk, rollback (left out when absent), error (left out when empty).
struct EditReport {
  std::string FilePath;
  bool Success = false;
  EditChangeSummary Changes;
  std::vector<ValidationResult> Validations;
  std::optional<RiskResult> Risk;
  std::optional<RollbackResult> Rollback;
  std::string Error;
};

// `identifiers`, when given, is the identifier diff of exactly these two
// texts (an outcome's Identifiers), used instead of working it out again.
EditChangeSummary BuildChangeSummary(std::string_view old_text, std::string_view new_text,
                                     const IdentifierDiff* identifiers = nullptr);
// An unsuccessful outcome without an error text gets "Safe edit failed".
EditReport BuildReport(const EditOutcome& outcome, const EditChangeSummary& summary);

boost::json::value ToJson(const ValidationResult& v);
boost::json::value ToJson(const IdentifierDiff& d);
boost::json::value ToJson(const RiskResult& r);
boost::json::value ToJson(const RollbackResult& r);
boost::json::value ToJson(const EditChangeSummary& s);
boost::json::value ToJson(const EditReport& r);
// The report as tool results print it: two-space indentation.
std::string ReportJSON(const EditReport& r);

}  // namespace nuvra::editengine
