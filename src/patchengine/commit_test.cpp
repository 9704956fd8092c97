/*
 * Tests the commit by running whole patches through a Workspace and using files::ScopedFaultHook
 * either to fail a chosen filesystem call or to rewrite a file, as another program would, at a
 * chosen moment. Each test compares tree snapshots before and after, checks the exact error text
 * with staged-file names normalized by Unrandom, and checks that no staged file is left behind.
 * The cases cover a failure at every step with full rollback, rollback refusing to overwrite
 * concurrent changes, files going stale between application and commit, permission bits, staging
 * errors, and the before-rename hook's edits being undone along with the patch.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "patchengine/apply.h"
#include "patchengine/test_fixture.h"

namespace nuvra::patchengine {
namespace {

using testing::Outcome;
using testing::P;
using testing::StagedLeft;
using testing::Tree;
using testing::Workspace;
namespace files = base::files;

// Writes a file behind the engine's back (no fault seam), as another
// program would.
void External(const std::string& path, const std::string& bytes) {
  // Raw open and write calls go around the fault hook. O_TRUNC rewrites an existing file in place
  // rather than replacing it, so identity checks see the same file and only content checks catch
  // the change.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Replaces the message's staged-file names (random) with ".patch-N.tmp".
std::string Unrandom(const std::string& s) {
  // Example: "x/.patch-4821.tmp: y" becomes "x/.patch-N.tmp: y". ".patch-" that is not followed by
  // digits and then ".tmp" is copied unchanged.
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s.compare(i, 7, ".patch-") == 0) {
      std::size_t j = i + 7;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      // j > i + 7 requires at least one digit.
      if (j > i + 7 && s.compare(j, 4, ".tmp") == 0) {
        out += ".patch-N.tmp";
        i = j + 4;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Update (0600), delete (0755), move with hunks (0755) and add.
const std::string kFourSections = P(
    "*** Update File: u.txt\n@@\n 1\n-2\n+two\n"
    "*** Delete File: d.sh\n"
    "*** Update File: m.sh\n*** Move to: bin/m2.sh\n@@\n-echo a\n+echo b\n"
    "*** Add File: new/n.txt\n+fresh\n");

// The modes differ from the default, so the test can see whether permission bits are kept and
// restored.
void FourSectionTree(Workspace& ws) {
  ws.Write("u.txt", "1\n2\n3\n", 0600);
  ws.Write("d.sh", "del\n", 0755);
  ws.Write("m.sh", "echo a\n", 0755);
}

// Counts every faulted filesystem call in one successful run, then reruns the patch once per call
// index k and per errno, failing exactly the k-th call. Each run must end as either the successful
// tree or the original one, never as kRollbackFailed, and must leave no staged file.
TEST(Commit, FailureAtAnyStepLeavesEverythingAsBefore) {
  // Dozens of commits: in memory where possible, since each one flushes.
  const std::string memory = testing::MemoryFolder();
  Tree after;
  int calls = 0;
  {
    Workspace ws(memory);
    FourSectionTree(ws);
    {
      // The comma expression counts the call and then lets it go through.
      files::ScopedFaultHook count([&](files::Op, const std::string&) { return ++calls, 0; });
      ASSERT_EQ(Outcome(ws.Apply(kFourSections)), "ok");
    }
    after = ws.Snapshot();
    EXPECT_EQ(after.at("u.txt").mode, 0600u);
    EXPECT_EQ(after.at("bin/m2.sh").mode, 0755u);
    EXPECT_EQ(after.at("bin/m2.sh").bytes, "echo b\n");
  }
  // Ensures enough calls exist for the loop to reach many different steps.
  ASSERT_GT(calls, 20);
  int failures = 0;
  for (int k = 1; k <= calls; ++k) {
    for (int err : {EIO, EACCES}) {
      Workspace ws(memory);
      FourSectionTree(ws);
      const Tree before = ws.Snapshot();
      int n = 0;
      Result<ApplyResult> r;
      {
        // n restarts for each run, so exactly one call fails in it.
        files::ScopedFaultHook fail([&](files::Op, const std::string&) { return ++n == k ? err : 0; });
        r = ws.Apply(kFourSections);
      }
      Tree now = ws.Snapshot();
      // Folders made for the add and the move may stay; nothing else differs.
      if (!r) {
        ++failures;
        EXPECT_NE(r.error().Code, kRollbackFailed) << "fault " << k;
        // Folders made by MkdirAll are not removed by rollback.
        now.erase("new");
        now.erase("bin");
        EXPECT_EQ(now, before) << "fault " << k << ": " << r.error().text();
      } else {
        EXPECT_EQ(now, after) << "fault " << k;
      }
      EXPECT_EQ(StagedLeft(now), std::vector<std::string>{}) << "fault " << k;
    }
  }
  // There are two runs per call index, so 2 × calls runs in all. With 30 calls, for example, more
  // than 30 of the 60 runs must fail.
  EXPECT_GT(failures, calls);  // most steps' failures are not ignorable
}

// The add is the last section, so every other step is journaled when its rename fails. Rollback
// undoes them all, and the error returned is the add's own.
TEST(Commit, LastStepFailureReturnsThatStepsError) {
  Workspace ws;
  FourSectionTree(ws);
  const Tree before = ws.Snapshot();
  // The added file's path appears between the application and its rename.
  files::ScopedFaultHook appear([&](files::Op op, const std::string& from) {
    // The file is created just before the staged file's no-replace rename into new/, so the rename
    // finds it and fails with "file exists". The other program's file is kept.
    if (op == files::Op::RenameNoReplace && from.find("/new/.patch-") != std::string::npos)
      External(ws.Abs("new/n.txt"), "theirs\n");
    return 0;
  });
  auto r = ws.Apply(kFourSections);
  EXPECT_EQ(Unrandom(Outcome(r)), "IO_ERROR: write new/n.txt: rename " + ws.Abs("new/.patch-N.tmp") + " " +
                                      ws.Abs("new/n.txt") + ": file exists");
  Tree now = ws.Snapshot();
  EXPECT_EQ(now.at("new/n.txt").bytes, "theirs\n");
  now.erase("new/n.txt");
  now.erase("new");
  now.erase("bin");
  EXPECT_EQ(now, before);
}

// The first move succeeds and the second's no-replace rename finds t.txt taken. Rollback undoes
// the first write and moves t.txt back to a.txt. The hook sees absolute paths and reports no
// changes, so it adds nothing to the journal.
TEST(Commit, TwoMovesToOneTarget) {
  Workspace ws;
  ws.Write("a.txt", "a\n");
  ws.Write("b.txt", "b\n");
  const Tree before = ws.Snapshot();
  std::vector<std::string> calls;
  BeforeRenameHook hook = [&](const base::Context&, const RenamePair& m) -> base::Result<std::vector<RenameHookChange>> {
    calls.push_back(m.from + " -> " + m.to);
    return std::vector<RenameHookChange>{};
  };
  auto r = ws.Apply(P("*** Update File: a.txt\n*** Move to: t.txt\n@@\n-a\n+A\n"
                      "*** Update File: b.txt\n*** Move to: t.txt\n@@\n b\n"),
                    {}, false, hook);
  EXPECT_EQ(Outcome(r), "IO_ERROR: rename b.txt -> t.txt: rename " + ws.Abs("b.txt") + " " + ws.Abs("t.txt") +
                            ": file exists");
  EXPECT_EQ(calls, (std::vector<std::string>{ws.Abs("a.txt") + " -> " + ws.Abs("t.txt"),
                                             ws.Abs("b.txt") + " -> " + ws.Abs("t.txt")}));
  EXPECT_EQ(ws.Snapshot(), before);
}

TEST(Commit, ConcurrentChangeBeforeRollbackIsLeftAlone) {
  struct Case {
    const char* name;
    std::string patch;
    // Renames of staged files are counted. Updates use a replacing rename, so in the first case
    // rename 1 is z.txt's add, and in the added-file case n.txt is rename 1 and z.txt rename 2.
    int at;               // which rename of a staged file onto a new name fails
    std::string changed;  // the file another program rewrites right then
    std::string undo;     // the undo errors, newest step first
  };
  const Case cases[] = {
      {"updated file", P("*** Update File: a.txt\n@@\n-a\n+A\n*** Add File: z.txt\n+z\n"), 1, "a.txt",
       "rollback a.txt: file changed after commit; refusing to overwrite concurrent content"},
      {"moved file: its move back is skipped",
       P("*** Update File: a.txt\n*** Move to: m.txt\n@@\n-a\n+A\n*** Add File: z.txt\n+z\n"), 1, "m.txt",
       "rollback a.txt: file changed after commit; refusing to overwrite concurrent content\n"
       "rollback move m.txt -> a.txt: skipped because destination content could not be safely restored"},
      {"added file", P("*** Add File: n.txt\n+n\n*** Add File: z.txt\n+z\n"), 2, "n.txt",
       "rollback created n.txt: file changed after commit; refusing to remove concurrent content"},
      {"deleted file recreated", P("*** Delete File: a.txt\n*** Add File: z.txt\n+z\n"), 1, "a.txt",
       "rollback deleted a.txt: path was recreated concurrently; refusing to overwrite it"},
  };
  for (const auto& c : cases) {
    Workspace ws;
    ws.Write("a.txt", "a\n");
    int renames = 0;
    Result<ApplyResult> r;
    {
      files::ScopedFaultHook fail([&](files::Op op, const std::string& from) {
        // Renames that are not from a staged file, such as a move's rename of its source, are not
        // counted.
        if (op != files::Op::RenameNoReplace || from.find("/.patch-") == std::string::npos) return 0;
        if (++renames != c.at) return 0;
        // The rewrite happens at the moment the commit fails, so rollback finds content it did not
        // write.
        External(ws.Abs(c.changed), "theirs\n");
        return EIO;
      });
      r = ws.Apply(c.patch);
    }
    EXPECT_EQ(Unrandom(Outcome(r)),
              "ROLLBACK_FAILED: rollback incomplete after commit error IO_ERROR: write z.txt: rename " +
                  ws.Abs(".patch-N.tmp") + " " + ws.Abs("z.txt") + ": input/output error: " + c.undo)
        << c.name;
    EXPECT_EQ(ws.Read(c.changed), "theirs\n") << c.name;
    EXPECT_FALSE(ws.Exists("z.txt")) << c.name;
    EXPECT_EQ(StagedLeft(ws.Snapshot()), std::vector<std::string>{}) << c.name;
  }
}

TEST(Commit, ChangesBetweenApplicationAndSteps) {
  struct Case {
    const char* name;
    std::string patch;
    std::string path;  // file changed by another program
    // Opens are counted per path. In the expected outcomes, open 2 of a.txt meets the preflight
    // read and open 3 the first check after it. For the delete case, open 4 is the second read.
    int open;          // ... right before its n-th opening for reading
    std::string want;
  };
  const Case cases[] = {
      {"preflight", P("*** Update File: a.txt\n@@\n-a\n+A\n"), "a.txt", 2,
       "STALE_FILE: a.txt changed during patch preflight. Re-read before patching."},
      {"before replacement", P("*** Update File: a.txt\n@@\n-a\n+A\n"), "a.txt", 3,
       "IO_ERROR: write a.txt: target content changed before replacement"},
      {"before delete", P("*** Delete File: a.txt\n"), "a.txt", 3,
       "STALE_FILE: a.txt changed before delete. Re-read before patching."},
      {"before delete, second read", P("*** Delete File: a.txt\n"), "a.txt", 4,
       "STALE_FILE: a.txt changed before delete. Re-read before patching."},
      {"before move", P("*** Update File: a.txt\n*** Move to: b.txt\n@@\n a\n"), "a.txt", 3,
       "STALE_FILE: a.txt content changed before move"},
      {"moved file before replacement: it is not moved back",
       P("*** Update File: a.txt\n*** Move to: b.txt\n@@\n a\n"), "b.txt", 1,
       "ROLLBACK_FAILED: rollback incomplete after commit error IO_ERROR: write a.txt: target content changed "
       "before replacement: rollback move b.txt -> a.txt: refusing to move changed content: destination "
       "content changed after move"},
  };
  for (const auto& c : cases) {
    Workspace ws;
    ws.Write("a.txt", "a\n");
    int opens = 0;
    Result<ApplyResult> r;
    {
      files::ScopedFaultHook change([&](files::Op op, const std::string& path) {
        if (op == files::Op::Open && path == ws.Abs(c.path) && ++opens == c.open) External(path, "theirs\n");
        return 0;
      });
      r = ws.Apply(c.patch);
    }
    EXPECT_EQ(Outcome(r), c.want) << c.name;
    // The other program's bytes survive and nothing else is left changed.
    EXPECT_EQ(ws.Read(c.path), "theirs\n") << c.name;
    Tree now = ws.Snapshot();
    // The tree had one file. Even in the move case exactly one file remains, at its new name.
    EXPECT_EQ(now.size(), 1u) << c.name;
    EXPECT_EQ(StagedLeft(now), std::vector<std::string>{}) << c.name;
  }
}

TEST(Commit, PreflightRefusesAFileReplacedByALink) {
  Workspace ws;
  ws.Write("a.txt", "a\n");
  ws.Write("other.txt", "a\n");
  int stats = 0;
  files::ScopedFaultHook swap([&](files::Op op, const std::string& path) {
    // The application looks three times (twice itself, once its reader);
    // the preflight's look is the fourth.
    if (op == files::Op::Stat && path == ws.Abs("a.txt") && ++stats == 4) {
      ::unlink(path.c_str());
      // Pointing a.txt at a file with equal content means only the regular-file check can catch
      // the swap.
      EXPECT_EQ(::symlink("other.txt", path.c_str()), 0);
    }
    return 0;
  });
  EXPECT_EQ(Outcome(ws.Apply(P("*** Update File: a.txt\n@@\n-a\n+A\n"))),
            "STALE_FILE: a.txt is no longer a regular file; refusing to patch it");
  // The link target is never written through.
  EXPECT_EQ(ws.Read("other.txt"), "a\n");
}

TEST(Commit, ModesOfReplacedAndNewFiles) {
  Workspace ws;
  ws.Write("secret.env", "K=1\n", 0600);
  ws.Write("run.sh", "echo 1\n", 0755);
  ws.Write("gone.sh", "x\n", 0750);
  // The umask is process-wide, so it is restored right after the apply.
  const mode_t old = ::umask(027);
  auto r = ws.Apply(P("*** Update File: secret.env\n@@\n-K=1\n+K=2\n*** Update File: run.sh\n@@\n-echo 1\n+echo 2\n"
                      "*** Add File: new.txt\n+n\n"));
  ::umask(old);
  ASSERT_EQ(Outcome(r), "ok");
  EXPECT_EQ(ws.Mode("secret.env"), 0600u);
  EXPECT_EQ(ws.Mode("run.sh"), 0755u);
  // 0644 & ~027 = 0640.
  EXPECT_EQ(ws.Mode("new.txt"), 0640u);

  // A deleted file that is put back keeps its mode too.
  {
    files::ScopedFaultHook fail([&](files::Op op, const std::string& path) {
      // Fails creation of the staged file under z/, which makes the add fail after the delete has
      // been journaled.
      return op == files::Op::Create && path.find("/z/") != std::string::npos ? EIO : 0;
    });
    EXPECT_EQ(ws.Apply(P("*** Delete File: gone.sh\n*** Add File: z/z.txt\n+z\n")).error().Code, kPermissionDenied);
  }
  EXPECT_EQ(ws.Read("gone.sh"), "x\n");
  // undoDelete recreated the file with the mode saved by preflight.
  EXPECT_EQ(ws.Mode("gone.sh"), 0750u);
}

TEST(Commit, StagedFileErrors) {
  struct Case {
    files::Op op;
    std::string want;
  };
  // Each case fails one stage of writing the staged file. The error is returned without the "write
  // a.txt" prefix, a.txt is unchanged, and no staged file remains.
  const Case cases[] = {
      {files::Op::Create, "PERMISSION_DENIED: create temp file in {root}: open {root}/.patch-N.tmp: permission denied"},
      {files::Op::Chmod, "IO_ERROR: chmod {root}/.patch-N.tmp: permission denied"},
      {files::Op::Write, "IO_ERROR: write {root}/.patch-N.tmp: permission denied"},
      {files::Op::Sync, "IO_ERROR: sync {root}/.patch-N.tmp: permission denied"},
      {files::Op::Close, "IO_ERROR: close {root}/.patch-N.tmp: permission denied"},
  };
  for (const auto& c : cases) {
    Workspace ws;
    ws.Write("a.txt", "a\n");
    Result<ApplyResult> r;
    {
      files::ScopedFaultHook fail([&](files::Op op, const std::string&) { return op == c.op ? EACCES : 0; });
      r = ws.Apply(P("*** Update File: a.txt\n@@\n-a\n+A\n"));
    }
    EXPECT_EQ(Unrandom(Outcome(r)), base::ReplaceAll(c.want, "{root}", ws.root())) << files::OpName(c.op);
    EXPECT_EQ(ws.Read("a.txt"), "a\n");
    EXPECT_EQ(StagedLeft(ws.Snapshot()), std::vector<std::string>{}) << files::OpName(c.op);
  }
}

// A stand-in for the language servers: rewrites an import in other files
// and reports what it changed.
struct FakeRenameEdits {
  FakeRenameEdits(Workspace* w, std::vector<std::string> f, std::optional<std::string> e = std::nullopt)
      : ws(w), files(std::move(f)), fail(std::move(e)) {}
  Workspace* ws = nullptr;
  std::vector<std::string> files;  // relative paths it edits
  std::optional<std::string> fail;
  std::vector<RenamePair> calls;

  BeforeRenameHook hook() {
    return [this](const base::Context&, const RenamePair& m) -> base::Result<std::vector<RenameHookChange>> {
      calls.push_back(m);
      if (fail) return base::Fail(base::Error(*fail));
      std::vector<RenameHookChange> out;
      for (const auto& rel : files) {
        RenameHookChange c;
        c.path = ws->Abs(rel);
        c.before = ws->Read(rel);
        c.after = base::ReplaceAll(c.before, "old", "new");
        c.mode = ws->Mode(rel);
        files::AtomicWriteOptions opts;
        opts.mode = c.mode;
        EXPECT_TRUE(files::WriteAtomic(c.path, c.after, opts));
        // undoHookEdit compares the live file with this identity before restoring.
        c.identity = files::IdentityOf(c.path).value();
        out.push_back(std::move(c));
      }
      return out;
    };
  }
};

TEST(Commit, RenameEditsArePartOfThePatch) {
  const std::string patch = P("*** Update File: u.txt\n@@\n-import old\n+import old2\n"
                              "*** Update File: old.ts\n*** Move to: lib/new.ts\n@@\n x\n"
                              "*** Add File: z.txt\n+z\n");
  auto tree = [](Workspace& ws) {
    ws.Write("u.txt", "import old\n");
    ws.Write("a.ts", "import old\n", 0600);
    ws.Write("old.ts", "x\n");
  };
  {  // success: the edits stay
    Workspace ws;
    tree(ws);
    FakeRenameEdits fake{&ws, {"a.ts"}};
    ASSERT_EQ(Outcome(ws.Apply(patch, {}, false, fake.hook())), "ok");
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].from, ws.Abs("old.ts"));
    EXPECT_EQ(fake.calls[0].to, ws.Abs("lib/new.ts"));
    EXPECT_EQ(ws.Read("a.ts"), "import new\n");
  }
  {  // a later failure undoes the edits with the rest, also of a file the
     // patch had written before the hook edited it
    Workspace ws;
    tree(ws);
    const Tree before = ws.Snapshot();
    FakeRenameEdits fake{&ws, {"a.ts", "u.txt"}};
    Result<ApplyResult> r;
    {
      files::ScopedFaultHook fail([&](files::Op op, const std::string& from) {
        // Only renames of staged files directly in the root fail, which here is the add of z.txt.
        return op == files::Op::RenameNoReplace && from.rfind(ws.root() + "/.patch-", 0) == 0 ? EIO : 0;
      });
      r = ws.Apply(patch, {}, false, fake.hook());
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(Unrandom(r.error().text()), "IO_ERROR: write z.txt: rename " + ws.Abs(".patch-N.tmp") + " " +
                                              ws.Abs("z.txt") + ": input/output error");
    Tree now = ws.Snapshot();
    // The folder made for the move destination may remain.
    now.erase("lib");
    EXPECT_EQ(now, before);
  }
  {  // the hook's own failure stops the patch and undoes the earlier steps
    Workspace ws;
    tree(ws);
    const Tree before = ws.Snapshot();
    // The hook fails after u.txt has been written, so that write is undone and nothing else was
    // journaled for the move.
    FakeRenameEdits fake(&ws, {}, "server crashed");
    EXPECT_EQ(Outcome(ws.Apply(patch, {}, false, fake.hook())),
              "IO_ERROR: prepare rename old.ts -> lib/new.ts: server crashed");
    EXPECT_EQ(ws.Snapshot(), before);
  }
  {  // an edited file changed again before the rollback is left alone
    Workspace ws;
    tree(ws);
    FakeRenameEdits fake{&ws, {"a.ts"}};
    Result<ApplyResult> r;
    {
      files::ScopedFaultHook fail([&](files::Op op, const std::string& from) {
        if (op != files::Op::RenameNoReplace || from.rfind(ws.root() + "/.patch-", 0) != 0) return 0;
        // a.ts is rewritten after the hook's edit. Undoing that edit is refused, while u.txt and
        // old.ts are still restored.
        External(ws.Abs("a.ts"), "mine\n");
        return EIO;
      });
      r = ws.Apply(patch, {}, false, fake.hook());
    }
    EXPECT_EQ(Unrandom(Outcome(r)),
              "ROLLBACK_FAILED: rollback incomplete after commit error IO_ERROR: write z.txt: rename " +
                  ws.Abs(".patch-N.tmp") + " " + ws.Abs("z.txt") + ": input/output error: rollback rename edit " +
                  ws.Abs("a.ts") + ": file changed after rename edit; refusing to overwrite concurrent content");
    EXPECT_EQ(ws.Read("a.ts"), "mine\n");
    EXPECT_EQ(ws.Read("u.txt"), "import old\n");
    EXPECT_EQ(ws.Read("old.ts"), "x\n");
  }
}

// The hook rewrites old.ts itself through WriteAtomic, which gives it a new identity, so
// stepMove's identity check fails. The hook edit was journaled first, so rollback puts old.ts's
// bytes back.
TEST(Commit, RenameEditOfTheMovedFileItselfFailsThePatchCleanly) {
  Workspace ws;
  ws.Write("old.ts", "import old\n");
  const Tree before = ws.Snapshot();
  FakeRenameEdits fake{&ws, {"old.ts"}};
  EXPECT_EQ(Outcome(ws.Apply(P("*** Update File: old.ts\n*** Move to: new.ts\n@@\n import old\n"), {}, false,
                             fake.hook())),
            "STALE_FILE: old.ts identity changed before move");
  EXPECT_EQ(ws.Snapshot(), before);
}

}  // namespace
}  // namespace nuvra::patchengine
