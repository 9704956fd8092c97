/*
 * Tests listing, globbing and the walker on a real temporary tree. The fixture builds two roots
 * and an outside folder, with links and a FIFO. Each test drives listWorkspaceFiles,
 * globWorkspaceFiles or processDirectory through a SandboxView, or through Deps where the data
 * folder matters. ScopedFaultHook watches or fails opens by path. This lets tests make one folder
 * unreadable, record which folders were entered, or swap a folder for a link as it is opened.
 */
#include "tools/workspace_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/test_util.h"
#include "config/manager.h"
#include "tools/deps.h"

namespace nuvra::tools {
namespace {

namespace files = base::files;

// Two roots: a holds sources, a link to a folder inside, a link to a folder
// outside, a link to a file and a FIFO; b repeats one path of a; a folder
// outside every root holds a secret.
class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_a = dir.Sub("ws/a");
    root_b = dir.Sub("ws/b");
    outside = dir.Sub("outside");
    for (const auto& d : {root_a + "/src/lib", root_a + "/src/test", root_a + "/docs", root_a + "/.git",
                          root_b + "/src", outside + "/deep"})
      ASSERT_TRUE(files::MkdirAll(d));
    for (const auto& f : {root_a + "/src/main.ts", root_a + "/src/lib/util.ts", root_a + "/src/test/x.ts",
                          root_a + "/docs/readme.md", root_a + "/.git/config.ts", root_a + "/top.ts",
                          root_b + "/src/main.ts", root_b + "/src/only_b.ts", outside + "/secret.ts",
                          outside + "/deep/secret.ts"})
      ASSERT_TRUE(files::WriteFile(f, "x"));
    // out_link points outside every root and src_link at a folder inside; the walker must enter
    // neither.
    ASSERT_EQ(symlink(outside.c_str(), (root_a + "/out_link").c_str()), 0);
    ASSERT_EQ(symlink((root_a + "/src").c_str(), (root_a + "/src_link").c_str()), 0);
    ASSERT_EQ(symlink((root_a + "/top.ts").c_str(), (root_a + "/docs/top_link.ts").c_str()), 0);
    // A FIFO named with .ts is neither a folder nor a link, so the glob only takes it after Stat
    // reports a non-folder.
    ASSERT_EQ(mkfifo((root_a + "/docs/pipe.ts").c_str(), 0644), 0);
  }

  // root_a is the workspace root, and extra adds more workspace folders. Outside access is denied
  // unless a test changes it.
  SandboxView View(std::vector<std::string> extra = {}) {
    SandboxView v;
    v.has_config = true;
    v.workspace_root = root_a;
    v.workspaces = std::move(extra);
    v.outside_access = "deny";
    return v;
  }

  std::vector<std::string> Glob(const SandboxView& v, std::vector<std::string> patterns,
                                std::vector<std::string> exclude = {}, int max = 0, std::string_view path = "") {
    auto r = globWorkspaceFiles(v, patterns, exclude, max, path);
    // A failed glob records a test failure and returns an empty list, so the comparison in the
    // caller still runs.
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->files : std::vector<std::string>{};
  }

  base::testing::TempDir dir;
  std::string root_a, root_b, outside;
};

TEST_F(ListingTest, RecursiveListingIsDepthFirstByteOrderAndSkipsLinkedFolders) {
  auto got = listWorkspaceFiles(View(), "", true);
  ASSERT_TRUE(got) << got.error().message();
  // Byte order puts ".git" first and "src" before "src_link", with each folder's contents directly
  // after it. The three links and the FIFO are all "file", and no linked folder's contents appear.
  const std::vector<fileEntry> want = {
      {".git", "directory"},       {".git/config.ts", "file"}, {"docs", "directory"},
      {"docs/pipe.ts", "file"},    {"docs/readme.md", "file"}, {"docs/top_link.ts", "file"},
      {"out_link", "file"},        {"src", "directory"},       {"src/lib", "directory"},
      {"src/lib/util.ts", "file"}, {"src/main.ts", "file"},    {"src/test", "directory"},
      {"src/test/x.ts", "file"},   {"src_link", "file"},       {"top.ts", "file"},
  };
  EXPECT_EQ(*got, want);
  auto flat = listWorkspaceFiles(View(), "src", false);
  ASSERT_TRUE(flat);
  EXPECT_EQ(*flat, (std::vector<fileEntry>{{"lib", "directory"}, {"main.ts", "file"}, {"test", "directory"}}));
}

