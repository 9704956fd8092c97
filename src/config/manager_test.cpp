/*
 * Tests Manager against real files in temporary folders. They cover how the override and
 * identifier are applied, how FileRecord keeps the file's own values, and how relative data
 * folders resolve. They also check when the change callback fires and what survives a failed load.
 * Two overlapping reloads are forced into a fixed order with a file fault hook and the reload wait
 * hook, to check that the newest file wins. Finally they check which setter values outlive a
 * reload.
 */
#include "config/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/test_util.h"
#include "platform/paths.h"

namespace nuvra::config {
namespace {

namespace files = base::files;
using ::testing::StartsWith;

class ManagerTest : public ::testing::Test {
 protected:
  void Write(const std::string& text) {
    // Saved the way every writer saves: a whole new file renamed into place.
    ASSERT_TRUE(files::WriteAtomic(path_, text));
  }
  std::shared_ptr<Manager> New(Manager::OnChange cb = nullptr) {
    return NewManagerWithWorkspace(path_, root_.path(), std::move(cb));
  }
  // dir_ holds the configuration file, and root_ is a separate folder used as the workspace
  // override in every test built with New.
  base::testing::TempDir dir_, root_;
  std::string path_ = dir_.Sub("c.json");
};

TEST_F(ManagerTest, LoadAppliesOverrideAndIdentifier) {
  Write(R"({"port": 20000, "workspaceRoot": "/stored/root/is/ignored"})");
  auto m = New();
  // Nothing is loaded at construction.
  EXPECT_EQ(m->Get(), nullptr);
  EXPECT_EQ(m->Path(), path_);
  // Set before the first load, with padding that the manager must trim.
  m->SetWorkspaceID("  ws-1 \n");
  auto got = m->Load();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(m->Get(), *got);
  EXPECT_EQ((*got)->Port, 20000);
  // The override replaces the root stored in the file.
  EXPECT_EQ((*got)->WorkspaceRoot, root_.path());
  EXPECT_EQ((*got)->WorkspaceID, "ws-1");
}

TEST_F(ManagerTest, FileRecordKeepsTheFilesOwnRootAndDataFolder) {
  Write(R"({"port": 20000, "workspaceRoot": "/stored/root", "dataDir": "rel-data"})");
  auto m = New();
  EXPECT_EQ(m->FileRecord(), nullptr);
  ASSERT_TRUE(m->Load());
  EXPECT_EQ(m->Get()->WorkspaceRoot, root_.path());
  // The current record gets the data folder joined onto the config file's folder, while FileRecord
  // keeps the raw text.
  EXPECT_EQ(m->Get()->DataDir, platform::Join(dir_.path(), "rel-data"));
  auto file = m->FileRecord();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->WorkspaceRoot, "/stored/root");
  EXPECT_EQ(file->DataDir, "rel-data");
  EXPECT_EQ(file->Port, 20000);
}

TEST_F(ManagerTest, EmptyWorkspaceMeansWorkingDirectory) {
  Write("{}");
  auto m = NewManagerWithWorkspace(path_, "");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(m->Load().value()->WorkspaceRoot, cwd);
}

// The data folder belongs to the configuration file, not to the folder the
// program happens to be started from.
TEST_F(ManagerTest, RelativeDataDirIsResolvedAgainstTheConfigFolder) {
  base::testing::TempDir elsewhere;
  struct InFolder {
    explicit InFolder(const std::string& dir) {
      // An empty old path makes the destructor skip changing back.
      if (::getcwd(old, sizeof old) == nullptr) old[0] = 0;
      ok = ::chdir(dir.c_str()) == 0;
    }
    ~InFolder() {
      if (old[0]) (void)!::chdir(old);
    }
    char old[4096];
    bool ok = false;
  } in(elsewhere.path());
  ASSERT_TRUE(in.ok);
  // Both temporary folders have the same parent.
  const std::string relative = "../" + platform::Base(dir_.path()) + "/c.json";
  struct Case {
    std::string stored;  // dataDir as the file gives it; empty: key left out
    std::string want;
  };
  // Each stored form is cleaned and resolved; for example "./state/../store/" becomes
  // <dir_>/store, and the absolute "/var/lib/x//y/" loses its doubled and trailing slashes.
  const std::vector<Case> cases = {
      {"", dir_.Sub("data")},
      {"data", dir_.Sub("data")},
      {"./state/../store/", dir_.Sub("store")},
      {"../shared", platform::Dir(dir_.path()) + "/shared"},
      {"/var/lib/x//y/", "/var/lib/x/y"},
  };
  for (const auto& c : cases) {
    Write(c.stored.empty() ? "{}" : R"({"dataDir": ")" + c.stored + R"("})");
    // A configuration path relative to the working directory as well.
    for (const std::string& path : {path_, relative}) {
      auto m = NewManagerWithWorkspace(path, root_.path());
      auto got = m->Load();
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ((*got)->DataDir, c.want) << c.stored << " via " << path;
    }
  }
}

TEST_F(ManagerTest, FailedLoadChangesNothing) {
  auto m = New();
  // No file was written, so the read fails.
  EXPECT_FALSE(m->Load().has_value());
  EXPECT_EQ(m->Get(), nullptr);
}

TEST_F(ManagerTest, ReloadCallsBackOnlyOnRealChange) {
  Write(R"({"port": 20000, "host": "127.0.0.1"})");
  std::vector<std::pair<int, int>> calls;
  auto m = New([&](const ConfigPtr& prev, const ConfigPtr& next) {
    calls.emplace_back(prev->Port, next->Port);
  });
  ASSERT_TRUE(m->Load().has_value());
  EXPECT_TRUE(calls.empty());  // a load is not a change

  // Same values with different spacing and key order: the records compare equal, so no callback
  // runs.
  Write("{\n\n  \"host\":   \"127.0.0.1\",\"port\":20000 }");  // spacing and order only
  ASSERT_TRUE(m->Reload());
  EXPECT_TRUE(calls.empty());

  auto before = m->Get();
  Write(R"({"port": 20001})");
  ASSERT_TRUE(m->Reload());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(20000, 20001));
  // The record taken before the reload still shows the old port.
  EXPECT_EQ(before->Port, 20000);  // a reader's record is never changed under it
}

