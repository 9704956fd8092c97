/*
 * Tests move_file end to end through the FileToolsTest Call helper, and tests
 * moveWorkspacePathWithOps directly with injected rename and remove functions. A decision table
 * checks each answer and the names left under the root. A parameterized suite checks sandbox
 * refusals in each mode. OpsDir fails the n-th rename to check restore and backup reporting. A
 * fork-and-SIGKILL loop kills the move at every fault-hook step and checks that no file's bytes
 * are lost or duplicated.
 */
#include "tools/move_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <set>

#include "lsp/client.h"
#include "lsp/manager.h"
#include "lsp/protocol.h"
#include "tools/file_tools_fixture.h"
#include "tools/result.h"

namespace nuvra::tools {
namespace {

namespace bj = boost::json;
namespace files = base::files;
using testing::FileToolsTest;
using testing::TreeState;

// The names under dir, folders with a slash, in byte order.
std::string Names(const std::string& dir) {
  // Each name is followed by a space, and folders get a trailing slash, for example "sub/
  // sub/b.txt ". The empty rel, the root itself, is skipped.
  std::string out;
  for (const auto& [rel, kind] : TreeState(dir))
    if (!rel.empty()) out += rel + (kind == "dir" ? "/ " : " ");
  return out;
}
// Rewrites a space-separated list in byte order, so the table can list names in any order;
// "Foo.ts" sorts before "a.txt". A name without a trailing space is dropped, and duplicates
// collapse into one.
std::string Sorted(const std::string& names) {
  std::set<std::string> set;
  std::size_t at = 0;
  for (std::size_t sp; (sp = names.find(' ', at)) != std::string::npos; at = sp + 1) set.insert(names.substr(at, sp - at));
  std::string out;
  for (const auto& n : set) out += n + " ";
  return out;
}

class MoveToolTest : public FileToolsTest {
 protected:
  // A fresh tree in the root for each case.
  void Reset() {
    // Wipes the root and rebuilds the same tree, with linkdir a relative link to sub, so each row
    // starts from the same state.
    ASSERT_TRUE(files::RemoveAll(root));
    ASSERT_TRUE(files::MkdirAll(root + "/sub/inner"));
    ASSERT_TRUE(files::MkdirAll(root + "/dirb"));
    Put(root + "/a.txt", "A");
    Put(root + "/b.txt", "B");
    Put(root + "/Foo.ts", "foo");
    Put(root + "/sub/b.txt", "sb");
    Put(root + "/dirb/x", "dx");
    Link("sub", root + "/linkdir");
  }
};

TEST_F(MoveToolTest, DecisionTable) {
  const std::string ok = "Successfully moved ";
  // The case-only rows rely on a case-sensitive file system where Foo.ts and foo.ts are distinct
  // entries. The "onto an existing link" row replaces the link itself, not the file it points to.
  const struct {
    const char* what;
    std::function<void()> setup;
    std::string src, dst;
    bool overwrite;
    Answer want;
    std::string tree;  // the root's names afterwards
  } cases[] = {
      {"missing source", nullptr, "nope", "x", false,
       {true, "invalid file move: source is not accessible: lstat " + root + "/nope: no such file or directory"},
       "a.txt b.txt dirb/ dirb/x Foo.ts linkdir sub/ sub/b.txt sub/inner/ "},
      {"same path", nullptr, "a.txt", "./a.txt", false, {false, ok + "a.txt to ./a.txt"},
       "a.txt b.txt dirb/ dirb/x Foo.ts linkdir sub/ sub/b.txt sub/inner/ "},
      {"case-only rename is a real rename", nullptr, "Foo.ts", "foo.ts", false, {false, ok + "Foo.ts to foo.ts"},
       "a.txt b.txt dirb/ dirb/x foo.ts linkdir sub/ sub/b.txt sub/inner/ "},
      {"case-only rename onto a distinct file", [&] { Put(root + "/foo.ts", "other"); }, "Foo.ts", "foo.ts", false,
       {true, "invalid file move: target already exists: " + root + "/foo.ts"},
       "a.txt b.txt dirb/ dirb/x foo.ts Foo.ts linkdir sub/ sub/b.txt sub/inner/ "},
      {"case-only rename onto a distinct file, overwrite", [&] { Put(root + "/foo.ts", "other"); }, "Foo.ts", "foo.ts",
       true, {false, ok + "Foo.ts to foo.ts"}, "a.txt b.txt dirb/ dirb/x foo.ts linkdir sub/ sub/b.txt sub/inner/ "},
      {"same file through a linked folder", nullptr, "sub/b.txt", "linkdir/b.txt", true,
       {false, ok + "sub/b.txt to linkdir/b.txt"},
       "a.txt b.txt dirb/ dirb/x Foo.ts linkdir sub/ sub/b.txt sub/inner/ "},
      {"folder into its child", nullptr, "sub", "sub/inner/sub", false,
       {true, "invalid file move: cannot move a directory into itself: " + root + "/sub -> " + root + "/sub/inner/sub"},
       "a.txt b.txt dirb/ dirb/x Foo.ts linkdir sub/ sub/b.txt sub/inner/ "},
      {"folder to a name differing in case", nullptr, "sub", "Sub", false, {false, ok + "sub to Sub"},
       "a.txt b.txt dirb/ dirb/x Foo.ts linkdir Sub/ Sub/b.txt Sub/inner/ "},
      {"into new folders", nullptr, "a.txt", "n/m/a.txt", false, {false, ok + "a.txt to n/m/a.txt"},
       "b.txt dirb/ dirb/x Foo.ts linkdir n/ n/m/ n/m/a.txt sub/ sub/b.txt sub/inner/ "},
      {"onto a file", nullptr, "a.txt", "b.txt", false, {true, "invalid file move: target already exists: " + root + "/b.txt"},
       "a.txt b.txt dirb/ dirb/x Foo.ts linkdir sub/ sub/b.txt sub/inner/ "},
      {"onto a file, overwrite", nullptr, "a.txt", "b.txt", true, {false, ok + "a.txt to b.txt"},
       "b.txt dirb/ dirb/x Foo.ts linkdir sub/ sub/b.txt sub/inner/ "},
      {"folder onto a folder, overwrite", nullptr, "sub", "dirb", true, {false, ok + "sub to dirb"},
       "a.txt b.txt dirb/ dirb/b.txt dirb/inner/ Foo.ts linkdir "},
      {"parent is a file", nullptr, "a.txt", "b.txt/x", false,
       {true, "invalid file move: create target parent: target parent is not a directory: " + root + "/b.txt"},
       "a.txt b.txt dirb/ dirb/x Foo.ts linkdir sub/ sub/b.txt sub/inner/ "},
      {"workspace root", nullptr, ".", "moved", false, {true, "invalid file move: cannot move workspace root " + root},
       "a.txt b.txt dirb/ dirb/x Foo.ts linkdir sub/ sub/b.txt sub/inner/ "},
      {"onto an existing link, overwrite", [&] { Link("sub/b.txt", root + "/lnk"); }, "a.txt", "lnk", true,
       {false, ok + "a.txt to lnk"}, "b.txt dirb/ dirb/x Foo.ts linkdir lnk sub/ sub/b.txt sub/inner/ "},
  };
  for (const auto& c : cases) {
    Reset();
    if (c.setup) c.setup();
    bj::object args{{"sourcePath", c.src}, {"targetPath", c.dst}};
    // The overwrite field is left out when false, so the default is what gets used.
    if (c.overwrite) args["overwrite"] = true;
    const auto got = Call("move_file", args);
    EXPECT_EQ(got.is_error, c.want.is_error) << c.what;
    EXPECT_EQ(got.text, c.want.text) << c.what;
    // Compares the full name lists, so any stray backup or leftover folder fails the row.
    EXPECT_EQ(Names(root), Sorted(c.tree)) << c.what;
  }
  // The contents went where they were meant to.
  Reset();
  // The table checks names only; this checks that b.txt now holds a.txt's bytes.
  ASSERT_FALSE(Call("move_file", {{"sourcePath", "a.txt"}, {"targetPath", "b.txt"}, {"overwrite", true}}).is_error);
  EXPECT_EQ(Get(root + "/b.txt"), "A");
  Reset();
  Link("sub/b.txt", root + "/lnk");
  ASSERT_FALSE(Call("move_file", {{"sourcePath", "a.txt"}, {"targetPath", "lnk"}, {"overwrite", true}}).is_error);
  // lnk is now the moved regular file, and the link's old target keeps its bytes.
  EXPECT_FALSE(files::Lstat(root + "/lnk")->is_symlink());
  EXPECT_EQ(Get(root + "/sub/b.txt"), "sb");
}

// Sources and targets that leave the workspace, in every mode.
class MoveSandboxTest : public FileToolsTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // The sandbox mode comes from the test parameter: deny, read or write.
  std::string Mode() override { return GetParam(); }
};

TEST_P(MoveSandboxTest, RefusalsLeaveTheTreeUnchanged) {
  Put(root + "/a.txt", "A");
  // Both links point into ../out, which lies outside the root but inside w.
  Link("../out", root + "/outdir");
  Link("../out/secret.txt", root + "/outfile");
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  const bool write = GetParam() == "write";
  // The snapshot covers w, so out is watched as well as the root.
  const auto before = TreeState(w);
  // nul is the three bytes b, NUL, c; long_name is 256 bytes, one more than Linux's 255-byte name
  // limit.
  const std::string nul("b\0c", 3), long_name(256, 'n');
  const struct {
    std::string src, dst;
    bool in_write;  // refused in mode write too
  } rows[] = {
      {"../out/secret.txt", "x", false},     {"a.txt", "../out/x", false},
      {w + "/out/secret.txt", "x", false},   {"a.txt", w + "/out/x", false},
      {"a.txt", w + "/proj-evil/x", false},  {w + "/PROJ/x", "x", false},
      {"a.txt", "outdir/new/x", false},      {"a.txt", nul, true},
      {nul, "x", true},                      {"a.txt", long_name, true},
      {".", "x", true},                      {"..", "x", true},
  };
  for (const auto& r : rows) {
    // In write mode, writes outside the workspace are allowed, so only rows marked in_write must
    // still be refused there.
    if (write && !r.in_write) continue;
    const auto got = Call("move_file", {{"sourcePath", r.src}, {"targetPath", r.dst}});
    EXPECT_TRUE(got.is_error) << r.src << " -> " << r.dst << ": " << got.text;
    EXPECT_EQ(TreeState(w), before) << r.src << " -> " << r.dst;
  }
  // A FIFO moves as an entry, never opened.
  // A link pointing out: refused where outside writes are, else moved as a
  // name; its target never moves.
  const auto link_move = Call("move_file", {{"sourcePath", "outfile"}, {"targetPath", "moved_link"}});
  // Refused in the deny and read modes only.
  EXPECT_EQ(link_move.is_error, !write) << link_move.text;
  if (write) {
    EXPECT_TRUE(files::Lstat(root + "/moved_link")->is_symlink());
  }
  ASSERT_FALSE(Call("move_file", {{"sourcePath", "fifo"}, {"targetPath", "moved_fifo"}}).is_error);
  EXPECT_EQ(Get(w + "/out/secret.txt"), "secret\n");
  EXPECT_TRUE(S_ISFIFO(files::Lstat(root + "/moved_fifo")->mode));
  // out still holds only its folder and secret.txt, so nothing was moved into it.
  const auto after = TreeState(w + "/out");
  EXPECT_EQ(after.size(), 2u);  // the folder and secret.txt
}

INSTANTIATE_TEST_SUITE_P(Modes, MoveSandboxTest, ::testing::Values("deny", "read", "write"));

// Ops that fail at the n-th rename, with the tree they leave.
struct OpsDir : ::testing::Test {
  base::testing::TempDir dir;
  // S and T share one folder, so the backup is created beside them.
  std::string S = dir.Sub("src"), T = dir.Sub("dst");
  void SetUp() override {
    ASSERT_TRUE(files::WriteFile(S, "source"));
    ASSERT_TRUE(files::WriteFile(T, "target"));
  }
  std::string Get(const std::string& p) {
    auto r = files::ReadFile(p);
    return r ? *r : "<missing>";
  }
  // Returns the first ".move-backup-" entry, or an empty string when there is none.
  std::string Backup() {
    for (const auto& [rel, kind] : TreeState(dir.path()))
      if (rel.starts_with(".move-backup-")) return dir.Sub(rel);
    return "";
  }
};

TEST_F(OpsDir, OverwriteFailuresRestoreOrNameTheBackup) {
  const auto remove_all = [](const std::string& p) { return files::RemoveAll(p); };
  struct Case {
    const char* what;
    // n counts rename calls from 1: the first stages the target aside, the second moves the
    // source, the third restores the backup. A non-zero answer fails that call with EIO.
    std::function<int(int n, const std::string& from, const std::string& to)> fail;  // errno text or 0
    std::string want_prefix;
    std::string src_after, dst_after, backup_after;
  };
  const Case cases[] = {
      {"staging fails", [](int n, auto&, auto&) { return n == 1; },
       "stage existing target for overwrite: rename " + T, "source", "target", ""},
      {"source move fails, target put back", [](int n, auto&, auto&) { return n == 2; }, "rename " + S, "source",
       "target", ""},
      {"restore fails too", [](int n, auto&, auto&) { return n >= 2; }, "move source failed: rename " + S, "source",
       "<missing>", "target"},
      {"target created meanwhile",
       [&](int n, auto&, const std::string& to) {
         if (n == 2) (void)files::WriteFile(to, "intruder");
         return n == 2;
       },
       "move source failed: rename " + S, "source", "intruder", "target"},
  };
  for (const auto& c : cases) {
    (void)files::RemoveAll(dir.Sub(""));
    ASSERT_TRUE(files::MkdirAll(dir.path()));
    ASSERT_TRUE(files::WriteFile(S, "source"));
    ASSERT_TRUE(files::WriteFile(T, "target"));
    int n = 0;
    auto rename = [&](const std::string& from, const std::string& to) -> base::Status {
      // A failed call never reaches the real rename, so a failed staging leaves T as it was.
      if (c.fail(++n, from, to)) return base::Fail(base::FromErrno(EIO, "rename", from + " " + to));
      return files::RenameNoReplace(from, to);
    };
    auto got = moveWorkspacePathWithOps(S, T, true, rename, remove_all);
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().message().starts_with(c.want_prefix)) << c.what << ": " << got.error().message();
    const std::string backup = Backup();
    if (!c.backup_after.empty()) {
      ASSERT_FALSE(backup.empty()) << c.what;
      // When a backup remains, the error must name its path.
      EXPECT_NE(got.error().message().find(backup), std::string::npos) << c.what;
      EXPECT_EQ(Get(backup), c.backup_after);
    } else {
      EXPECT_EQ(backup, "") << c.what;
    }
    EXPECT_EQ(Get(S), c.src_after) << c.what;
    EXPECT_EQ(Get(T), c.dst_after) << c.what;
  }
}


