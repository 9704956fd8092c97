/*
 * Tests Manager, which picks a language server for a file by its extension from a server table
 * that it re-reads on every lookup, starts each server process at most once, and starts it again
 * after a failed launch or an exit. Shutdown is tested as final. WarmupForFile and CloseOpenedFile
 * are tested for sending didOpen and didClose. WillRename is tested for asking the running
 * servers, applying their combined edits as one unit and reporting what changed. FakeServers
 * supplies scripted server processes and records what they receive and when they start. Table lets
 * a test swap the configuration between lookups.
 */
#include "lsp/manager.h"

#include <gtest/gtest.h>

#include <future>

#include "lsp/rename_hook.h"
#include "lsp/test_support.h"

namespace nuvra::lsp {
namespace {

using testing::Eventually;
using testing::FakeServers;
using testing::Reaped;

// Parses a fake-server script from a JSON literal; every caller passes a literal that parses to an
// object.
bj::object script(std::string_view json) { return base::json::Parse(json).value().as_object(); }

// A server table the test can change between lookups.
class Table {
 public:
  // Replaces the table under the lock, so the next lookup that calls the source sees the new
  // entries.
  void Set(ServerTable t) {
    std::lock_guard lk(mu_);
    table_ = std::move(t);
  }
  // The returned closure captures this, so the Table must outlive whatever Manager holds the
  // source.
  ServerTableSource Source() {
    return [this]() -> std::optional<ServerTable> {
      std::lock_guard lk(mu_);
      return table_;
    };
  }

 private:
  // Guards table_ because lookups may call the source from several threads at once, as in the
  // concurrent test.
  std::mutex mu_;
  // Stays empty until the first Set, so the source returns nullopt before any table is configured.
  std::optional<ServerTable> table_;
};

class ManagerTest : public ::testing::Test {
 protected:
  // fake and table are declared before mgr, so they are built first and destroyed last; mgr can
  // use table's source and fake's workspace for its whole life.
  ManagerTest() : mgr(table.Source(), fake.ws()) {}
  FakeServers fake;
  Table table;
  Manager mgr;
};

// Extensions match without regard to case, so ".FK" in the table serves "x.fk" and "x.Fk2". An
// empty extension entry serves files whose name has no extension.
TEST_F(ManagerTest, ChoosesByExtension) {
  table.Set({{"b-fk", fake.Config("b", {}, {".fk"})},
             {"a-fk", fake.Config("a", {}, {".FK", ".fk2"})},
             {"plain", fake.Config("plain", {}, {""})}});
  struct Case {
    std::string path, server;
  };
  const Case cases[] = {
      {"/w/x.fk", "a-fk"},  // two servers list it: the first name wins
      {"/w/x.FK", "a-fk"},
      {"/w/x.Fk2", "a-fk"},
      {"/w/Makefile", "plain"},
      {"/w/a.b/file", "plain"},  // the dot is in a folder name
  };
  for (const auto& c : cases) {
    auto got = mgr.ForFile(c.path);
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message();
    EXPECT_EQ((*got)->name(), c.server) << c.path;
  }
  // Only servers that a lookup actually started are listed; "b-fk" lost every match, so it never
  // ran.
  EXPECT_EQ(mgr.RunningLanguages(), (std::vector<std::string>{"a-fk", "plain"}));

  // The "plain" server is still running, but its entry is gone from the new table, so the lookup
  // fails rather than reusing it.
  table.Set({{"a-fk", fake.Config("a", {}, {".fk"})}});
  auto none = mgr.ForFile("/w/a.b/file");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "no language server configured for extension \"\" (configure lsp.servers in the config file)");
  EXPECT_TRUE(IsNoLanguageServer(none.error()));
  // The check does not see through a wrapped error; only the unwrapped error is recognised.
  EXPECT_FALSE(IsNoLanguageServer(base::Wrap(none.error(), "wrapped")));
  EXPECT_FALSE(IsNoLanguageServer(base::Errorf("other")));
  EXPECT_EQ(mgr.ForFile("/w/x.rs").error().message(),
            "no language server configured for extension \".rs\" (configure lsp.servers in the config file)");