TEST_F(ManagerTest, FailedReloadKeepsTheRecordInForce) {
  Write(R"({"port": 20000})");
  int calls = 0;
  auto m = New([&](const ConfigPtr&, const ConfigPtr&) { ++calls; });
  ASSERT_TRUE(m->Load().has_value());
  auto before = m->Get();
  // One unparsable file and two parsed files whose values fail validation; each must leave the
  // same pointer in force.
  for (const char* bad : {"{not json", R"({"port": 80})", R"({"workspaces": ["/no/such"]})"}) {
    Write(bad);
    auto st = m->Reload();
    EXPECT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(m->Get(), before) << bad;
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(ManagerTest, ReloadWithoutPreviousRecordCallsNothing) {
  Write("{}");
  int calls = 0;
  auto m = New([&](const ConfigPtr&, const ConfigPtr&) { ++calls; });
  // The first record arrives by Reload, so there is no previous record to compare and the callback
  // is skipped.
  ASSERT_TRUE(m->Reload());
  EXPECT_NE(m->Get(), nullptr);
  EXPECT_EQ(calls, 0);
}

// A reload that read the file just before a newer save must not put its
// older record in force after a reload that read the newer one.
TEST_F(ManagerTest, OverlappingReloadsEndWithTheNewestFile) {
  Write(R"({"port": 20000})");
  auto m = New();
  ASSERT_TRUE(m->Load().has_value());
  Write(R"({"port": 20001})");

  std::mutex mu;
  std::condition_variable cv;
  // first_reading, second_waiting and release, all guarded by mu, step the two reloads through the
  // required order.
  bool first_reading = false, second_waiting = false, release = false;
  std::atomic<int> reads{0};
  m->SetReloadWaitHookForTest([&] {
    std::lock_guard lock(mu);
    second_waiting = true;
    cv.notify_all();
  });
  files::ScopedFaultHook hook([&](files::Op op, const std::string& p) {
    // Only the first read of the config file is stalled; every later read, including the second
    // reload's, proceeds at once.
    if (op != files::Op::Read || p != path_ || reads.fetch_add(1) != 0) return 0;
    // The first reload holds the file with port 20001 open; stall it there.
    std::unique_lock lock(mu);
    first_reading = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return 0;
  });
  std::thread first([&] { (void)m->Reload(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return first_reading; });
  }
  // Saved while the first reload is stalled on the older file.
  Write(R"({"port": 20002})");
  // This reload must find load_mu_ held and call the wait hook before blocking.
  std::thread second([&] { (void)m->Reload(); });
  {
    // Only once the second reload is under way does the first go on.
    std::unique_lock lock(mu);
    // The time limit turns a missing wait into a failure instead of a hang.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return second_waiting; }))
        << "the second reload did not wait for the first";
    release = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  // The second reload read the file only after the first finished, so 20002 is the value left in
  // force.
  EXPECT_EQ(m->Get()->Port, 20002);
}

TEST_F(ManagerTest, SettersChangeTheCurrentRecord) {
  Write(R"({"outsideAccess": "write"})");
  auto m = New();
  // With no record yet the call is ignored, and the load shows the file's "write".
  m->SetOutsideAccess("deny");  // before any load: nothing to change
  ASSERT_TRUE(m->Load().has_value());
  EXPECT_EQ(m->Get()->OutsideAccess, "write");

  struct {
    const char* in;
    const char* want;
  } modes[] = {{"deny", "deny"}, {"write", "write"}, {"Write", "read"}, {"", "read"}};
  for (const auto& c : modes) {
    m->SetOutsideAccess(c.in);
    EXPECT_EQ(m->Get()->OutsideAccess, c.want) << c.in;
  }
  m->SetWorkspaceID(" id-2 ");
  EXPECT_EQ(m->Get()->WorkspaceID, "id-2");
  ASSERT_TRUE(m->Reload());
  EXPECT_EQ(m->Get()->WorkspaceID, "id-2");     // kept for later loads
  // The reload brings back the file's value, since SetOutsideAccess changes only the record in
  // force.
  EXPECT_EQ(m->Get()->OutsideAccess, "write");  // not kept
}

TEST_F(ManagerTest, SetWorkspaceRoot) {
  Write("{}");
  auto m = New();
  ASSERT_TRUE(m->Load().has_value());
  // A plain file inside root_, used to hit the exists-but-not-a-directory error.
  const std::string file = root_.Sub("f");
  ASSERT_TRUE(files::WriteFile(file, "x"));
  struct {
    std::string in, want;
  } bad[] = {
      {"", "workspace root cannot be empty"},
      {"/no/such/dir",
       R"(workspace root "/no/such/dir" is not an existing directory: stat /no/such/dir: no such file or directory)"},
      {file, "workspace root \"" + file + "\" is not an existing directory: not a directory"},
  };
  for (const auto& c : bad) {
    auto st = m->SetWorkspaceRoot(c.in);
    ASSERT_FALSE(st.has_value()) << c.in;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // The failed calls leave the override and the current root unchanged.
  EXPECT_EQ(m->Get()->WorkspaceRoot, root_.path());

  const std::string other = dir_.Sub("other");
  ASSERT_TRUE(files::MkdirAll(other));
  // Abs cleans the trailing "/." away, so the stored root equals other.
  ASSERT_TRUE(m->SetWorkspaceRoot(other + "/."));
  EXPECT_EQ(m->Get()->WorkspaceRoot, other);
  ASSERT_TRUE(m->Reload());
  EXPECT_EQ(m->Get()->WorkspaceRoot, other);  // the new override holds for later loads
}

}  // namespace
}  // namespace nuvra::config