TEST_F(OpsDir, NilOpsAndCreatedParentsRemoved) {
  auto ok_rename = [](const std::string& a, const std::string& b) { return files::RenameNoReplace(a, b); };
  auto ok_remove = [](const std::string& p) { return files::RemoveAll(p); };
  EXPECT_EQ(moveWorkspacePathWithOps(S, T, true, nullptr, ok_remove).error().message(),
            "no-replace rename function is nil");
  EXPECT_EQ(moveWorkspacePathWithOps(S, T, true, ok_rename, nullptr).error().message(),
            "remove backup function is nil");

  // keep exists, so only keep/n and keep/n/m are made for the target.
  ASSERT_TRUE(files::MkdirAll(dir.Sub("keep")));
  auto failing = [](const std::string& a, const std::string& b) -> base::Status {
    return base::Fail(base::FromErrno(EXDEV, "rename", a + " " + b));
  };
  // The target is absent, so the single rename fails with EXDEV and the guard removes m and then
  // n.
  auto got = moveWorkspacePathWithOps(S, dir.Sub("keep/n/m/x"), false, failing, ok_remove);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "rename " + S + " " + dir.Sub("keep/n/m/x") + ": invalid cross-device link");
  EXPECT_FALSE(files::Exists(dir.Sub("keep/n")));
  EXPECT_TRUE(files::Exists(dir.Sub("keep")));

  // A folder that appeared meanwhile is not counted as made, so never removed.
  {
    files::ScopedFaultHook hook([&](files::Op op, const std::string& p) {
      // The folder appears just before the tool's own mkdir, which then gets EEXIST and does not
      // record it; the clean-up's rmdir of keep/n fails because m is inside it.
      if (op == files::Op::Mkdir && p == dir.Sub("keep/n/m")) ::mkdir(p.c_str(), 0700);
      return 0;
    });
    auto [cleanup, st] = createMoveTargetParent(dir.Sub("keep/n/m/x"));
    ASSERT_TRUE(st);
    cleanup();
  }
  EXPECT_TRUE(files::Exists(dir.Sub("keep/n/m")));
}

