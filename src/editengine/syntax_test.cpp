/*
 * Checks that the runtime accepts both compiled grammars, and checks ValidateTypeScriptSyntax on a
 * table of passing and failing sources. The checks cover both TypeScript and TSX input, and
 * failure messages must name a problem without a position.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "editengine/validators.h"

namespace nuvra::editengine {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A nonzero result also means that ts_parser_set_language accepted the grammar, because
// GrammarAbiVersion returns 0 when it refuses.
TEST(GrammarTest, RuntimeAcceptsBothGrammars) {
  EXPECT_EQ(GrammarAbiVersion(Grammar::TypeScript), 14u);
  EXPECT_EQ(GrammarAbiVersion(Grammar::Tsx), 14u);
}

// One table row: the source, the grammar to parse it with, and whether the check should pass.
struct SyntaxCase {
  const char* name;
  const char* text;
  Grammar grammar;
  bool passes;
};

// The same JSX line fails under the TypeScript grammar and passes under TSX, so choosing the
// grammar alone decides the result.
TEST(ValidateTypeScriptSyntaxTest, Table) {
  const SyntaxCase cases[] = {
      {"typed function", "export function add(a: number, b: number): number {\n  return a + b;\n}\n",
       Grammar::TypeScript, true},
      {"generics and interfaces",
       "interface Box<T> { value: T }\nconst b: Box<string> = { value: 'x' };\nlet n = <number>(1 as unknown);\n",
       Grammar::TypeScript, true},
      {"plain javascript", "const xs = [1, 2].map((x) => x * 2);\nmodule.exports = xs;\n",
       Grammar::TypeScript, true},
      {"empty text", "", Grammar::TypeScript, true},
      {"unclosed block", "function f() {\n  return 1;\n", Grammar::TypeScript, false},
      {"stray operator", "const a = 1 +;\n", Grammar::TypeScript, false},
      {"jsx under the plain grammar", "const el = <div className=\"a\">hi</div>;\n",
       Grammar::TypeScript, false},
      {"jsx under the tsx grammar", "const el = <div className=\"a\">hi</div>;\n", Grammar::Tsx,
       true},
      {"typed component under tsx",
       "export const App = (p: { n: number }) => <ul>{[p.n].map((x) => <li key={x}>{x}</li>)}</ul>;\n",
       Grammar::Tsx, true},
      {"unclosed jsx under tsx", "const el = <div>hi;\n", Grammar::Tsx, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValidationResult r = ValidateTypeScriptSyntax(c.text, c.grammar);
    EXPECT_EQ(r.Validator, "typescript-parser");
    // On a mismatch the validator's message is printed, to show which node it named.
    EXPECT_EQ(r.Passed, c.passes) << r.Message;
    if (c.passes) {
      EXPECT_EQ(r.Message, "TypeScript syntax structure parsed");
    } else {
      EXPECT_FALSE(r.Message.empty());
      // Failure texts name a token or excerpt and never a position, so "line" must not appear in
      // them.
      EXPECT_THAT(r.Message, ::testing::Not(HasSubstr("line")));
    }
  }
}

// The parser recovers from an unclosed block by inserting a "}" node, and ProblemText reports that
// node's type, quoted, as missing.
TEST(ValidateTypeScriptSyntaxTest, MessageNamesTheProblem) {
  // A closing brace the parser had to invent is named as missing.
  EXPECT_EQ(ValidateTypeScriptSyntax("function f() {\n  return 1;\n").Message, "Missing \"}\"");
  // The stray ")" becomes an error node, whose first line is trimmed and quoted after
  // "Unexpected".
  ValidationResult r = ValidateTypeScriptSyntax("let x = 1;\n) oops\n");
  EXPECT_THAT(r.Message, StartsWith("Unexpected \""));
  EXPECT_THAT(r.Message, HasSubstr(")"));
}

}  // namespace
}  // namespace nuvra::editengine
