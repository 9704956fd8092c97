/*
 * Checks how the default configuration name and path are derived and how ensureConfigFile behaves
 * on first run. FirstRunTest gives each test a scratch home, a configuration path whose folders do
 * not exist yet, a Console that captures both streams, and an install seam whose configuration
 * folder lies inside the scratch home. Each test calls Ensure, then checks the file's contents,
 * the messages, the file mode and what is left on disk. ScopedFaultHook makes chosen file
 * operations on chosen paths fail with a given errno.
 */
#include "cmd/startup.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "base/files.h"
#include "cmd/test_support.h"
#include "config/config.h"
#include "platform/paths.h"

namespace nuvra::cmd {
namespace {

namespace files = base::files;
using ::testing::ElementsAre;

TEST(DefaultConfig, NameFollowsTheExecutable) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"riverave.exe", "riverave.json"},
      {"riverave", "riverave.json"},
      {"my.tool.bin", "my.tool.json"},
      {"dir.d/riverave", "dir.d/riverave.json"},
      {"dir.d\\riverave", "dir.d\\riverave.json"},
      {".hidden", ".json"},
  };
  // The extension is only a dot after the last separator: "dir.d/riverave" has none, so ".json" is
  // appended, while ".hidden" starts with its dot, so the whole name is replaced and only ".json"
  // is left.
  for (const auto& c : cases) EXPECT_EQ(defaultConfigName(c.in), c.want) << c.in;
}

TEST(DefaultConfig, PathIsBesideTheExecutable) {
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  // The test binary is named nuvra_cmd_test, so the expected name sits beside it with ".json" in
  // place of no extension.
  EXPECT_EQ(defaultConfigPath(), platform::Dir(*exe) + "/nuvra_cmd_test.json");
}

class FirstRunTest : public ::testing::Test {
 protected:
  base::Status Ensure(const std::string& workspace = "") {
    return ensureConfigFile(path_, workspace, console_, install_);
  }
  testing::ScratchHome home_;
  // home_ is declared before path_ and install_, so it exists when they are built. conf/sub does
  // not exist, so ensureConfigFile has to create the parent folders itself.
  std::string path_ = home_.Sub("conf/sub/c.json");
  std::ostringstream out_, err_;
  Console console_{out_, err_};
  // Pointing the configuration folder into the scratch home keeps the legacy lookup away from the
  // real install folder; is_installed_executable keeps its default.
  InstallSeam install_ = [this] {
    InstallSeam s = DefaultInstallSeam();
    s.config_directory_safe = [this] { return home_.Sub("install-config"); };
    return s;
  }();
};

TEST_F(FirstRunTest, WritesEveryDefaultKeyPrivately) {
  // A relative workspace is stored unchanged, not resolved against the working directory.
  ASSERT_TRUE(Ensure("rel/ws"));
  config::Config want = config::Default();
  want.WorkspaceRoot = "rel/ws";  // as typed
  // HOME points at the scratch home/, so the resource root resolves to home/.nuvra.
  want.ResourceRoot = home_.Sub("home/.nuvra");
  EXPECT_EQ(files::ReadFile(path_).value(), config::EncodeIndented(want));
  EXPECT_EQ(err_.str(), "Created config at " + path_ + " — edit it and restart.\n");
  EXPECT_EQ(out_.str(), "");

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Only the permission bits are compared; 0600 is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (const char* sub : {"home/.nuvra/skills", "home/.nuvra/agents"}) {
    auto info = files::Stat(home_.Sub(sub));
    ASSERT_TRUE(info.has_value()) << sub;
    EXPECT_TRUE(info->is_dir());
  }
  // Nothing but the file itself is left in its folder.
  std::vector<std::string> names;
  // After the atomic write, only c.json may be in the folder; a leftover temporary file from the
  // write would show up here.
  if (DIR* d = opendir(platform::Dir(path_).c_str())) {
    while (auto* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  EXPECT_THAT(names, ElementsAre("c.json"));
}

TEST_F(FirstRunTest, ExistingFileIsLeftAlone) {
  ASSERT_TRUE(files::MkdirAll(platform::Dir(path_)));
  // The contents are not valid as a full configuration, but an existing file is never read or
  // rewritten.
  ASSERT_TRUE(files::WriteFile(path_, "{\"port\": 20000}"));
  ASSERT_TRUE(Ensure());
  EXPECT_EQ(files::ReadFile(path_).value(), "{\"port\": 20000}");
  EXPECT_EQ(err_.str(), "");
}

// The legacy file is found in the install's configuration folder. Moving it wins over the
// defaults, so the typed workspace is not used and no resource folders are created.
TEST_F(FirstRunTest, LegacyFileIsMovedInsteadOfDefaults) {
  const std::string legacy = home_.Sub("install-config/nuvra-mcp-server.json");
  ASSERT_TRUE(files::MkdirAll(platform::Dir(legacy)));
  ASSERT_TRUE(files::MkdirAll(platform::Dir(path_)));
  ASSERT_TRUE(files::WriteFile(legacy, "{\"port\": 20001}"));
  ASSERT_TRUE(Ensure("ignored"));
  EXPECT_EQ(files::ReadFile(path_).value(), "{\"port\": 20001}");
  EXPECT_FALSE(files::Exists(legacy));
  EXPECT_EQ(err_.str(), "Migrated config " + legacy + " -> " + path_ + "\n");
  EXPECT_FALSE(files::Exists(home_.Sub("home/.nuvra")));
}

TEST_F(FirstRunTest, FailedLegacyMoveFallsBackToDefaults) {
  const std::string legacy = home_.Sub("install-config/nuvra-mcp-server.json");
  ASSERT_TRUE(files::MkdirAll(platform::Dir(legacy)));
  ASSERT_TRUE(files::WriteFile(legacy, "{\"port\": 20001}"));
  // EXDEV makes only the rename of the legacy file fail, as a move across devices would, so
  // creation falls back to writing the defaults and the legacy file stays.
  files::ScopedFaultHook hook([&](files::Op op, const std::string& p) {
    return op == files::Op::Rename && p == legacy ? EXDEV : 0;
  });
  ASSERT_TRUE(Ensure());
  EXPECT_TRUE(files::Exists(legacy));
  EXPECT_THAT(err_.str(), ::testing::StartsWith("Created config at "));
}

// Two failure kinds share one path: a failed Mkdir is returned as an error, while a Stat failure
// other than "missing" returns success and leaves the problem to the load. The checks after both
// blocks show that neither created a file or wrote a message.
TEST_F(FirstRunTest, FailuresAreReturnedOrLeftToTheLoad) {
  {
    files::ScopedFaultHook hook(
        [](files::Op op, const std::string&) { return op == files::Op::Mkdir ? EACCES : 0; });
    auto st = Ensure();
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), ::testing::HasSubstr("permission denied"));
  }
  {
    // A lookup failure other than "missing" creates nothing.
    files::ScopedFaultHook hook([&](files::Op op, const std::string& p) {
      return op == files::Op::Stat && p == path_ ? EACCES : 0;
    });
    ASSERT_TRUE(Ensure());
  }
  EXPECT_FALSE(files::Exists(path_));
  EXPECT_EQ(err_.str(), "");
}

}  // namespace
}  // namespace nuvra::cmd
