/*
 * Tests the filesystem tool in two layers. resolveAction, editArguments and Schema are checked
 * directly as pure functions over argument objects. The whole tool is driven through the real MCP
 * server and client on the file tools' workspace fixture. The fixture's RegisterMore hook adds the
 * second-generation tools, and the Value and Error helpers split each answer into a result value
 * or a refusal text. Inside one integration test, each step relies on the files that the earlier
 * steps wrote.
 */
#include "tools/v2/filesystem/filesystem.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "tools/file_tools_fixture.h"
#include "tools/v2/register.h"

namespace nuvra::tools::v2::filesystem {
namespace {

namespace bj = boost::json;

TEST(FilesystemResolveAction, PicksTheActionTheCallerMeant) {
  struct Case {
    bj::object args;
    std::string want;
  };
  // Precedence shown by the rows: a string action wins, then a string operation, where lines and
  // patch become edit and other known names pass through while unknown ones like bogus are
  // ignored. A non-empty string patch gives edit. Path plus non-empty string content gives write,
  // but only with no startLine, endLine or originalCode key, whatever its value type. An empty or
  // non-string value counts as missing, and a LIST action keeps its case.
  const std::vector<Case> cases = {
      {{{"path", "a"}, {"content", "x"}}, "write"},
      {{{"path", "a"}, {"content", "x"}, {"startLine", 1}}, ""},
      {{{"path", "a"}, {"content", "x"}, {"endLine", "junk"}}, ""},
      {{{"path", "a"}, {"content", "x"}, {"originalCode", nullptr}}, ""},
      {{{"patch", "*** Begin Patch"}}, "edit"},
      {{{"operation", "lines"}}, "edit"},
      {{{"operation", "patch"}}, "edit"},
      {{{"operation", "stat"}}, "stat"},
      {{{"action", "lines"}}, "edit"},
      {{{"action", "patch"}, {"operation", "list"}}, "edit"},
      {{{"action", "LIST"}}, "LIST"},
      {{{"action", "glob"}, {"operation", "write"}}, "glob"},
      {{{"operation", "bogus"}, {"path", "a"}, {"content", "x"}}, "write"},
      {{}, ""},
      // Values of the wrong JSON type count as absent.
      {{{"action", 5}, {"path", "a"}, {"content", "x"}}, "write"},
      {{{"action", ""}, {"operation", "read"}}, "read"},
      {{{"operation", true}, {"patch", "p"}}, "edit"},
      {{{"patch", bj::object{}}}, ""},
      {{{"patch", ""}, {"content", 1}, {"path", "a"}}, ""},
      {{{"content", ""}, {"path", "a"}}, ""},
  };
  // Printing the arguments names the failing row, since every row shares one loop.
  for (const auto& c : cases) EXPECT_EQ(resolveAction(c.args), c.want) << base::json::Write(c.args);
}

// Each row gives the operation key expected in the output, with null meaning editArguments must
// leave the key out.
TEST(FilesystemEditArguments, ActionSubModeWinsUnlessOperationNamesOne) {
  struct Case {
    bj::object args;
    bj::value operation;  // null: no operation key
  };
  // Rows: a lines or patch action overwrites an operation that is neither, such as write or the
  // number 3. An operation that already names lines or patch is kept even against the action. An
  // edit action adds nothing.
  const std::vector<Case> cases = {
      {{{"action", "patch"}}, "patch"},
      {{{"action", "lines"}, {"patch", "p"}}, "lines"},
      {{{"action", "lines"}, {"operation", "write"}}, "lines"},
      {{{"action", "lines"}, {"operation", 3}}, "lines"},
      {{{"action", "lines"}, {"operation", "patch"}}, "patch"},
      {{{"action", "patch"}, {"operation", "lines"}}, "lines"},
      {{{"action", "edit"}, {"patch", "p"}}, nullptr},
      {{{"operation", "lines"}}, "lines"},
  };
  for (const auto& c : cases) {
    const bj::object out = editArguments(c.args);
    const bj::value* op = out.if_contains("operation");
    EXPECT_EQ(op ? *op : bj::value(nullptr), c.operation) << base::json::Write(c.args);
  }
}

// boost::json::object keeps insertion order, so iterating the properties checks the exact order
// Schema built them in; only action is required.
TEST(FilesystemSchema, KeepsTheDocumentedOrder) {
  const bj::object s = Schema();
  EXPECT_EQ(s.at("required"), (bj::array{"action"}));
  std::vector<std::string> keys;
  for (const auto& kv : s.at("properties").as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "path", "query", "pattern", "patterns", "exclude",
                                            "maxResults", "operation", "startLine", "endLine", "content",
                                            "overwrite", "ignoreIfExists", "createParentDirs", "originalCode",
                                            "fuzzyMatch", "patch", "expected_versions", "fuzzy"}));
  EXPECT_TRUE(std::string(kDescription).starts_with("Workspace filesystem operations.\n"));
}

// The filesystem tool on the file tools' workspace (mode deny), through the
// real MCP server and client.
class FilesystemToolTest : public tools::testing::FileToolsTest {
 protected:
  // The returned registry is discarded at once, so every call below also shows that the bound
  // tools keep working without it.
  void RegisterMore(mcp::Server& s, Deps& d) override { (void)RegisterTools(s, d); }