TEST_F(OpsDir, BackupLeftBehindIsAWarning) {
  // Both renames succeed and only the backup removal fails, so the move counts as committed.
  auto got = moveWorkspacePathWithOps(
      S, T, true, [](const std::string& a, const std::string& b) { return files::RenameNoReplace(a, b); },
      [](const std::string& p) -> base::Status { return base::Failf("remove {}: busy", p); });
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(Get(T), "source");
  EXPECT_EQ(Get((*got)->backupPath), "target");
  EXPECT_EQ((*got)->AsError().message(), "move committed, but could not remove overwritten target backup " +
                                             (*got)->backupPath + ": remove " + (*got)->backupPath + ": busy");
  EXPECT_EQ((*got)->AsError().cause()->message(), "remove " + (*got)->backupPath + ": busy");
}

TEST_F(MoveToolTest, CrossDeviceMoveFailsNamingTheCause) {
  Reset();
  // Every no-replace rename fails with EXDEV; the target is absent, so the first rename is the one
  // that fails.
  files::ScopedFaultHook hook([](files::Op op, const std::string&) { return op == files::Op::RenameNoReplace ? EXDEV : 0; });
  const auto got = Call("move_file", {{"sourcePath", "a.txt"}, {"targetPath", "n/a.txt"}});
  EXPECT_TRUE(got.is_error);
  EXPECT_EQ(got.text, "failed to move " + root + "/a.txt to " + root + "/n/a.txt: rename " + root + "/a.txt " + root +
                          "/n/a.txt: invalid cross-device link");
  EXPECT_EQ(Get(root + "/a.txt"), "A");
  EXPECT_FALSE(files::Exists(root + "/n"));  // the folder made for it is gone again
}

