#include "tools/sandbox.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/test_util.h"
#include "patchengine/apply.h"

namespace nuvra::tools {
namespace {

namespace files = base::files;

// Two roots with a file each, links pointing out and across, and a folder
// outside every root; TMPDIR points at a folder of the fixture.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_a = dir.Sub("ws/a");
    root_b = dir.Sub("ws/b");
    outside = dir.Sub("outside");
    tmp = dir.Sub("tmp");
    for (const auto& d : {root_a + "/src", root_b + "/src", outside, tmp})
      ASSERT_TRUE(files::MkdirAll(d));
    ASSERT_TRUE(files::WriteFile(root_a + "/src/a.txt", "a"));
    ASSERT_TRUE(files::WriteFile(root_b + "/src/only_b.txt", "b"));
    ASSERT_TRUE(files::WriteFile(outside + "/secret", "s"));
    ASSERT_EQ(symlink(outside.c_str(), (root_a + "/out_link").c_str()), 0);
    ASSERT_EQ(symlink(root_b.c_str(), (root_a + "/b_link").c_str()), 0);
    ASSERT_EQ(symlink(tmp.c_str(), (outside + "/tmp_link").c_str()), 0);
    old_tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    setenv("TMPDIR", tmp.c_str(), 1);
  }
  void TearDown() override { setenv("TMPDIR", old_tmp.c_str(), 1); }

  SandboxView View(const std::string& mode) {
    SandboxView v;
    v.has_config = true;
    v.workspace_root = root_a;
    v.workspaces = {root_b};
    v.outside_access = mode;
    return v;
  }

  base::testing::TempDir dir;
  std::string root_a, root_b, outside, tmp, old_tmp;
};

TEST_F(SandboxTest, ModeByCaseTable) {
  const std::string outside_msg = "is outside the workspace sandbox";
  const std::string readonly_msg = "refused: this workspace allows only read-only access";
  struct Case {
    std::string path;
    std::string want;  // resolved path ("" when refused)
    bool outside;      // what the candidate is
  };
  const std::vector<Case> cases = {
      {"src/a.txt", root_a + "/src/a.txt", false},
      {"src\\a.txt", root_a + "/src/a.txt", false},
      {"src/new.txt", root_a + "/src/new.txt", false},
      {"src/only_b.txt", root_b + "/src/only_b.txt", false},  // found in the second root
      {"", root_a, false},
      {".", root_a, false},
      {root_a + "/src/../src/a.txt", root_a + "/src/a.txt", false},
      {"../x", dir.Sub("ws/x"), true},
      {outside + "/secret", outside + "/secret", true},
      {"out_link/secret", root_a + "/out_link/secret", true},       // link points out
      {"out_link/not_yet/new", root_a + "/out_link/not_yet/new", true},
      {root_a + "/b_link/src/only_b.txt", root_a + "/b_link/src/only_b.txt", true},  // A into B
      {tmp + "/scratch", tmp + "/scratch", true},
      {outside + "/tmp_link/scratch", outside + "/tmp_link/scratch", true},
      {root_a.substr(0, root_a.size() - 1) + "A/src/a.txt",
       root_a.substr(0, root_a.size() - 1) + "A/src/a.txt", true},  // case differs: another folder
  };
  for (const std::string mode : {"deny", "read", "write"}) {
    auto v = View(mode);
    for (const auto& c : cases) {
      SCOPED_TRACE(mode + " " + c.path);
      auto cand = resolveCandidate(v, c.path);
      ASSERT_TRUE(cand) << cand.error().message();
      EXPECT_EQ(cand->path, c.want);
      EXPECT_EQ(cand->outside, c.outside);

      auto r = Resolve(v, c.path);
      if (c.outside && mode == "deny") {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "path " + base::Quote(c.path) + " " + outside_msg);
      } else {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.want);
      }

      auto w = ResolveWrite(v, c.path);
      bool in_tmp = c.path.starts_with(tmp) || c.path.find("tmp_link") != std::string::npos;
      if (!c.outside || mode == "write" || (mode == "read" && in_tmp)) {
        ASSERT_TRUE(w) << w.error().message();
        EXPECT_EQ(*w, c.want);
      } else if (mode == "deny") {
        ASSERT_FALSE(w);
        EXPECT_TRUE(w.error().message().ends_with(outside_msg));
      } else {
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().message(),
                  "write to " + base::Quote(c.path) + " " + readonly_msg +
                      " outside its roots (outsideAccess=read); write scratch files to the system "
                      "temp directory or inside the workspace roots, or set outsideAccess=write "
                      "in the dashboard");
      }
    }
  }
}

