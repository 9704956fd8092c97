#include "shellx/sessions.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace nuvra::shellx {
namespace {

TEST(SessionManagerTest, DefaultIsOneManagerForEveryThread) {
  std::vector<std::shared_ptr<Manager>> got(8);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&g] { g = Default(); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g.get(), got.front().get());
}

TEST(SessionManagerTest, CloseIsOnceAndFinal) {
  Manager m;
  EXPECT_FALSE(m.Closed());
  m.Close();
  m.Close();
  EXPECT_TRUE(m.Closed());
}

}  // namespace
}  // namespace nuvra::shellx
