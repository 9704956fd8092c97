/*
 * Tests for the get_diagnostics tool, in two layers. The first layer checks filtering and answer
 * formatting offline: collectIssuesForRoots turns fixed diagnostics into rows, and
 * formatDiagnostics renders them. The second layer calls the registered tool end to end through a
 * fixture. The fixture shortens the waits, writes a config naming fake language servers scripted
 * per LSP method, and builds a fresh lsp::Manager on each Serve call. Serve must run before any
 * call that expects a server. TearDown shuts the servers down before the base fixture tears down.
 */
#include "tools/diagnostics_tool.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lsp/manager.h"
#include "lsp/test_support.h"
#include "tools/file_tools_fixture.h"

namespace nuvra::tools {
namespace {

using testing::FileToolsTest;
namespace files = base::files;
namespace bj = boost::json;

lsp::Diagnostic Diag(std::int64_t line, std::int64_t ch, std::int64_t sev, std::string msg, std::string src = "") {
  lsp::Diagnostic d;
  d.range.start = {line, ch};
  d.range.end = {line, ch + 1};
  d.severity = sev;
  d.message = std::move(msg);
  d.source = std::move(src);
  return d;
}

// The conversion and both answer forms, over one fixed set of diagnostics.
TEST(DiagnosticsFormat, SeveritiesFormatsAndSource) {
  // a.cpp lies under a root and gets a relative display path. b.cpp lies under no root and stays
  // absolute.
  const std::vector<fileDiags> files{{"/w/proj/src/a.cpp",
                                      {Diag(0, 4, 1, "bad", "clang"), Diag(2, 0, 2, "meh"), Diag(3, 1, 3, "info"),
                                       Diag(4, 2, 4, "hint"), Diag(5, 0, 0, "bare")}},
                                     {"/elsewhere/b.cpp", {Diag(9, 9, 1, "far")}}};
  // /w/other does not contain a.cpp, so the /w/proj root is the one that strips the prefix, giving
  // "src/a.cpp".
  const std::vector<std::string> roots{"/w/other", "/w/proj"};
  // Filter values are one less than the LSP severity: {0, 1} keeps Error (1) and Warning (2), and
  // {-1} keeps the severity-0 diagnostic, which prints with an empty label. The {3, 2} case shows
  // that filter order does not reorder rows. The format name is matched without case ("JSON",
  // "Json"), and an unknown format ("xml") falls back to text.
  struct Case {
    std::vector<std::int64_t> sev;
    std::string format;
    bool source;
    std::string want;
  } cases[] = {
      {{0, 1},
       "",
       true,
       "Found 3 issue(s):\n\nError: src/a.cpp:1:5\n  bad\n  Source: clang\n\nWarning: src/a.cpp:3:1\n  meh\n\n"
       "Error: /elsewhere/b.cpp:10:10\n  far\n\n"},
      {{2, 3}, "text", true, "Found 2 issue(s):\n\nInformation: src/a.cpp:4:2\n  info\n\nHint: src/a.cpp:5:3\n  hint\n\n"},
      {{-1}, "", true, "Found 1 issue(s):\n\n: src/a.cpp:6:1\n  bare\n\n"},
      {{0}, "", false, "Found 2 issue(s):\n\nError: src/a.cpp:1:5\n  bad\n\nError: /elsewhere/b.cpp:10:10\n  far\n\n"},
      {{0},
       "JSON",
       true,
       "[\n  {\n    \"file\": \"src/a.cpp\",\n    \"line\": 1,\n    \"column\": 5,\n    \"severity\": \"Error\",\n"
       "    \"message\": \"bad\",\n    \"source\": \"clang\"\n  },\n  {\n    \"file\": \"/elsewhere/b.cpp\",\n"
       "    \"line\": 10,\n    \"column\": 10,\n    \"severity\": \"Error\",\n    \"message\": \"far\"\n  }\n]"},
      {{0},
       "Json",
       false,
       "[\n  {\n    \"file\": \"src/a.cpp\",\n    \"line\": 1,\n    \"column\": 5,\n    \"severity\": \"Error\",\n"
       "    \"message\": \"bad\"\n  },\n  {\n    \"file\": \"/elsewhere/b.cpp\",\n    \"line\": 10,\n"
       "    \"column\": 10,\n    \"severity\": \"Error\",\n    \"message\": \"far\"\n  }\n]"},
      {{3, 2}, "xml", true, "Found 2 issue(s):\n\nInformation: src/a.cpp:4:2\n  info\n\nHint: src/a.cpp:5:3\n  hint\n\n"},
  };
  // Each case runs the conversion and then the formatter. A Source line or "source" key appears
  // only when includeSource is set and the diagnostic has a source, so "meh" never shows one.
  for (const auto& c : cases) {
    auto rows = collectIssuesForRoots(files, roots, c.sev, c.source);
    EXPECT_EQ(formatDiagnostics(rows, c.format, c.source, ""), c.want) << c.format << " " << c.sev.front();
  }
  // With no rows, text says "No issues found." and JSON is "[]". The JSON form stays "[]" even
  // when a nothing-checked reason is passed.
  EXPECT_EQ(formatDiagnostics({}, "", true, ""), "No issues found.");
  EXPECT_EQ(formatDiagnostics({}, "json", true, "why"), "[]");
}

// Display paths are made relative byte for byte: a file under /w/PROJ is
// not inside /w/proj on this system.
TEST(DiagnosticsFormat, DisplayPathKeepsCase) {
  // Containment is checked per path element. /w/proj-evil shares a byte prefix with /w/proj but is
  // not under it, so it stays absolute.
  auto rows = collectIssuesForRoots({{"/w/PROJ/x.cpp", {Diag(0, 0, 1, "m")}}, {"/w/proj-evil/y.cpp", {Diag(0, 0, 1, "m")}}},
                                    {"/w/proj"}, {0}, true);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].file, "/w/PROJ/x.cpp");
  EXPECT_EQ(rows[1].file, "/w/proj-evil/y.cpp");
}