  // A null table source makes every lookup report that no server is configured.
  Manager unconfigured(nullptr, fake.ws());
  EXPECT_TRUE(IsNoLanguageServer(unconfigured.ForFile("/w/x.fk").error()));
}

// Two lookups race on separate threads. Both must receive the same client, and only one process
// may be launched.
TEST_F(ManagerTest, ConcurrentLookupsStartOneProcess) {
  table.Set({{"fk", fake.Config("fk", {}, {".fk"})}});
  auto a = std::async(std::launch::async, [&] { return mgr.ForFile("/w/a.fk"); });
  auto b = std::async(std::launch::async, [&] { return mgr.ForFile("/w/b.fk"); });
  auto ca = a.get(), cb = b.get();
  ASSERT_TRUE(ca.has_value() && cb.has_value());
  EXPECT_EQ(ca->get(), cb->get());
  EXPECT_EQ(fake.Starts("fk").size(), 1u);
}

// The command cannot be launched. The failure is not remembered, so the next lookup reads the
// corrected table and succeeds.
TEST_F(ManagerTest, FailedStartIsTriedAgainWithTheFixedConfiguration) {
  table.Set({{"fk", LSPServerConfig{"no-such-language-server-here", {}, {".fk"}}}});
  auto first = mgr.ForFile("/w/a.fk");
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(base::StartsWith(first.error().message(), "launch language server \"fk\": ")) << first.error().message();
  EXPECT_TRUE(mgr.RunningLanguages().empty());
  table.Set({{"fk", fake.Config("fk", {}, {".fk"})}});
  auto second = mgr.ForFile("/w/a.fk");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // ClientForLanguage returns the client that ForFile started; it is compared to the pointer only,
  // with no new start.
  EXPECT_EQ(mgr.ClientForLanguage("fk"), *second);
}

// The script makes the server exit with status 1 when it receives custom/die. The call's result is
// ignored because the server dies instead of answering.
TEST_F(ManagerTest, ExitedServerIsStartedAgainByTheNextLookup) {
  table.Set({{"fk", fake.Config("fk", script(R"({"on":{"custom/die":[{"exit":1}]}})"), {".fk"})}});
  auto first = mgr.ForFile("/w/a.fk").value();
  (void)first->call(base::Context::Background(), "custom/die", bj::object{}, std::chrono::seconds(5));
  ASSERT_TRUE(Eventually([&] { return first->Exited(); }));
  // Once the process has exited, the manager no longer hands out its client.
  EXPECT_EQ(mgr.ClientForLanguage("fk"), nullptr);
  auto second = mgr.ForFile("/w/a.fk");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_NE(second->get(), first.get());
  EXPECT_FALSE((*second)->Exited());
  auto starts = fake.Starts("fk");
  ASSERT_EQ(starts.size(), 2u);
  // The first process must be reaped once the replacement is running.
  EXPECT_TRUE(Eventually([&] { return Reaped(starts[0]); }));
}

// After ShutdownAll, both lookups and explicit starts fail with a fixed message. A second
// ShutdownAll does nothing and launches nothing.
TEST_F(ManagerTest, ShutdownAllStopsEverythingForGood) {
  table.Set({{"fk", fake.Config("fk", {}, {".fk"})}});
  ASSERT_TRUE(mgr.ForFile("/w/a.fk").has_value());
  auto pid = fake.Starts("fk").at(0);
  mgr.ShutdownAll();
  EXPECT_TRUE(Reaped(pid));
  EXPECT_EQ(mgr.ForFile("/w/a.fk").error().message(), "language server manager is shut down");
  EXPECT_EQ(mgr.StartForLanguage("fk", fake.Config("fk", {}, {".fk"})).error().message(),
            "language server manager is shut down");
  EXPECT_TRUE(mgr.RunningLanguages().empty());
  mgr.ShutdownAll();
  EXPECT_EQ(fake.Starts("fk").size(), 1u);
}

// The "pub" script publishes empty diagnostics in reply to didOpen, so a publication marks the
// document as warmed up.
TEST_F(ManagerTest, WarmupAndClose) {
  table.Set({{"pub", fake.Config("pub", script(R"({"on":{"textDocument/didOpen":[{"publish":[]}]}})"), {".pub"})},
             {"idle", fake.Config("idle", {}, {".idle"})}});
  std::string a = fake.ws() + "/a.pub";
  ASSERT_TRUE(base::files::WriteFile(a, "text"));
  mgr.WarmupForFile(a);
  auto c = mgr.ClientForLanguage("pub");
  ASSERT_NE(c, nullptr);
  // The count is read without waiting, so WarmupForFile returns only after the publication has
  // arrived.
  EXPECT_EQ(c->PublishedCount(a), 1);
  mgr.WarmupForFile(a);  // already published: nothing more is sent
  EXPECT_EQ(fake.ReceivedMethod("pub", "textDocument/didOpen").size(), 1u);

  mgr.CloseOpenedFile(a);
  // didClose is awaited with Eventually, so CloseOpenedFile does not wait for delivery.
  EXPECT_TRUE(Eventually([&] { return fake.ReceivedMethod("pub", "textDocument/didClose").size() == 1; }));
  mgr.CloseOpenedFile(fake.ws() + "/b.idle");  // its server is not running: nothing starts
  EXPECT_TRUE(fake.Starts("idle").empty());
  mgr.WarmupForFile(fake.ws() + "/missing.pub");  // unreadable: silently nothing
}

// Two servers that both answer willRenameFiles from their scripts.
class ManagerRenameTest : public ManagerTest {
 protected:
  // Builds a WorkspaceEdit JSON with one TextEdit on path that replaces characters [from, to) of
  // one line; editFor(imp, 0, 4, 5, "b") turns "use a" into "use b".
  std::string editFor(const std::string& path, int line, int from, int to, const std::string& text) {
    return R"({"changes":{")" + PathToURI(path) + R"(":[{"range":{"start":{"line":)" + std::to_string(line) +
           R"(,"character":)" + std::to_string(from) + R"(},"end":{"line":)" + std::to_string(line) +
           R"(,"character":)" + std::to_string(to) + R"(}},"newText":")" + text + R"("}]}})";
  }
  // A fake server that advertises the willRename file operation, publishes on didOpen, and answers
  // willRenameFiles with the given reply steps. An empty reply list means it never answers.
  LSPServerConfig renamer(const std::string& name, const std::string& reply, std::vector<std::string> exts) {
    return fake.Config(name,
                       script(R"({"capabilities":{"workspace":{"fileOperations":{"willRename":{}}}},
                                  "on":{"textDocument/didOpen":[{"publish":[]}],
                                        "workspace/willRenameFiles":[)" + reply + "]}}"),
                       std::move(exts));
  }
};

