/*
 * Tests the sweep directly and through start-up. Make creates regular files, links or folders with
 * back-dated modification times. The first test fills three folders from one case table, sweeps
 * two of them and compares what was removed. The second test writes a configuration with a
 * relative data folder and checks which folders ensureConfigFile sweeps, including the folders it
 * leaves out because they are workspaces.
 */
#include "cmd/sweep.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "base/files.h"
#include "base/test_util.h"
#include "cmd/startup.h"
#include "cmd/test_support.h"
#include "platform/paths.h"

namespace nuvra::cmd {
namespace {

namespace files = base::files;
using namespace std::chrono_literals;
using ::testing::UnorderedElementsAreArray;

enum class Kind { Regular, Link, Folder };

// Creates `path` as the given kind with its modification time `age` ago
// (the link's own time, not its target's).
void Make(const std::string& path, Kind kind, std::chrono::seconds age, const std::string& target) {
  switch (kind) {
    case Kind::Regular: ASSERT_TRUE(files::WriteFile(path, "partial")); break;
    case Kind::Link: ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path; break;
    case Kind::Folder: ASSERT_TRUE(files::MkdirAll(path)); break;
  }
  // Times are set through nanoseconds so sub-second precision survives. For example, 2500000000 ns
  // becomes tv_sec 2 and tv_nsec 500000000.
  auto when = std::chrono::system_clock::now() - age;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  // Both the access and the modification time are set. AT_SYMLINK_NOFOLLOW dates the link itself,
  // which is the time the sweep's Lstat reads.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(SweepStaleTempFiles, RemovesOnlyOldRegularFilesOfTheWritersPatterns) {
  base::testing::TempDir dir;
  const std::string data = dir.Sub("data"), conf = dir.Sub("conf"), ws = dir.Sub("ws");
  for (const auto& d : {data, conf, ws}) ASSERT_TRUE(files::MkdirAll(d));
  const std::string target = dir.Sub("target.txt");
  ASSERT_TRUE(files::WriteFile(target, "keep"));

  // 11 and 9 minutes fall on either side of the default 10-minute kStaleTempAge.
  constexpr auto kOld = std::chrono::seconds(11 * 60), kFresh = std::chrono::seconds(9 * 60);
  struct Case {
    std::string name;
    Kind kind;
    std::chrono::seconds age;
    bool removed;
  };
  // The table covers each writer's pattern when old and fresh, a link and a folder with matching
  // names, and near-miss names: empty or upper-case middles, extra suffixes, a leading character
  // and foreign patterns.
  const std::vector<Case> cases = {
      {".workspaces-0123456789.tmp", Kind::Regular, kOld, true},
      {".workspaces-9876543210.tmp", Kind::Regular, kFresh, false},
      {".state.json.tmp-a1b2c3d4e5.tmp", Kind::Regular, kOld, true},
      {".config-0a1b2c3d4e5f6789.tmp", Kind::Regular, kOld, true},
      {".config-k3j4h5g6f7.tmp", Kind::Regular, kOld, true},
      {".config-zzzzzzzzzz.tmp", Kind::Regular, kFresh, false},
      {".protect-abc123xyz0.key.tmp", Kind::Regular, kOld, true},
      {".resource-state-abcdefghij.tmp", Kind::Regular, kOld, true},
      {".workspaces-1111.tmp", Kind::Link, kOld, false},
      {".config-2222.tmp", Kind::Folder, kOld, false},
      {"workspaces.json", Kind::Regular, kOld, false},
      {"workspaces.json.lock", Kind::Regular, kOld, false},
      {"state.json", Kind::Regular, kOld, false},
      {".workspaces-.tmp", Kind::Regular, kOld, false},
      {".workspaces-12.tmp.bak", Kind::Regular, kOld, false},
      {"x.workspaces-12.tmp", Kind::Regular, kOld, false},
      {".config-ABC.tmp", Kind::Regular, kOld, false},
      {".config-a.b.tmp", Kind::Regular, kOld, false},
      {".protect-abc.tmp", Kind::Regular, kOld, false},
      {".state.json.tmp-abc", Kind::Regular, kOld, false},
      {".edit-rollback-abc.tmp", Kind::Regular, kOld, false},
      {".patch-abc.tmp", Kind::Regular, kOld, false},
  };
  // Every folder gets the same entries; ws is never passed to the sweep and acts as the control.
  for (const auto& folder : {data, conf, ws})
    for (const auto& c : cases) Make(platform::Join(folder, c.name), c.kind, c.age, target);

  std::vector<std::string> want;
  for (const auto& folder : {data, conf})
    for (const auto& c : cases)
      if (c.removed) want.push_back(platform::Join(folder, c.name));
  // The same folder twice is swept once.
  EXPECT_THAT(SweepStaleTempFiles({data, conf, data + "/"}), UnorderedElementsAreArray(want));

  for (const auto& c : cases) {
    for (const auto& folder : {data, conf})
      EXPECT_EQ(files::Exists(platform::Join(folder, c.name)), !c.removed) << folder << ": " << c.name;
    EXPECT_TRUE(files::Exists(platform::Join(ws, c.name))) << "workspace: " << c.name;
  }
  // The links pointed at target.txt; it must survive, which shows that links are not followed.
  EXPECT_EQ(files::ReadFile(target).value_or(""), "keep");
  // A folder that is missing is no error.
  EXPECT_TRUE(SweepStaleTempFiles({dir.Sub("missing")}).empty());
}

// Start-up sweeps the configuration file's folder, the data folder it names
// (relative to the configuration file) and the protection key's folder, and
// neither the workspace folder nor the working directory.
TEST(SweepStaleTempFiles, StartUpSweepsTheFoldersOfTheConfiguration) {
  // run/ sits beside home/ and config/ and is the working directory, so relative paths typed by
  // the test resolve there.
  testing::ScratchHome home;  // working directory home/../run
  const std::string path = home.Sub("conf/c.json");
  const std::string ws = home.Sub("ws");
  // The test expects the protection key's folder below the scratch XDG_CONFIG_HOME, in
  // config/riverave.
  const std::string key_dir = platform::Dir(home.Sub("config/riverave/protect.key"));
  for (const auto& d : {home.Sub("conf"), home.Sub("store"), ws, key_dir, home.Sub("run/data")})
    ASSERT_TRUE(files::MkdirAll(d));
  // dataDir "../store" is relative to conf/, the configuration file's folder, so the data folder
  // is store/. run/data, which the working directory would give, must not be swept.
  ASSERT_TRUE(files::WriteFile(
      path, R"({"dataDir": "../store", "workspaceRoot": ")" + ws + R"(", "port": 80})"));
  constexpr auto kOld = std::chrono::seconds(3600);
  // The names have short middles, which still match, and are dated an hour back, well past the
  // cutoff.
  const std::vector<std::string> swept = {
      home.Sub("conf/.config-abc123.tmp"), home.Sub("store/.workspaces-123.tmp"),
      home.Sub("store/.state.json.tmp-abc.tmp"), key_dir + "/.protect-abc.key.tmp"};
  const std::vector<std::string> kept = {ws + "/.workspaces-123.tmp", ws + "/.config-abc123.tmp",
                                         home.Sub("run/data/.workspaces-123.tmp")};
  for (const auto& p : swept) Make(p, Kind::Regular, kOld, "");
  for (const auto& p : kept) Make(p, Kind::Regular, kOld, "");

  std::ostringstream out, err;
  Console console{out, err};
  // A configuration that will not validate (port 80) still names its folders.
  ASSERT_TRUE(ensureConfigFile(path, "", console, DefaultInstallSeam()));
  for (const auto& p : swept) EXPECT_FALSE(files::Exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(files::Exists(p)) << p;

  // A folder that is also a workspace is left alone: here the configuration
  // folder is the -workspace folder, and the data folder a registered root.
  ASSERT_TRUE(files::WriteFile(home.Sub("store/workspaces.json"),
                               R"([{"id":"a","root":")" + home.Sub("store") + R"("}])"));
  for (const auto& p : swept) Make(p, Kind::Regular, kOld, "");
  // "../conf" resolves from run/ to conf/, which excludes the configuration folder. Only the key
  // folder's file is removed.
  ASSERT_TRUE(ensureConfigFile(path, "../conf", console, DefaultInstallSeam()));
  for (const auto& p : {swept[0], swept[1], swept[2]}) EXPECT_TRUE(files::Exists(p)) << p;
  EXPECT_FALSE(files::Exists(swept[3]));
  // Without -workspace the working directory is the workspace.
  ASSERT_EQ(::chdir(home.Sub("conf").c_str()), 0);
  ASSERT_TRUE(files::WriteFile(home.Sub("store/workspaces.json"), "[]"));
  ASSERT_TRUE(ensureConfigFile(path, "", console, DefaultInstallSeam()));
  EXPECT_TRUE(files::Exists(swept[0]));
  for (const auto& p : {swept[1], swept[2]}) EXPECT_FALSE(files::Exists(p)) << p;
}

}  // namespace
}  // namespace nuvra::cmd