bj::object Publish(std::string msg, std::optional<std::int64_t> version = std::nullopt) {
  bj::object params{{"uri", "$URI"},
                    {"diagnostics", bj::array{bj::object{
                                        {"range", bj::object{{"start", bj::object{{"line", 0}, {"character", 2}}},
                                                             {"end", bj::object{{"line", 0}, {"character", 3}}}}},
                                        {"severity", 1},
                                        {"message", msg}}}}};
  if (version) params["version"] = *version;
  return bj::object{{"send", bj::object{{"jsonrpc", "2.0"},
                                        {"method", "textDocument/publishDiagnostics"},
                                        {"params", params}}}};
}

class DiagnosticsTool : public FileToolsTest {
 protected:
  void RegisterMore(mcp::Server& s, Deps& d) override { RegisterDiagnosticsTools(s, d); }
  // The waits are shortened before the base SetUp, and the old ones are saved so TearDown can
  // restore them for later tests.
  void SetUp() override {
    saved = diagnosticsWaits();
    diagnosticsWaits() = {std::chrono::milliseconds(300), std::chrono::milliseconds(4000),
                          std::chrono::milliseconds(100), std::chrono::milliseconds(1500)};
    FileToolsTest::SetUp();
  }
  // Servers are shut down first so no client still reads while the base fixture removes the
  // workspace.
  void TearDown() override {
    if (deps.LSP) deps.LSP->ShutdownAll();
    FileToolsTest::TearDown();
    diagnosticsWaits() = saved;
  }
  // Configures these servers in the config file and starts a manager over it.
  void Serve(const std::map<std::string, lsp::LSPServerConfig>& table) {
    // Mirrors the table into the config file's lsp.servers, so the tool's messages about
    // configured extensions match the manager's table.
    bj::object servers;
    for (const auto& [name, c] : table) {
      bj::array args(c.args.begin(), c.args.end()), exts(c.extensions.begin(), c.extensions.end());
      servers[name] = bj::object{{"command", c.command}, {"args", args}, {"extensions", exts}};
    }
    bj::object cfg{{"dataDir", dir.Sub("data")}, {"lsp", bj::object{{"servers", servers}}}};
    ASSERT_TRUE(files::WriteFile(dir.Sub("c.json"), base::json::Write(cfg)));
    ASSERT_TRUE(deps.Cfg->Load());
    // The lambda copies the table, so the manager stays valid after Serve returns.
    deps.LSP = std::make_shared<lsp::Manager>(
        [table]() -> std::optional<lsp::ServerTable> { return lsp::ServerTable(table.begin(), table.end()); }, root);
  }
  diagnosticsTimings saved;
  lsp::testing::FakeServers fakes;
};