  // The value of a successful call; the text item must hold the same object.
  bj::value Value(bj::object args) {
    // CallRaw keeps the whole result, so both the structured content and the text item can be
    // checked.
    auto r = CallRaw("filesystem", args);
    EXPECT_FALSE(r.is_error) << base::json::Write(args) << ": "
                             << (r.content.empty() ? "" : r.content[0].text);
    if (!r.structured_content || r.content.size() != 1) {
      ADD_FAILURE() << "no structured content";
      return nullptr;
    }
    // The text item must parse to exactly the structured content.
    EXPECT_EQ(bj::parse(r.content[0].text), *r.structured_content);
    // Unwraps the {"result": value} envelope that Registry::Bind puts around every handler value.
    return r.structured_content->as_object().at("result");
  }
  std::string Error(bj::object args) {
    auto a = Call("filesystem", args);
    EXPECT_TRUE(a.is_error) << base::json::Write(args) << ": " << a.text;
    return a.text;
  }
};

TEST_F(FilesystemToolTest, EachActionReachesItsService) {
  // A list of a missing sub path answers JSON null, not an error.
  EXPECT_EQ(Value({{"action", "list"}, {"path", "sub"}}), bj::value(nullptr));

  // write: new, existing refused, overwrite.
  auto written = Value({{"path", "a.txt"}, {"content", "one\ntwo\nthree\n"}});
  EXPECT_EQ(written.as_object().at("path"), "a.txt");
  EXPECT_EQ(Get(root + "/a.txt"), "one\ntwo\nthree\n");
  (void)Error({{"action", "write"}, {"path", "a.txt"}, {"content", "lost\n"}});
  EXPECT_EQ(Get(root + "/a.txt"), "one\ntwo\nthree\n");
  (void)Value({{"action", "write"}, {"path", "b.txt"}, {"content", "old\n"}});
  (void)Value({{"action", "write"}, {"path", "b.txt"}, {"content", "new\n"}, {"overwrite", true}});
  EXPECT_EQ(Get(root + "/b.txt"), "new\n");

  auto list = Value({{"action", "list"}});
  EXPECT_TRUE(list.is_array());
  // Path alone resolves to an empty action, which the handler serves as a read.
  auto read = Value({{"path", "a.txt"}});
  EXPECT_EQ(read.as_object().at("content"), "one\ntwo\nthree\n");
  EXPECT_EQ(read.as_object().at("truncated"), false);
  auto glob = Value({{"action", "glob"}, {"pattern", "*.txt"}});
  EXPECT_NE(base::json::Write(glob).find("a.txt"), std::string::npos) << base::json::Write(glob);
  auto search = Value({{"action", "search"}, {"query", "three"}});
  ASSERT_TRUE(search.is_object());
  ASSERT_EQ(search.as_object().at("results").as_array().size(), 1u) << base::json::Write(search);
  EXPECT_EQ(search.as_object().at("results").as_array()[0].as_object().at("path"), "a.txt");
  // The stat action comes from operation; its size 14 is the byte count of "one\ntwo\nthree\n"
  // (3+1+3+1+5+1).
  auto stat = Value({{"operation", "stat"}, {"path", "a.txt"}});
  EXPECT_EQ(stat.as_object().at("size"), 14);
  EXPECT_EQ(stat.as_object().at("isDir"), false);

  // edit, lines mode chosen by the action although a patch is present.
  auto lines = Value({{"action", "lines"}, {"path", "a.txt"}, {"startLine", 2}, {"endLine", 2},
                      {"originalCode", "two"}, {"content", "TWO"}, {"patch", "not a patch"}});
  EXPECT_TRUE(lines.as_object().contains("message")) << base::json::Write(lines);
  EXPECT_EQ(Get(root + "/a.txt"), "one\nTWO\nthree\n");

  // An action of "patch" runs a patch even when the patch is empty and the
  // line fields are all there: nothing changes.
  (void)Error({{"action", "patch"}, {"path", "a.txt"}, {"startLine", 1}, {"endLine", 1},
               {"originalCode", "one"}, {"content", "ONE"}});
  EXPECT_EQ(Get(root + "/a.txt"), "one\nTWO\nthree\n");

  // edit, patch mode with versions: a stale one refuses, the current one applies.
  const std::string patch = "*** Begin Patch\n*** Update File: a.txt\n@@\n-three\n+THREE\n*** End Patch\n";
  (void)Error({{"action", "patch"}, {"patch", patch},
               {"expected_versions", bj::object{{"a.txt", base::ContentVersion("stale")}}}});
  EXPECT_EQ(Get(root + "/a.txt"), "one\nTWO\nthree\n");
  // The current version is taken over the content left by the earlier lines edit, so this patch
  // applies.
  auto patched = Value({{"action", "patch"}, {"patch", patch},
                        {"expected_versions", bj::object{{"a.txt", base::ContentVersion("one\nTWO\nthree\n")}}}});
  EXPECT_EQ(patched.as_object().at("status"), "success") << base::json::Write(patched);
  EXPECT_EQ(Get(root + "/a.txt"), "one\nTWO\nTHREE\n");
}

TEST_F(FilesystemToolTest, RefusalsKeepTheirText) {
  // Snapshots the workspace tree so the last line can prove that no refusal changed any file.
  const auto before = tools::testing::TreeState(w);
  const std::string outside = w + "/out/secret.txt";
  EXPECT_EQ(Error({{"action", "read"}, {"path", outside}}),
            "path \"" + outside + "\" is outside the workspace sandbox");
  // The write here is inferred, and overwrite does not lift the sandbox refusal.
  EXPECT_EQ(Error({{"path", outside}, {"content", "x"}, {"overwrite", true}}),
            "path \"" + outside + "\" is outside the workspace sandbox");
  // LIST reaches the dispatcher with its case kept, so no action matches and the not-wired text
  // names it verbatim.
  EXPECT_EQ(Error({{"action", "LIST"}}), "filesystem v2 handler not wired: action=LIST");
  EXPECT_EQ(Error({{"action", "stat"}}), "stat requires path");
  EXPECT_EQ(tools::testing::TreeState(w), before);
}

}  // namespace
}  // namespace nuvra::tools::v2::filesystem