TEST_F(ListingTest, ListingRootsAndErrors) {
  // "." with two roots: the first root's entries, then the second's.
  auto both = listWorkspaceFiles(View({root_b}), ".", false);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 7u);
  EXPECT_EQ(both->back(), (fileEntry{"src", "directory"}));

  auto file = listWorkspaceFiles(View(), "src/main.ts", false);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "not a directory: src/main.ts");

  auto out = listWorkspaceFiles(View(), outside, false);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("outside the workspace sandbox"), std::string::npos);

  SandboxView none;
  EXPECT_EQ(listWorkspaceFiles(none, "", false).error().message(), "No workspace folder is open");

  auto gone = View();
  gone.workspace_root = dir.Sub("ws/missing");
  auto missing = listWorkspaceFiles(gone, "", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), missingRootError(gone.workspace_root).message());
}

TEST_F(ListingTest, UnreadableSubfolderFailsTheWholeListing) {
  const std::string bad = root_a + "/src/lib";
  // Opening src/lib fails with EACCES, which the strict recursive listing turns into its error.
  files::ScopedFaultHook hook([&](files::Op op, const std::string& p) {
    return op == files::Op::Open && p == bad ? EACCES : 0;
  });
  auto got = listWorkspaceFiles(View(), "", true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "open " + bad + ": permission denied");
  // The glob passes over it.
  EXPECT_EQ(Glob(View(), {"**/*.ts"}).size(), 6u);
}

TEST_F(ListingTest, RecursiveListingPastTheLimitFails) {
  const std::string big = root_a + "/big";
  ASSERT_TRUE(files::MkdirAll(big));
  // i runs from 0 to 50000, creating limit + 1 files.
  for (std::size_t i = 0; i <= kListingLimit; ++i) {
    int fd = open((big + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  auto got = listWorkspaceFiles(View(), "big", true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "listing big has more than 50000 entries; list a subfolder or use find_files");
  // The empty path lists the root, which contains big, so it fails too and is reported as ".".
  auto all = listWorkspaceFiles(View(), "", true);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "listing . has more than 50000 entries; list a subfolder or use find_files");
  // A flat listing is not limited, and exactly the limit is still allowed.
  EXPECT_TRUE(listWorkspaceFiles(View(), "big", false));
  // Removing one file leaves exactly 50000 entries, which the limit still allows.
  ASSERT_TRUE(files::Remove(big + "/f0"));
  auto exact = processDirectory(big, true);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kListingLimit);
}

TEST_F(ListingTest, GlobMatchesWalkedFilesOnly) {
  auto v = View({root_b});
  // Links to folders are not entered; a link to a file and a FIFO are files.
  EXPECT_EQ(Glob(v, {"**/*.ts"}), (std::vector<std::string>{".git/config.ts", "docs/pipe.ts", "docs/top_link.ts",
                                                             "src/lib/util.ts", "src/main.ts", "src/test/x.ts",
                                                             "top.ts", "src/only_b.ts"}));
  EXPECT_EQ(Glob(v, {"src"}), std::vector<std::string>{});  // a folder is never listed
  // Linked folders are never entered, and relative or absolute patterns that leave the root match
  // nothing.
  EXPECT_EQ(Glob(v, {"src_link/*.ts", "out_link/**", "../outside/*", outside + "/*", "/etc/*"}),
            std::vector<std::string>{});
  EXPECT_EQ(Glob(v, {"[bad", "top.ts"}), std::vector<std::string>{"top.ts"});  // malformed: skipped
  // Pattern order first, each path once.
  EXPECT_EQ(Glob(v, {"top.ts", "*.ts", "src/main.ts"}), (std::vector<std::string>{"top.ts", "src/main.ts"}));
}

TEST_F(ListingTest, GlobUnderAPathUsesItsPrefixAndRelativeExcludes) {
  auto v = View();
  EXPECT_EQ(Glob(v, {"**/*.ts"}, {"test/**"}, 0, "src"),
            (std::vector<std::string>{"src/lib/util.ts", "src/main.ts"}));
  // Backslashes in patterns and excludes, and a trailing '/' in the path, are normalised to the
  // same result.
  EXPECT_EQ(Glob(v, {"**\\*.ts"}, {"src\\lib\\*"}, 0, "src/"),
            (std::vector<std::string>{"src/main.ts", "src/test/x.ts"}));
  auto refused = globWorkspaceFiles(v, {"*"}, {}, 0, outside);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("outside the workspace sandbox"), std::string::npos);
  // Allowed outside: the folder itself is the base.
  v.outside_access = "read";
  // The walk sorts "deep" before "secret.ts" and reports deep's contents right after it.
  EXPECT_EQ(Glob(v, {"**/*.ts"}, {}, 0, outside), (std::vector<std::string>{"deep/secret.ts", "secret.ts"}));
  SandboxView none;
  EXPECT_EQ(globWorkspaceFiles(none, {"*"}, {}, 0, "").error().message(), "No workspace folder is open");
}

