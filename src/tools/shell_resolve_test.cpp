/*
 * Checks the one-shot shell chooser and its helpers against a scratch folder of fake executables.
 * Each fixture test points PATH at the folder, clears NUVRA_BASH and replaces the shell fallbacks
 * with paths that do not exist, so only the files a case creates can resolve. SetUp saves all
 * three and TearDown restores them, and Tools rebuilds the folder's shell files before each case.
 */
#include "tools/shell_resolve.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "base/test_util.h"
#include "shellx/shell_choice.h"

namespace nuvra::tools {
namespace {

using Args = std::vector<std::string>;

// Each row fixes the switch list buildShellArgs returns for one spelling of a shell, so the path
// form and letter case that decide the switches are recorded here.
TEST(BuildShellArgsTest, SwitchesByShell) {
  struct Case {
    const char* shell;
    Args want;
  } cases[] = {
      {"/usr/bin/bash", {"-c", "x y"}},
      {"/opt/microsoft/powershell/7/pwsh", {"-Command", "x y"}},
      {"PWSH.EXE", {"-Command", "x y"}},
      {"powershell", {"-c", "x y"}},
      {"C:\\Windows\\System32\\CMD.EXE", {"/d", "/s", "/c", "x y"}},
      {"C:/Windows/System32/cmd.exe", {"-c", "x y"}},
      {"sh", {"-c", "x y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(buildShellArgs(c.shell, "x y"), c.want) << c.shell;
}

// PATH and NUVRA_BASH point at a scratch folder of fake shells.
class OneShotChooserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = getenv("PATH")) path_ = p;
    if (const char* b = getenv("NUVRA_BASH")) bashEnv_ = b;
    setenv("PATH", dir_.path().c_str(), 1);
    unsetenv("NUVRA_BASH");
    // The fallbacks name files in the scratch folder that are never created, so a shell installed
    // on the machine cannot satisfy a case; the previous fallbacks are kept for TearDown.
    old_ = shellx::SetShellFallbacksForTest({dir_.Sub("no-bin-bash"), dir_.Sub("no-bin-sh")});
  }
  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    if (bashEnv_) {
      setenv("NUVRA_BASH", bashEnv_->c_str(), 1);
    } else {
      unsetenv("NUVRA_BASH");
    }
    shellx::SetShellFallbacksForTest(old_);
  }
  void Tools(const std::vector<const char*>& names) {
    // Every name any case uses is removed first, so each case sees exactly its own list of tools
    // whatever the case before it created.
    for (const char* t : {"bash", "sh", "pwsh", "powershell", "mybash"}) unlink(dir_.Sub(t).c_str());
    for (const char* n : names) {
      // Each fake shell is a one-line script, made executable with mode 0755.
      std::ofstream(dir_.Sub(n)) << "#!/bin/sh\n";
      chmod(dir_.Sub(n).c_str(), 0755);
    }
  }

  base::testing::TempDir dir_;
  std::string path_;
  std::optional<std::string> bashEnv_;
  shellx::ShellFallbacks old_;
};

TEST_F(OneShotChooserTest, ChooserTable) {
  struct Case {
    const char* name;
    std::vector<const char*> tools;
    const char* nuvraBash;  // in the folder, or null
    const char* shell;
    const char* command;
    std::string want;       // "@x" = the folder's x
  } cases[] = {
      {"default is bash", {"bash", "sh", "pwsh"}, nullptr, "", "ls", "@bash"},
      {"sh without bash", {"sh", "pwsh"}, nullptr, "", "ls", "@sh"},
      {"NUVRA_BASH first", {"bash", "mybash"}, "mybash", "", "ls", "@mybash"},
      {"named shell wins over the text", {"bash", "pwsh"}, nullptr, "bash", "Get-ChildItem", "@bash"},
      {"named pwsh resolves", {"bash", "pwsh"}, nullptr, "pwsh", "ls", "@pwsh"},
      {"unresolved name stays", {"bash"}, nullptr, "powershell", "ls", "powershell"},
      {"missing path stays", {"bash"}, nullptr, "/no/such/shell", "ls", "/no/such/shell"},
      {"a named shell is one file name", {"bash"}, nullptr, "bash -x", "ls", "bash -x"},
      {"PowerShell text prefers pwsh", {"bash", "pwsh", "powershell"}, nullptr, "", "Get-Item x", "@pwsh"},
      {"then powershell", {"bash", "powershell"}, nullptr, "", "Get-Item x", "@powershell"},
      {"PowerShell text without it", {"bash"}, nullptr, "", "Get-Item 'x'", "@bash"},
      {"bash text without bash", {"sh"}, nullptr, "", "echo 'x'", "@sh"},
      {"nothing installed", {}, nullptr, "", "ls", "bash"},
  };
  for (const auto& c : cases) {
    Tools(c.tools);
    if (c.nuvraBash) {
      setenv("NUVRA_BASH", dir_.Sub(c.nuvraBash).c_str(), 1);
    } else {
      unsetenv("NUVRA_BASH");
    }
    // A want starting with '@' is rewritten to a scratch path, e.g. "@pwsh" becomes the folder
    // joined with "pwsh"; other wants, as in the unresolved cases, are compared as written.
    const std::string want = c.want.starts_with("@") ? dir_.Sub(c.want.substr(1)) : c.want;
    EXPECT_EQ(resolveShellFor(c.shell, c.command), want) << c.name;
  }
}

TEST_F(OneShotChooserTest, CandidatesAndDetection) {
  Tools({"bash", "pwsh"});
  setenv("NUVRA_BASH", dir_.Sub("bash").c_str(), 1);
  // With NUVRA_BASH set, its value comes before the three fixed names, even when it names the same
  // file as "bash".
  EXPECT_EQ(platformShellCandidates(), (Args{dir_.Sub("bash"), "bash", "sh", "pwsh"}));
  // Two candidates naming one file both appear.
  EXPECT_EQ(detectAvailableShells(), (Args{dir_.Sub("bash"), dir_.Sub("bash"), dir_.Sub("pwsh")}));
  unsetenv("NUVRA_BASH");
  Tools({});
  EXPECT_EQ(platformShellCandidates(), (Args{"bash", "sh", "pwsh"}));
  EXPECT_TRUE(detectAvailableShells().empty());
  // A path with a separator passes when it exists, a folder too.
  EXPECT_EQ(resolveShellPath(dir_.path()), dir_.path());
  EXPECT_EQ(resolveShellPath(dir_.Sub("absent")), std::nullopt);
}

}  // namespace
}  // namespace nuvra::tools
