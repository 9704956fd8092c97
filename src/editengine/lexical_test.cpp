/*
 * Table tests for the lexical helpers: the stripper's output, where a declarator scan stops and
 * which names it reports, the duplicate-declaration validator with and without a previous text,
 * and identifier counting over stripped text. Each table row passes its name or input as the
 * failure message, so a broken row shows up by name in the log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "editengine/validators.h"

namespace nuvra::editengine {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Comments leave nothing but a line comment's line feed, strings keep only their quotes, and a
// string with no closing quote still gets one. In the last row the slash opens no comment and
// passes as code, so the quote after it opens a string that runs to the end: "r = /a'b/; c"
// becomes "r = /a''".
TEST(StripNonCodeTest, Table) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"line comment keeps its line feed", "a // note\nb", "a \nb"},
      {"line comment to the end", "a // note", "a "},
      {"block comment drops line feeds", "a /* x\ny */ b", "a  b"},
      {"unterminated block comment", "a /* x", "a "},
      {"double-quoted contents", "f(\"a)b\")", "f(\"\")"},
      {"single-quoted contents", "f('{')", "f('')"},
      {"escaped quote stays inside", R"(s = "a\"b"; t)", R"(s = ""; t)"},
      {"template literal loses its expressions", "`a ${b} c` + d", "`` + d"},
      {"unterminated string gets its closing quote", "x = 'abc", "x = ''"},
      {"slashes inside a string are no comment", "u = \"http://x\"; y", "u = \"\"; y"},
      {"a quote inside a line comment is no string", "a // don't\nb 'c'", "a \nb ''"},
      {"backslash as the last byte of a string", "x = \"\\", "x = \"\""},
      {"no notion of regular expressions", "r = /a'b/; c", "r = /a''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stripNonCode(c.in), c.out) << c.name;
  }
}

// stop is the index scanDeclarators returns: the first line feed, semicolon or closing bracket at
// depth zero, or the text's length. A comma inside brackets does not call for a new name, so only
// the first name of a pattern is reported. In " f = g(1, h), k", g is skipped because a name was
// already taken, and the comma at depth zero makes k the next name.
TEST(ScanDeclaratorsTest, ReportsNamesUntilTheStatementEnds) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
    std::size_t stop;
  } cases[] = {
      {" a = 1, b = 2;\nrest", {"a", "b"}, 13},
      {" { x, y } = obj\n", {"x"}, 15},
      {" [first, second] = pair", {"first"}, 23},
      {" f = g(1, h), k\n", {"f", "k"}, 15},
      {" m = {\n  a: 1,\n}\nnext", {"m"}, 16},
      {" inner = 1 }", {"inner"}, 11},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    EXPECT_EQ(scanDeclarators(c.text, 0, names), c.stop) << c.text;
    EXPECT_EQ(names, c.names) << c.text;
  }
}

// A null message marks a passing case. In the expression row, "const y" follows the name y rather
// than a statement end or a modifier, so only y2 is counted. "constant" holds no keyword because a
// name byte follows "const".
TEST(ValidateDuplicateSymbolsTest, Table) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;  // a passing case has the passing message
  } cases[] = {
      {"distinct names", "const a = 1;\nlet b = 2;\nfunction c() {}\nclass D {}\nenum E { X }\n",
       nullptr},
      {"exported and plain", "export const a = 1;\nconst a = 2;\n", "a"},
      {"destructuring counts its first name", "const { a, b } = o;\nconst b = 1;\n", nullptr},
      {"destructuring first name collides", "const { a, b } = o;\nlet a = 1;\n", "a"},
      {"locals of two functions", "function f() { const x = 1; }\nfunction g() { const x = 2; }\n",
       nullptr},
      {"declaration list", "let a = 1, b = 2;\nvar b;\n", "b"},
      {"function and class share a name", "function Foo() {}\nclass Foo {}\n", "Foo"},
      {"generator function", "function* gen() {}\nasync function gen() {}\n", "gen"},
      {"declare and abstract", "declare const x: number;\nexport default abstract class x {}\n", "x"},
      {"keyword inside an expression", "foo(const);\nx = y\nconst y = 1;\nconst y2 = 2;\n",
       nullptr},
      {"a name that starts with a keyword", "constant = 1;\nconst constant = 2;\n", nullptr},
      {"declarations in comments and strings", "// const a = 1\nconst s = 'const a';\nconst a = 2;\n",
       nullptr},
      {"several duplicates sorted", "const b = 1;\nconst a = 1;\nconst b = 2;\nconst a = 2;\n",
       "a, b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValidationResult r = ValidateDuplicateSymbols(c.text);
    EXPECT_EQ(r.Validator, "duplicate-symbol-checker");
    if (c.message == nullptr) {
      EXPECT_TRUE(r.Passed) << r.Message;
      EXPECT_EQ(r.Message, "No duplicate top-level declarations");
    } else {
      EXPECT_FALSE(r.Passed);
      EXPECT_EQ(r.Message, std::string("Duplicate top-level declaration: ") + c.message);
    }
  }
}

// before declares parse twice and limit once. A previous text excuses only a name whose count did
// not grow: parse at 3 against 2 and limit at 2 against 1 are reported, while parse at 2 against 2
// is not.
TEST(ValidateDuplicateSymbolsTest, OnlyNamesWhoseCountGrewAreRefused) {
  // Overloads are already declared twice before the edit: editing elsewhere
  // in the file must stay possible.
  const std::string before =
      "export function parse(s: string): number;\n"
      "export function parse(s: number): number;\n"
      "const limit = 1;\n";
  const std::string unrelated = before + "const other = 2;\n";
  EXPECT_TRUE(ValidateDuplicateSymbols(unrelated, before).Passed);
  // A third declaration of the overloaded name is new.
  EXPECT_EQ(ValidateDuplicateSymbols(before + "function parse() {}\n", before).Message,
            "Duplicate top-level declaration: parse");
  // A new duplicate next to the standing one names only the new one.
  EXPECT_EQ(ValidateDuplicateSymbols(before + "let limit = 3;\n", before).Message,
            "Duplicate top-level declaration: limit");
  // Without a previous text every duplicate counts.
  EXPECT_EQ(ValidateDuplicateSymbols(before).Message, "Duplicate top-level declaration: parse");
}

// "// a1" and '$a' add nothing once stripped, and a digit cannot start a name, so 2e3 yields e3.
// Pairs come in byte order: $ sorts before _, which sorts before lower-case letters.
TEST(ExtractIdentifierCountsTest, CountsWordsOfCodeOnly) {
  EXPECT_THAT(extractIdentifierCounts("const $a = a1 + _b; // a1\nx.$a = '$a' + 2e3"),
              ElementsAre(Pair("$a", 2), Pair("_b", 1), Pair("a1", 1), Pair("const", 1),
                          Pair("e3", 1), Pair("x", 1)));
}

}  // namespace
}  // namespace nuvra::editengine