// With no table configured, WillRename succeeds with no changes. A null reply is still asked for
// exactly once and leaves the file as it was.
TEST_F(ManagerRenameTest, NoServerOrNoEditsTouchesNothing) {
  std::string a = fake.ws() + "/a.fk";
  ASSERT_TRUE(base::files::WriteFile(a, "abc"));
  auto none = mgr.WillRename(base::Context::Background(), a, fake.ws() + "/b.fk");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());
  table.Set({{"fk", renamer("fk", R"({"reply":null})", {".fk"})}});
  EXPECT_TRUE(mgr.WillRename(a, fake.ws() + "/b.fk").has_value());
  EXPECT_EQ(fake.ReceivedMethod("fk", "workspace/willRenameFiles").size(), 1u);
  EXPECT_EQ(base::files::ReadFile(a).value(), "abc");
}

TEST_F(ManagerRenameTest, EditsOfAllServersApplyAsOneUnit) {
  std::string a = fake.ws() + "/a.fk", imp = fake.ws() + "/imp.fk";
  ASSERT_TRUE(base::files::WriteFile(a, "moved"));
  ASSERT_TRUE(base::files::WriteFile(imp, "use a\nuse a\n"));
  table.Set({{"one", renamer("one", R"({"reply":)" + editFor(imp, 0, 4, 5, "b") + "}", {".fk"})},
             {"two", renamer("two", R"({"reply":)" + editFor(imp, 1, 4, 5, "b") + "}", {".other"})}});
  ASSERT_TRUE(mgr.StartForLanguage("two", renamer("two", R"({"reply":)" + editFor(imp, 1, 4, 5, "b") + "}", {})).has_value());
  auto got = mgr.WillRename(base::Context::Background(), a, fake.ws() + "/b.fk");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(base::files::ReadFile(imp).value(), "use b\nuse b\n");
  // Both edits touch the same file, so one change record covers it, holding the text from before
  // either edit.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].before, "use a\nuse a\n");

  // The same edit from both servers overlaps: nothing is written.
  ASSERT_TRUE(base::files::WriteFile(imp, "use a\nuse a\n"));
  mgr.ShutdownAll();
  // A fresh manager whose two servers both return the same range; the overlap rejects the combined
  // edit.
  Manager again(table.Source(), fake.ws());
  table.Set({{"one", renamer("one2", R"({"reply":)" + editFor(imp, 0, 4, 5, "b") + "}", {".fk"})}});
  ASSERT_TRUE(again.StartForLanguage("two", renamer("two2", R"({"reply":)" + editFor(imp, 0, 4, 5, "b") + "}", {}))
                  .has_value());
  auto overlap = again.WillRename(base::Context::Background(), a, fake.ws() + "/b.fk");
  ASSERT_FALSE(overlap.has_value());
  EXPECT_EQ(overlap.error().message(), "apply combined willRename edits: overlapping workspace edits for " + imp);
  // The file keeps its original text, so no server's edit is applied when the combination fails.
  EXPECT_EQ(base::files::ReadFile(imp).value(), "use a\nuse a\n");
}

