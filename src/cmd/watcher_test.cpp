#include "cmd/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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
    {
      std::lock_guard l(mu_);
      seen_.clear();
      taken_ = 0;
    }
    options.on_event = [this](const std::string& name, bool taken) {
      std::lock_guard l(mu_);
      seen_.push_back(name);
      if (taken) {
        ++taken_;
        last_taken_ = std::chrono::steady_clock::now();
      }
      cv_.notify_all();
    };
    auto w = ConfigWatcher::Start(
        path_, [this] { reloads_++; }, options);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    watcher_ = std::move(*w);
  }
  // The reloads once the watcher has dealt with every event so far: a file
  // created after them is reported after them, and a reload for a taken
  // event runs before the next event is read.
  int Settle() {
    const std::string barrier = "barrier-" + std::to_string(++barriers_);
    EXPECT_TRUE(files::WriteFile(dir_.Sub(barrier), "x"));
    std::unique_lock l(mu_);
    EXPECT_TRUE(cv_.wait_for(l, 10s, [&] {
      return std::find(seen_.begin(), seen_.end(), barrier) != seen_.end();
    })) << "the watcher never reported " << barrier;
    return reloads_.load();
  }
  // Waits until `n` events were taken.
  bool WaitTaken(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return taken_ >= n; });
  }
  base::testing::TempDir dir_;
  std::string path_ = dir_.Sub("c.json");
  std::atomic<int> reloads_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;  // guarded by mu_
  int taken_ = 0;                  // guarded by mu_
  std::chrono::steady_clock::time_point last_taken_;  // guarded by mu_
  int barriers_ = 0;
  std::unique_ptr<ConfigWatcher> watcher_;
};

TEST_F(WatcherTest, SaveByRenameReloads) {
  ASSERT_TRUE(files::WriteAtomic(path_, R"({"port": 20000})"));
  EXPECT_EQ(Settle(), 1);
}

TEST_F(WatcherTest, WriteInPlaceReloads) {
  ASSERT_TRUE(files::WriteFile(path_, R"({"port": 20000})"));
  EXPECT_EQ(Settle(), 1);
}

TEST_F(WatcherTest, SavesCloseTogetherReloadOnce) {
  // A wider quiet period than the default keeps a slow machine from
  // splitting the burst.
  Watch({.min_interval = 1000ms, .delay = 200ms, .on_event = nullptr});
  reloads_ = 0;
  ASSERT_TRUE(files::WriteAtomic(path_, R"({"port": 20000})"));
  // The second save comes while the first one's reload waits.
  ASSERT_TRUE(WaitTaken(1));
  ASSERT_TRUE(files::WriteFile(path_, R"({"port": 20001})"));
  EXPECT_EQ(Settle(), 1);
  std::chrono::steady_clock::time_point taken;
  {
    std::lock_guard l(mu_);
    taken = last_taken_;
  }
  std::this_thread::sleep_until(taken + 1100ms);  // the quiet period passes
  // Once the quiet period is over, the next save counts again.
  ASSERT_TRUE(files::WriteAtomic(path_, R"({"port": 20002})"));
  EXPECT_EQ(Settle(), 2);
}

TEST_F(WatcherTest, OtherFilesInTheFolderReloadNothing) {
  ASSERT_TRUE(files::WriteFile(dir_.Sub("c.json.bak"), "x"));
  ASSERT_TRUE(files::WriteAtomic(dir_.Sub("other.json"), "x"));
  ASSERT_TRUE(files::WriteFile(dir_.Sub("c.jso"), "x"));
  EXPECT_EQ(Settle(), 0);
}

TEST_F(WatcherTest, StopEndsAPendingReload) {
  // A long wait: Stop comes within it even on a slow machine.
  Watch({.min_interval = 300ms, .delay = 10s, .on_event = nullptr});
  ASSERT_TRUE(files::WriteAtomic(path_, R"({"port": 20000})"));
  ASSERT_TRUE(WaitTaken(1));  // now in its wait
  watcher_->Stop();           // the thread is gone when it returns
  EXPECT_EQ(reloads_.load(), 0);
  watcher_->Stop();  // twice is fine
}

}  // namespace
}  // namespace nuvra::cmd