// Checks each reason for nothing being checked, in turn: no manager, an empty server table, no
// server for the file's extension, and no workspace file with a configured extension. JSON answers
// carry no reason.
TEST_F(DiagnosticsTool, NothingCheckedSaysWhy) {
  Put(root + "/a.xyz", "x\n");
  auto none = Call("get_diagnostics", {{"path", "a.xyz"}});
  EXPECT_EQ(none.text,
            "No issues found. Nothing was checked: no language server manager runs in this server (configure "
            "lsp.servers in the config file).");
  Serve({});
  auto ws = Call("get_diagnostics", {});
  EXPECT_EQ(ws.text,
            "No issues found. Nothing was checked: no language server is configured (configure lsp.servers in the "
            "config file).");
  EXPECT_EQ(Call("get_diagnostics", {{"format", "json"}}).text, "[]");
  Serve({{"fake", fakes.Config("fake", bj::object{}, {".cpp"})}});
  auto file = Call("get_diagnostics", {{"path", "a.xyz"}});
  EXPECT_FALSE(file.is_error);
  EXPECT_EQ(file.text,
            "No issues found. Nothing was checked: no language server is configured for \".xyz\" files (configure "
            "lsp.servers in the config file).");
  EXPECT_EQ(Call("get_diagnostics", {{"path", "a.xyz"}, {"format", "json"}}).text, "[]");
  EXPECT_EQ(Call("get_diagnostics", {}).text,
            "No issues found. Nothing was checked: no file with a configured extension (.cpp) was found in the "
            "workspace.");
}

// The publication that answers is always one sent for the text on disk now.
TEST_F(DiagnosticsTool, FreshAfterChange) {
  // The didOpen publication is always "before". Each case scripts what follows didChange.
  struct Case {
    const char* name;
    bj::array onChange;
    std::string want;
  } cases[] = {
      // A slow server: its answer comes after the quiet period would have
      // returned the old diagnostics.
      {"late", bj::array{bj::object{{"sleep", 700}}, Publish("after")}, "after"},
      // An older version's publication does not count.
      {"stale", bj::array{Publish("stale", 1), bj::object{{"sleep", 500}}, Publish("after", 2)}, "after"},
      // The versioned one ends the wait: what follows is not waited for.
      {"versioned",
       bj::array{Publish("after", 2), bj::object{{"sleep", 150}}, Publish("later")},
       "after"},
  };
  // Restarting per case gives every fake a fresh message log, so the didChange count applies to
  // that case alone.
  for (auto& c : cases) {
    if (deps.LSP) deps.LSP->ShutdownAll();
    Serve({{"fake", fakes.Config(c.name,
                                 bj::object{{"on", bj::object{{"textDocument/didOpen", bj::array{Publish("before")}},
                                                              {"textDocument/didChange", c.onChange}}}},
                                 {".cpp"})}});
    Put(root + "/a.cpp", "int x = ;\n");
    // The first call opens the document, and the "before" publication answers it.
    auto first = Call("get_diagnostics", {{"path", "a.cpp"}});
    EXPECT_EQ(first.text, "Found 1 issue(s):\n\nError: a.cpp:1:3\n  before\n\n") << c.name;
    // New text on disk forces a didChange, and the second answer must reflect that change.
    Put(root + "/a.cpp", "int x = 1;\n");
    auto second = Call("get_diagnostics", {{"path", "a.cpp"}});
    EXPECT_EQ(second.text, "Found 1 issue(s):\n\nError: a.cpp:1:3\n  " + c.want + "\n\n") << c.name;
    // Unchanged text the server has answered for is not sent again.
    (void)Call("get_diagnostics", {{"path", "a.cpp"}});
    // Three calls were made, but only the second had new text, so exactly one didChange was sent.
    EXPECT_EQ(fakes.ReceivedMethod(c.name, "textDocument/didChange").size(), 1u) << c.name;
  }
}

TEST_F(DiagnosticsTool, WorkspaceOpensAtMost200AndSkipsFolders) {
  // The configured extension is ".CPP", yet the lowercase .cpp files are opened, so extension
  // matching here ignores case.
  Serve({{"fake", fakes.Config("fake", bj::object{{"on", bj::object{{"textDocument/didOpen", bj::array{Publish("e")}}}}},
                               {".CPP"})}});
  for (const auto& skip : {"node_modules", ".git", "dist", "build"}) {
    ASSERT_TRUE(files::MkdirAll(root + "/" + skip));
    Put(root + "/" + skip + "/0.cpp", "");
  }
  // 250 candidates exceed kMaxDiagnosticFiles (200). Names are zero-padded so that byte order
  // matches number order.
  for (int i = 0; i < 250; ++i) Put(fmt::format("{}/sub/f{:03}.cpp", root, i), "");
  // A link to a folder outside is never followed.
  Link(w + "/out", root + "/sub/zz-link");
  Put(w + "/out/o.cpp", "");
  auto got = Call("get_diagnostics", {{"format", "json"}});
  ASSERT_FALSE(got.is_error) << got.text;
  auto opened = fakes.ReceivedMethod("fake", "textDocument/didOpen");
  ASSERT_EQ(opened.size(), 200u);
  std::set<std::string> uris;
  for (auto& m : opened) uris.insert(std::string(m["params"].at("textDocument").at("uri").as_string()));
  // Files are opened in sorted order up to the cap: f199 is the last one opened and f200 is never
  // sent.
  EXPECT_TRUE(uris.contains(lsp::PathToURI(root + "/sub/f199.cpp")));
  EXPECT_FALSE(uris.contains(lsp::PathToURI(root + "/sub/f200.cpp")));
  // Every opened file sits directly in proj/sub, so nothing came from the skipped folders or
  // through the link.
  for (auto& u : uris) EXPECT_EQ(u.find("/sub/"), u.find("/proj/") + 5) << u;
  auto rows = base::json::Parse(got.text);
  ASSERT_TRUE(rows && rows->is_array());
  EXPECT_EQ(rows->as_array().size(), 200u);
  EXPECT_EQ(rows->as_array()[0].at("file"), "sub/f000.cpp");
}

