/*
 * Checks the two text tests against a table, then the whole shell choice against a scratch folder
 * put on PATH. The fixture saves PATH and NUVRA_BASH, points PATH at the folder and aims both
 * fallbacks at names inside it. Each case then decides which shells exist by creating small
 * executable scripts, and TearDown restores all three settings.
 */
#include "shellx/shell_choice.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "base/test_util.h"

namespace nuvra::shellx {
namespace {

// Each row gives a command and whether each test should fire. A line break before a cmdlet makes
// both fire.
TEST(ShellChoiceTest, CommandTests) {
  struct Case {
    const char* command;
    bool powershell;
    bool bash;
  } cases[] = {
      {"Get-ChildItem -Recurse", true, false},
      {"ls | select-object -First 3", true, false},
      {"echo a;  Start-Sleep 1", true, false},
      {"echo a\nWrite-Output b", true, true},
      {"  Get-Process  ", true, false},
      {"npm run start-server", false, false},
      {"echo Get-Item", false, false},
      {"echo 'a b'", false, true},
      {" \t./build.sh", false, true},
      {"../tools/run", false, true},
      {"cat <<EOF\nx\nEOF", false, true},
      {"echo $(date)", false, true},
      {"ls -la", false, false},
      {"echo .x/y", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NeedsPowerShell(c.command), c.powershell) << c.command;
    EXPECT_EQ(NeedsBash(c.command), c.bash) << c.command;
  }
}

// Points PATH, NUVRA_BASH and the fallbacks at a scratch folder and puts
// them back afterwards.
class ChooserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = getenv("PATH")) path_ = p;
    if (const char* b = getenv("NUVRA_BASH")) bashEnv_ = b;
    setenv("PATH", dir_.path().c_str(), 1);
    unsetenv("NUVRA_BASH");
    // The fallbacks point into the scratch folder, so the real /bin/bash and /bin/sh never answer;
    // they exist only when a case creates them.
    old_ = SetShellFallbacksForTest({dir_.Sub("bin-bash"), dir_.Sub("bin-sh")});
  }
  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    if (bashEnv_) {
      setenv("NUVRA_BASH", bashEnv_->c_str(), 1);
    } else {
      unsetenv("NUVRA_BASH");
    }
    SetShellFallbacksForTest(old_);
  }
  std::string Tool(const std::string& name) {
    const std::string p = dir_.Sub(name);
    // A shebang line with mode 0755 is enough to make an executable file for PATH lookup.
    std::ofstream(p) << "#!/bin/sh\n";
    chmod(p.c_str(), 0755);
    return p;
  }

  base::testing::TempDir dir_;
  std::string path_;
  std::optional<std::string> bashEnv_;
  ShellFallbacks old_;
};

TEST_F(ChooserTest, SessionChooserTable) {
  const std::string folder = dir_.Sub("folder");
  mkdir(folder.c_str(), 0755);
  struct Case {
    const char* name;
    std::vector<const char*> tools;  // made in the PATH folder
    const char* nuvraBash;           // relative to the folder, or null
    const char* command;
    std::string shell;               // relative to the folder
    const char* sw;
  } cases[] = {
      {"bash on PATH", {"bash"}, nullptr, "ls", "bash", "-c"},
      {"PowerShell prefers pwsh", {"bash", "pwsh", "powershell"}, nullptr, "Get-ChildItem", "pwsh", "-Command"},
      {"powershell when no pwsh", {"bash", "powershell"}, nullptr, "Get-ChildItem", "powershell", "-Command"},
      {"PowerShell absent goes to the default", {"bash"}, nullptr, "Get-ChildItem 'x'", "bash", "-c"},
      {"fallback bash", {"bin-bash"}, nullptr, "ls", "bin-bash", "-c"},
      {"sh only without bash", {}, nullptr, "echo 'x'", "bin-sh", "-c"},
      {"NUVRA_BASH file", {"bash", "mybash"}, "mybash", "ls", "mybash", "-c"},
      {"NUVRA_BASH folder ignored", {"bash"}, "folder", "ls", "bash", "-c"},
      {"NUVRA_BASH missing ignored", {"bash"}, "absent", "ls", "bash", "-c"},
  };
  for (const auto& c : cases) {
    // Each case first removes every tool an earlier case may have made. bin-sh is never created,
    // yet the sh fallback is still returned by name without any existence check.
    for (const char* t : {"bash", "pwsh", "powershell", "mybash", "bin-bash"}) unlink(dir_.Sub(t).c_str());
    for (const char* t : c.tools) Tool(t);
    if (c.nuvraBash) {
      setenv("NUVRA_BASH", dir_.Sub(c.nuvraBash).c_str(), 1);
    } else {
      unsetenv("NUVRA_BASH");
    }
    // The expected shell is the full path in the scratch folder, with its single switch.
    const ShellChoice want{dir_.Sub(c.shell), {c.sw}};
    EXPECT_EQ(resolveShellFor(c.command), want) << c.name;
  }
}

}  // namespace
}  // namespace nuvra::shellx
