// The checks the safe-edit engine runs on a file's whole new text after a
// line replacement, and the lexical text operations it shares with the
// engine's snippet guard and risk score. Everything here is lexical (it knows
// JavaScript-like comments, strings, brackets and declaration shapes) except
// the syntax check, which runs an in-process JavaScript/TypeScript parser.
// Thread contract: pure functions, safe to call from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvra::editengine {

// One validator's verdict. JSON: passed, validator, message (left out when empty).
struct ValidationResult {
  bool Passed = false;
  std::string Validator;  // "typescript-parser", "vue-sfc-parser", ...
  std::string Message;
};

struct NameCount {
  std::string Name;
  int References = 0;  // growth for an added name, shrinkage for a removed one
};

struct SimilarToExisting {
  std::string Added;
  std::string Existing;  // present before and after the edit
  std::string Reason;
};

struct IdentifierCollision {
  std::string Removed;  // a name whose occurrences shrank
  std::string Added;    // a similar added name
  int RemainingReferences = 0;
  std::string Reason;
};

// How the identifiers of a file changed. Every list is sorted (by name, then
// by the second name) so that reports are the same on every run.
struct IdentifierDiff {
  std::vector<NameCount> Added;
  std::vector<NameCount> Removed;
  std::vector<SimilarToExisting> Similar;
  std::vector<std::string> DanglingReferences;
  std::vector<IdentifierCollision> Collisions;
};

// Validator names.
inline constexpr std::string_view kTypeScriptParser = "typescript-parser";
inline constexpr std::string_view kVueSfcParser = "vue-sfc-parser";
inline constexpr std::string_view kDuplicateSymbolChecker = "duplicate-symbol-checker";
inline constexpr std::string_view kSimilarIdentifierCheck = "similar-identifier-check";
inline constexpr std::string_view kCompilerCheck = "compiler-check";

// Lower-case names of elements that never need an end tag.
extern const std::vector<std::string_view> kVoidElements;
// Name prefixes that carry meaning rather than identity. Order matters: the
// first one that fits is the one removed ("cur" before "current").
extern const std::vector<std::string_view> kSemanticPrefixes;

// ---- syntax (syntax.cpp) ----

// Which grammar parses a file.
enum class Grammar { TypeScript, Tsx };

// Parses text with the given grammar. Passes with "TypeScript syntax structure
// parsed"; otherwise fails with a text naming the first error or missing
// token (no position), or "Unexpected syntax token" when there is none to name.
ValidationResult ValidateTypeScriptSyntax(std::string_view text,
                                          Grammar grammar = Grammar::TypeScript);

// The language ABI version of each compiled grammar (for the start-up check
// and tests); 0 when the runtime refuses it.
unsigned GrammarAbiVersion(Grammar grammar);

// ---- lexical helpers (lexical.cpp) ----

// Drops comments and the contents of string literals (quotes kept).
std::string stripNonCode(std::string_view text);

// Counts top-level declarations per name. With `previous`, only names whose
// count grew compared with the previous text are refused, so a file that
// already holds valid overloads stays editable.
ValidationResult ValidateDuplicateSymbols(std::string_view text,
                                          std::optional<std::string_view> previous = std::nullopt);

// Names declared at depth 0 of the stripped text, with their counts.
std::map<std::string, int> countTopLevelDeclarations(std::string_view stripped);

// Scans a const/let/var declarator list from `start`; appends the declared
// names and returns the position where the scan stopped.
std::size_t scanDeclarators(std::string_view text, std::size_t start,
                            std::vector<std::string>& names);

// Occurrences of every identifier-shaped word of the stripped text.
std::map<std::string, int> extractIdentifierCounts(std::string_view text);

// ---- Vue single-file components (vue.cpp) ----

ValidationResult ValidateVueSfc(std::string_view text);
// Checks the top level of a component; returns the error text, if any.
std::optional<std::string> parseSFC(std::string_view text);
// Checks that the tags of a block's content nest; returns the error text, if any.
std::optional<std::string> validateNestedTags(std::string_view content);
// Reads the attributes of a start tag (the tag name becomes a key too).
std::map<std::string, std::string> parseAttrs(std::string_view text);

// ---- identifiers (identifiers.cpp) ----

IdentifierDiff analyzeIdentifierChanges(std::string_view old_text, std::string_view new_text);
ValidationResult checkSimilarIdentifiers(std::string_view previous, std::string_view text);
// The reason two names look alike, or nullopt.
std::optional<std::string> areSimilarIdentifiers(std::string_view a, std::string_view b);
std::string stripSemanticPrefixes(std::string_view name);
int levenshtein(std::string_view a, std::string_view b);
std::string formatDiffList(const std::vector<NameCount>& list);
std::string collisionNames(const std::vector<IdentifierCollision>& collisions);

// The same checks over views computed once (see EditTexts).
ValidationResult ValidateDuplicateSymbolsStripped(std::string_view stripped,
                                                  std::optional<std::string_view> stripped_previous);
ValidationResult checkSimilarIdentifiers(const IdentifierDiff& diff);
// Identifier counts of already stripped text.
std::map<std::string, int> countIdentifiers(std::string_view stripped);
IdentifierDiff diffIdentifierCounts(const std::map<std::string, int>& before,
                                    const std::map<std::string, int>& after);
// The same diff from the counts before and each changed name's change in
// count (names whose count stayed are left out or given 0).
IdentifierDiff diffIdentifierChanges(const std::map<std::string, int>& before,
                                     const std::map<std::string, int>& change);

// One edit's old and new text with the views the risk score, the validators
// and the change summary share, each computed on first use and kept, so an
// edit strips each text and diffs its identifiers once. The texts must
// outlive it; one caller at a time.
class EditTexts {
 public:
  EditTexts(std::string_view old_text, std::string_view new_text) : old_(old_text), new_(new_text) {}
  std::string_view Old() const { return old_; }
  std::string_view New() const { return new_; }
  const std::string& StrippedOld() const;
  const std::string& StrippedNew() const;
  const IdentifierDiff& Identifiers() const;

 private:
  std::string_view old_;
  std::string_view new_;
  // Strips both texts: the old one whole, the new one only where it differs.
  void Strip() const;

  mutable std::optional<std::string> stripped_old_;
  mutable std::optional<std::string> stripped_new_;
  // Where the stripped texts may hold other names: (offset, length) in each.
  mutable std::pair<std::size_t, std::size_t> changed_old_;
  mutable std::pair<std::size_t, std::size_t> changed_new_;
  mutable std::optional<IdentifierDiff> identifiers_;
};

}  // namespace nuvra::editengine