// A silent server's documents do not hold up the other server's answer.
TEST_F(DiagnosticsTool, SilentServerDoesNotHideTheOther) {
  // "talks" publishes on open, while "silent" receives its didOpen and never answers. Only the
  // talking server's row appears.
  Serve({{"talks", fakes.Config("talks", bj::object{{"on", bj::object{{"textDocument/didOpen", bj::array{Publish("t")}}}}},
                                {".cpp"})},
         {"silent", fakes.Config("silent", bj::object{}, {".py"})}});
  Put(root + "/a.cpp", "");
  Put(root + "/b.py", "");
  auto got = Call("get_diagnostics", {});
  EXPECT_EQ(got.text, "Found 1 issue(s):\n\nError: a.cpp:1:3\n  t\n\n");
  EXPECT_EQ(fakes.ReceivedMethod("silent", "textDocument/didOpen").size(), 1u);
}

// Each path must fail: climbing out with "..", an absolute path outside, a sibling folder sharing
// the root's prefix, a link leading out, a NUL byte, a 256-byte name, and a FIFO.
TEST_F(DiagnosticsTool, SandboxAndSpecialFiles) {
  Serve({{"fake", fakes.Config("fake", bj::object{}, {".cpp"})}});
  ASSERT_EQ(::mkfifo((root + "/x.cpp").c_str(), 0600), 0);
  Put(w + "/out/o.cpp", "");
  Put(w + "/proj-evil/e.cpp", "");
  Link(w + "/out/o.cpp", root + "/link.cpp");
  const auto before = testing::TreeState(w);
  for (const std::string& p : std::vector<std::string>{"..", w + "/out/o.cpp", w + "/proj-evil/e.cpp", std::string("link.cpp"),
                              std::string("a\0b.cpp", 7), std::string(256, 'n') + ".cpp", std::string("x.cpp")}) {
    auto got = Call("get_diagnostics", {{"path", p}});
    EXPECT_TRUE(got.is_error) << p << ": " << got.text;
  }
  // A rejected call must leave the tree unchanged and must never open the file on a server.
  EXPECT_EQ(testing::TreeState(w), before);
  EXPECT_TRUE(fakes.ReceivedMethod("fake", "textDocument/didOpen").empty());
}

// The installed clangd: the error of a broken file at its exact place, and
// none once the file is fixed on disk.
TEST_F(DiagnosticsTool, RealClangd) {
  // The real server needs a longer limit than the shortened fixture waits.
  if (!files::Exists("/usr/bin/clangd")) GTEST_SKIP() << "clangd is not installed";
  diagnosticsWaits().fileLimit = std::chrono::milliseconds(15000);
  Serve({{"clangd", lsp::LSPServerConfig{"/usr/bin/clangd", {}, {".cpp"}}}});
  Put(root + "/m.cpp", "int main() {\n  int y = undefined_name;\n  return y;\n}\n");
  auto got = Call("get_diagnostics", {{"path", "m.cpp"}, {"format", "json"}});
  ASSERT_FALSE(got.is_error) << got.text;
  auto rows = base::json::Parse(got.text);
  ASSERT_TRUE(rows && rows->is_array() && !rows->as_array().empty()) << got.text;
  const auto& r = rows->as_array()[0].as_object();
  EXPECT_EQ(r.at("file"), "m.cpp");
  EXPECT_EQ(r.at("line"), 2);
  EXPECT_EQ(r.at("column"), 11);
  EXPECT_EQ(r.at("severity"), "Error");
  Put(root + "/m.cpp", "int main() {\n  int y = 0;\n  return y;\n}\n");
  // Once the file on disk is fixed, the fresh publication is empty and the text answer has no
  // rows.
  EXPECT_EQ(Call("get_diagnostics", {{"path", "m.cpp"}}).text, "No issues found.");
}

}  // namespace
}  // namespace nuvra::tools
