/*
 * Checks the path module against expected answers. Table-driven cases cover the lexical rules,
 * including backslashes and drive prefixes. The remaining tests touch the system: Abs and
 * EvalSymlinks in a temporary folder, EvalSymlinks compared with realpath over many kinds of
 * entry, the user folders under changed environment variables, and ExecutablePath. Tests that
 * change the working folder or the environment put them back before anything can return early.
 */
#include "platform/paths.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_util.h"

namespace nuvra::platform {
namespace {

TEST(PathsTest, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"a/b/../c", "a/c"},
      {"a//b///c/", "a/b/c"},
      {"/../x", "/x"},
      {"../../a/..", "../.."},
      {"a/../..", ".."},
      {"/", "/"},
      {"./a/./b/.", "a/b"},
      {"a\\b\\..\\c", "a/c"},
      {"\\\\srv\\share", "/srv/share"},
      {"C:\\x\\..\\y", "C:/y"},
      {"C:/..", "C:/"},
      {"C:", "C:"},
      {"...", "..."},
  };
  // Backslashes turn into slashes first, so "\\srv\share" cleans to "/srv/share". "C:" has no
  // separator and stays an ordinary name, and so does "...".
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(PathsTest, IsAbs) {
  struct Case {
    const char* in;
    bool want;
  } cases[] = {
      {"/x", true},   {"\\x", true},  {"C:/x", true}, {"c:\\x", true}, {"C:", false},
      {"C:x", false}, {"x/y", false}, {"", false},    {"1:/x", false}, {"./x", false},
  };
  // A drive prefix needs a letter, ':' and a separator, so "1:/x", "C:" and "C:x" are all
  // relative.
  for (const auto& c : cases) EXPECT_EQ(IsAbs(c.in), c.want) << c.in;
}

TEST(PathsTest, JoinDirBaseExt) {
  EXPECT_EQ(Join("a", "b"), "a/b");
  // The parts are joined as "/a//../b" before cleaning, and cleaning removes "a".
  EXPECT_EQ(Join("/a/", "../b"), "/b");
  EXPECT_EQ(Join("", "b"), "b");
  // When every part is empty the result is "", not Clean's ".".
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join({"a", "", "b\\c"}), "a/b/c");

  EXPECT_EQ(Dir("/a/b"), "/a");
  EXPECT_EQ(Dir("/a"), "/");
  EXPECT_EQ(Dir("a"), ".");
  EXPECT_EQ(Dir(""), ".");
  EXPECT_EQ(Dir("a\\b\\c"), "a/b");
  EXPECT_EQ(Dir("C:/a"), "C:/");

  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Base("/"), "/");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Base("a\\b.txt"), "b.txt");

  EXPECT_EQ(Ext("a/b.tar.gz"), ".gz");
  EXPECT_EQ(Ext("a.d/b"), "");
  EXPECT_EQ(Ext("a.d\\b"), "");
  // A trailing dot on its own counts as the extension.
  EXPECT_EQ(Ext("x."), ".");
}

TEST(PathsTest, Rel) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: error
  } cases[] = {
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/a/b", "/a/x", "../x"},
      {"/a/b/c", "/a", "../.."},
      {"/", "/a", "a"},
      {"a", "a/b", "b"},
      {".", "a", "a"},
      {"a\\b", "a/b/c", "c"},
      {"/a", "b", nullptr},
      {"..", "a", nullptr},
      {"C:/a", "/a", nullptr},
      {"C:/a", "D:/a", nullptr},
      {"/A", "/a", "../a"},  // exact comparison: different names
  };
  // A null want marks pairs with no relative path: mixed rootedness, a base starting with "..", or
  // differing drives.
  for (const auto& c : cases) {
    auto got = Rel(c.base, c.target);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.base << " -> " << c.target;
      EXPECT_EQ(*got, c.want) << c.base << " -> " << c.target;
    } else {
      ASSERT_FALSE(got.has_value()) << c.base << " -> " << c.target << " gave " << *got;
    }
  }
  // The message names the target first and then the base.
  EXPECT_EQ(Rel("/a", "b").error().message(), "Rel: can't make b relative to /a");
}

TEST(PathsTest, IsWithinAndSamePath) {
  struct Case {
    const char* root;
    const char* child;
    bool want;
  } cases[] = {
      {"/w", "/w", true},
      {"/w", "/w/a/b", true},
      {"/w/", "/w/a", true},
      {"/w", "/w2", false},
      {"/w", "/w/../x", false},
      {"/w", "/w/a/../../w/b", true},
      {"/w", "\\w\\a", true},
      {"C:\\w", "C:/w/a", true},
      {"/W", "/w/a", false},
      {"/", "/anything", true},
      {"/w", "w/a", false},
      {"/w", "/w/..a", true},  // "..a" is an ordinary name
  };
  // Containment is decided by whole components, so "/w2" is outside "/w"; "/w/../x" cleans to
  // "/x", and letter case counts.
  for (const auto& c : cases) EXPECT_EQ(IsWithin(c.root, c.child), c.want) << c.root << " " << c.child;
  EXPECT_TRUE(SamePath("/a/./b/", "\\a\\b"));
  EXPECT_FALSE(SamePath("/a/B", "/a/b"));
}

