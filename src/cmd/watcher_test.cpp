#include "cmd/watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/test_util.h"

namespace nuvra::cmd {
namespace {

namespace files = base::files;
using namespace std::chrono_literals;

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { Watch(ConfigWatcher::Options{}); }
  void Watch(ConfigWatcher::Options options) {
    watcher_.reset();
    ASSERT_TRUE(files::WriteFile(path_, "{}"));
    auto w = ConfigWatcher::Start(
        path_, [this] { reloads_++; }, options);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    watcher_ = std::move(*w);
  }
  // Waits until the count reaches `want` or a generous limit passes; then
  // a little longer, so an extra reload would show.
  int Settle(int want) {
    for (int i = 0; i < 200 && reloads_.load() < want; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(400ms);
    return reloads_.load();
  }
  base::testing::TempDir dir_;
  std::string path_ = dir_.Sub("c.json");
  std::atomic<int> reloads_{0};
  std::unique_ptr<ConfigWatcher> watcher_;
};

TEST_F(WatcherTest, SaveByRenameReloads) {
  ASSERT_TRUE(files::WriteAtomic(path_, R"({"port": 20000})"));
  EXPECT_EQ(Settle(1), 1);
}

TEST_F(WatcherTest, WriteInPlaceReloads) {
  ASSERT_TRUE(files::WriteFile(path_, R"({"port": 20000})"));
  EXPECT_EQ(Settle(1), 1);
}

TEST_F(WatcherTest, SavesCloseTogetherReloadOnce) {
  // A wider quiet period than the default keeps a slow machine from
  // splitting the burst.
  Watch({.min_interval = 1000ms, .delay = 200ms});
  reloads_ = 0;
  auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(files::WriteAtomic(path_, R"({"port": 20000})"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(files::WriteFile(path_, R"({"port": 20001})"));
  EXPECT_EQ(Settle(1), 1);
  std::this_thread::sleep_until(first + 1100ms);
  // Once the quiet period is over, the next save counts again.
  ASSERT_TRUE(files::WriteAtomic(path_, R"({"port": 20002})"));
  EXPECT_EQ(Settle(2), 2);
}

TEST_F(WatcherTest, OtherFilesInTheFolderReloadNothing) {
  ASSERT_TRUE(files::WriteFile(dir_.Sub("c.json.bak"), "x"));
  ASSERT_TRUE(files::WriteAtomic(dir_.Sub("other.json"), "x"));
  ASSERT_TRUE(files::WriteFile(dir_.Sub("c.jso"), "x"));
  EXPECT_EQ(Settle(0), 0);
}

TEST_F(WatcherTest, StopEndsAPendingReload) {
  ASSERT_TRUE(files::WriteAtomic(path_, R"({"port": 20000})"));
  std::this_thread::sleep_for(50ms);  // taken, now in its wait
  watcher_->Stop();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reloads_.load(), 0);
  watcher_->Stop();  // twice is fine
}

}  // namespace
}  // namespace nuvra::cmd
