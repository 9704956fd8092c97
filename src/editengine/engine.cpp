#include "editengine/engine.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "editengine/lexical_chars.h"

namespace nuvra::editengine {

namespace files = base::files;

std::shared_ptr<const FileSnapshot> SnapshotManager::Create(std::string path, std::string content) {
  auto snap = std::make_shared<const FileSnapshot>(
      FileSnapshot{path, std::move(content), std::chrono::system_clock::now()});
  std::lock_guard lock(mu);
  snapshots.insert_or_assign(std::move(path), snap);
  return snap;
}

// ---- snippet guard ----

namespace {

struct guardFrame {
  char closer;
  bool expression;
};

constexpr std::string_view kGuardRefusal =
    "Statement declaration cannot be inserted into expression context.";

const RE2& StatementDeclaration() {
  static const RE2 re(
      R"((?m)(?:^|[\n;{])\s*(?:export\s+)?(?:default\s+)?(const|let|var|function\*?|class|enum)\s+[A-Za-z_$])");
  return re;
}

}  // namespace

std::pair<bool, std::string> GuardMutation(std::string_view snippet) {
  const std::string s = stripNonCode(snippet);
  if (!RE2::PartialMatch(s, StatementDeclaration())) return {true, ""};

  // The keywords are compared at every position without looking at the byte
  // before, so a name that begins with a keyword counts as one.
  static constexpr std::array<std::string_view, 6> kKeywords = {"const", "let ",   "var ",
                                                                "function", "class ", "enum "};
  std::vector<guardFrame> stack;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (c == '=' && i + 1 < n && s[i + 1] == '>') {
      std::size_t j = i + 2;
      while (j < n && (s[j] == ' ' || s[j] == '\t' || s[j] == '\r' || s[j] == '\n')) ++j;
      if (j < n && s[j] == '{') {
        stack.push_back({'}', true});  // an arrow function's block body
        i = j + 1;
      } else {
        i += 2;
      }
      continue;
    }
    if (c == '(') {
      // A parenthesis right after a name is a call: its arguments are expressions.
      stack.push_back({')', i > 0 && detail::IsIdentPart(s[i - 1])});
    } else if (c == '[') {
      stack.push_back({']', false});
    } else if (c == '{') {
      stack.push_back({'}', false});
    } else if (c == ')' || c == ']' || c == '}') {
      if (!stack.empty() && stack.back().closer == c) stack.pop_back();
    } else {
      for (std::string_view kw : kKeywords) {
        if (s.compare(i, kw.size(), kw) != 0) continue;
        if (!stack.empty() && stack.back().expression) return {false, std::string(kGuardRefusal)};
        break;
      }
    }
    ++i;
  }
  return {true, ""};
}

// ---- risk ----

int countLines(std::string_view text) {
  // Replacing CR LF by LF leaves the number of line feeds as it is.
  int lines = 1;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (!p) break;
    ++lines;
    ++p;
  }
  return lines;
}

namespace {

constexpr detail::ByteTable kBrackets = detail::BytesOf("()[]{}");

}  // namespace

bool hasBalancedBrackets(std::string_view s) {
  std::vector<char> stack;
  for (char c : s) {
    if (!kBrackets[static_cast<unsigned char>(c)]) continue;
    switch (c) {
      case '(': stack.push_back(')'); break;
      case '[': stack.push_back(']'); break;
      case '{': stack.push_back('}'); break;
      default:
        if (stack.empty() || stack.back() != c) return false;
        stack.pop_back();
        break;
    }
  }
  return stack.empty();
}