TEST(PathsTest, AbsAndEvalSymlinks) {
  base::testing::TempDir tmp;
  // The temporary folder's path may itself go through links, so the expected values are built from
  // its resolved form.
  auto real_tmp = EvalSymlinks(tmp.path());
  ASSERT_TRUE(real_tmp.has_value());
  ASSERT_EQ(mkdir(tmp.Sub("real").c_str(), 0755), 0);
  ASSERT_EQ(symlink((*real_tmp + "/real").c_str(), tmp.Sub("link").c_str()), 0);

  auto resolved = EvalSymlinks(tmp.Sub("link"));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(*resolved, *real_tmp + "/real");
  auto missing = EvalSymlinks(tmp.Sub("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(base::kNotExist));

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  auto abs = Abs("x/../y");
  // A drive-letter path counts as absolute, so it is only cleaned.
  auto same = Abs("C:\\z");
  // The working folder is restored before any ASSERT can return, so a failure cannot leave the
  // process inside the temporary folder.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(abs.has_value());
  // getcwd gives the resolved folder, and "x/../y" cleans to "y".
  EXPECT_EQ(*abs, *real_tmp + "/y");
  EXPECT_EQ(*same, "C:/z");
}

// Every kind of entry gets realpath's answer: the same path, or a failure
// of the same kind; a FIFO is resolved without blocking.
TEST(PathsTest, EvalSymlinksAnswersAsRealpath) {
  base::testing::TempDir tmp;
  const std::string t = tmp.path();
  ASSERT_EQ(mkdir(tmp.Sub("d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(tmp.Sub("d/e").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(tmp.Sub("d/fifo").c_str(), 0644), 0);
  FILE* f = fopen(tmp.Sub("d/file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  ASSERT_EQ(symlink("d/e", tmp.Sub("rel").c_str()), 0);
  ASSERT_EQ(symlink((t + "/d/file").c_str(), tmp.Sub("abs").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", tmp.Sub("dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop2", tmp.Sub("loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", tmp.Sub("loop2").c_str()), 0);
  ASSERT_EQ(symlink("rel/..", tmp.Sub("up").c_str()), 0);
  // The cases span a folder, a FIFO, a file, relative and absolute links, dangling and looping
  // links, a missing entry, a file used as a folder, trailing slashes, a 5000-character name and
  // the empty string.
  const std::string cases[] = {
      t,           t + "/d",         t + "/d/fifo",   t + "/d/file",    t + "/rel",
      t + "/abs",  t + "/rel/../d",  t + "/up/file",  t + "/dangling",  t + "/loop1",
      t + "/nope", t + "/d/file/x",  t + "/d/file/",  t + "/rel/",      std::string(5000, 'a'),
      "",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.substr(0, 200));
    char* want = realpath(c.c_str(), nullptr);
    // errno is saved right after realpath, before any other call can change it.
    const int want_errno = errno;
    auto got = EvalSymlinks(c);
    if (want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, want);
      free(want);
    } else {
      ASSERT_FALSE(got.has_value());
      // A failure must carry realpath's errno in the "lstat <path>" text.
      EXPECT_EQ(got.error().message(), base::FromErrno(want_errno, "lstat", c).message());
    }
  }
}

TEST(PathsTest, UserFoldersFollowEnvironment) {
  struct Saved {
    const char* name;
    std::string value;
    bool set;
  };
  // The four variables are saved here and restored at the end; only EXPECTs run in between, so the
  // restore is always reached.
  std::vector<Saved> saved;
  for (const char* n : {"HOME", "TMPDIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
    const char* v = getenv(n);
    saved.push_back({n, v ? v : "", v != nullptr});
  }
  setenv("HOME", "/h", 1);
  setenv("TMPDIR", "/t", 1);
  setenv("XDG_DATA_HOME", "/d", 1);
  setenv("XDG_CONFIG_HOME", "relative", 1);  // ignored: not absolute
  EXPECT_EQ(HomeDir(), "/h");
  EXPECT_EQ(TempDir(), "/t");
  EXPECT_EQ(LocalDataDir(), "/d");
  // Because XDG_CONFIG_HOME is not absolute, the folder comes from HOME plus ".config".
  EXPECT_EQ(ConfigDir(), "/h/.config");
  unsetenv("TMPDIR");
  unsetenv("XDG_DATA_HOME");
  // Unset variables fall back to /tmp and to HOME plus ".local/share".
  EXPECT_EQ(TempDir(), "/tmp");
  EXPECT_EQ(LocalDataDir(), "/h/.local/share");
  for (const auto& s : saved) {
    if (s.set) {
      setenv(s.name, s.value.c_str(), 1);
    } else {
      unsetenv(s.name);
    }
  }
}

TEST(PathsTest, ExecutablePath) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(Base(*exe), "nuvra_platform_test");
  EXPECT_TRUE(IsAbs(*exe));
}

}  // namespace
}  // namespace nuvra::platform
