/*
 * Tests the file layer, mostly by installing a ScopedFaultHook that fails or acts at a chosen Op
 * and then checking that targets keep their old content and no temporary files remain. Other cases
 * cover deferred closes, no-replace renames, exclusive and temporary creation, MkdirAll,
 * identities and concurrent appends.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_util.h"

namespace nuvra::base::files {
namespace {

using base::testing::TempDir;

// F_GETFD fails with EBADF on a descriptor that is not open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int OpenNull() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

// Outside a scope a descriptor is closed at once; inside one, when the
// scope is done with (the innermost holds its own), and never more than a
// few are held, so a long scope cannot run out of descriptors.
TEST(Files, CloseSoonHoldsDescriptorsOnlyForItsScope) {
  const int alone = OpenNull();
  CloseSoon(alone);
  EXPECT_FALSE(IsOpen(alone));

  std::vector<int> held, inner_held;
  {
    DeferredCloses outer;
    for (int i = 0; i < 20; ++i) held.push_back(OpenNull());
    for (int fd : held) CloseSoon(fd);
    {
      DeferredCloses inner;
      inner_held.push_back(OpenNull());
      CloseSoon(inner_held.back());
      // The inner scope holds its own queue; destroying it closes this descriptor while outer
      // still holds its 16.
      EXPECT_TRUE(IsOpen(inner_held.back()));
    }
    EXPECT_FALSE(IsOpen(inner_held.back()));
    // Only the first kMostQueued (16) of the 20 were queued; CloseSoon closed the last four at
    // once.
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(IsOpen(held[i]), i < 16) << i;
    CloseQueued();
    for (int fd : held) EXPECT_FALSE(IsOpen(fd));
    // Still deferring after that.
    held = {OpenNull()};
    CloseSoon(held[0]);
    EXPECT_TRUE(IsOpen(held[0]));
    // CloseAll closes the held descriptor and stops deferring, so the next CloseSoon closes at
    // once.
    outer.CloseAll();
    for (int fd : held) EXPECT_FALSE(IsOpen(fd));
    const int after = OpenNull();
    CloseSoon(after);
    EXPECT_FALSE(IsOpen(after));
  }
}

TEST(Files, AtomicWriteReplacesAndLeavesNoTemp) {
  TempDir dir;
  std::string p = dir.Sub("c.json");
  ASSERT_TRUE(WriteAtomic(p, "one"));
  AtomicWriteOptions opts;
  opts.mode = 0600;
  ASSERT_TRUE(WriteAtomic(p, "two", opts));
  EXPECT_EQ(*ReadFile(p), "two");
  // The mode is 0600 whatever the umask, because OpenTemp applies fchmod after creating the file.
  EXPECT_EQ(Stat(p)->mode & 0777, 0600u);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"c.json"});
}

TEST(Files, AtomicWriteFailureAtEveryStepKeepsTargetAndRemovesTemp) {
  // Create fails in OpenTemp, Write in WriteAll, Sync at the file fsync, Close in CloseFd and
  // Rename just before the rename; each must leave "old" and only c.json. Write gets ENOSPC and
  // the rest EACCES, so the check also proves the kind becomes kNoSpace or kPermission.
  for (Op failing : {Op::Create, Op::Write, Op::Sync, Op::Close, Op::Rename}) {
    TempDir dir;
    std::string p = dir.Sub("c.json");
    ASSERT_TRUE(WriteFile(p, "old"));
    int seen = 0;
    ScopedFaultHook hook([&](Op op, const std::string&) {
      if (op != failing) return 0;
      ++seen;
      return failing == Op::Write ? ENOSPC : EACCES;
    });
    auto st = WriteAtomic(p, "new");
    ASSERT_FALSE(st) << OpName(failing);
    EXPECT_GE(seen, 1);
    EXPECT_TRUE(st.error().Is(failing == Op::Write ? kNoSpace : kPermission)) << st.error().message();
    EXPECT_EQ(*ReadFile(p), "old") << OpName(failing);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"c.json"}) << OpName(failing);
  }
}

TEST(Files, AFailedFolderFlushAfterTheRenameIsNotAFailedWrite) {
  TempDir dir;
  std::string p = dir.Sub("c.json");
  ASSERT_TRUE(WriteFile(p, "old"));
  // Only the folder flush matches: the file fsync is reported with the temporary file's path, so
  // it passes.
  ScopedFaultHook hook([&](Op op, const std::string& path) {
    return op == Op::Sync && path == dir.path() ? EIO : 0;
  });
  EXPECT_TRUE(WriteAtomic(p, "new"));
  EXPECT_EQ(*ReadFile(p), "new");
}

TEST(Files, HookCanSimulateAConcurrentWriter) {
  TempDir dir;
  std::string p = dir.Sub("f");
  ASSERT_TRUE(WriteFile(p, "mine"));
  bool fired = false;
  // WriteFile inside the hook re-enters CheckFault, which works only because the hook is called
  // outside the lock; fired limits the intrusion to the first rename.
  ScopedFaultHook hook([&](Op op, const std::string& path) {
    if (op == Op::Rename && !fired) {
      fired = true;
      // Another writer slips in between two of our steps.
      EXPECT_TRUE(WriteFile(p, "theirs"));
      (void)path;
    }
    return 0;
  });
  ASSERT_TRUE(WriteAtomic(p, "ours"));
  EXPECT_TRUE(fired);
  // The rename replaces whatever is at the target, so the concurrent write is lost and "ours"
  // wins.
  EXPECT_EQ(*ReadFile(p), "ours");
}

// Where the file system does not know RENAME_NOREPLACE, a folder is renamed
// over an empty folder made for it: a target that exists, even an empty
// folder, is refused and left as it was.
TEST(Files, FolderRenameFallbackNeverReplaces) {
  TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.Sub("src/inner")));
  ASSERT_TRUE(WriteFile(dir.Sub("src/inner/f"), "x"));
  ASSERT_TRUE(MkdirAll(dir.Sub("empty")));
  ASSERT_TRUE(WriteFile(dir.Sub("file"), "keep"));
  // mkdir fails with EEXIST for both an empty folder and a file, so neither target is touched and
  // src keeps its contents.
  for (const char* taken : {"empty", "file"}) {
    auto st = detail::RenameFolderNoReplace(dir.Sub("src"), dir.Sub(taken));
    ASSERT_FALSE(st) << taken;
    EXPECT_TRUE(st.error().Is(kExist)) << taken;
    EXPECT_TRUE(Exists(dir.Sub("src/inner/f"))) << taken;
  }
  EXPECT_EQ(*ReadFile(dir.Sub("file")), "keep");
  EXPECT_TRUE(Stat(dir.Sub("empty"))->is_dir());
  // With a free name, mkdir claims it and the rename replaces that empty folder with src.
  ASSERT_TRUE(detail::RenameFolderNoReplace(dir.Sub("src"), dir.Sub("dst")));
  EXPECT_EQ(*ReadFile(dir.Sub("dst/inner/f")), "x");
  EXPECT_FALSE(Exists(dir.Sub("src")));
}

TEST(Files, RenameNoReplaceRefusesExistingTarget) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Sub("a"), "A"));
  ASSERT_TRUE(WriteFile(dir.Sub("b"), "B"));
  // Refused either by renameat2 with EEXIST or, on the fallback, by link failing with EEXIST; both
  // files keep their content.
  auto st = RenameNoReplace(dir.Sub("a"), dir.Sub("b"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kExist));
  EXPECT_EQ(*ReadFile(dir.Sub("a")), "A");
  EXPECT_EQ(*ReadFile(dir.Sub("b")), "B");
  ASSERT_TRUE(RenameNoReplace(dir.Sub("a"), dir.Sub("c")));
  EXPECT_FALSE(Exists(dir.Sub("a")));
  EXPECT_EQ(*ReadFile(dir.Sub("c")), "A");
}

TEST(Files, ExclusiveCreateAndTemp) {
  TempDir dir;
  ASSERT_TRUE(CreateExclusive(dir.Sub("x"), "1"));
  auto again = CreateExclusive(dir.Sub("x"), "2");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kExist));
  EXPECT_EQ(*ReadFile(dir.Sub("x")), "1");

  auto t = CreateTemp(dir.path(), ".patch-", ".tmp", "data", 0640);
  ASSERT_TRUE(t);
  // Strips the folder and the separating slash to get the base name.
  std::string base = t->substr(dir.path().size() + 1);
  EXPECT_TRUE(base.starts_with(".patch-") && base.ends_with(".tmp")) << base;
  EXPECT_EQ(Stat(*t)->mode & 0777, 0640u);
  {
    // The write fails with ENOSPC and CreateTemp unlinks its file, so only x and the first
    // temporary file remain.
    ScopedFaultHook hook([](Op op, const std::string&) { return op == Op::Write ? ENOSPC : 0; });
    EXPECT_FALSE(CreateTemp(dir.path(), ".patch-", ".tmp", "data"));
  }
  EXPECT_EQ(dir.List().size(), 2u);  // x and the first temp file only
}

TEST(Files, MkdirAllIdentityAndErrors) {
  TempDir dir;
  std::string deep = dir.Sub("a/b/c");
  ASSERT_TRUE(MkdirAll(deep, 0755));
  ASSERT_TRUE(MkdirAll(deep, 0755));  // existing is fine
  EXPECT_EQ(Stat(dir.Sub("a/b"))->mode & 0777, 0755u);
  ASSERT_TRUE(WriteFile(dir.Sub("file"), ""));
  // The stat of file/sub fails, so the recursion reaches file, which exists but is no folder,
  // giving ENOTDIR and so kNotDir.
  EXPECT_TRUE(MkdirAll(dir.Sub("file/sub")).error().Is(kNotDir));

  auto id1 = IdentityOf(dir.Sub("file"));
  ASSERT_TRUE(Rename(dir.Sub("file"), dir.Sub("moved")));
  // Rename keeps device and inode, so the identity matches.
  EXPECT_EQ(*IdentityOf(dir.Sub("moved")), *id1);
  auto missing = ReadFile(dir.Sub("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotExist));
  EXPECT_EQ(missing.error().message(), "open " + dir.Sub("none") + ": no such file or directory");
  ASSERT_TRUE(RemoveAll(dir.Sub("a")));
  EXPECT_FALSE(Exists(dir.Sub("a")));
}

TEST(Files, AppendIsOneWritePerCall) {
  TempDir dir;
  std::string p = dir.Sub("log");
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      // Each call appends a 51-byte line of one letter: 4 threads × 200 calls × 51 bytes = 40800
      // bytes.
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(AppendFile(p, std::string(50, char('a' + t)) + "\n"));
    });
  for (auto& t : ts) t.join();
  std::string all = *ReadFile(p);
  ASSERT_EQ(all.size(), 4u * 200 * 51);
  // Every 51-byte slice must be one letter repeated plus a newline; writes that interleaved would
  // mix letters within a slice.
  for (std::size_t i = 0; i < all.size(); i += 51)
    EXPECT_EQ(all.substr(i, 51), std::string(50, all[i]) + "\n");
}

}  // namespace
}  // namespace nuvra::base::files
