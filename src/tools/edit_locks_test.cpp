#include "tools/edit_locks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_util.h"
#include "platform/paths.h"

namespace nuvra::tools {
namespace {

namespace files = base::files;
using Plan = std::vector<std::pair<std::string, bool>>;

// A real folder (mkdtemp may itself lie under a link, so keys are compared
// against its resolved form), with a link to a subfolder.
class EditLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *platform::EvalSymlinks(tmp_.path());
    ASSERT_TRUE(files::MkdirAll(root_ + "/Real/Sub"));
    ASSERT_EQ(::symlink((root_ + "/Real").c_str(), (root_ + "/via").c_str()), 0);
    ASSERT_TRUE(files::WriteFile(root_ + "/Real/f.txt", "x"));
    ASSERT_EQ(::symlink((root_ + "/Real/f.txt").c_str(), (root_ + "/Real/ln").c_str()), 0);
  }
  void TearDown() override { EXPECT_EQ(detail::EditPathLockCount(), 0u); }

  base::testing::TempDir tmp_;
  std::string root_;
};

TEST_F(EditLocksTest, KeyTable) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string r = root_;
  struct Case {
    std::string path, want;
  } cases[] = {
      // Case is kept: on Linux these are different files.
      {r + "/Real/F.TXT", r + "/Real/F.TXT"},
      {r + "/real/f.txt", r + "/real/f.txt"},
      // A folder reached through a link gives the link's target.
      {r + "/via/f.txt", r + "/Real/f.txt"},
      {r + "/via/Sub/../f.txt", r + "/Real/f.txt"},
      // Missing folders are appended to the nearest existing ancestor, resolved.
      {r + "/via/new/deeper/x.txt", r + "/Real/new/deeper/x.txt"},
      // The last element is never resolved, link or folder.
      {r + "/Real/ln", r + "/Real/ln"},
      {r + "/via", r + "/via"},
      // Unclean and relative paths.
      {r + "//Real/./Sub/", r + "/Real/Sub"},
      {"rel/a.txt", platform::Join({std::string(cwd), "rel", "a.txt"})},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(workspaceEditLockKey(c.path), c.want) << c.path;
}

TEST_F(EditLocksTest, PlanLocksTargetsExclusiveAndAncestorsSharedOnce) {
  const std::string dir = root_ + "/Real";
  // The folder given after a file in it, and a path given twice: each key
  // once, the folder exclusive although the file's walk marked it shared.
  Plan plan = detail::PlanEditLocks(true, {dir + "/f.txt", root_ + "/via/f.txt", dir});
  std::map<std::string, bool> got(plan.begin(), plan.end());
  EXPECT_EQ(got.size(), plan.size());
  EXPECT_TRUE(std::is_sorted(plan.begin(), plan.end()));
  EXPECT_EQ(got[dir + "/f.txt"], true);
  EXPECT_EQ(got[dir], true);
  EXPECT_EQ(got[root_], false);
  EXPECT_EQ(got["/"], false);
  EXPECT_EQ(plan.front().first, "/");
  // Without ancestors only the targets.
  EXPECT_EQ(detail::PlanEditLocks(false, {dir + "/f.txt", dir + "/f.txt"}),
            (Plan{{dir + "/f.txt", true}}));
  EXPECT_TRUE(detail::PlanEditLocks(true, {}).empty());

  // Taking that request does not deadlock on its own folder, and the table is
  // empty once it is released.
  auto release = lockWorkspaceEditsWithAncestors(true, {dir + "/f.txt", dir});
  EXPECT_EQ(detail::EditPathLockCount(), plan.size());
  EXPECT_EQ(detail::EditPathLockRefs(dir), 1);
  release();
  release();  // a second run releases nothing twice
  EXPECT_EQ(detail::EditPathLockCount(), 0u);
}

TEST_F(EditLocksTest, HeldFileBlocksItsFolderAndSiblingsProceed) {
  const std::string dir = root_ + "/Real";
  auto file_lock = lockWorkspaceEditWithAncestors(dir + "/f.txt");

  // Another file of the same folder only shares the folder.
  auto sibling = std::async(std::launch::async, [&] {
    auto rel = lockWorkspaceEditWithAncestors(root_ + "/via/g.txt");
    rel();
  });
  ASSERT_EQ(sibling.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // Replacing the folder waits for the edit inside it.
  std::atomic<bool> acquired{false};
  std::thread folder([&] {
    auto rel = lockWorkspaceEditWithAncestors(dir);
    acquired = true;
    rel();
  });
  // Once its reference is counted the request waits on the folder's lock.
  for (int i = 0; i < 10000 && detail::EditPathLockRefs(dir) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(detail::EditPathLockRefs(dir), 2);
  EXPECT_FALSE(acquired.load());
  file_lock();
  folder.join();
  EXPECT_TRUE(acquired.load());
}

}  // namespace
}  // namespace nuvra::tools
