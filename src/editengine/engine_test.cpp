/*
 * Tests for the edit engine: the guard table, line counting, risk levels and validator choice by
 * extension first, then Engine::Execute end to end in a temporary workspace. EngineTest gives each
 * test a fresh folder, seeds files with Put, and hands Execute a WriteOf operation that writes
 * atomically, keeps the file's mode and counts its calls in writes_. The rollback tests install
 * files::ScopedFaultHook to inject an errno, or to change the target at the moment the rollback's
 * temporary file is created. They then check the file's bytes, mode and link state, and that no
 * dot-named temporary is left in src.
 */
#include "editengine/engine.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "editengine/report.h"

namespace nuvra::editengine {
namespace {

namespace files = base::files;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kGuardRefusal[] = "Statement declaration cannot be inserted into expression context.";
// The message of the engine's ChangedAfterEdit error, which every skipped rollback reports.
constexpr char kChanged[] = "file changed after edit; rollback skipped to preserve newer content";

// Each case needs a statement-level declaration for the scan to run at all; without one, as in "no
// statement-level declaration at all", the result is ok. "const" is matched with no trailing
// space, so "constant" inside foo( is refused, while "class " needs its space and "className"
// passes. A "(" after a space, as in "= (function", opens a grouping frame rather than a call, and
// an object literal's "{" is never an expression frame.
TEST(GuardMutationTest, Table) {
  struct Case {
    const char* name;
    const char* snippet;
    bool ok;
  } cases[] = {
      {"plain declaration", "const x = 1;\nexport function f() { return x; }\n", true},
      {"function expression as a call argument", "const x = 1;\nfoo(function () { return 1; });",
       false},
      {"declaration in an arrow block body",
       "const total = 1;\nitems.forEach((x) => {\n  const y = x;\n});", false},
      {"arrow block body after line breaks", "const r = call(x =>\n\n  {\n let y = 1;\n})", false},
      {"async arrow passed to a call",
       "export default function run() {}\nrun(async () => {\n  const v = await x;\n});", false},
      {"name starting with const inside a call", "const a = 1;\nfoo(constant);", false},
      {"name starting with class needs the space", "const a = 1;\nfoo(className);", true},
      {"arrow with an expression body", "x = [1, 2].map((v) => v * 2);\nconst y = 1;", true},
      {"function in an object literal", "const o = { f: function () {} };", true},
      {"declaration in an if block", "if (ok) { const x = 1; }", true},
      {"keywords in strings and comments", "const a = 1;\nfoo('function', /* let x */ b);", true},
      {"no statement-level declaration at all", "foo(function () { return 2; });", true},
      {"grouping parenthesis is no call", "const f = (function () { return 1; })();", true},
  };
  for (const auto& c : cases) {
    auto [ok, message] = GuardMutation(c.snippet);
    EXPECT_EQ(ok, c.ok) << c.name;
    // A passing snippet carries an empty message; a refused one carries exactly the fixed refusal.
    EXPECT_EQ(message, c.ok ? "" : kGuardRefusal) << c.name;
  }
}

// The count is line feeds plus one, so the empty text still counts one line. Carriage returns are
// ignored: "a\r\nb\r\n" has two line feeds and gives 3.
TEST(CountLinesTest, Table) {
  EXPECT_EQ(countLines(""), 1);
  EXPECT_EQ(countLines("a"), 1);
  EXPECT_EQ(countLines("a\n"), 2);
  EXPECT_EQ(countLines("a\r\nb\r\n"), 3);
}

// Builds n lines of the form "line0;\n" and so on, each ending in a line feed, so countLines gives
// n + 1. For example, Lines(2) is "line0;\nline1;\n" and counts 3.
std::string Lines(int n, std::string_view prefix = "line") {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(prefix) + std::to_string(i) + ";\n";
  return out;
}

// Traced removals: 41 to 21 lines of Lines is 42 against 22 counted lines, 20 removed, which is
// not over 20, so Low. 41 to 20 removes 21 with 0 added, and 5 * 0 < 21 warns. Lines(40) against
// Lines(9) + "{\n" is 41 against 11, so 30 removed. The duplicate scan ignores scope, so x in two
// functions counts twice. Two or more warnings make High.
TEST(AnalyzeChangeRiskTest, LevelsAndWarnings) {
  struct Case {
    const char* name;
    std::string old_text;
    std::string new_text;
    std::string level;
    std::vector<std::string> warnings;
  } cases[] = {
      {"unchanged", "f(a);\n", "f(a);\n", "Low", {}},
      {"twenty lines fewer", Lines(41), Lines(21), "Low", {}},
      {"twenty-one lines fewer",
       Lines(41),
       Lines(20),
       "Medium",
       {"Large deletion detected: removed 21 lines"}},
      {"same local in two functions",
       "",
       "function f() { const x = 1; }\nfunction g() { const x = 2; }\n",
       "Medium",
       {"Duplicate top-level declarations detected"}},
      {"brackets in strings and comments do not count", "", "s = '(' // {\n", "Low", {}},
      {"closer without opener", "", "a)(", "Medium", {"Unbalanced syntax structure detected"}},
      {"deletion and unbalanced brackets",
       Lines(40),
       Lines(9) + "{\n",
       "High",
       {"Large deletion detected: removed 30 lines", "Unbalanced syntax structure detected"}},
      {"all three", Lines(40), "var a;\nvar a;\n(", "High",
       {"Large deletion detected: removed 38 lines", "Duplicate top-level declarations detected",
        "Unbalanced syntax structure detected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RiskResult r = AnalyzeChangeRisk(c.old_text, c.new_text);
    EXPECT_EQ(r.Level, c.level);
    EXPECT_EQ(r.Warnings, c.warnings);
    // Safe is false only at High, and confirmation is asked only at Medium; the level decides
    // both.
    EXPECT_EQ(r.Safe, c.level != "High");
    EXPECT_EQ(r.RequiresConfirmation, c.level == "Medium");
    EXPECT_EQ(r.Source, "snapshot");
  }
}

// Validator names in the order the pipeline produced them.
std::vector<std::string> Names(const std::vector<ValidationResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.Validator);
  return out;
}

// Passing the text itself as the previous text adds the similar-identifier check over an unchanged
// file; without a previous text only the plain duplicate check runs. Extensions are lowercased
// first, so "App.VUE" and "m.MJS" are selected. JSX fails under ".ts" but passes under ".tsx",
// ".jsx" and ".js", which use the TSX grammar. Other files get only the passing placeholder entry,
// named "typescript-parser", and the final compiler-check, so broken Python and duplicated
// constants in Markdown still pass.
TEST(ValidatePipelineTest, SelectionByExtension) {
  const std::string jsx = "export const A = () => <div>{1}</div>;\n";
  struct Case {
    const char* path;
    std::string text;
    bool with_previous;
    std::vector<std::string> validators;
    bool all_pass;
  } cases[] = {
      {"src/a.ts", "const a = 1;\n", true,
       {"typescript-parser", "duplicate-symbol-checker", "similar-identifier-check", "compiler-check"},
       true},
      {"src/a.ts", "const a = 1;\n", false,
       {"typescript-parser", "duplicate-symbol-checker", "compiler-check"}, true},
      {"App.VUE", "<template><div></div></template>\n", true,
       {"vue-sfc-parser", "duplicate-symbol-checker", "similar-identifier-check", "compiler-check"},
       true},
      {"a.tsx", jsx, true,
       {"typescript-parser", "duplicate-symbol-checker", "similar-identifier-check", "compiler-check"},
       true},
      {"a.jsx", jsx, true,
       {"typescript-parser", "duplicate-symbol-checker", "similar-identifier-check", "compiler-check"},
       true},
      {"a.ts", jsx, true,
       {"typescript-parser", "duplicate-symbol-checker", "similar-identifier-check", "compiler-check"},
       false},
      {"components/App.js", jsx, true,  // React code keeps JSX in .js files
       {"typescript-parser", "duplicate-symbol-checker", "similar-identifier-check", "compiler-check"},
       true},
      {"lib/m.MJS", "export default 1;\n", true,
       {"typescript-parser", "duplicate-symbol-checker", "similar-identifier-check", "compiler-check"},
       true},
      {"tool.py", "def f(:\n  class X\nclass X\n", true, {"typescript-parser", "compiler-check"},
       true},
      {"README.md", "# Title\n\nconst a = 1; const a = 2;\n", true,
       {"typescript-parser", "compiler-check"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto results = ValidatePipeline(c.path, c.text,
                                    c.with_previous ? std::optional<std::string_view>(c.text)
                                                    : std::nullopt);
    EXPECT_EQ(Names(results), c.validators);
    bool all = std::all_of(results.begin(), results.end(), [](auto& r) { return r.Passed; });
    EXPECT_EQ(all, c.all_pass);
    EXPECT_EQ(results.back().Message, "Compiler check hook completed");
  }
  // The placeholder's message tells that no parser ran, which is why "def f(:" passes.
  auto py = ValidatePipeline("tool.py", "def f(:\n", std::nullopt);
  EXPECT_EQ(py.front().Message, "No syntax parser applies to this file type; syntax check skipped");
}

// A workspace folder under the test's temporary folder.
class EngineTest : public ::testing::Test {
 protected:
  // A unique folder under TMPDIR, or /tmp when it is unset or empty, made by mkdtemp, with "src"
  // created inside it for the edited files.
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/editengine-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ASSERT_TRUE(files::MkdirAll(root_ + "/src"));
  }
  // Removes the whole workspace, ignoring errors, so a failed test leaves nothing behind.
  void TearDown() override { (void)files::RemoveAll(root_); }

  // Writes rel under the root with the given permission bits and returns its absolute path, which
  // the absolute-path and link tests use directly.
  std::string Put(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    std::string path = root_ + "/" + rel;
    EXPECT_TRUE(files::WriteFile(path, content, mode));
    EXPECT_TRUE(files::Chmod(path, mode));
    return path;
  }
  std::string Read(const std::string& rel) { return files::ReadFile(root_ + "/" + rel).value_or("<missing>"); }
  // The edit's write, as the line replacement does it: puts `content` in
  // place keeping the file's mode, and reports it as written.
  WriteOperation WriteOf(const std::string& rel, std::string content) {
    // rel and content are copied into the closure. writes_ counts calls, so the guard test can
    // prove the write never ran. The mode is taken from the existing file, or 0644 when it is
    // missing.
    return [this, rel, content]() -> base::Result<std::string> {
      ++writes_;
      const std::string path = root_ + "/" + rel;
      auto info = files::Stat(path);
      const mode_t mode = info ? info->mode & 0777 : 0644;
      if (auto st = files::WriteAtomic(path, content, {.mode = mode, .temp_prefix = ".replace-lines-"});
          !st)
        return base::Fail(st.error());
      return content;
    };
  }
  // Only names starting with "." are collected, which catches a stray ".edit-rollback-" or
  // ".replace-lines-" temporary in src.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ + "/src")) {
      std::string name = e.path().filename().string();
      if (name.starts_with(".")) out.push_back(name);
    }
    return out;
  }
  // The default snippet "x" declares nothing, so the guard lets it through.
  EditRequest Request(const std::string& rel, std::string snippet = "x") {
    return {.FilePath = rel, .WorkspaceRoot = root_, .NewContent = std::move(snippet)};
  }

  std::string root_;
  int writes_ = 0;
};

// A successful edit carries a risk score and all four validations, and no rollback is attempted.
TEST_F(EngineTest, SuccessfulEditKeepsTheNewTextAndReportsEveryValidation) {
  const std::string before = "export function add(a: number, b: number) {\n  return a + b;\n}\n";
  const std::string after = "export function add(a: number, b: number): number {\n  return a + b;\n}\n";
  Put("src/add.ts", before);
  Engine engine;
  EditOutcome out = engine.Execute(before, WriteOf("src/add.ts", after), Request("src/add.ts"));
  EXPECT_TRUE(out.Success) << out.Error;
  EXPECT_EQ(out.FilePath, "src/add.ts");
  EXPECT_EQ(out.Error, "");
  EXPECT_THAT(Names(out.Validations), ElementsAre("typescript-parser", "duplicate-symbol-checker",
                                                  "similar-identifier-check", "compiler-check"));
  ASSERT_TRUE(out.Risk.has_value());
  EXPECT_EQ(out.Risk->Level, "Low");
  EXPECT_FALSE(out.Rollback.has_value());
  EXPECT_EQ(Read("src/add.ts"), after);
}

// The engine's identifier diff stands in for the summary's own: the report
// must read the same either way, for script and plain files.
TEST_F(EngineTest, OutcomeIdentifierDiffGivesTheSameSummary) {
  // The second case is a plain-text file, which the lexical checks do not treat as script. Its
  // diff must still give the same summary JSON as the summary's own computation.
  struct Case {
    std::string path, before, after;
  };
  const std::vector<Case> cases = {
      {"src/total.ts", "const total = 1;\nsend(total); // total\nlet old = 2;\n",
       "const total = 1;\nconst totals = 2;\nsend(total, totals); /* x */\nlet s = 'old';\n"},
      {"src/notes.txt", "alpha beta\nbeta // note\n", "alpha gamma\nbeta\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Put(c.path, c.before);
    Engine engine;
    EditOutcome out = engine.Execute(c.before, WriteOf(c.path, c.after), Request(c.path));
    ASSERT_TRUE(out.Success) << out.Error;
    ASSERT_TRUE(out.Identifiers.has_value());
    EXPECT_EQ(base::json::Write(ToJson(BuildChangeSummary(c.before, c.after, &*out.Identifiers))),
              base::json::Write(ToJson(BuildChangeSummary(c.before, c.after))));
    // Guards against two equal but empty diffs hiding a difference.
    EXPECT_FALSE(out.Identifiers->Added.empty());
  }
}

// The snippet declares cb at statement level and passes a function expression to run(, so the
// guard refuses it before the snapshot or the write. writes_ stays 0, and risk and rollback stay
// absent.
TEST_F(EngineTest, GuardRefusalWritesNothing) {
  const std::string before = "let a = 1;\n";
  Put("src/a.ts", before);
  Engine engine;
  EditOutcome out = engine.Execute(
      before, WriteOf("src/a.ts", "broken"),
      Request("src/a.ts", "const cb = 1;\nrun(function () { return cb; });\n"));
  EXPECT_FALSE(out.Success);
  EXPECT_EQ(out.Error, kGuardRefusal);
  EXPECT_EQ(writes_, 0);
  EXPECT_THAT(out.Validations, IsEmpty());
  EXPECT_FALSE(out.Risk.has_value());
  EXPECT_FALSE(out.Rollback.has_value());
  EXPECT_EQ(Read("src/a.ts"), before);
}

// For ".h" the path is not a script path, so the guard is skipped. The same snippet on ".ts" is
// refused, because "const" sits inside add( after a name. One engine serves both edits; the
// snapshots are stored under different paths.
TEST_F(EngineTest, GuardAppliesToScriptFilesOnly) {
  // A C++ member declared with a const parameter after a class line: the
  // JavaScript reading of it would see a declaration inside a call.
  const std::string snippet = "class Store {\n  void add(const Item& item);\n};\n";
  const std::string before = "// store\n";
  const std::string after = before + snippet;
  Put("src/store.h", before);
  Engine engine;
  EditOutcome out = engine.Execute(before, WriteOf("src/store.h", after), Request("src/store.h", snippet));
  EXPECT_TRUE(out.Success) << out.Error;
  EXPECT_EQ(Read("src/store.h"), after);

  Put("src/store.ts", before);
  out = engine.Execute(before, WriteOf("src/store.ts", after), Request("src/store.ts", snippet));
  EXPECT_EQ(out.Error, kGuardRefusal);
  EXPECT_EQ(Read("src/store.ts"), before);
}

// The write's error becomes the outcome's error as is. Execute returns before the rollback closure
// exists, so neither risk nor rollback appears.
TEST_F(EngineTest, WriteFailureIsReportedWithoutRollback) {
  Engine engine;
  EditOutcome out = engine.Execute(
      "a\n", [] { return base::Result<std::string>(base::Fail(base::Error("write src/a.ts: disk full"))); },
      Request("src/a.ts"));
  EXPECT_FALSE(out.Success);
  EXPECT_EQ(out.Error, "write src/a.ts: disk full");
  EXPECT_FALSE(out.Rollback.has_value());
  EXPECT_FALSE(out.Risk.has_value());
}

// 41 to 20 lines removes 21, a single warning, so Medium. Only High is refused, and the file keeps
// the new text.
TEST_F(EngineTest, MediumRiskDeletionPasses) {
  const std::string before = Lines(41, "call");
  const std::string after = Lines(20, "call");
  Put("src/calls.js", before);
  Engine engine;
  EditOutcome out = engine.Execute(before, WriteOf("src/calls.js", after), Request("src/calls.js"));
  EXPECT_TRUE(out.Success) << out.Error;
  ASSERT_TRUE(out.Risk.has_value());
  EXPECT_EQ(out.Risk->Level, "Medium");
  EXPECT_TRUE(out.Risk->RequiresConfirmation);
  EXPECT_EQ(Read("src/calls.js"), after);
}

// Two warnings, a 30-line removal and an unclosed "{", join with "; " into the error. The restore
// passes the target's mode & 0777 to the temporary file, so 0640 survives. The rename consumes the
// temporary, so no leftovers remain.
TEST_F(EngineTest, HighRiskIsRefusedAndTheOldBytesComeBackWithTheirMode) {
  const std::string before = Lines(40, "call");
  const std::string after = Lines(9, "call") + "if (x) {\n";
  Put("src/calls.ts", before, 0640);
  Engine engine;
  EditOutcome out = engine.Execute(before, WriteOf("src/calls.ts", after), Request("src/calls.ts"));
  EXPECT_FALSE(out.Success);
  EXPECT_EQ(out.Error,
            "Large deletion detected: removed 30 lines; Unbalanced syntax structure detected");
  EXPECT_THAT(out.Validations, IsEmpty());
  EXPECT_FALSE(out.Risk.has_value());
  ASSERT_TRUE(out.Rollback.has_value());
  EXPECT_TRUE(out.Rollback->Executed);
  EXPECT_TRUE(out.Rollback->Success);
  EXPECT_EQ(out.Rollback->Error, "");
  EXPECT_EQ(Read("src/calls.ts"), before);
  EXPECT_EQ(files::Stat(root_ + "/src/calls.ts")->mode & 07777, 0640u);
  EXPECT_THAT(Leftovers(), IsEmpty());
}

// Each case parses badly or declares a twice, so a validator rather than the risk score refuses.
// Its message becomes the error, and the rollback puts back the old text.
TEST_F(EngineTest, ValidationRefusalRollsBack) {
  struct Case {
    const char* file;
    std::string before;
    std::string after;
    const char* error;
  } cases[] = {
      {"src/syntax.ts", "const a = 1;\n", "const a = 1 +;\n", "Unexpected \"+\""},
      {"src/dup.ts", "export const a = 1;\n", "export const a = 1;\nconst a = 2;\n",
       "Duplicate top-level declaration: a"},
      {"src/Comp.vue", "<template><div></div></template>\n", "<template><div></template>\n",
       "Element is missing end tag: \"div\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Put(c.file, c.before);
    Engine engine;
    EditOutcome out = engine.Execute(c.before, WriteOf(c.file, c.after), Request(c.file));
    EXPECT_FALSE(out.Success);
    EXPECT_EQ(out.Error, c.error);
    ASSERT_TRUE(out.Rollback.has_value());
    EXPECT_TRUE(out.Rollback->Success) << out.Rollback->Error;
    EXPECT_EQ(Read(c.file), c.before);
  }
}

TEST_F(EngineTest, NonScriptFilesAreNotParsedAsTypeScript) {
  const std::string before = "def f():\n    return 1\n";
  // The braces balance, so the doubled "class A" is the risk score's only warning. A single
  // warning gives Medium, which is not refused.
  const std::string after = "def f():\n    return {'a': 1}\n\nclass A: pass\nclass A: pass\n";
  Put("src/tool.py", before);
  Engine engine;
  EditOutcome out = engine.Execute(before, WriteOf("src/tool.py", after), Request("src/tool.py"));
  // The standing duplicate warning of the risk score is lexical and language
  // blind; it alone only raises the level to Medium.
  EXPECT_TRUE(out.Success) << out.Error;
  EXPECT_EQ(Read("src/tool.py"), after);
}

// The file holds "let a = 2;", but the engine compares against the reported "let a = ;". The first
// check in restoreIfUnchanged sees the mismatch and leaves the file alone.
TEST_F(EngineTest, RollbackSkippedWhenTheWriteLeftOtherBytes) {
  const std::string before = "let a = 1;\n";
  Put("src/a.ts", before);
  // The write puts one text in place but reports another, which fails the
  // parse: the file no longer holds what the engine believes it wrote.
  auto write = [&]() -> base::Result<std::string> {
    if (auto st = files::WriteFile(root_ + "/src/a.ts", "let a = 2;\n"); !st) return base::Fail(st.error());
    return std::string("let a = ;\n");
  };
  Engine engine;
  EditOutcome out = engine.Execute(before, write, Request("src/a.ts"));
  EXPECT_FALSE(out.Success);
  ASSERT_TRUE(out.Rollback.has_value());
  EXPECT_TRUE(out.Rollback->Executed);
  EXPECT_FALSE(out.Rollback->Success);
  EXPECT_EQ(out.Rollback->Error, kChanged);
  EXPECT_EQ(Read("src/a.ts"), "let a = 2;\n");
}

TEST_F(EngineTest, RollbackSkippedWhenAWriterSlipsInWhileStaging) {
  const std::string before = "let a = 1;\n";
  const std::string written = "let a = ;\n";
  Put("src/a.ts", before);
  const std::string target = root_ + "/src/a.ts";
  bool slipped = false;
  // The hook fires once, when the rollback's temporary file is created. That falls between the
  // first content check and the second, so the second check catches the new bytes. Returning 0
  // injects no error.
  files::ScopedFaultHook hook([&](files::Op op, const std::string& path) {
    if (op == files::Op::Create && path.find("/.edit-rollback-") != std::string::npos && !slipped) {
      slipped = true;
      EXPECT_TRUE(files::WriteFile(target, "let a = 3;\n"));
    }
    return 0;
  });
  Engine engine;
  EditOutcome out = engine.Execute(before, WriteOf("src/a.ts", written), Request("src/a.ts"));
  EXPECT_TRUE(slipped);
  ASSERT_TRUE(out.Rollback.has_value());
  EXPECT_FALSE(out.Rollback->Success);
  EXPECT_EQ(out.Rollback->Error, kChanged);
  EXPECT_EQ(Read("src/a.ts"), "let a = 3;\n");
  // The RemoveTemp guard deleted the staged temporary when the restore gave up.
  EXPECT_THAT(Leftovers(), IsEmpty());
}

// A link put in the file's place after the write is not the edited file,
// even when what it points to holds the written text: the restore leaves
// both the link and its target alone.
TEST_F(EngineTest, RollbackSkippedWhenALinkTakesTheFilesPlace) {
  const std::string before = "let a = 1;\n";
  const std::string written = "let a = ;\n";
  Put("src/a.ts", before);
  const std::string elsewhere = Put("elsewhere.ts", written);
  const std::string target = root_ + "/src/a.ts";
  // The first pass swaps in the link right after the write, and the second while the temporary is
  // being staged. In both, Lstat sees a non-regular file and refuses, even though reading through
  // the link would find the written text.
  const bool at_staging[] = {false, true};
  for (bool staging : at_staging) {
    SCOPED_TRACE(staging ? "while staging" : "after the write");
    ASSERT_TRUE(files::WriteFile(target, before));
    auto swap = [&] {
      EXPECT_TRUE(files::Remove(target));
      EXPECT_EQ(::symlink(elsewhere.c_str(), target.c_str()), 0);
    };
    bool swapped = false;
    files::ScopedFaultHook hook([&](files::Op op, const std::string& path) {
      if (staging && op == files::Op::Create && path.find("/.edit-rollback-") != std::string::npos &&
          !swapped) {
        swapped = true;
        swap();
      }
      return 0;
    });
    auto write = [&]() -> base::Result<std::string> {
      if (auto st = files::WriteFile(target, written); !st) return base::Fail(st.error());
      if (!staging) swap();
      return written;
    };
    Engine engine;
    EditOutcome out = engine.Execute(before, write, Request("src/a.ts"));
    ASSERT_TRUE(out.Rollback.has_value());
    EXPECT_FALSE(out.Rollback->Success);
    EXPECT_EQ(out.Rollback->Error, kChanged);
    auto st = files::Lstat(target);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->is_symlink());
    EXPECT_EQ(Read("elsewhere.ts"), written);
    EXPECT_THAT(Leftovers(), IsEmpty());
    // Deleting the link lets the next pass's WriteFile create a regular file again.
    ASSERT_TRUE(files::Remove(target));
  }
}

// The hook returns the errno only for the chosen operation on the rollback's temporary path. The
// Sync case is the temporary file's flush, not SyncDir on the folder. Each failure must leave the
// written text in place, clean up the temporary, and report an error naming the temporary and the
// errno's text.
TEST_F(EngineTest, RollbackFileSystemErrorsLeaveTheWrittenTextAndNoTemporaryFile) {
  struct Case {
    files::Op op;
    int err;
    const char* text;
  } cases[] = {
      {files::Op::Create, EACCES, "permission denied"},
      {files::Op::Write, ENOSPC, "no space left on device"},
      {files::Op::Sync, EIO, "input/output error"},
      {files::Op::Rename, EACCES, "permission denied"},
  };
  const std::string before = "let a = 1;\n";
  const std::string written = "let a = ;\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(files::OpName(c.op));
    Put("src/a.ts", before);
    EditOutcome out;
    {
      files::ScopedFaultHook hook([&](files::Op op, const std::string& path) {
        return op == c.op && path.find("/.edit-rollback-") != std::string::npos ? c.err : 0;
      });
      Engine engine;
      // The hook lives only inside this block, so the checks below read the files without injected
      // faults.
      out = engine.Execute(before, WriteOf("src/a.ts", written), Request("src/a.ts"));
    }
    ASSERT_TRUE(out.Rollback.has_value());
    EXPECT_TRUE(out.Rollback->Executed);
    EXPECT_FALSE(out.Rollback->Success);
    EXPECT_THAT(out.Rollback->Error, HasSubstr(".edit-rollback-"));
    EXPECT_THAT(out.Rollback->Error, HasSubstr(c.text));
    // The main error still comes from the parse of "let a = ;", not from the rollback.
    EXPECT_THAT(out.Error, StartsWith("Unexpected"));
    EXPECT_EQ(Read("src/a.ts"), written);
    EXPECT_THAT(Leftovers(), IsEmpty());
  }
}

// The file is removed inside the write, so the rollback's first ReadFile fails. That error is
// passed on unchanged, and nothing is recreated.
TEST_F(EngineTest, RollbackReadErrorIsReturnedUnchanged) {
  const std::string before = "let a = 1;\n";
  Put("src/a.ts", before);
  // The edit "wrote" a file that is gone by the time of the rollback.
  auto write = [&]() -> base::Result<std::string> {
    EXPECT_TRUE(files::Remove(root_ + "/src/a.ts"));
    return std::string("let a = ;\n");
  };
  Engine engine;
  EditOutcome out = engine.Execute(before, write, Request("src/a.ts"));
  ASSERT_TRUE(out.Rollback.has_value());
  EXPECT_FALSE(out.Rollback->Success);
  EXPECT_EQ(out.Rollback->Error, "open " + root_ + "/src/a.ts: no such file or directory");
  EXPECT_FALSE(files::Exists(root_ + "/src/a.ts"));
}

// An absolute FilePath ignores WorkspaceRoot, so the unreachable root does not matter. WriteOf
// still writes under root_, which is the same file the rollback targets.
TEST_F(EngineTest, AbsolutePathIsItsOwnRollbackTarget) {
  const std::string before = "let a = 1;\n";
  const std::string abs = Put("src/a.ts", before);
  EditRequest req{.FilePath = abs, .WorkspaceRoot = "/nonexistent-root", .NewContent = "x"};
  Engine engine;
  EditOutcome out = engine.Execute(before, WriteOf("src/a.ts", "let a = ;\n"), req);
  EXPECT_EQ(out.FilePath, abs);
  ASSERT_TRUE(out.Rollback.has_value());
  EXPECT_TRUE(out.Rollback->Success) << out.Rollback->Error;
  EXPECT_EQ(Read("src/a.ts"), before);
}

}  // namespace
}  // namespace nuvra::editengine