TEST_F(SandboxTest, ModeNormalisation) {
  EXPECT_EQ(outsideMode("deny"), "deny");
  EXPECT_EQ(outsideMode(" Deny "), "deny");  // a user's spelling must not widen access
  EXPECT_EQ(outsideMode("WRITE"), "write");
  EXPECT_EQ(outsideMode(""), "read");
  EXPECT_EQ(outsideMode("bogus"), "read");
}

TEST_F(SandboxTest, MissingFirstRoot) {
  auto v = View("write");
  ASSERT_TRUE(files::RemoveAll(root_a));
  auto r = ResolveWrite(v, "src/new.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "workspace root " + base::Quote(root_a) +
                " does not exist on disk (moved, renamed, or deleted) — update it in the control "
                "panel's 工作空间 page, or point the MCP client at another workspace endpoint");
  // A file the second root holds is still found, and an absolute path below
  // the missing root keeps its lexical answer.
  EXPECT_EQ(*Resolve(v, "src/only_b.txt"), root_b + "/src/only_b.txt");
  EXPECT_FALSE(resolveCandidate(v, root_a + "/x")->outside);
}

TEST_F(SandboxTest, RootsAndNoRoots) {
  SandboxView v = View("deny");
  v.workspaces = {"", root_a, root_a + "/", root_b};
  EXPECT_EQ(Roots(v), (std::vector<std::string>{root_a, root_a + "/", root_b}));
  EXPECT_EQ(RootForPath(v, root_a + "/src/a.txt"), root_a + "/");
  EXPECT_EQ(RootForPath(v, outside), "");

  SandboxView none;
  EXPECT_TRUE(Roots(none).empty());
  EXPECT_EQ(*Resolve(none, "a/../b.txt"), "b.txt");  // relative stays relative
  EXPECT_EQ(*ResolveWrite(none, "/etc/x"), "/etc/x");
}

TEST_F(SandboxTest, TempExceptionNeverCoversHomeOrARoot) {
  auto v = View("read");
  setenv("TMPDIR", dir.Sub("ws").c_str(), 1);  // a temp folder holding the roots
  EXPECT_FALSE(ResolveWrite(v, dir.Sub("ws/x")));
  setenv("TMPDIR", "/", 1);
  EXPECT_FALSE(ResolveWrite(v, outside + "/y"));
  setenv("TMPDIR", tmp.c_str(), 1);
  EXPECT_TRUE(ResolveWrite(v, tmp + "/y"));
}

TEST_F(SandboxTest, NulBytesAreRefused) {
  using namespace std::string_literals;
  SandboxView none;
  for (const auto& v : {View("write"), View("deny"), none}) {
    for (const std::string& path : {"src/a.txt\0.bak"s, root_a + "/src/a.txt\0.bak"s, "\0"s}) {
      SCOPED_TRACE(base::Quote(path));
      const std::string want = "path " + base::Quote(path) + " contains a NUL byte";
      auto r = Resolve(v, path);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), want);
      auto w = ResolveWrite(v, path);
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().message(), want);
    }
  }
}

// One call's lookups answer as realpath, whatever was asked before them in
// the same call: alone, after every other path, and in the other order.
TEST_F(SandboxTest, LookupsAnswerAsRealpath) {
  ASSERT_TRUE(files::MkdirAll(root_a + "/d1/d2/d3/d4/d5"));
  ASSERT_TRUE(files::WriteFile(root_a + "/d1/d2/d3/d4/d5/f", "f"));
  ASSERT_EQ(symlink("nowhere", (root_a + "/dangling").c_str()), 0);
  ASSERT_EQ(symlink("d1/d2", (root_a + "/d_link").c_str()), 0);
  const std::vector<std::string> paths = {
      "/",
      dir.path(),
      root_a,
      root_a + "/src",
      root_a + "/src/a.txt",
      root_a + "/src/a.txt/x",
      root_a + "/src/missing",
      root_a + "/src/missing/x",
      root_a + "/out_link",
      root_a + "/out_link/secret",
      root_a + "/out_link/nope",
      root_a + "/b_link/src/only_b.txt",
      root_a + "/d_link/d3/d4",
      root_a + "/d_link/d3/../d3",
      root_a + "/d1/d2/d3/d4/d5/f",
      root_a + "/dangling",
      root_a + "/dangling/x",
      root_a + "/src/",
      root_a + "//src",
      "src",
      "",
  };
  auto expect_realpath = [](const std::string& p, const base::Result<std::string>& got) {
    SCOPED_TRACE(p);
    char* want = realpath(p.c_str(), nullptr);
    if (want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, want);
      free(want);
    } else {
      EXPECT_FALSE(got.has_value()) << *got;
    }
  };
  for (const auto& p : paths) {
    PathLookups alone;
    expect_realpath(p, alone.Real(p));
  }
  PathLookups forward, backward;
  for (const auto& p : paths) expect_realpath(p, forward.Real(p));
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) expect_realpath(*it, backward.Real(*it));
  // Asked again, the first answer stands.
  for (const auto& p : paths) expect_realpath(p, forward.Real(p));
}

