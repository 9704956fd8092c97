/*
 * Tests the colour check and the desktop opener. ScopedEnv sets or unsets one environment variable
 * and restores its earlier state on destruction, so each case's TERM or PATH change stays local.
 * The colour test compares a pseudo-terminal with a pipe. The opener tests run with no xdg-open on
 * PATH, then with a shell script of that name, and then with SetOpenerForTesting swapped in and
 * restored.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_util.h"

namespace nuvra::platform {
namespace {

// Sets an environment variable for the scope, restoring the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into old_ before setenv or unsetenv run, because those calls may
    // overwrite the storage getenv pointed to.
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

TEST(ConsoleTest, ColourNeedsTerminalAndUsefulTerm) {
  // The master is granted and unlocked so its slave side can be opened as tty; O_NOCTTY keeps the
  // slave from becoming the controlling terminal.
  int pty = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0);
  ASSERT_EQ(grantpt(pty), 0);
  ASSERT_EQ(unlockpt(pty), 0);
  int tty = open(ptsname(pty), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);

  struct Case {
    const char* term;  // nullptr: unset
    bool on_tty;
  } cases[] = {{"xterm-256color", true}, {"dumb", false}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    ScopedEnv env("TERM", c.term);
    EXPECT_EQ(ConsoleSupportsColor(tty), c.on_tty) << (c.term ? c.term : "(unset)");
    // This is checked under every TERM value, because a pipe fails isatty whatever TERM says.
    EXPECT_FALSE(ConsoleSupportsColor(fds[1])) << "a pipe is never a colour console";
  }
  close(fds[0]);
  close(fds[1]);
  close(tty);
  close(pty);
}

TEST(ConsoleTest, OpenInDesktopRunsXdgOpenOrSaysItIsMissing) {
  base::testing::TempDir tmp;
  {
    // PATH holds only the temporary folder, so no xdg-open can be found.
    ScopedEnv path("PATH", tmp.path().c_str());
    auto r = OpenInDesktop("/some/where");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "open /some/where: xdg-open not found");
  }

  const std::string marker = tmp.Sub("opened");
  // The script writes its first argument to a .tmp file and then renames it, so the marker appears
  // only once it holds the full text.
  ASSERT_TRUE(base::files::WriteFile(tmp.Sub("xdg-open"),
                                     "#!/bin/sh\nprintf '%s' \"$1\" > " + marker + ".tmp && mv " + marker +
                                         ".tmp " + marker + "\n",
                                     0755)
                  .has_value());
  {
    // /usr/bin and /bin stay on PATH so the script's sh and mv are found.
    ScopedEnv path("PATH", (tmp.path() + ":/usr/bin:/bin").c_str());
    ASSERT_TRUE(OpenInDesktop("https://example.test/a b").has_value());
  }
  // The child is reaped on a detached thread, so this waits up to 1000 × 5 ms = 5 s for the
  // marker.
  for (int i = 0; i < 1000 && !base::files::Exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto got = base::files::ReadFile(marker);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "https://example.test/a b");
}

std::string g_seen;
base::Status FakeOpener(const std::string& target) {
  g_seen = target;
  return base::Ok();
}

TEST(ConsoleTest, OpenerIsReplaceable) {
  OpenerFn previous = SetOpenerForTesting(&FakeOpener);
  EXPECT_TRUE(OpenInDesktop("/w").has_value());
  EXPECT_EQ(g_seen, "/w");
  EXPECT_EQ(SetOpenerForTesting(previous), &FakeOpener);
}

}  // namespace
}  // namespace nuvra::platform
