// Against real language servers: clangd from the system, and the TypeScript
// server installed under deps/lsp-servers by scripts/install-deps.
#include <gtest/gtest.h>

#include "lsp/manager.h"
#include "lsp/rename_hook.h"
#include "lsp/test_support.h"
#include "platform/process.h"

namespace nuvra::lsp {
namespace {

using testing::FakeServers;

// Returns a background context for each request these tests make.
base::Context bg() { return base::Context::Background(); }

TEST(RealServerTest, ClangdDiagnosticsSymbolsHoverDefinition) {
  auto clangd = platform::LookPath("clangd");
  // The test is skipped, not failed, when no clangd executable is found.
  if (!clangd) GTEST_SKIP() << "clangd is not installed (scripts/install-deps installs it)";
  FakeServers dir;
  std::string file = dir.ws() + "/calc.cpp";
  // The fourth line uses an undeclared name, so clangd must report an error diagnostic there.
  const std::string text =
      "int add(int a, int b) { return a + b; }\n"
      "int main() {\n"
      "  int x = add(1, 2);\n"
      "  return missing_name + x;\n"
      "}\n";
  ASSERT_TRUE(base::files::WriteFile(file, text));
  Manager mgr([&]() -> std::optional<ServerTable> {
    // One server entry maps .cpp and .h files to clangd, started with background indexing turned
    // off.
    return ServerTable{{"clangd", LSPServerConfig{*clangd, {"--background-index=false"}, {".cpp", ".h"}}}};
  }, dir.ws());
  auto c = mgr.ForFile(file);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_TRUE((*c)->Caps().hoverProvider);
  EXPECT_TRUE((*c)->Caps().documentSymbolProvider);

  ASSERT_TRUE((*c)->OpenDocument(file, text));
  (*c)->AwaitDiagnosticsStable(file, std::chrono::milliseconds(300), std::chrono::seconds(30));
  // Diagnostics arrive from the server on their own after the open, which is why the test waits
  // before reading them.
  auto diags = (*c)->DiagnosticsFor(file);
  ASSERT_FALSE(diags.empty());
  bool found = false;
  for (const auto& d : diags) {
    if (d.severity == 1 && d.message.find("missing_name") != std::string::npos) {
      found = true;
      EXPECT_EQ(d.range.start.line, 3);
      EXPECT_EQ(d.range.start.character, 9);
    }
  }
  EXPECT_TRUE(found) << diagnosticsFingerprint(diags);

  auto syms = (*c)->DocumentSymbols(bg(), file);
  ASSERT_TRUE(syms.has_value()) << syms.error().message();
  std::vector<std::string> names;
  for (const auto& s : *syms) names.push_back(s.name);
  // Symbols are expected in source order, one per function.
  EXPECT_EQ(names, (std::vector<std::string>{"add", "main"}));

  // "add" in "int x = add(1, 2);" is at line 2, character 10.
  auto hover = (*c)->Hover(bg(), file, 2, 10);
  ASSERT_TRUE(hover.has_value()) << hover.error().message();
  EXPECT_NE(hover->find("add"), std::string::npos) << *hover;

  auto def = (*c)->PositionRequest(bg(), "textDocument/definition", file, 2, 10);
  ASSERT_TRUE(def.has_value()) << def.error().message();
  auto v = base::json::Parse(*def).value();
  // A definition result may be one location or an array of them, so the first element is taken
  // from an array.
  const bj::value& loc = v.is_array() ? v.as_array().at(0) : v;
  EXPECT_EQ(URIToPath(std::string(loc.at("uri").as_string())), file);
  EXPECT_EQ(loc.at("range").at("start").at("line"), bj::value(0));
  EXPECT_EQ(loc.at("range").at("start").at("character"), bj::value(4));
  mgr.ShutdownAll();
}

TEST(RealServerTest, TypeScriptWillRenameRewritesImporters) {
  // The server path is built from LSP_SOURCE_DIR, so the test needs the install under the source
  // tree.
  std::string server = std::string(LSP_SOURCE_DIR) + "/deps/lsp-servers/node_modules/.bin/typescript-language-server";
  if (!base::files::Exists(server)) {
    GTEST_SKIP() << "typescript-language-server is not installed under deps/lsp-servers (run scripts/install-deps)";
  }
  FakeServers dir;
  const std::string ws = dir.ws();
  // The workspace is a small CommonJS project: main.ts imports helper from ./util, and the lib
  // folder exists as the move's destination.
  ASSERT_TRUE(base::files::MkdirAll(ws + "/src/lib"));
  ASSERT_TRUE(base::files::WriteFile(ws + "/tsconfig.json",
                                     R"({"compilerOptions":{"strict":true,"module":"commonjs"},"include":["src"]})"));
  ASSERT_TRUE(base::files::WriteFile(ws + "/src/util.ts", "export function helper(): number {\n  return 1;\n}\n"));
  ASSERT_TRUE(base::files::WriteFile(ws + "/src/main.ts",
                                     "import { helper } from './util';\n\nconsole.log(helper());\n"));
  Manager mgr([&]() -> std::optional<ServerTable> {
    return ServerTable{{"typescript", LSPServerConfig{server, {"--stdio"}, {".ts", ".tsx"}}}};
  }, ws);
  // The hook opens the moved module in the server (the warm-up) and asks for
  // the edits; the importer is found through the project.
  auto c = mgr.ForFile(ws + "/src/main.ts");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // The rest of the test requires the server to advertise willRename support.
  ASSERT_TRUE((*c)->Caps().SupportsWillRename());

  auto hook = lspBeforeRenameHook(&mgr);
  // The hook applies the importer edits to disk before returning, which the next check reads back
  // as the rewritten './lib/helpers' import.
  auto changes = hook(bg(), patchengine::RenamePair{ws + "/src/util.ts", ws + "/src/lib/helpers.ts"});
  ASSERT_TRUE(changes.has_value()) << changes.error().message();
  EXPECT_EQ(base::files::ReadFile(ws + "/src/main.ts").value(),
            "import { helper } from './lib/helpers';\n\nconsole.log(helper());\n");
  ASSERT_GE(changes->size(), 1u);
  bool sawMain = false;
  for (const auto& ch : *changes) {
    // Every changed file must lie inside the workspace.
    EXPECT_TRUE(base::StartsWith(ch.path, ws + "/")) << ch.path;
    if (ch.path == ws + "/src/main.ts") {
      sawMain = true;
      // Each change carries the content from before the edit, which is what a later rollback would
      // write back.
      EXPECT_EQ(ch.before, "import { helper } from './util';\n\nconsole.log(helper());\n");
    }
  }
  EXPECT_TRUE(sawMain);
  mgr.ShutdownAll();
}

}  // namespace
}  // namespace nuvra::lsp