// A stat through the lookups answers as stat(2) whatever was walked before:
// each path walked first, then every path asked (a walk keeps its opened
// path at hand for the stat that usually follows, never for another path).
TEST_F(SandboxTest, LookupsStatAsStat) {
  ASSERT_TRUE(files::MkdirAll(root_a + "/d1/d2"));
  ASSERT_TRUE(files::WriteFile(root_a + "/d1/d2/long", std::string(300, 'x')));
  ASSERT_TRUE(files::WriteFile(root_a + "/d1/d2/short", "s"));
  const std::vector<std::string> paths = {
      root_a + "/d1/d2/long", root_a + "/d1/d2/short", root_a + "/d1/d2", root_a + "/src/a.txt",
      root_a + "/out_link/secret", root_a + "/d1/missing", root_a + "/src/a.txt/x",
  };
  for (const auto& walked : paths) {
    for (const auto& asked : paths) {
      SCOPED_TRACE(walked + " then " + asked);
      PathLookups look;
      (void)look.Real(walked);
      struct stat want {};
      const bool exists = ::stat(asked.c_str(), &want) == 0;
      const struct stat* got = look.Stat(asked);
      ASSERT_EQ(got != nullptr, exists);
      if (!got) continue;
      EXPECT_EQ(got->st_ino, want.st_ino);
      EXPECT_EQ(got->st_size, want.st_size);
      EXPECT_EQ(got->st_mode, want.st_mode);
    }
  }
}

