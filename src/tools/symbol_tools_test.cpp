/*
 * Tests for the symbol tools. Table-driven cases cover the pure helpers that flatten locations,
 * map columns to UTF-16 positions, parse hover replies and name symbol kinds. A fixture then
 * registers the tools on an MCP server and checks their text or JSON answers, first with no
 * language server, then with scripted fake servers and, when installed, real clangd and TypeScript
 * servers. deps.LSP stays empty until Serve installs a manager, and TearDown shuts down whatever
 * that manager started.
 */
#include "tools/symbol_tools.h"

#include <gtest/gtest.h>

#include "lsp/manager.h"
#include "lsp/test_support.h"
#include "tools/file_tools_fixture.h"

namespace nuvra::tools {
namespace {

using testing::FileToolsTest;
namespace files = base::files;
namespace bj = boost::json;

bj::object Loc(std::string uri, int l0, int c0, int l1, int c1) {
  return bj::object{{"uri", uri},
                    {"range", bj::object{{"start", bj::object{{"line", l0}, {"character", c0}}},
                                         {"end", bj::object{{"line", l1}, {"character", c1}}}}}};
}
// The bare Range that LocationLink and DocumentSymbol fields hold.
bj::object Rng(int l0, int c0, int l1, int c1) {
  return bj::object{{"start", bj::object{{"line", l0}, {"character", c0}}},
                    {"end", bj::object{{"line", l1}, {"character", c1}}}};
}

// Empty, null, empty-array and numeric replies all flatten to nothing, and so does a Location
// whose uri is empty. LocationLinks report targetSelectionRange (2,4)-(2,8) as 3:5-3:9. The second
// link's selection range (0,0)-(0,7) lies outside its target range, and the expected output there
// is the target range, 6:1-7:1.
TEST(LSPTool, FlattenLocations) {
  struct Case {
    std::string raw;
    std::vector<std::string> want;  // uri@range
  } cases[] = {
      {"", {}},
      {"null", {}},
      {base::json::Write(Loc("file:///a", 0, 1, 0, 2)), {"file:///a@1:2-1:3"}},
      {base::json::Write(bj::array{Loc("file:///a", 0, 1, 0, 2), Loc("file:///b", 3, 0, 3, 4)}),
       {"file:///a@1:2-1:3", "file:///b@4:1-4:5"}},
      {"[]", {}},
      {base::json::Write(bj::array{bj::object{{"targetUri", "file:///t"},
                                              {"targetRange", Rng(1, 0, 9, 0)},
                                              {"targetSelectionRange", Rng(2, 4, 2, 8)}},
                                   bj::object{{"targetUri", "file:///u"},
                                              {"targetRange", Rng(5, 0, 6, 0)},
                                              {"targetSelectionRange", Rng(0, 0, 0, 7)}}}),
       {"file:///t@3:5-3:9", "file:///u@6:1-7:1"}},
      {base::json::Write(Loc("", 0, 0, 0, 0)), {}},
      {"42", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& l : flattenLocations(c.raw)) got.push_back(l.uri + "@" + formatRange(l.range.start, l.range.end));
    EXPECT_EQ(got, c.want) << c.raw;
  }
}

// Columns are 1-based byte offsets and come back as 0-based UTF-16 characters. On "😀=x", column 5
// is byte 4, the '=', so the answer is 2, because the emoji takes two UTF-16 units. Column 3 on
// "ab\r\n" gives 2: the carriage return is not counted, so the line length is 2 and one past its
// end is still accepted. The trailing newline leaves an empty fifth line.
TEST(LSPTool, ResolvePositionCountsUTF16) {
  base::testing::TempDir dir;
  const std::string p = dir.Sub("u.txt");
  // é (2 bytes), 中 (3 bytes), 😀 (4 bytes, two UTF-16 units).
  ASSERT_TRUE(files::WriteFile(p, "ab\r\né=x\n中=x\n😀=x\n"));
  struct Case {
    std::int64_t line, column;
    std::int64_t want;  // -1: refused
    std::string error;
  } cases[] = {
      {1, 3, 2, ""},   {2, 3, 1, ""},  {3, 4, 1, ""}, {4, 5, 2, ""},
      {2, 2, 0, ""},  // inside é: its start
      {4, 3, 0, ""},  // inside 😀
      {1, 4, -1, "column 4 is outside " + p + ":1 (line length: 2)"},
      {5, 1, 0, ""},  // the empty last line
      {6, 1, -1, "line 6 is outside " + p + " (line count: 5)"},
  };
  for (const auto& c : cases) {
    auto r = resolvePosition(p, c.line, c.column);
    if (c.want < 0) {
      ASSERT_FALSE(r) << c.line << ":" << c.column;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      // The returned line is always the requested 1-based line minus one.
      EXPECT_EQ(r->line, c.line - 1);
      EXPECT_EQ(r->character, c.want) << c.line << ":" << c.column;
    }
  }
}

// A null reply yields no result. Hover contents may be a plain string, an array mixing strings
// with {language,value} objects, or a {kind,value} markup object. Empty values and non-string
// entries are dropped, but the result itself is kept, so the last case has one result with no
// contents.
TEST(SymbolTools, HoverForms) {
  struct Case {
    std::string raw;
    std::size_t results;
    std::vector<std::string> contents;
  } cases[] = {
      {"null", 0, {}},
      {R"({"contents":"plain"})", 1, {"plain"}},
      {R"j({"contents":["s",{"language":"cpp","value":"int f()"}]})j", 1, {"s", "int f()"}},
      {R"({"contents":{"kind":"markdown","value":"**doc**"}})", 1, {"**doc**"}},
      {R"({"contents":[{"value":""},7]})", 1, {}},
  };
  for (const auto& c : cases) {
    auto got = parseHoverResults(c.raw, "/nowhere");
    ASSERT_EQ(got.size(), c.results) << c.raw;
    if (!got.empty()) {
      EXPECT_EQ(got[0].contents, c.contents) << c.raw;
    }
  }
  // Kinds follow the LSP numbering 1 to 26; anything past 26 is "Unknown".
  EXPECT_EQ(symbolKindToString(5), "Class");
  EXPECT_EQ(symbolKindToString(26), "TypeParameter");
  EXPECT_EQ(symbolKindToString(27), "Unknown");
}

// Adds the symbol tools to the file-tools fixture's server.
class SymbolToolsTest : public FileToolsTest {
 protected:
  void RegisterMore(mcp::Server& s, Deps& d) override { RegisterSymbolTools(s, d); }
  void TearDown() override {
    // Language server processes are stopped before the base teardown runs.
    if (deps.LSP) deps.LSP->ShutdownAll();
    FileToolsTest::TearDown();
  }
  // Writes a config listing the servers and reloads it, then installs a manager rooted at root
  // whose server table is a copy of the same map. A test that calls Serve a second time shuts the
  // old manager down first.
  void Serve(const std::map<std::string, lsp::LSPServerConfig>& table) {
    bj::object servers;
    for (const auto& [name, c] : table) {
      bj::array args(c.args.begin(), c.args.end()), exts(c.extensions.begin(), c.extensions.end());
      servers[name] = bj::object{{"command", c.command}, {"args", args}, {"extensions", exts}};
    }
    bj::object cfg{{"dataDir", dir.Sub("data")}, {"lsp", bj::object{{"servers", servers}}}};
    ASSERT_TRUE(files::WriteFile(dir.Sub("c.json"), base::json::Write(cfg)));
    ASSERT_TRUE(deps.Cfg->Load());
    deps.LSP = std::make_shared<lsp::Manager>(
        [table]() -> std::optional<lsp::ServerTable> { return lsp::ServerTable(table.begin(), table.end()); }, root);
  }
  // A failure is recorded when the answer is not a JSON object, and an empty object is returned so
  // the test's lookups fail their comparisons instead of crashing.
  bj::object JSON(const Answer& a) {
    auto v = base::json::Parse(a.text);
    EXPECT_TRUE(v && v->is_object()) << a.text;
    return v && v->is_object() ? v->as_object() : bj::object{};
  }
  // Builds fake server configs and records every message each fake receives, which ReceivedMethod
  // filters by method name.
  lsp::testing::FakeServers fakes;
};

TEST_F(SymbolToolsTest, LSPValidationOrder) {
  Put(root + "/a.cpp", "int x;\n");
  struct Case {
    bj::object args;
    std::string want;
  } cases[] = {
      {{{"operation", "Hover"}},
       "Unsupported lsp operation: Hover (use workspace_symbols, document_symbols, definition, references, "
       "implementation or hover)"},
      {{{"operation", "workspace_symbols"}, {"query", "  "}}, "workspace_symbols requires a non-empty query"},
      {{{"operation", "hover"}, {"path", " "}}, "path is required for hover"},
      {{{"operation", "hover"}, {"path", ".."}, {"line", 0}}, "path \"..\" is outside the workspace sandbox"},
  };
  for (auto& c : cases) {
    auto got = Call("lsp", c.args);
    EXPECT_TRUE(got.is_error);
    EXPECT_EQ(got.text, c.want);
  }
  // No manager: unavailable with the configuration note, a normal result.
  auto got = Call("lsp", {{"operation", "hover"}, {"path", "a.cpp"}, {"line", 0}});
  EXPECT_FALSE(got.is_error);
  // With no manager the tool still succeeds. It returns pretty-printed JSON with an empty result
  // list and a note telling the caller that no results do not mean the symbol is absent.
  EXPECT_EQ(got.text,
            "{\n  \"note\": \"No language server is configured for this file type; results are not evidence the "
            "symbol is absent.\",\n  \"operation\": \"hover\",\n  \"provider_state\": \"unavailable\",\n  "
            "\"results\": [],\n  \"total_results\": 0\n}");
}

// The fake advertises workspace symbols and scripts a method-not-found error for implementation
// and an empty array for references. "broken" names a binary that does not exist, and .xyz matches
// no server.
TEST_F(SymbolToolsTest, LSPAgainstFakeServer) {
  Serve({{"fake", fakes.Config("fake",
                               bj::object{{"capabilities", bj::object{{"workspaceSymbolProvider", true}}},
                                          {"on", bj::object{{"textDocument/implementation",
                                                             bj::array{bj::object{{"error", bj::object{{"code", -32601},
                                                                                                    {"message", "no"}}}}}},
                                                            {"textDocument/references",
                                                             bj::array{bj::object{{"reply", bj::array{}}}}}}}},
                               {".cpp"})},
         {"broken", lsp::LSPServerConfig{"/nonexistent/server", {}, {".py"}}}});
  Put(root + "/a.cpp", "int x;\n");
  Put(root + "/b.py", "x = 1\n");
  Put(root + "/c.xyz", "x\n");
  auto impl = JSON(Call("lsp", {{"operation", "implementation"}, {"path", "a.cpp"}, {"line", 1}, {"column", 5}}));
  // A server error on implementation still reports the provider as ready, but flags the result as
  // inconclusive rather than failing the call.
  EXPECT_EQ(impl["provider_state"], "ready");
  EXPECT_EQ(impl["semantic_result_inconclusive"], true);
  EXPECT_EQ(impl["total_results"], 0);
  (void)Call("lsp", {{"operation", "references"}, {"path", "a.cpp"}, {"line", 1}, {"column", 5}});
  (void)Call("lsp", {{"operation", "references"}, {"path", "a.cpp"}, {"line", 1}, {"column", 5},
                     {"include_declaration", true}});
  auto refs = fakes.ReceivedMethod("fake", "textDocument/references");
  ASSERT_EQ(refs.size(), 2u);
  // Omitting include_declaration sends false in the request context.
  EXPECT_EQ(refs[0]["params"].at("context").at("includeDeclaration"), false);
  EXPECT_EQ(refs[1]["params"].at("context").at("includeDeclaration"), true);
  // The document was opened once before the requests.
  EXPECT_EQ(fakes.ReceivedMethod("fake", "textDocument/didOpen").size(), 1u);
  // Two kinds of "unavailable": no server for the file type carries the note, while a configured
  // server that fails to start carries an error instead.
  auto unknown = JSON(Call("lsp", {{"operation", "definition"}, {"path", "c.xyz"}, {"line", 1}, {"column", 1}}));
  EXPECT_EQ(unknown["provider_state"], "unavailable");
  EXPECT_TRUE(unknown.contains("note"));
  auto failed = JSON(Call("lsp", {{"operation", "definition"}, {"path", "b.py"}, {"line", 1}, {"column", 1}}));
  EXPECT_EQ(failed["provider_state"], "unavailable");
  EXPECT_FALSE(failed.contains("note"));
  EXPECT_TRUE(failed.contains("error"));
}

TEST_F(SymbolToolsTest, SearchSymbolsLimitAndNoServer) {
  // With no manager, search_symbols answers with plain text rather than an error and points to the
  // lsp.servers setting.
  auto none = Call("search_symbols", {{"query", "f"}});
  EXPECT_FALSE(none.is_error);
  EXPECT_EQ(none.text,
            "No symbols found matching query \"f\". No language server is configured (configure lsp.servers in the "
            "config file).");
  bj::array syms;
  for (int i = 0; i < 25; ++i)
    syms.push_back(bj::object{{"name", fmt::format("f{}", i)},
                              {"kind", 12},
                              {"location", Loc(lsp::PathToURI(root + "/a.cpp"), i, 4, i, 6)}});
  Serve({{"fake", fakes.Config("fake",
                               bj::object{{"capabilities", bj::object{{"workspaceSymbolProvider", true}}},
                                          {"on", bj::object{{"workspace/symbol", bj::array{bj::object{{"reply", syms}}}}}}},
                               {".cpp"})}});
  // The search tool takes maxResults in camelCase, unlike the lsp tool's max_results.
  auto got = Call("search_symbols", {{"query", "f"}, {"maxResults", 10}});
  ASSERT_FALSE(got.is_error) << got.text;
  // The header gives the full count of 25 but only 10 entries are listed. Kind 12 prints as
  // Function. The location is workspace-relative, with a 1-based line but the raw character, so
  // Loc(..., 0, 4, ...) prints a.cpp:1:4.
  EXPECT_TRUE(got.text.starts_with("Found 25 symbols matching query \"f\" (showing first 10):\n\nf0 (Function)\n"
                                   "Location: a.cpp:1:4\n\n"))
      << got.text;
  EXPECT_TRUE(got.text.ends_with("f9 (Function)\nLocation: a.cpp:10:4\n\n")) << got.text;
  // A server that cannot start is an error, not "nothing found".
  deps.LSP->ShutdownAll();
  Serve({{"broken", lsp::LSPServerConfig{"/nonexistent/server", {}, {".py"}}}});
  EXPECT_TRUE(Call("search_symbols", {{"query", "f"}}).is_error);
}

// Symbols are printed as a hierarchy: children are indented and counted on the parent's Range
// line. Ranges use 1-based lines and raw characters, so Rng(0,0,2,1) prints 1:0-3:1. A detail
// string is appended after " - ". maxDepth 0 keeps only top-level symbols, and -1 keeps none.
TEST_F(SymbolToolsTest, DocumentSymbolsDepth) {
  bj::object method{{"name", "m"}, {"kind", 6}, {"range", Rng(1, 2, 1, 9)}, {"selectionRange", Rng(1, 2, 1, 3)}};
  bj::object cls{{"name", "C"},      {"kind", 5},           {"detail", "class"},
                 {"range", Rng(0, 0, 2, 1)}, {"selectionRange", Rng(0, 6, 0, 7)}, {"children", bj::array{method}}};
  bj::object cls2{{"name", "D"}, {"kind", 5}, {"range", Rng(3, 0, 3, 9)}, {"selectionRange", Rng(3, 6, 3, 7)}};
  Serve({{"fake", fakes.Config("fake",
                               bj::object{{"capabilities", bj::object{{"documentSymbolProvider", true}}},
                                          {"on", bj::object{{"textDocument/documentSymbol",
                                                             bj::array{bj::object{{"reply", bj::array{cls, cls2}}}}}}}},
                               {".cpp"})}});
  Put(root + "/a.cpp", "class C {\n  void m();\n};\nclass D {};\n");
  const std::string all =
      "Document symbols for a.cpp (3 total symbols):\n\nSummary: 2 Classs, 1 Method\n\nC (Class) - class\n  Range: "
      "1:0-3:1 | Children: 1\n\n  m (Method)\n    Range: 2:2-2:9\n\nD (Class)\n  Range: 4:0-4:9\n\n";
  EXPECT_EQ(Call("get_document_symbols", {{"path", "a.cpp"}}).text, all);
  EXPECT_EQ(Call("get_document_symbols", {{"path", "a.cpp"}, {"maxDepth", 0}}).text,
            "Document symbols for a.cpp (2 total symbols):\n\nSummary: 2 Classs\n\nC (Class) - class\n  Range: "
            "1:0-3:1 | Children: 1\n\nD (Class)\n  Range: 4:0-4:9\n\n");
  EXPECT_EQ(Call("get_document_symbols", {{"path", "a.cpp"}, {"maxDepth", -1}}).text,
            "No symbols found in file: a.cpp");
}

// The installed clangd: it refuses requests about documents it was never
// sent, so the tool opens them first.
TEST_F(SymbolToolsTest, RealClangd) {
  if (!files::Exists("/usr/bin/clangd")) GTEST_SKIP() << "clangd is not installed";
  Serve({{"clangd", lsp::LSPServerConfig{"/usr/bin/clangd", {}, {".cpp"}}}});
  Put(root + "/m.cpp", "int twice(int v) { return 2 * v; }\nint main() { return twice(3); }\n");
  // Asking the client directly, without the tool opening the document, must be refused; this shows
  // that the tool's own open is what makes the later calls work.
  auto c = deps.LSP->ForFile(root + "/m.cpp");
  ASSERT_TRUE(c);
  auto refused = (*c)->DocumentSymbols(base::Context::Background(), root + "/m.cpp");
  EXPECT_FALSE(refused) << "clangd answered for a document it was never sent";
  auto syms = JSON(Call("lsp", {{"operation", "document_symbols"}, {"path", "m.cpp"}}));
  EXPECT_EQ(syms["provider_state"], "ready");
  // The two top-level functions in m.cpp, twice and main.
  EXPECT_EQ(syms["total_results"], 2);
  auto def = JSON(Call("lsp", {{"operation", "definition"}, {"path", "m.cpp"}, {"line", 2}, {"column", 22}}));
  EXPECT_EQ(def["provider_state"], "ready");
  ASSERT_EQ(def["total_results"], 1);
  EXPECT_EQ(def["results"].at(0).at("range"), "1:5-1:10");
  auto hover = JSON(Call("lsp", {{"operation", "hover"}, {"path", "m.cpp"}, {"line", 1}, {"column", 6}}));
  EXPECT_EQ(hover["provider_state"], "ready");
  EXPECT_EQ(hover["total_results"], 1);
}

// The real TypeScript server answers workspace symbols only for projects it
// has loaded: a fresh server knows none until a file of the project is open.
TEST_F(SymbolToolsTest, RealTypeScriptWorkspaceSymbols) {
  // TOOLS_SOURCE_DIR comes from the build. The test only runs when the server is installed under
  // deps/lsp-servers.
  const std::string bin =
      std::string(TOOLS_SOURCE_DIR) + "/deps/lsp-servers/node_modules/.bin/typescript-language-server";
  if (!files::Exists(bin)) GTEST_SKIP() << "typescript-language-server is not installed under deps/lsp-servers";
  Serve({{"typescript", lsp::LSPServerConfig{bin, {"--stdio"}, {".ts"}}}});
  // The project includes src, so util.ts belongs to it once the server loads it.
  Put(root + "/tsconfig.json", R"({"compilerOptions":{"strict":true},"include":["src"]})");
  ASSERT_TRUE(files::MkdirAll(root + "/src"));
  Put(root + "/src/util.ts", "export function makeWidget(): number {\n  return 1;\n}\n");
  auto fresh = Call("search_symbols", {{"query", "makeWidget"}});
  // The server's refusal is the call's error, not "no symbols found".
  EXPECT_TRUE(fresh.is_error);
  // The server's "No Project" refusal comes back as the error text.
  EXPECT_NE(fresh.text.find("No Project"), std::string::npos) << fresh.text;
  // Asking for the outline opens util.ts, which makes the server load the project; after that the
  // same search finds the function.
  auto outline = JSON(Call("lsp", {{"operation", "document_symbols"}, {"path", "src/util.ts"}}));
  EXPECT_EQ(outline["provider_state"], "ready");
  auto found = Call("search_symbols", {{"query", "makeWidget"}});
  ASSERT_FALSE(found.is_error) << found.text;
  EXPECT_TRUE(found.text.starts_with("Found 1 symbols matching query \"makeWidget\":\n\nmakeWidget (Function)\n"
                                     "Location: src/util.ts:1:"))
      << found.text;
}

}  // namespace
}  // namespace nuvra::tools
