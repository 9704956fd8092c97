/*
 * Checks the Vue single-file component scan through ValidateVueSfc, using a table of whole
 * component texts and the exact message each must produce. A second test checks how parseAttrs
 * splits a start tag's text into keys and values.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "editengine/validators.h"

namespace nuvra::editengine {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Each row pairs a component text with the exact message expected. Passing rows share the one
// success text, and failing rows reach each error path of parseSFC and validateNestedTags.
TEST(ValidateVueSfcTest, Table) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  } cases[] = {
      {"ordinary component",
       "<template>\n  <div class=\"a\"><img src=\"x.png\"><br/><span>hi</span></div>\n</template>\n"
       "<script setup lang=\"ts\">\nconst n = 1 < 2 && 3 > 2;\n</script>\n"
       "<style scoped>\na > b { color: red }\n</style>\n",
       "Vue SFC parse passed"},
      {"one script with and one without setup",
       "<script>\nexport default {}\n</script>\n<script setup>\nconst a = 1\n</script>\n",
       "Vue SFC parse passed"},
      {"nested template blocks", "<template><template v-if=\"a\"><p>x</p></template></template>",
       "Vue SFC parse passed"},
      {"doctype, processing instruction and comment", "<!DOCTYPE x><?xml v?><!-- c --><i></i>",
       "Vue SFC parse passed"},
      {"self-closing top-level block", "<custom-block src=\"./a.md\" />", "Vue SFC parse passed"},
      {"quoted > inside an attribute", "<template><a title=\"a>b\">x</a></template>",
       "Vue SFC parse passed"},
      {"unterminated top-level comment", "<template></template><!-- oops",
       "Invalid comment: missing -->"},
      {"unterminated comment inside a block", "<template><!-- oops </template>",
       "Invalid comment: missing -->"},
      {"unclosed declaration", "<!DOCTYPE html", "Invalid syntax: unclosed tag"},
      {"closing tag at the top level", "</template>", "Invalid syntax: unexpected closing tag"},
      {"less-than and a space", "< template></template>", "Invalid syntax: malformed tag"},
      {"less-than as the last byte", "<template></template><", "Invalid syntax: malformed tag"},
      {"start tag runs to the end", "<template class=\"a", "Element is missing end tag."},
      {"block without its end tag", "<template><div></div>", "Element is missing end tag."},
      {"end tag without >", "<template><div></div></template", "Element is missing end tag."},
      {"unclosed div", "<template><div><span></span></template>",
       "Element is missing end tag: \"div\""},
      {"stray closing tag inside a block", "<template></p></template>",
       "Invalid syntax: unexpected closing tag \"p\""},
      {"mismatched closing tag", "<template><div></span></div></template>",
       "Invalid syntax: closing tag \"span\" does not match open \"div\""},
      {"inner closing tag without >", "<template><b></b</template>", "Invalid syntax: unclosed tag"},
      {"inner start tag runs to the end", "<template><div class=\"x></template>",
       "Element is missing end tag."},
      {"two plain scripts", "<script>a</script><script lang=\"ts\">b</script>",
       "Single file component can contain only one <script> element"},
      {"two setup scripts", "<script setup>a</script>\n<script setup lang=\"ts\">b</script>",
       "Single file component can contain only one <script setup> element"},
  };
  // The case name is traced so that a failure points at its row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValidationResult r = ValidateVueSfc(c.text);
    EXPECT_EQ(r.Validator, "vue-sfc-parser");
    EXPECT_EQ(r.Message, c.message);
    // A row passes exactly when its expected message is the success text.
    EXPECT_EQ(r.Passed, std::string_view(c.message) == "Vue SFC parse passed");
  }
}

// The result is a std::map, so the pairs come out sorted by key rather than in the order they were
// written.
TEST(ParseAttrsTest, KeysValuesAndTheirEnds) {
  EXPECT_THAT(parseAttrs("script setup lang=\"ts\" src='a b' x=1 y=2/"),
              ElementsAre(Pair("lang", "ts"), Pair("script", ""), Pair("setup", ""),
                          Pair("src", "a b"), Pair("x", "1"), Pair("y", "2/")));
  // Tabs do not end a key, a later key overwrites an earlier one.
  EXPECT_THAT(parseAttrs("script\tsetup a=1 a=2"),
              ElementsAre(Pair("a", "2"), Pair("script\tsetup", "")));
}

}  // namespace
}  // namespace nuvra::editengine