TEST_F(MoveToolTest, BackupRemovalFailureAnswersAWarning) {
  Reset();
  files::ScopedFaultHook hook([&](files::Op op, const std::string& p) {
    // The reserved name is freed with Remove while it is a file; only the
    // removal of the staged folder fails.
    if (op == files::Op::Remove && p.find(".move-backup-") != std::string::npos && files::Lstat(p) &&
        files::Lstat(p)->is_dir())
      return EBUSY;
    return 0;
  });
  // dirb is staged aside as a folder, so only its final removal fails; the answer is a warning,
  // not an error.
  const auto got = Call("move_file", {{"sourcePath", "sub"}, {"targetPath", "dirb"}, {"overwrite", true}});
  EXPECT_FALSE(got.is_error);
  std::string backup;
  for (const auto& [rel, kind] : TreeState(root))
    if (rel.starts_with(".move-backup-") && kind == "dir") backup = root + "/" + rel;
  ASSERT_FALSE(backup.empty()) << got.text;
  EXPECT_EQ(got.text, "Moved sub to dirb, but warning: could not remove the overwritten target backup at " + backup +
                          ": remove " + backup + ": device or resource busy");
  EXPECT_EQ(Get(root + "/dirb/b.txt"), "sb");
  EXPECT_EQ(Get(backup + "/x"), "dx");
}

