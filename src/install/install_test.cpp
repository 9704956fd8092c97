// The per-user install in a scratch home: the folders, the copy through a
// temporary file, and the link in ~/.local/bin in each state it can be in.
#include "install/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>

#include "base/files.h"
#include "base/test_util.h"

namespace nuvra::install {
namespace {

namespace files = base::files;
using ::testing::HasSubstr;

// Sets an environment variable for the object's lifetime. On destruction it restores the earlier
// value, or unsets the variable if it had none.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    // The previous value is copied now, because the pointer getenv returns may not survive the
    // following setenv.
    if (const char* v = getenv(name_.c_str())) previous_ = v;
    setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (previous_)
      setenv(name_.c_str(), previous_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (auto* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  // Sorted, because readdir order is unspecified and the tests compare the list exactly.
  std::sort(out.begin(), out.end());
  return out;
}

class InstallTest : public ::testing::Test {
 protected:
  // dir_ is declared before the three variables, so it is constructed first and Sub is usable
  // here. It is also destroyed last, after the variables are restored.
  InstallTest()
      : home_("HOME", dir_.Sub("home")),
        data_("XDG_DATA_HOME", dir_.Sub("data")),
        config_("XDG_CONFIG_HOME", dir_.Sub("config")) {
    (void)files::MkdirAll(dir_.Sub("home"));
    (void)files::WriteFile(source(), "new program", 0755);
  }
  // The source executable's content is "new program", written by the constructor.
  std::string source() const { return dir_.Sub("build-riverave"); }
  std::string installed() const { return dir_.Sub("data/nuvra-mcp-server/riverave"); }
  std::string link() const { return dir_.Sub("home/.local/bin/riverave"); }
  std::string readlink_(const std::string& p) const {
    char buf[4096];
    // An empty string stands for "no link or unreadable", which the tests compare against.
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
  }

  base::testing::TempDir dir_;
  ScopedEnv home_, data_, config_;
};

TEST_F(InstallTest, Folders) {
  EXPECT_EQ(*Directory(), dir_.Sub("data/nuvra-mcp-server"));
  EXPECT_EQ(*ConfigDirectory(), dir_.Sub("config/nuvra-mcp-server"));
  {
    // Without XDG folders the home folder's standard places stand in.
    ScopedEnv d("XDG_DATA_HOME", ""), c("XDG_CONFIG_HOME", "");
    // Empty XDG values are treated like unset ones, so the home folder's standard places are used.
    EXPECT_EQ(*Directory(), dir_.Sub("home/.local/share/nuvra-mcp-server"));
    EXPECT_EQ(*ConfigDirectory(), dir_.Sub("home/.config/nuvra-mcp-server"));
  }
  EXPECT_TRUE(samePath("/a/./b//c/", "/a/b/c"));
  EXPECT_TRUE(samePath("/a/x/../b", "/a/b"));
  // The comparison is purely lexical and case-sensitive.
  EXPECT_FALSE(samePath("/a/B", "/a/b"));
}

TEST_F(InstallTest, IsInstalledExecutable) {
  ASSERT_TRUE(Install(source()));
  EXPECT_TRUE(IsInstalledExecutable(installed()));
  // Any name directly in the program folder counts, even a file that does not exist.
  EXPECT_TRUE(IsInstalledExecutable(dir_.Sub("data/nuvra-mcp-server/./other")));
  // The build output lies outside the program folder.
  EXPECT_FALSE(IsInstalledExecutable(source()));
  // The data folder reached through a link is the same file.
  ASSERT_EQ(::symlink(dir_.Sub("data").c_str(), dir_.Sub("alias").c_str()), 0);
  EXPECT_TRUE(IsInstalledExecutable(dir_.Sub("alias/nuvra-mcp-server/riverave")));
}

// Install then uninstall over every state the link's place can be in.
TEST_F(InstallTest, LinkStates) {
  enum class Setup { Absent, OursDangling, ForeignFile, ForeignLink };
  struct Case {
    const char* name;
    Setup setup;
    bool install_ok, path_changed, uninstall_removed;
  };
  const Case cases[] = {
      {"absent", Setup::Absent, true, true, true},
      {"ours, dangling until installed", Setup::OursDangling, true, false, true},
      {"foreign file", Setup::ForeignFile, false, false, false},
      {"foreign link", Setup::ForeignLink, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own scratch home and variables that shadow the fixture's, so one case's
    // link cannot leak into the next.
    base::testing::TempDir fresh;
    ScopedEnv h("HOME", fresh.Sub("home")), d("XDG_DATA_HOME", fresh.Sub("data")),
        cf("XDG_CONFIG_HOME", fresh.Sub("config"));
    const std::string link = fresh.Sub("home/.local/bin/riverave");
    const std::string installed = fresh.Sub("data/nuvra-mcp-server/riverave");
    (void)files::MkdirAll(fresh.Sub("home"));
    // In the absent case ~/.local/bin is not created, so addUserPath has to create it itself.
    if (c.setup != Setup::Absent) {
      ASSERT_TRUE(files::MkdirAll(fresh.Sub("home/.local/bin")));
    }
    if (c.setup == Setup::OursDangling) {
      // The link points at the installed path before the program exists there. Install must accept
      // it as already made, so path_changed is false.
      ASSERT_EQ(::symlink(installed.c_str(), link.c_str()), 0);
    }
    if (c.setup == Setup::ForeignFile) {
      ASSERT_TRUE(files::WriteFile(link, "someone else's", 0755));
    }
    if (c.setup == Setup::ForeignLink) {
      ASSERT_EQ(::symlink("/usr/bin/true", link.c_str()), 0);
    }

    auto r = Install(source());
    ASSERT_EQ(static_cast<bool>(r), c.install_ok) << (r ? "" : r.error().message());
    if (r) {
      EXPECT_EQ(r->path_changed, c.path_changed);
      EXPECT_EQ(r->executable, installed);
      EXPECT_EQ(r->link, link);
      EXPECT_EQ(readlink_(link), installed);
      EXPECT_EQ(*files::ReadFile(installed), "new program");
      EXPECT_EQ(files::Stat(installed)->mode & 0777, 0755u);
      EXPECT_EQ(*UserPath(), installed);
      EXPECT_TRUE(files::Exists(fresh.Sub("config/nuvra-mcp-server")));
    } else {
      // In the foreign cases the copy has already happened before the link check fails.
      EXPECT_EQ(r.error().message(), link + " exists and is not a link to " + installed);
    }
    auto u = Uninstall();
    ASSERT_TRUE(u);
    EXPECT_EQ(*u, c.uninstall_removed);
    // Only our link ever goes; the installed program and anything foreign stay.
    EXPECT_EQ(files::Lstat(link).has_value(), !c.uninstall_removed);
    if (c.setup == Setup::ForeignFile) {
      EXPECT_EQ(*files::ReadFile(link), "someone else's");
    }
    if (c.setup == Setup::ForeignLink) {
      EXPECT_EQ(readlink_(link), "/usr/bin/true");
    }
    // The installed program survives uninstall in every successful case.
    if (c.install_ok) {
      EXPECT_TRUE(files::Exists(installed));
    }
  }
}

TEST_F(InstallTest, DanglingLinkOfOursIsKeptAndRemoved) {
  (void)files::MkdirAll(dir_.Sub("home/.local/bin"));
  ASSERT_EQ(::symlink(installed().c_str(), link().c_str()), 0);
  // The program is gone but the link still names its place: it is ours.
  EXPECT_EQ(*UserPath(), installed());
  auto u = Uninstall();
  ASSERT_TRUE(u);
  EXPECT_TRUE(*u);
  // Lstat, not Exists, because a following check would fail on the dangling link anyway.
  EXPECT_FALSE(files::Lstat(link()));
  // Nothing at all: nothing removed.
  EXPECT_FALSE(*Uninstall());
  EXPECT_EQ(*UserPath(), "");
}

TEST_F(InstallTest, FromTheInstalledPathNothingIsCopied) {
  ASSERT_TRUE(Install(source()));
  auto before = files::Stat(installed());
  int writes = 0;
  // The hook only counts operations. Returning 0 lets each one proceed.
  files::ScopedFaultHook hook([&](files::Op op, const std::string&) {
    if (op == files::Op::Create || op == files::Op::Write) ++writes;
    return 0;
  });
  auto r = Install(installed());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->path_changed);
  EXPECT_EQ(writes, 0);
  // An unchanged file identity shows the file was not replaced by a rename.
  EXPECT_EQ(files::Stat(installed())->id, before->id);
}

TEST_F(InstallTest, FailedCopyKeepsTheOldProgram) {
  ASSERT_TRUE(Install(source()));
  ASSERT_TRUE(files::WriteFile(source(), "newer program that is longer", 0755));
  // Each step of the atomic write fails in turn.
  for (files::Op failing : {files::Op::Write, files::Op::Sync, files::Op::Rename}) {
    SCOPED_TRACE(files::OpName(failing));
    files::ScopedFaultHook hook([&](files::Op op, const std::string& p) {
      // Only paths containing the program folder fail, so reading the source still succeeds and
      // the error comes from the write side.
      return op == failing && p.find("nuvra-mcp-server") != std::string::npos ? ENOSPC : 0;
    });
    auto r = Install(source());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("write " + installed() + ": "));
    EXPECT_EQ(*files::ReadFile(installed()), "new program");
  }
  // No temporary file is left beside it.
  EXPECT_THAT(ListDir(dir_.Sub("data/nuvra-mcp-server")),
              ::testing::ElementsAre("riverave"));
  // A missing source fails on the read, before anything is written.
  auto read = Install(dir_.Sub("missing"));
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().message(), HasSubstr("read " + dir_.Sub("missing") + ": "));
}

TEST_F(InstallTest, RunningProgramIsReplaced) {
  // Writing into an executable that runs fails (text file busy); renaming
  // over it does not.
  ASSERT_TRUE(files::WriteFile(source(), *files::ReadFile("/bin/sleep"), 0755));
  ASSERT_TRUE(Install(source()));
  pid_t pid = fork();
  if (pid == 0) {
    execl(installed().c_str(), "sleep", "5", nullptr);
    _exit(127);
  }
  // Wait until the child runs the installed file.
  for (int i = 0; i < 500; ++i) {
    char buf[4096];
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
    if (n > 0 && std::string(buf, static_cast<std::size_t>(n)).find("nuvra-mcp-server") != std::string::npos) break;
    usleep(10000);
  }
  ASSERT_TRUE(files::WriteFile(source(), "replacement", 0755));
  auto r = Install(source());
  // The child is killed and reaped before the assertion, so a failed install cannot leave it
  // running.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*files::ReadFile(installed()), "replacement");
}

TEST(PathEntries, Table) {
  // The entry's trailing slash is cleaned away before comparison.
  EXPECT_TRUE(PathHasEntry("/usr/bin:/root/.local/bin/:/bin", "/root/.local/bin"));
  EXPECT_FALSE(PathHasEntry("/usr/bin:/bin", "/root/.local/bin"));
  // An empty PATH has no entries to match.
  EXPECT_FALSE(PathHasEntry("", "/root/.local/bin"));
}

}  // namespace
}  // namespace nuvra::install
