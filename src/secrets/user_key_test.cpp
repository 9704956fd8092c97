/*
 * Tests where the user key lives and how it is created and checked, each in a temporary
 * configuration folder from ScopedConfigHome. The path test switches XDG_CONFIG_HOME and HOME by
 * hand and restores HOME afterwards. The key tests create the key with LoadOrCreateUserKey, then
 * check modes, race eight threads, or spoil the file so ReadUserKey refuses it.
 */
#include "secrets/user_key.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/test_util.h"
#include "secrets/test_env.h"

namespace nuvra::secrets {
namespace {

using ::testing::ElementsAre;

TEST(UserKey, LivesInTheUsersConfigFolder) {
  testing::ScopedConfigHome home;
  EXPECT_EQ(UserKeyPath(), home.path() + "/riverave/protect.key");
}

// The path is kept between calls only for the environment it came from:
// each change of either variable, back and forth, gives the new place.
TEST(UserKey, PathFollowsTheEnvironment) {
  testing::ScopedConfigHome config;
  const char* old_home = getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  struct Step {
    const char* xdg;  // nullptr: unset
    const char* home;
    std::string want;
  };
  // The steps switch between a and b and back, then unset XDG_CONFIG_HOME, which falls back to
  // HOME/.config. A relative XDG_CONFIG_HOME is ignored like an unset one, and changing HOME alone
  // must also give a new path.
  const std::string a = config.path() + "/a", b = config.path() + "/b";
  const Step steps[] = {
      {a.c_str(), "/h1", a + "/riverave/protect.key"},
      {b.c_str(), "/h1", b + "/riverave/protect.key"},
      {a.c_str(), "/h1", a + "/riverave/protect.key"},
      {nullptr, "/h1", "/h1/.config/riverave/protect.key"},
      {nullptr, "/h2", "/h2/.config/riverave/protect.key"},
      {"relative", "/h2", "/h2/.config/riverave/protect.key"},
      {"relative", "/h1", "/h1/.config/riverave/protect.key"},
      {a.c_str(), "/h1", a + "/riverave/protect.key"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.xdg ? s.xdg : "(unset)") + " " + s.home);
    if (s.xdg)
      setenv("XDG_CONFIG_HOME", s.xdg, 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", s.home, 1);
    EXPECT_EQ(UserKeyPath(), s.want);
    // The second call may be answered from the per-thread memo, so it must agree with the first.
    EXPECT_EQ(UserKeyPath(), s.want);
  }
  // ScopedConfigHome restores only XDG_CONFIG_HOME, so HOME is put back here.
  if (old_home)
    setenv("HOME", saved_home.c_str(), 1);
  else
    unsetenv("HOME");
}

TEST(UserKey, CreatedPrivateOnceAndThenReused) {
  testing::ScopedConfigHome home;
  const std::string path = UserKeyPath();
  auto first = LoadOrCreateUserKey(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->size(), kUserKeySize);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The key file is 0600 and its folder 0700, giving nothing to group or others.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((home.path() + "/riverave").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Later calls read the existing key rather than making another.
  EXPECT_EQ(LoadOrCreateUserKey(path).value(), *first);
  EXPECT_EQ(ReadUserKey(path).value(), *first);
}

TEST(UserKey, RacingCreatorsEndWithOneKey) {
  testing::ScopedConfigHome home;
  const std::string path = UserKeyPath();
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  for (auto& k : keys) {
    // Eight threads create the key at once. Rename without replacing lets one temporary file land,
    // and the others read that key. An error string would show as a mismatch below.
    threads.emplace_back([&k, &path] {
      auto r = LoadOrCreateUserKey(path);
      k = r ? *r : "error: " + r.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_EQ(keys[0].size(), kUserKeySize);
  std::vector<std::string> names;
  if (DIR* d = opendir((home.path() + "/riverave").c_str())) {
    while (auto* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  // Each thread that lost the race removes its temporary file, so only the key remains.
  EXPECT_THAT(names, ElementsAre("protect.key"));  // no temporary file left
}

TEST(UserKey, RefusesKeyFilesOthersCouldHaveTouched) {
  testing::ScopedConfigHome home;
  const std::string path = UserKeyPath();
  ASSERT_TRUE(LoadOrCreateUserKey(path).has_value());
  const std::string good = base::files::ReadFile(path).value();

  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string want;
  } cases[] = {
      {"group readable", [&] { ::chmod(path.c_str(), 0640); },
       "key file " + path + " has mode 0640; only its owner may have access"},
      {"other user's", [&] { ASSERT_EQ(::chown(path.c_str(), 4242, ::getegid()), 0); },
       "key file " + path + " belongs to uid 4242, not to the current user (uid " +
           std::to_string(::geteuid()) + ")"},
      {"wrong size", [&] { ASSERT_TRUE(base::files::WriteFile(path, "short", 0600)); },
       "key file " + path + " holds 5 bytes, not 32"},
      {"symbolic link",
       [&] {
         ASSERT_TRUE(base::files::WriteFile(home.path() + "/elsewhere", good, 0600));
         ::unlink(path.c_str());
         // The link points at a good copy of the key, so only O_NOFOLLOW makes the open fail, with
         // ELOOP.
         ASSERT_EQ(::symlink((home.path() + "/elsewhere").c_str(), path.c_str()), 0);
       },
       "open " + path + ": too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    ::unlink(path.c_str());
    // Each case starts from an intact 0600 copy, created exclusively after the previous case's
    // file is removed.
    ASSERT_TRUE(base::files::CreateExclusive(path, good, 0600));
    c.spoil();
    auto r = ReadUserKey(path);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    // A spoiled key is never silently replaced either.
    auto again = LoadOrCreateUserKey(path);
    ASSERT_FALSE(again.has_value()) << c.name;
  }
}

}  // namespace
}  // namespace nuvra::secrets