TEST_F(ListingTest, GlobLimitTable) {
  ASSERT_TRUE(files::MkdirAll(root_a + "/many"));
  // The names run from f1000 to f1599, so "many/f10[0-4]?" matches f1000 to f1049, fifty files.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(files::WriteFile(root_a + "/many/f" + std::to_string(1000 + i), ""));
  struct Case {
    std::vector<std::string> patterns;
    int max;
    std::size_t want;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {{"many/*"}, 0, 100, true},
      {{"many/*"}, -5, 100, true},
      {{"many/*"}, 1000, 500, true},
      {{"many/*"}, 600, 500, true},
      {{"many/f1", "many/*"}, 1, 1, true},   // the first hit of two patterns ends it
      {{"many/f10[0-4]?"}, 50, 50, true},    // exactly the limit: still truncated
      {{"many/f10[0-4]?"}, 51, 50, false},
      {{"nothing*"}, 10, 0, false},
  };
  for (const auto& c : cases) {
    auto r = globWorkspaceFiles(View(), c.patterns, {}, c.max, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->files.size(), c.want) << c.patterns[0] << " max " << c.max;
    EXPECT_EQ(r->truncated, c.truncated) << c.patterns[0] << " max " << c.max;
  }
  EXPECT_EQ(boost::json::serialize(toJson(findFilesResult{})), R"({"files":[],"truncated":false})");
  EXPECT_EQ(boost::json::serialize(toJson(fileEntry{"a", "file"})), R"({"path":"a","type":"file"})");
}

TEST_F(ListingTest, WalkerEntersOnlyFoldersThePatternCanReach) {
  std::vector<std::string> opened;
  files::ScopedFaultHook hook([&](files::Op op, const std::string& p) {
    if (op == files::Op::Open) opened.push_back(p);
    return 0;
  });
  EXPECT_EQ(Glob(View(), {"src/lib/*.ts"}), std::vector<std::string>{"src/lib/util.ts"});
  // docs and .git are never opened because the pattern cannot match below them.
  EXPECT_EQ(opened, (std::vector<std::string>{root_a, root_a + "/src", root_a + "/src/lib"}));
}