// A call that reads what it judges: the walk opens only a regular file
// inside a root, reached with no link and none of the program's own files;
// the descriptor is the file Stat and Real answer for, and every answer of
// the sandbox is as without it.
TEST_F(SandboxTest, ExpectReadOpensOnlyTheJudgedRegularFile) {
  ASSERT_TRUE(files::MkdirAll(root_a + "/data"));
  ASSERT_TRUE(files::WriteFile(root_a + "/data/reg.json", "{}"));
  ASSERT_TRUE(files::WriteFile(root_a + "/c.json", "{}"));
  ASSERT_EQ(::mkfifo((root_a + "/src/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("a.txt", (root_a + "/src/link").c_str()), 0);
  struct Case {
    std::string path;
    bool opened;
  };
  const Case cases[] = {
      {root_a + "/src/a.txt", true},        {"src/a.txt", true},
      {root_b + "/src/only_b.txt", true},   {root_a + "/src/fifo", false},
      {root_a + "/src", false},             {root_a + "/src/link", false},
      {root_a + "/out_link/secret", false}, {outside + "/secret", false},
      {root_a + "/data/reg.json", false},   {root_a + "/c.json", false},
      {root_a + "/src/missing", false},     {root_a + "/src/a.txt/x", false},
  };
  for (const std::string mode : {"read", "deny"}) {
    SandboxView v = View(mode);
    v.private_dirs = {root_a + "/data"};
    v.private_files = {root_a + "/c.json"};
    for (const auto& c : cases) {
      SCOPED_TRACE(mode + " " + c.path);
      PathLookups plain;
      const auto want = Resolve(v, c.path, plain);
      PathLookups look;
      look.ExpectRead(v);
      const auto got = Resolve(v, c.path, look);
      ASSERT_EQ(bool(got), bool(want));
      const std::string abs = c.path[0] == '/' ? c.path : root_a + "/" + c.path;
      // Refused or not, nothing else was opened for reading.
      const int fd = look.OpenedForRead(abs);
      EXPECT_EQ(fd >= 0, c.opened);
      if (!want) {
        EXPECT_EQ(got.error().message(), want.error().message());
        continue;
      }
      EXPECT_EQ(*got, *want);
      EXPECT_EQ(look.OpenedForRead(*got + "x"), -1);
      if (fd < 0) continue;
      const int flags = ::fcntl(fd, F_GETFL);
      EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
      EXPECT_NE(flags & O_PATH, O_PATH);
      struct stat st {};
      ASSERT_EQ(::fstat(fd, &st), 0);
      const struct stat* asked = look.Stat(*got);
      ASSERT_NE(asked, nullptr);
      EXPECT_EQ(asked->st_ino, st.st_ino);
      EXPECT_EQ(asked->st_dev, st.st_dev);
      EXPECT_EQ(*look.Real(*got), *got);
    }
  }
}

// Where the program's own files are is kept for a moment across calls. A
// file or folder moved since then is judged as it is now: an old name of it
// is no longer refused, a new one is, and after the moment even a change no
// call has asked about is seen.
TEST_F(SandboxTest, ProgramFilesMovedAreJudgedWhereTheyAreNow) {
  const std::string cfg = root_a + "/c.json";
  SandboxView v = View("deny");
  v.private_files = {cfg};
  v.private_dirs = {root_a + "/data"};
  ASSERT_TRUE(files::MkdirAll(root_a + "/d1"));
  ASSERT_TRUE(files::MkdirAll(root_a + "/d2"));
  ASSERT_TRUE(files::WriteFile(root_a + "/d1/x", "1"));
  ASSERT_TRUE(files::WriteFile(root_a + "/d2/x", "2"));
  ASSERT_EQ(symlink("d1", (root_a + "/data").c_str()), 0);
  const auto replace_config = [&] {
    ASSERT_TRUE(files::WriteFile(cfg + ".new", "{}"));
    ASSERT_EQ(::rename((cfg + ".new").c_str(), cfg.c_str()), 0);
  };
  const auto hard_link = [&](const std::string& name) {
    ASSERT_EQ(::link(cfg.c_str(), (root_a + "/" + name).c_str()), 0);
  };
  const auto refused = [&](const std::string& p) {
    auto r = Resolve(v, p);
    if (r) return false;
    EXPECT_EQ(r.error().message(), "path " + base::Quote(p) + " is inside the server's data folder");
    return true;
  };
  replace_config();
  hard_link("hard1");
  EXPECT_TRUE(refused("hard1"));
  EXPECT_TRUE(refused("d1/x"));
  EXPECT_FALSE(refused("d2/x"));
  // Moved at once: the old names hold a former copy and a plain folder.
  replace_config();
  ASSERT_EQ(::unlink((root_a + "/data").c_str()), 0);
  ASSERT_EQ(symlink("d2", (root_a + "/data").c_str()), 0);
  EXPECT_FALSE(refused("hard1"));
  EXPECT_FALSE(refused("d1/x"));
  hard_link("hard2");
  EXPECT_TRUE(refused("hard2"));
  EXPECT_TRUE(refused("d2/x"));
  // A change no refusal has asked about yet is seen once the moment is over.
  replace_config();
  hard_link("hard3");
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(refused("hard3"));
  EXPECT_FALSE(refused("hard2"));
}

// A one-component path is joined to a clean root without the generic join
// and clean: its answers are those of the same name written "./name" (which
// takes the generic way), in every mode, for files, folders, links in and
// out, missing and odd names, with a root "/" and a root written unclean.
TEST_F(SandboxTest, OneComponentPathsAnswerAsTheGenericJoin) {
  ASSERT_EQ(symlink("nowhere", (root_a + "/dangling").c_str()), 0);
  ASSERT_EQ(symlink("src/a.txt", (root_a + "/in_link").c_str()), 0);
  ASSERT_TRUE(files::WriteFile(root_a + "/.hidden", "h"));
  ASSERT_TRUE(files::WriteFile(root_a + "/...", "d"));
  ASSERT_EQ(::mkfifo((root_a + "/fifo").c_str(), 0600), 0);
  const std::string names[] = {"src",  "out_link", "b_link", "dangling", "in_link", ".hidden", "...", "fifo",
                               "missing", "C:", "a b", "\xC3\xBC", "only_b.txt", "data", "c.json"};
  std::vector<SandboxView> views;
  for (const std::string mode : {"deny", "read", "write"}) {
    SandboxView v = View(mode);
    v.private_dirs = {root_a + "/data"};
    v.private_files = {root_a + "/c.json"};
    views.push_back(v);
    v.workspace_root = root_a + "/";  // written unclean: the generic join
    views.push_back(v);
    v.workspace_root = "/";
    v.workspaces = {};
    views.push_back(v);
  }
  for (const auto& v : views) {
    for (const auto& name : names) {
      SCOPED_TRACE(v.outside_access + " " + v.workspace_root + " " + name);
      // Refusals name the path as written: the same but for that name.
      const auto same = [&](const base::Result<std::string>& got, const base::Result<std::string>& want) {
        ASSERT_EQ(bool(got), bool(want));
        if (got) {
          EXPECT_EQ(*got, *want);
          return;
        }
        std::string msg = want.error().message();
        const std::string dotted = base::Quote("./" + name);
        if (const auto at = msg.find(dotted); at != std::string::npos) msg.replace(at, dotted.size(), base::Quote(name));
        EXPECT_EQ(got.error().message(), msg);
      };
      auto c1 = resolveCandidate(v, name);
      auto c2 = resolveCandidate(v, "./" + name);
      ASSERT_EQ(bool(c1), bool(c2));
      if (c1) {
        EXPECT_EQ(c1->path, c2->path);
        EXPECT_EQ(c1->outside, c2->outside);
      }
      same(Resolve(v, name), Resolve(v, "./" + name));
      same(ResolveWrite(v, name), ResolveWrite(v, "./" + name));
      PathLookups look1, look2;
      look1.ExpectRead(v);
      look2.ExpectRead(v);
      same(Resolve(v, name, look1), Resolve(v, "./" + name, look2));
    }
  }
}

// A link whose target is missing does not resolve, yet a writer creating the
// path follows it: it is judged by where it points.
TEST_F(SandboxTest, DanglingLinksAreJudgedByWhereTheyPoint) {
  auto link = [&](const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), (root_a + "/" + name).c_str()), 0) << name;
  };
  link("../../outside/missing", "dang");                // relative, out
  link(outside + "/missing/deeper", "dang_abs");       // absolute, out
  link("chain2", "chain1");                             // a chain ending out
  link("src/../chain3", "chain2");
  link("../../outside/gone", "chain3");
  link("src/not_yet", "in_dang");                       // stays inside
  link("../a/src/later/deeper", "in_dang_dotdot");      // leaves and comes back
  link("loop2", "loop1");                               // never lands
  link("loop1", "loop2");
  link("../b/src/new", "b_dang");                       // lands in the other root
  struct Case {
    std::string path;
    bool outside;
  };
  const std::vector<Case> cases = {
      {"dang", true},
      {"dang/x.txt", true},
      {"dang/sub/x.txt", true},
      {root_a + "/dang", true},
      {"dang_abs/x.txt", true},
      {"chain1", true},
      {"chain1/x.txt", true},
      {"in_dang", false},
      {"in_dang/x.txt", false},
      {"in_dang_dotdot", false},
      {"loop1", true},
      {"loop1/x", true},
      {"b_dang/x", true},  // through A into B, as for a link that resolves
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto cand = resolveCandidate(View("deny"), c.path);
    ASSERT_TRUE(cand) << cand.error().message();
    EXPECT_EQ(cand->outside, c.outside);
    EXPECT_EQ(bool(Resolve(View("deny"), c.path)), !c.outside);
    EXPECT_EQ(bool(ResolveWrite(View("deny"), c.path)), !c.outside);
    EXPECT_EQ(bool(ResolveWrite(View("read"), c.path)), !c.outside);
    EXPECT_TRUE(ResolveWrite(View("write"), c.path));
  }
  // A scratch link in the temporary folder pointing out is not scratch.
  ASSERT_EQ(symlink((outside + "/new").c_str(), (tmp + "/out_dang").c_str()), 0);
  EXPECT_FALSE(ResolveWrite(View("read"), tmp + "/out_dang"));
  EXPECT_FALSE(files::Exists(outside + "/missing"));
  EXPECT_FALSE(files::Exists(outside + "/gone"));
}