// A child killed at its k-th file step, for every k, leaves each file whole:
// the source's bytes at the source or the target, the old target's at the
// target or its backup (until the move commits).
TEST(MoveCrash, KilledAtEveryStepLeavesFilesWhole) {
  // For each k, a forked child runs the move with a hook that kills it with SIGKILL at its k-th
  // file step. k rises until a child finishes, so every step gets killed once.
  for (const bool overwrite : {false, true}) {
    for (int k = 1;; ++k) {
      base::testing::TempDir dir;
      // S and T are in separate folders, and b/c is missing without overwrite, so the steps that
      // create folders are killed too.
      const std::string S = dir.Sub("a/src"), T = dir.Sub("b/c/dst");
      ASSERT_TRUE(files::MkdirAll(dir.Sub("a")));
      ASSERT_TRUE(files::WriteFile(S, "source bytes"));
      if (overwrite) {
        ASSERT_TRUE(files::MkdirAll(dir.Sub("b/c")));
        ASSERT_TRUE(files::WriteFile(T, "old target"));
      }
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        std::atomic<int> steps{0};
        files::ScopedFaultHook hook([&](files::Op, const std::string&) {
          if (++steps == k) ::kill(::getpid(), SIGKILL);
          return 0;
        });
        // Exit status 0 only for a committed move; a killed child never gets here.
        _exit(moveWorkspacePath(S, T, overwrite) ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      const bool finished = WIFEXITED(status);
      if (finished) {
        ASSERT_EQ(WEXITSTATUS(status), 0) << k;
      }
      // Counts how many files hold each content, across the whole temp folder, backups included.
      std::map<std::string, int> where;  // content -> copies
      std::string backups;
      for (const auto& [rel, kind] : TreeState(dir.path())) {
        if (kind == "dir") continue;
        const std::string bytes = *files::ReadFile(dir.Sub(rel));
        EXPECT_TRUE(bytes == "source bytes" || bytes == "old target") << k << " " << rel << ": " << bytes;
        ++where[bytes];
        if (rel.find(".move-backup-") != std::string::npos && bytes.empty()) backups += rel;
      }
      // The source's bytes must exist exactly once, whether at S or at T.
      EXPECT_EQ(where["source bytes"], 1) << k;
      if (!finished && overwrite) {
        EXPECT_EQ(where["old target"], 1) << k;  // not yet committed
      }
      // A finished move has T holding the source, S gone and the old target's bytes removed; this
      // ends the loop for this mode.
      if (finished) {
        EXPECT_EQ(*files::ReadFile(T), "source bytes");
        EXPECT_FALSE(files::Exists(S));
        EXPECT_EQ(where["old target"], 0);
        break;
      }
      // Stops at 200 steps in case the move never finishes.
      ASSERT_LT(k, 200) << "the move never finished";
    }
  }
}

// A real TypeScript server rewrites the importer before the move, and the
// old document is closed after it.
class MoveWithLanguageServer : public FileToolsTest {
 protected:
  // Adds a Manager for .ts and .tsx files only when the bundled server exists; otherwise deps.LSP
  // stays unset and the test skips.
  void RegisterMore(mcp::Server&, Deps& d) override {
    server_path = std::string(TOOLS_SOURCE_DIR) + "/deps/lsp-servers/node_modules/.bin/typescript-language-server";
    if (!files::Exists(server_path)) return;
    const std::string bin = server_path;
    d.LSP = std::make_shared<lsp::Manager>(
        [bin]() -> std::optional<lsp::ServerTable> {
          return lsp::ServerTable{{"typescript", lsp::LSPServerConfig{bin, {"--stdio"}, {".ts", ".tsx"}}}};
        },
        root);
  }
  void TearDown() override {
    // Servers are shut down before the base fixture's teardown.
    if (deps.LSP) deps.LSP->ShutdownAll();
    FileToolsTest::TearDown();
  }
  std::string server_path;
};

TEST_F(MoveWithLanguageServer, ImporterRewrittenAndOldDocumentClosed) {
  if (!deps.LSP) GTEST_SKIP() << "typescript-language-server is not installed under deps/lsp-servers";
  ASSERT_TRUE(files::MkdirAll(root + "/src"));
  Put(root + "/tsconfig.json", R"({"compilerOptions":{"strict":true,"module":"commonjs"},"include":["src"]})");
  Put(root + "/src/util.ts", "export function helper(): number {\n  return 1;\n}\n");
  Put(root + "/src/main.ts", "import { helper } from './util';\n\nconsole.log(helper());\n");
  // src/lib does not exist, so this also exercises target-parent creation together with
  // willRename.
  const auto got = Call("move_file", {{"sourcePath", "src/util.ts"}, {"targetPath", "src/lib/helpers.ts"}});
  ASSERT_FALSE(got.is_error) << got.text;
  EXPECT_EQ(got.text, "Successfully moved src/util.ts to src/lib/helpers.ts");
  EXPECT_EQ(Get(root + "/src/main.ts"), "import { helper } from './lib/helpers';\n\nconsole.log(helper());\n");
  EXPECT_EQ(Get(root + "/src/lib/helpers.ts"), "export function helper(): number {\n  return 1;\n}\n");
  auto c = deps.LSP->ClientForLanguage("typescript");
  ASSERT_TRUE(c);
  // No open document may still use the old file's URI.
  for (const auto& uri : c->OpenURIs()) EXPECT_NE(uri, lsp::PathToURI(root + "/src/util.ts"));
}

}  // namespace
}  // namespace nuvra::tools