// A folder swapped for a link to the outside between reading its parent and
// entering it is not entered: the walk opens each level with O_NOFOLLOW
// through its parent's descriptor.
TEST_F(ListingTest, FolderSwappedForALinkMidWalkIsNotEntered) {
  const std::string docs = root_a + "/docs";
  // The hook runs just before openat, after root_a's listing has already read docs as a folder.
  files::ScopedFaultHook hook([&](files::Op op, const std::string& p) {
    if (op == files::Op::Open && p == docs) {
      EXPECT_TRUE(files::RemoveAll(docs));
      EXPECT_EQ(symlink((outside + "/deep").c_str(), docs.c_str()), 0);
    }
    return 0;
  });
  auto got = Glob(View(), {"**/*.ts"});
  EXPECT_EQ(std::count(got.begin(), got.end(), "docs/secret.ts"), 0);
  // The walk goes on past the refused folder, so top.ts is still found.
  EXPECT_NE(std::find(got.begin(), got.end(), "top.ts"), got.end());
}

TEST_F(ListingTest, DataFolderIsLeftOut) {
  // The data folder is known by identity, so reaching it by another name
  // (here a link used as the root) still leaves it out.
  auto data = files::IdentityOf(root_a + "/src");
  ASSERT_TRUE(data);
  const std::vector<files::Identity> skip = {*data};
  // Skipping src removes six of the fifteen entries of the full recursive listing, leaving nine.
  auto listed = listWorkspaceFiles(View(), "", true, skip);
  ASSERT_TRUE(listed);
  for (const auto& e : *listed) EXPECT_FALSE(e.path == "src" || e.path.starts_with("src/")) << e.path;
  EXPECT_EQ(listed->size(), 9u);
  EXPECT_EQ(Glob(View(), {"**/*.ts"}).size(), 7u);
  auto globbed = globWorkspaceFiles(View(), {"**/*.ts"}, {}, 0, "", skip);
  ASSERT_TRUE(globbed);
  EXPECT_EQ(globbed->files, (std::vector<std::string>{".git/config.ts", "docs/pipe.ts", "docs/top_link.ts", "top.ts"}));
  auto via_link = View();
  // The root link is followed when opened, and its target's identity is in skip, so the listing is
  // empty.
  via_link.workspace_root = root_a + "/src_link";
  auto inside = listWorkspaceFiles(via_link, "", false, skip);
  ASSERT_TRUE(inside);
  EXPECT_TRUE(inside->empty());
}

// A workspace opened on the folder the program runs from holds its data
// folder; the services reached through Deps never show it.
TEST_F(ListingTest, DepsLeaveTheConfiguredDataFolderOut) {
  ASSERT_TRUE(files::MkdirAll(root_a + "/data/workspaces"));
  ASSERT_TRUE(files::WriteFile(root_a + "/data/workspaces/registry.ts", "{}"));
  // dataDir points inside root_a, so the workspace contains the data folder.
  boost::json::object file{{"dataDir", root_a + "/data"}};
  ASSERT_TRUE(files::WriteFile(dir.Sub("c.json"), base::json::Write(file)));
  Deps deps;
  deps.Cfg = config::NewManagerWithWorkspace(dir.Sub("c.json"), root_a);
  ASSERT_TRUE(deps.Cfg->Load());
  deps.OutsideAccess = "deny";
  auto listed = listWorkspaceFiles(deps, "", true);
  ASSERT_TRUE(listed);
  for (const auto& e : *listed) EXPECT_FALSE(e.path.starts_with("data")) << e.path;
  auto globbed = globWorkspaceFiles(deps, {"**/registry.ts", "data/**"}, {}, 0, "");
  ASSERT_TRUE(globbed);
  EXPECT_TRUE(globbed->files.empty());
  // Through a bare view with no skip the same file is found, so it is the Deps form that leaves it
  // out.
  EXPECT_EQ(Glob(View(), {"**/registry.ts"}), std::vector<std::string>{"data/workspaces/registry.ts"});
}

TEST(FirstLineOfTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"  summary line \nrest", "summary line"},
      {"\t whole text  ", "whole text"},
      {"\nsecond", ""},
      {"", ""},
      {"a\r\nb", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(firstLineOf(in), want) << in;
}

}  // namespace
}  // namespace nuvra::tools