// The patch engine with this sandbox as its resolver: sections through a
// dangling link that points out are refused and nothing appears outside.
TEST_F(SandboxTest, PatchThroughDanglingLinkTouchesNothingOutside) {
  ASSERT_EQ(symlink("../../outside/missing", (root_a + "/dang").c_str()), 0);
  ASSERT_EQ(symlink("dang", (root_a + "/chain").c_str()), 0);
  ASSERT_TRUE(files::WriteFile(root_a + "/src/move_me.txt", "m\n"));
  const std::string bodies[] = {
      "*** Add File: dang/x.txt\n+x\n",
      "*** Add File: chain/sub/x.txt\n+x\n",
      "*** Update File: src/move_me.txt\n*** Move to: dang/moved.txt\n@@\n-m\n+n\n",
  };
  auto v = View("read");
  patchengine::Resolver resolver = [&](const std::string& p) { return ResolveWrite(v, p); };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    auto r = patchengine::Apply(base::Context::Background(),
                                "*** Begin Patch\n" + body + "*** End Patch\n", {}, false, resolver, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, patchengine::kPathOutsideWorkspace);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"outside", "tmp", "ws"}));
    EXPECT_FALSE(files::Exists(outside + "/missing"));
    EXPECT_EQ(*files::ReadFile(root_a + "/src/move_me.txt"), "m\n");
  }
}

}  // namespace
}  // namespace nuvra::tools
