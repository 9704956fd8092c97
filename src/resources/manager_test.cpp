/*
 * Tests Scan's naming rules on real folders and Manager's root handling. The fixture makes a fresh
 * folder per test with mkdtemp and removes it afterwards. Touch writes a one-byte file and creates
 * its parents. The last test races SetRoot against Root on two threads.
 */
#include "resources/manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace nuvra::resources {
namespace {

namespace fs = std::filesystem;
using ::testing::Test;

class ScanTest : public Test {
 protected:
  void SetUp() override {
    // An unset or empty TMPDIR falls back to /tmp.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/resources-XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated
    // buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    root_ = mkdtemp(buf.data());
  }
  void TearDown() override { fs::remove_all(root_); }
  void Touch(const std::string& rel) {
    fs::create_directories(fs::path(root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "x";
  }
  fs::path root_;
};

TEST_F(ScanTest, FindsSkillsAndAgentsByTheirRules) {
  Touch("skills/beta/SKILL.md");
  Touch("skills/alpha/SKILL.md");
  Touch("skills/no-skill-file/README.md");
  Touch("skills/loose.md");
  // A folder named SKILL.md must not make dir-named a skill.
  fs::create_directories(root_ / "skills/dir-named/SKILL.md");  // a folder, not a file
  Touch("agents/reviewer.md");
  Touch("agents/notes.txt");
  Touch("agents/.md");
  Touch("agents/team/planner.md");
  Touch("agents/team/coder/SKILL.md");
  Touch("agents/team/empty/other.md");
  Touch("agents/team/deeper/more/x.md");
  Touch("agents/a-team/b.md");

  ScanResult r = Scan(root_.string());
  EXPECT_EQ(r.skills, (std::vector<std::string>{"alpha", "beta"}));
  // The order follows the sorted outer listing: "a-team/b" before "reviewer", then the "team"
  // folder's entries in their own sorted order.
  EXPECT_EQ(r.agents, (std::vector<std::string>{"a-team/b", "reviewer", "team/coder", "team/planner"}));
}

TEST_F(ScanTest, MissingFoldersGiveEmptyLists) {
  ScanResult r = Scan((root_ / "absent").string());
  EXPECT_TRUE(r.skills.empty());
  EXPECT_TRUE(r.agents.empty());
}

TEST_F(ScanTest, EmptyRootLooksUnderTheWorkingDirectory) {
  Touch("skills/here/SKILL.md");
  auto old = fs::current_path();
  // Changes the process-wide working directory; it is restored before the assertion so a failure
  // cannot leave it changed.
  fs::current_path(root_);
  ScanResult r = Scan("");
  fs::current_path(old);
  EXPECT_EQ(r.skills, (std::vector<std::string>{"here"}));
}

TEST_F(ScanTest, ManagerScansItsCurrentRoot) {
  Touch("one/skills/a/SKILL.md");
  Touch("two/skills/b/SKILL.md");
  Manager m((root_ / "one").string());
  EXPECT_EQ(m.Scan().skills, (std::vector<std::string>{"a"}));
  m.SetRoot((root_ / "two").string());
  EXPECT_EQ(m.Root(), (root_ / "two").string());
  EXPECT_EQ(m.Scan().skills, (std::vector<std::string>{"b"}));
}

TEST_F(ScanTest, ReadersSeeWholeRootsWhileItChanges) {
  const std::string a = (root_ / "first-root").string();
  // Roots of different lengths make a torn read show up as a string equal to neither.
  const std::string b = (root_ / "second-root-with-a-longer-name").string();
  Manager m(a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) m.SetRoot(i % 2 ? a : b);
  });
  for (int i = 0; i < 20000; ++i) {
    std::string r = m.Root();
    ASSERT_TRUE(r == a || r == b) << r;
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace nuvra::resources