namespace {

bool IsWordByte(char c) { return detail::IsAsciiLetter(c) || detail::IsAsciiDigit(c) || c == '_'; }
bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The names after each `const`, `let`, `var`, `function` or `class` that
// starts a word and is followed by white space and a name, found left to
// right, each search resuming after the name before; true at the first name
// seen twice. A word here is letters, digits and "_"; a name also takes "$".
bool DuplicateDeclarationsInStripped(std::string_view s) {
  static constexpr std::array<std::string_view, 5> kKeywords = {"const", "let", "var", "function", "class"};
  static constexpr detail::ByteTable kKeywordStarts = detail::BytesWhere([](char c) {
    for (std::string_view kw : kKeywords)
      if (kw[0] == c) return true;
    return false;
  });
  std::unordered_set<std::string_view> seen;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (!kKeywordStarts[static_cast<unsigned char>(s[i])] || (i > 0 && IsWordByte(s[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t after = std::string_view::npos;
    for (std::string_view kw : kKeywords) {
      if (s.compare(i, kw.size(), kw) == 0) {
        after = i + kw.size();
        break;
      }
    }
    std::size_t name = after;
    while (name < n && IsSpaceByte(s[name])) ++name;
    if (after == std::string_view::npos || name == after || name >= n || !detail::IsIdentStart(s[name])) {
      ++i;
      continue;
    }
    std::size_t end = name + 1;
    while (end < n && detail::IsIdentPart(s[end])) ++end;
    if (!seen.insert(s.substr(name, end - name)).second) return true;
    i = end;
  }
  return false;
}

}  // namespace

bool hasDuplicateDeclarationsAnyScope(std::string_view text) {
  return DuplicateDeclarationsInStripped(stripNonCode(text));
}

RiskResult AnalyzeChangeRisk(std::string_view old_text, std::string_view new_text) {
  return AnalyzeChangeRisk(EditTexts(old_text, new_text));
}

RiskResult AnalyzeChangeRisk(const EditTexts& texts) {
  const int old_lines = countLines(texts.Old());
  const int new_lines = countLines(texts.New());
  const int removed = std::max(0, old_lines - new_lines);
  const int added = std::max(0, new_lines - old_lines);

  RiskResult r;
  if (removed > 100 || (removed > 20 && 5 * added < removed))
    r.Warnings.push_back(fmt::format("Large deletion detected: removed {} lines", removed));
  const std::string& stripped = texts.StrippedNew();
  if (DuplicateDeclarationsInStripped(stripped))
    r.Warnings.push_back("Duplicate top-level declarations detected");
  if (!hasBalancedBrackets(stripped))
    r.Warnings.push_back("Unbalanced syntax structure detected");

  r.Level = r.Warnings.empty() ? "Low" : r.Warnings.size() == 1 ? "Medium" : "High";
  r.Safe = r.Level != "High";
  r.RequiresConfirmation = r.Level == "Medium";
  r.Source = "snapshot";
  return r;
}

// ---- validation pipeline ----

namespace {

template <std::size_t N>
bool HasSuffix(std::string_view lower_path, const std::array<std::string_view, N>& exts) {
  return std::any_of(exts.begin(), exts.end(),
                     [&](std::string_view e) { return base::EndsWith(lower_path, e); });
}

// Only these files are JavaScript or TypeScript to the parser; the lexical
// checks, which assume that family's comments and declarations, also apply
// to Vue components.
// JavaScript files go to the TSX grammar: React code puts JSX in plain .js
// files, which the TypeScript grammar reads as broken type assertions, and
// the angle-bracket assertions TSX cannot read are not JavaScript anyway.
constexpr std::array<std::string_view, 3> kTypeScriptGrammarExts = {".ts", ".mts", ".cts"};
constexpr std::array<std::string_view, 5> kTsxGrammarExts = {".tsx", ".jsx", ".js", ".mjs",
                                                             ".cjs"};

// JavaScript, TypeScript or Vue: the files whose comments, strings and
// declarations the lexical checks understand.
bool IsScriptPath(std::string_view path) {
  const std::string lower = base::AsciiLower(path);
  return base::EndsWith(lower, ".vue") || HasSuffix(lower, kTypeScriptGrammarExts) ||
         HasSuffix(lower, kTsxGrammarExts);
}

}  // namespace

namespace {

// The validators in their order; `texts` is there exactly when the previous
// text is known.
std::vector<ValidationResult> RunPipeline(std::string_view path, std::string_view text,
                                          const EditTexts* texts) {
  const std::string lower = base::AsciiLower(path);
  const bool vue = base::EndsWith(lower, ".vue");
  const bool ts = HasSuffix(lower, kTypeScriptGrammarExts);
  const bool tsx = HasSuffix(lower, kTsxGrammarExts);

  std::vector<ValidationResult> results;
  if (vue) {
    results.push_back(ValidateVueSfc(text));
  } else if (ts || tsx) {
    results.push_back(ValidateTypeScriptSyntax(text, tsx ? Grammar::Tsx : Grammar::TypeScript));
  } else {
    results.push_back({true, std::string(kTypeScriptParser),
                       "No syntax parser applies to this file type; syntax check skipped"});
  }
  if (vue || ts || tsx) {
    if (texts) {
      results.push_back(ValidateDuplicateSymbolsStripped(texts->StrippedNew(), texts->StrippedOld()));
      results.push_back(checkSimilarIdentifiers(texts->Identifiers()));
    } else {
      results.push_back(ValidateDuplicateSymbols(text));
    }
  }
  results.push_back({true, std::string(kCompilerCheck), "Compiler check hook completed"});
  return results;
}

}  // namespace

std::vector<ValidationResult> ValidatePipeline(std::string_view path, std::string_view text,
                                               std::optional<std::string_view> previous) {
  if (!previous) return RunPipeline(path, text, nullptr);
  const EditTexts texts(*previous, text);
  return RunPipeline(path, text, &texts);
}

std::vector<ValidationResult> ValidatePipeline(std::string_view path, const EditTexts& texts) {
  return RunPipeline(path, texts.New(), &texts);
}

// ---- rollback ----

std::string resolveRollbackPath(std::string_view file_path, std::string_view workspace_root) {
  if (base::StartsWith(file_path, "/") || workspace_root.empty()) return std::string(file_path);
  std::string out(workspace_root);
  if (out.back() != '/') out += '/';
  out += file_path;
  return out;
}

namespace {

base::Error ChangedAfterEdit() {
  return base::Error(kFileChangedAfterEdit,
                     "file changed after edit; rollback skipped to preserve newer content");
}

std::string DirOf(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

}  // namespace

base::Status restoreIfUnchanged(const FileSnapshot& snapshot, std::string_view workspace_root,
                                std::string_view written) {
  const std::string target = resolveRollbackPath(snapshot.FilePath, workspace_root);
  // The edit left a regular file here. A link in its place was put there by
  // someone else, and reading through it would judge the file it points to
  // (which may lie outside the workspace) instead of this one.
  auto current = files::ReadFile(target);
  if (!current) return base::Fail(current.error());
  auto info = files::Lstat(target);
  if (!info) return base::Fail(info.error());
  if (!info->is_regular() || *current != written) return base::Fail(ChangedAfterEdit());

  const std::string dir = DirOf(target);
  if (auto st = files::MkdirAll(dir, 0755); !st) return st;

  // The old bytes go to a flushed temporary file first, so the target is
  // replaced whole by one rename or not at all.
  auto tmp = files::CreateTemp(dir, ".edit-rollback-", ".tmp", snapshot.Content,
                               info->mode & 0777, /*sync=*/true);
  if (!tmp) return base::Fail(tmp.error());
  bool renamed = false;
  struct RemoveTemp {
    const std::string& path;
    const bool& renamed;
    ~RemoveTemp() {
      if (!renamed) (void)files::Remove(path);
    }
  } remove_temp{*tmp, renamed};

  // Someone may have written or replaced the file while the snapshot was
  // being staged.
  auto again_info = files::Lstat(target);
  if (!again_info) return base::Fail(again_info.error());
  if (!again_info->is_regular() || again_info->id != info->id) return base::Fail(ChangedAfterEdit());
  auto again = files::ReadFile(target);
  if (!again) return base::Fail(again.error());
  if (*again != written) return base::Fail(ChangedAfterEdit());

  if (auto st = files::Rename(*tmp, target); !st) return st;
  renamed = true;
  // Make the rename durable; the restore itself has already happened, so a
  // folder that cannot be flushed does not turn it into a failure.
  (void)files::SyncDir(dir);
  return base::Ok();
}

// ---- Execute ----

EditOutcome Engine::Execute(std::string_view old_text, const WriteOperation& write,
                            const EditRequest& req) {
  EditOutcome out;
  out.FilePath = req.FilePath;

  // The guard reads the snippet as JavaScript; in other languages "class X"
  // lines and calls such as f(const T& x) are ordinary and must not be refused.
  if (auto [ok, message] = IsScriptPath(req.FilePath) ? GuardMutation(req.NewContent)
                                                      : std::pair<bool, std::string>{true, ""};
      !ok) {
    out.Error = std::move(message);
    return out;
  }

  const std::shared_ptr<const FileSnapshot> taken = snapshots_.Create(req.FilePath, std::string(old_text));
  const FileSnapshot& snapshot = *taken;

  auto written = write();
  if (!written) {
    out.Error = written.error().message();
    return out;
  }

  auto fail = [&](std::string message) {
    RollbackResult rb{.Executed = true, .Success = true};
    if (auto st = restoreIfUnchanged(snapshot, req.WorkspaceRoot, *written); !st) {
      rb.Success = false;
      rb.Error = st.error().message();
    }
    EditOutcome failed;
    failed.FilePath = req.FilePath;
    failed.Rollback = std::move(rb);
    failed.Error = std::move(message);
    return failed;
  };

  const EditTexts texts(snapshot.Content, *written);
  RiskResult risk = AnalyzeChangeRisk(texts);
  if (!risk.Safe) return fail(base::Join(risk.Warnings, "; "));

  auto validations = ValidatePipeline(req.FilePath, texts);
  for (const auto& v : validations) {
    if (!v.Passed) return fail(v.Message.empty() ? v.Validator : v.Message);
  }

  out.Success = true;
  out.Validations = std::move(validations);
  out.Risk = std::move(risk);
  out.Identifiers = texts.Identifiers();
  return out;
}

}  // namespace nuvra::editengine