// The server holds a stale open copy of imp. Before willRenameFiles is sent, a didChange must
// carry the text now on disk.
TEST_F(ManagerRenameTest, OpenDocumentsAreSyncedWithDiskBeforeAsking) {
  std::string a = fake.ws() + "/a.fk", imp = fake.ws() + "/imp.fk";
  ASSERT_TRUE(base::files::WriteFile(a, "moved"));
  table.Set({{"fk", renamer("fk", R"({"reply":null})", {".fk"})}});
  auto c = mgr.ForFile(imp).value();
  ASSERT_TRUE(c->OpenDocument(imp, "stale copy"));
  ASSERT_TRUE(base::files::WriteFile(imp, "on disk now"));
  ASSERT_TRUE(mgr.WillRename(a, fake.ws() + "/b.fk").has_value());
  std::vector<std::string> order;
  // Collects method names in the order received; any message without a "method" key is skipped.
  for (auto& m : fake.Received("fk")) {
    if (auto* v = m.if_contains("method")) order.push_back(std::string(v->as_string()));
  }
  auto change = std::find(order.begin(), order.end(), "textDocument/didChange");
  auto ask = std::find(order.begin(), order.end(), "workspace/willRenameFiles");
  ASSERT_NE(change, order.end());
  EXPECT_LT(change, ask);
  auto changes = fake.ReceivedMethod("fk", "textDocument/didChange");
  EXPECT_EQ(changes.at(0).at("params").at("contentChanges").at(0).at("text"), bj::value("on disk now"));
}

// The server never answers, so the 300 ms deadline ends the request. The error names the server
// and still matches kDeadlineExceeded.
TEST_F(ManagerRenameTest, ServerThatDoesNotAnswerFailsTheRename) {
  std::string a = fake.ws() + "/a.fk";
  table.Set({{"slow", renamer("slow", "", {".fk"})}});
  ASSERT_TRUE(mgr.ForFile(a).has_value());
  auto got = mgr.WillRename(base::Context::Background().WithTimeout(std::chrono::milliseconds(300)), a,
                            fake.ws() + "/b.fk");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "willRename via \"slow\": context deadline exceeded");
  EXPECT_TRUE(got.error().Is(base::kDeadlineExceeded));

  // A deadline that is already over is detected before any request is sent, which gives a
  // different message.
  auto late = mgr.WillRename(base::Context::Background().WithTimeout(std::chrono::milliseconds(0)), a,
                             fake.ws() + "/b.fk");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "willRename deadline exceeded before querying \"slow\": context deadline exceeded");
}

TEST_F(ManagerRenameTest, HookReturnsWhatItChanged) {
  std::string a = fake.ws() + "/a.fk", imp = fake.ws() + "/imp.fk";
  ASSERT_TRUE(base::files::WriteFile(a, "moved"));
  ASSERT_TRUE(base::files::WriteFile(imp, "use a\n"));
  table.Set({{"fk", renamer("fk", R"({"reply":)" + editFor(imp, 0, 4, 5, "b") + "}", {".fk"})}});
  // Adapts the manager to the rename hook used by patchengine. Each change records path, before
  // and after texts, and the file identity.
  auto hook = lspBeforeRenameHook(&mgr);
  auto changes = hook(base::Context::Background(), patchengine::RenamePair{a, fake.ws() + "/b.fk"});
  ASSERT_TRUE(changes.has_value()) << changes.error().message();
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ((*changes)[0].path, imp);
  EXPECT_EQ((*changes)[0].before, "use a\n");
  EXPECT_EQ((*changes)[0].after, "use b\n");
  EXPECT_EQ((*changes)[0].identity, base::files::IdentityOf(imp).value());
  // The old file was opened in its server first.
  EXPECT_EQ(fake.ReceivedMethod("fk", "textDocument/didOpen").size(), 1u);
}

}  // namespace
}  // namespace nuvra::lsp
