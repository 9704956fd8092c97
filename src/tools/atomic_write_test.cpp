/*
 * Tests the two whole-file writers and the overwrite-mode rule against a fresh temporary folder
 * per test. Faults come in through the file layer's ScopedFaultHook, which sees every seam step as
 * an Op and can return an errno for it. One group of tests injects an error at each step and
 * checks that the target and the folder are unchanged. Another forks a child that kills itself at
 * the k-th step, for k = 1, 2 and so on, and checks that the target is either the whole old
 * content or the whole new content.
 */
#include "tools/atomic_write.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_util.h"

namespace nuvra::tools {
namespace {

namespace files = base::files;
using files::Op;

// Returns the entries of dir other than "." and "..", in readdir order and unsorted. A folder that
// cannot be opened gives an empty list. It is used only for checks on each name, so the order does
// not matter.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  // Gives the content, or the read error wrapped in angle brackets, so a failed read shows up as a
  // readable EXPECT_EQ mismatch rather than aborting the test.
  std::string Read(const std::string& name) {
    auto r = files::ReadFile(tmp_.Sub(name));
    return r ? *r : "<" + r.error().message() + ">";
  }
  // Uses lstat, so a link reports its own bits. The mask 07777 keeps the setuid, setgid and sticky
  // bits, so a special bit carried over by mistake would be visible.
  mode_t Mode(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::lstat(tmp_.Sub(name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  }
  // Names in the folder other than the expected ones, e.g. a leftover temp.
  std::vector<std::string> Names() { return tmp_.List(); }

  base::testing::TempDir tmp_;
};

TEST_F(AtomicWriteTest, OverwriteModeTable) {
  ASSERT_TRUE(files::WriteFile(tmp_.Sub("secret"), "s"));
  ASSERT_TRUE(files::Chmod(tmp_.Sub("secret"), 0600));
  ASSERT_TRUE(files::WriteFile(tmp_.Sub("tool"), "t"));
  // 04755 expects 0755 in the table below: the setuid bit is dropped.
  ASSERT_TRUE(files::Chmod(tmp_.Sub("tool"), 04755));  // only the nine bits carry over
  ASSERT_TRUE(files::MkdirAll(tmp_.Sub("dir")));
  // "link" points at a regular 0600 file and is still refused, because the last path element is
  // not followed.
  ASSERT_EQ(::symlink(tmp_.Sub("secret").c_str(), tmp_.Sub("link").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.Sub("nowhere").c_str(), tmp_.Sub("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(tmp_.Sub("fifo").c_str(), 0644), 0);
  struct Case {
    std::string name;
    mode_t want;  // 0: refused
  } cases[] = {
      {"missing", 0644}, {"secret", 0600}, {"tool", 0755},
      {"dir", 0},        {"link", 0},      {"dangling", 0}, {"fifo", 0},
  };
  for (const auto& c : cases) {
    auto got = workspaceOverwriteMode(tmp_.Sub(c.name));
    if (c.want != 0) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), "refusing to overwrite non-regular file " + tmp_.Sub(c.name));
    }
  }
  // A status error other than absence comes back as it is.
  files::ScopedFaultHook hook([](Op op, const std::string&) { return op == Op::Stat ? EIO : 0; });
  auto got = workspaceOverwriteMode(tmp_.Sub("secret"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("input/output error"), std::string::npos)
      << got.error().message();
}

TEST_F(AtomicWriteTest, WritersSetExactModeAndLeaveNoTemp) {
  ::umask(022);
  ASSERT_TRUE(files::WriteFile(tmp_.Sub("old"), "old"));
  ASSERT_TRUE(files::Chmod(tmp_.Sub("old"), 0600));
  auto mode = workspaceOverwriteMode(tmp_.Sub("old"));
  ASSERT_TRUE(mode);
  ASSERT_TRUE(writeWorkspaceFileAtomically(tmp_.Sub("old"), "new", *mode));
  EXPECT_EQ(Read("old"), "new");
  EXPECT_EQ(Mode("old"), 0600u);
  // The umask does not narrow the bits asked for.
  ASSERT_TRUE(writeWorkspaceFileAtomically(tmp_.Sub("shared"), "", 0666));
  EXPECT_EQ(Mode("shared"), 0666u);
  ASSERT_TRUE(createWorkspaceFileExclusive(tmp_.Sub("fresh"), "hello", 0644));
  EXPECT_EQ(Read("fresh"), "hello");
  EXPECT_EQ(Mode("fresh"), 0644u);
  struct stat st {};
  ASSERT_EQ(::stat(tmp_.Sub("fresh").c_str(), &st), 0);
  // Two links would mean the temporary name beside the target survived the link step.
  EXPECT_EQ(st.st_nlink, 1u);  // the temporary name is gone
  EXPECT_EQ(Names(), (std::vector<std::string>{"fresh", "old", "shared"}));
}

TEST_F(AtomicWriteTest, ExclusiveCreateOntoExistingFailsAndChangesNothing) {
  ASSERT_TRUE(files::WriteFile(tmp_.Sub("f"), "keep"));
  ASSERT_EQ(::symlink(tmp_.Sub("outside").c_str(), tmp_.Sub("dangling").c_str()), 0);
  // 0 injects nothing, so link runs normally. The same expectations must hold on both paths,
  // including the fallback.
  for (int link_errno : {0, EPERM, EOPNOTSUPP}) {
    // link refused by the file system: the no-replace rename takes over.
    files::ScopedFaultHook hook(
        [&](Op op, const std::string&) { return op == Op::Link ? link_errno : 0; });
    // A dangling link counts as an existing name: it fails with kExist and nothing is created at
    // the path it points to.
    for (std::string name : {"f", "dangling"}) {
      auto st = createWorkspaceFileExclusive(tmp_.Sub(name), "new", 0644);
      ASSERT_FALSE(st) << name << " " << link_errno;
      EXPECT_TRUE(st.error().Is(base::kExist)) << st.error().message();
    }
    EXPECT_EQ(Read("f"), "keep");
    EXPECT_FALSE(files::Exists(tmp_.Sub("outside")));  // a dangling link is never followed
    EXPECT_EQ(Names(), (std::vector<std::string>{"dangling", "f"}));
    ASSERT_TRUE(createWorkspaceFileExclusive(tmp_.Sub("n"), "made", 0640)) << link_errno;
    EXPECT_EQ(Read("n"), "made");
    EXPECT_EQ(Mode("n"), 0640u);
    // Removed so that the next round creates "n" afresh instead of hitting kExist.
    ASSERT_TRUE(files::Remove(tmp_.Sub("n")));
  }
}

// Every step that can fail, injected in each writer: the error comes back
// unchanged, the target keeps its old state and no temporary file remains.
TEST_F(AtomicWriteTest, InjectedFailureKeepsOldContentAndNoTemp) {
  // Rename is not in this list because the exclusive writer may not rename at all. The rename
  // fault is exercised only for the atomic writer, after these loops.
  const Op steps[] = {Op::Open, Op::Create, Op::Chmod, Op::Write, Op::Sync, Op::Close};
  for (bool exclusive : {false, true}) {
    for (Op fail_at : steps) {
      // Rewritten each round so the old state is known. In exclusive rounds the target is "n",
      // which must still not exist afterwards, so "t" is the only expected name.
      ASSERT_TRUE(files::WriteFile(tmp_.Sub("t"), "old"));
      const std::string target = tmp_.Sub(exclusive ? "n" : "t");
      base::Status st;
      {
        files::ScopedFaultHook hook(
            [&](Op op, const std::string&) { return op == fail_at ? ENOSPC : 0; });
        st = exclusive ? createWorkspaceFileExclusive(target, "new", 0644)
                       : writeWorkspaceFileAtomically(target, "new", 0644);
      }
      ASSERT_FALSE(st) << files::OpName(fail_at);
      // ENOSPC comes back as kNoSpace, with the system's error text kept in the message.
      EXPECT_TRUE(st.error().Is(base::kNoSpace)) << st.error().message();
      EXPECT_NE(st.error().message().find("no space left on device"), std::string::npos);
      EXPECT_EQ(Read("t"), "old") << files::OpName(fail_at);
      EXPECT_EQ(Names(), std::vector<std::string>{"t"}) << files::OpName(fail_at);
    }
  }
  {
    files::ScopedFaultHook hook([](Op op, const std::string&) { return op == Op::Rename ? EIO : 0; });
    ASSERT_FALSE(writeWorkspaceFileAtomically(tmp_.Sub("t"), "new", 0644));
  }
  EXPECT_EQ(Read("t"), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"t"});
}

// A process killed at any step of a writer leaves the target whole old or
// whole new (only a temporary file may remain). The child counts the steps
// through the fault seam and kills itself at step k, for every k.
TEST_F(AtomicWriteTest, KillAtEveryStepLeavesTargetWholeOldOrNew) {
  // The two contents use different letters and different sizes, so a mixed or truncated target
  // matches neither of them, and the failure line prints its size.
  const std::string old_content(100000, 'o');
  const std::string new_content(300000, 'n');
  for (bool exclusive : {false, true}) {
    int finished_at = -1;
    // Stops at the first k the child survives, which means the writer made fewer than k seam
    // calls. The bound of 99 only limits the search.
    for (int k = 1; k < 100 && finished_at < 0; ++k) {
      // A new folder for each k, so temporary files left by earlier kills are not checked again.
      ASSERT_TRUE(files::RemoveAll(tmp_.Sub("w")));
      ASSERT_TRUE(files::MkdirAll(tmp_.Sub("w")));
      const std::string target = tmp_.Sub("w/target");
      if (!exclusive) {
        ASSERT_TRUE(files::WriteFile(target, old_content));
      }
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int step = 0;
        // Counts every seam call, whatever its Op, and kills at the k-th. The child leaves through
        // _exit, so test teardown does not run in the forked process.
        files::ScopedFaultHook hook([&](Op, const std::string&) {
          if (++step == k) ::raise(SIGKILL);
          return 0;
        });
        auto st = exclusive ? createWorkspaceFileExclusive(target, new_content, 0644)
                            : writeWorkspaceFileAtomically(target, new_content, 0644);
        ::_exit(st ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      auto got = files::ReadFile(target);
      // A normal exit means the writer finished before step k. It must then have succeeded and
      // left exactly the new content.
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0) << "k=" << k;
        ASSERT_TRUE(got);
        EXPECT_TRUE(*got == new_content) << "k=" << k;
        finished_at = k;
        continue;
      }
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "k=" << k;
      // An exclusive create killed before the name exists leaves no target. Only absence is
      // accepted in that case, not some other read error.
      if (exclusive && !got) {
        EXPECT_TRUE(got.error().Is(base::kNotExist)) << "k=" << k;
        continue;
      }
      ASSERT_TRUE(got) << "k=" << k;
      // An exclusive create has no old content, so in that case both sides of the check are the
      // new content.
      EXPECT_TRUE(*got == (exclusive ? new_content : old_content) || *got == new_content)
          << "k=" << k << " size " << got->size();
      for (const auto& name : ListDir(tmp_.Sub("w"))) {
        EXPECT_TRUE(name == "target" ||
                    (name.starts_with(".create-file-") && name.ends_with(".tmp")))
            << name;
      }
    }
    // Every step was reached by some k before the writer ran through.
    EXPECT_GT(finished_at, 5) << exclusive;
  }
}

}  // namespace
}  // namespace nuvra::tools
