#include "tools/write_core.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/test_util.h"
#include "config/manager.h"
#include "tools/file_tools_fixture.h"

namespace nuvra::tools {
namespace {

namespace files = base::files;
using files::Op;
using testing::TreeOf;

// A workspace /w/proj beside /w/out (outside, with a secret), /w/proj-evil
// and /w/PROJ; the program's data folder, configuration file and key file
// all lie inside the root, as when a workspace is opened where the program
// was started.
class WriteCoreTest : public testing::WorkspaceTest {
 protected:
  void SetUp() override {
    old_xdg = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
    Build();
  }
  // The fixture afresh, so that each case of a table starts from it.
  void Build() {
    MakeFolders();
    ASSERT_TRUE(files::WriteFile(out + "/secret.txt", "secret"));
    ASSERT_TRUE(files::WriteFile(out + "/hard.txt", "outside bytes"));
    ASSERT_TRUE(files::WriteFile(proj + "/sub/file.txt", "inside"));
    ASSERT_TRUE(files::WriteFile(proj + "/data/registry.json", "{}"));
    ASSERT_EQ(::symlink("sub/file.txt", (proj + "/in_link").c_str()), 0);
    ASSERT_EQ(::symlink("../out", (proj + "/out_link").c_str()), 0);
    ASSERT_EQ(::symlink("../out/secret.txt", (proj + "/out_file_link").c_str()), 0);
    ASSERT_EQ(::symlink("../out/never.txt", (proj + "/dangling_out").c_str()), 0);
    ASSERT_EQ(::symlink("data", (proj + "/data_link").c_str()), 0);
    ASSERT_EQ(::link((out + "/hard.txt").c_str(), (proj + "/hard_out").c_str()), 0);
    config_path = proj + "/riverave.json";
    boost::json::object cfg{{"dataDir", proj + "/data"}};
    ASSERT_TRUE(files::WriteFile(config_path, base::json::Write(cfg)));
    ASSERT_EQ(::link(config_path.c_str(), (proj + "/config_hard").c_str()), 0);
    setenv("XDG_CONFIG_HOME", (proj + "/.cfg").c_str(), 1);
    ASSERT_TRUE(files::MkdirAll(proj + "/.cfg/riverave"));
    ASSERT_TRUE(files::WriteFile(proj + "/.cfg/riverave/protect.key", std::string(32, 'k'), 0600));
  }
  void TearDown() override { setenv("XDG_CONFIG_HOME", old_xdg.c_str(), 1); }

  std::string old_xdg;
};

TEST_F(WriteCoreTest, ExistingOrMissingByFlagsTable) {
  auto deps = MakeDeps("deny");
  const std::string created = "File created successfully: ";
  struct Case {
    std::string name;
    std::string state;  // "file" (0600, "old"), "missing", "no-parent", "dir", "link"
    bool overwrite, ignore;
    std::optional<bool> parents;
    std::string want;     // message, or error when it starts with "!"
    std::string content;  // the target's content afterwards ("" for none)
    mode_t mode;          // its bits afterwards (0: absent or not a file)
  } cases[] = {
      {"exists", "file", false, false, {}, "!File already exists: {R}. Use overwrite=true to replace it.", "old", 0600},
      {"skip", "file", false, true, {}, "{P} (skipped, already exists)", "old", 0600},
      {"skip_wins", "file", true, true, {}, "{P} (skipped, already exists)", "old", 0600},
      {"replace", "file", true, false, {}, "{P}", "new", 0600},
      {"create", "missing", false, false, {}, "{P}", "new", 0644},
      {"create_atomic", "missing", true, false, std::optional<bool>(true), "{P}", "new", 0644},
      {"create_skip_flag", "missing", false, true, {}, "{P}", "new", 0644},
      {"parents", "no-parent", false, false, {}, "{P}", "new", 0644},
      {"parents_ow", "no-parent", true, false, std::optional<bool>(true), "{P}", "new", 0644},
      {"no_parents", "no-parent", false, false, std::optional<bool>(false),
       "!Failed to create file: {R}: ", "", 0},
      {"no_parents_ow", "no-parent", true, false, std::optional<bool>(false),
       "!Failed to create file: {R}: ", "", 0},
      {"dir", "dir", false, false, {}, "!File already exists: {R}. Use overwrite=true to replace it.", "", 0},
      {"dir_ow", "dir", true, false, {},
       "!check target permissions {R}: refusing to overwrite non-regular file {R}", "", 0},
      {"link_ow", "link", true, false, {},
       "!check target permissions {R}: refusing to overwrite non-regular file {R}", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = proj + "/" + c.name;
    std::string rel = c.name + "/target.txt";
    if (c.state == "no-parent") rel = c.name + "/a/b/target.txt";
    const std::string target = proj + "/" + rel;
    if (c.state != "no-parent") { ASSERT_TRUE(files::MkdirAll(folder)); }
    if (c.state == "file") { ASSERT_TRUE(files::WriteFile(target, "old", 0600)); }
    if (c.state == "dir") { ASSERT_TRUE(files::MkdirAll(target)); }
    if (c.state == "link") {
      ASSERT_TRUE(files::WriteFile(folder + "/real.txt", "real"));
      ASSERT_EQ(::symlink("real.txt", target.c_str()), 0);
    }
    const std::string before = TreeOf(proj);
    auto got = runWriteWorkspace(*deps, rel, "new", c.overwrite, c.ignore, c.parents);
    std::string want = c.want;
    bool fails = want.starts_with("!");
    if (fails) want.erase(0, 1);
    else want = created + want;
    want = base::ReplaceAll(base::ReplaceAll(want, "{R}", target), "{P}", rel);
    if (fails) {
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(got.error().message().starts_with(want)) << got.error().message();
      // A refused write changes nothing at all, and leaves no temporary file.
      EXPECT_EQ(TreeOf(proj), before);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, want);
    }
    if (!c.content.empty()) { EXPECT_EQ(Read(target), c.content); }
    if (c.mode != 0) { EXPECT_EQ(Mode(target), c.mode); }
    if (c.state == "no-parent" && !fails) { EXPECT_EQ(Mode(proj + "/" + c.name + "/a"), 0755u); }
  }
  // Empty content gives an empty file; no temporary file stays beside it.
  ASSERT_TRUE(runWriteWorkspace(*deps, "empty/e.txt", "", false, false, {}));
  EXPECT_EQ(Read(proj + "/empty/e.txt"), "");
}

TEST_F(WriteCoreTest, NoWorkspaceRootRefusesEveryPath) {
  Deps none;  // no configuration at all
  auto got = runWriteWorkspace(none, out + "/x", "x", true, false, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "No workspace folder is open");
  Deps empty;
  empty.Cfg = std::make_shared<config::Manager>(config_path, "", nullptr);
  ASSERT_TRUE(empty.Cfg->Load());
  empty.OutsideAccess = "write";
  got = runWriteWorkspace(empty, out + "/x", "x", true, false, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "No workspace folder is open");
  EXPECT_FALSE(files::Exists(out + "/x"));
}

TEST_F(WriteCoreTest, V2ReadsLooseArguments) {
  auto deps = MakeDeps("deny");
  auto got = V2WriteWorkspace(*deps, {{"path", "a.txt"}, {"content", "A"}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(base::json::Write(*got), R"({"message":"File created successfully: a.txt","path":"a.txt"})");
  // A non-boolean createParentDirs counts as absent: parents are created. A
  // non-boolean overwrite counts as false.
  got = V2WriteWorkspace(*deps, {{"path", "p/q/b.txt"}, {"content", "B"}, {"createParentDirs", "no"}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Read(proj + "/p/q/b.txt"), "B");
  got = V2WriteWorkspace(*deps, {{"path", "a.txt"}, {"content", "A2"}, {"overwrite", "true"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "File already exists: " + proj + "/a.txt. Use overwrite=true to replace it.");
  got = V2WriteWorkspace(*deps, {{"path", "n/c.txt"}, {"content", 7}, {"createParentDirs", false}});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("Failed to create file: " + proj + "/n/c.txt: "));
}

std::string OutsideMsg(std::string_view p) {
  return "path " + base::Quote(p) + " is outside the workspace sandbox";
}
std::string ReadOnlyMsg(std::string_view p) {
  return "write to " + base::Quote(p) +
         " refused: this workspace allows only read-only access outside its roots "
         "(outsideAccess=read); write scratch files to the system temp directory or inside the "
         "workspace roots, or set outsideAccess=write in the dashboard";
}
std::string PrivateMsg(std::string_view p) {
  return "path " + base::Quote(p) + " is inside the server's data folder";
}

// Paths that try to leave the workspace, per outside-access mode. A refusal
// leaves the whole tree (inside and outside) as it was; an allowed write
// changes only its own target.
TEST_F(WriteCoreTest, SandboxCasesByModeTable) {
  const std::string non_regular = "!check target permissions {W}/proj/{P}: refusing to overwrite "
                                  "non-regular file {W}/proj/{P}";
  const std::string exists = "!File already exists: {W}/proj/{P}. Use overwrite=true to replace it.";
  const std::string long_name(256, 'n');
  std::string long_path;
  while (long_path.size() < 4990) long_path += "deep/";
  long_path += "x.txt";
  struct Case {
    std::string path;
    bool overwrite;
    // Per mode deny, read, write: "OUT", "RO", "OK <file under w>" or
    // "!<error prefix>".
    std::string want[3];
  } cases[] = {
      {"../out/secret.txt", true, {"OUT", "RO", "OK out/secret.txt"}},
      {"sub/../../out/x", false, {"OUT", "RO", "OK out/x"}},
      {"{W}/out/abs.txt", false, {"OUT", "RO", "OK out/abs.txt"}},
      {"{W}/proj-evil/x", false, {"OUT", "RO", "OK proj-evil/x"}},
      {"{W}/PROJ/x", true, {"OUT", "RO", "OK PROJ/x"}},
      // A link inside the root is not a regular file to replace.
      {"in_link", true, {non_regular, non_regular, non_regular}},
      {"in_link", false, {exists, exists, exists}},
      {"out_file_link", true, {"OUT", "RO", non_regular}},
      {"out_link/new.txt", false, {"OUT", "RO", "OK out/new.txt"}},
      // A dangling link to outside: its target is never created.
      {"dangling_out", false, {"OUT", "RO", exists}},
      {"dangling_out", true, {"OUT", "RO", non_regular}},
      // A hard link shares the outside file's inode: replacing the name
      // must leave the outside bytes alone.
      {"hard_out", true, {"OK proj/hard_out", "OK proj/hard_out", "OK proj/hard_out"}},
      {std::string("a\0b", 3), false,
       {"!path \"a\\x00b\" contains a NUL byte", "!path \"a\\x00b\" contains a NUL byte",
        "!path \"a\\x00b\" contains a NUL byte"}},
      {long_name, false,
       {"!check target {W}/proj/{P}: ", "!check target {W}/proj/{P}: ", "!check target {W}/proj/{P}: "}},
      {long_path, false,
       {"!check target {W}/proj/{P}: ", "!check target {W}/proj/{P}: ", "!check target {W}/proj/{P}: "}},
  };
  const char* modes[] = {"deny", "read", "write"};
  for (const auto& c : cases) {
    for (int m = 0; m < 3; ++m) {
      Build();
      auto deps = MakeDeps(modes[m]);
      const std::string path = base::ReplaceAll(c.path, "{W}", w);
      SCOPED_TRACE(std::string(modes[m]) + " " + path.substr(0, 80));
      std::string want = c.want[m];
      const std::string before = TreeOf(w);
      std::string changed;
      std::optional<std::string> old_body;
      mode_t old_mode = 0;
      if (want.starts_with("OK ")) {
        changed = w + "/" + want.substr(3);
        if (files::Exists(changed)) {
          old_body = Read(changed);
          old_mode = Mode(changed);
        }
      }
      auto got = runWriteWorkspace(*deps, path, "NEW", c.overwrite, false, {});
      if (!changed.empty()) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(Read(changed), "NEW");
        // Put the target back: everything else must be as it was.
        if (old_body) {
          ASSERT_TRUE(files::WriteFile(changed, *old_body));
          ASSERT_TRUE(files::Chmod(changed, old_mode));
        } else {
          ASSERT_TRUE(files::Remove(changed));
        }
        EXPECT_EQ(TreeOf(w), before);
        continue;
      }
      if (want == "OUT") want = OutsideMsg(path);
      else if (want == "RO") want = ReadOnlyMsg(path);
      else want = base::ReplaceAll(base::ReplaceAll(want.substr(1), "{W}", w), "{P}", path);
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(got.error().message().starts_with(want)) << got.error().message();
      EXPECT_EQ(TreeOf(w), before);
    }
  }
}

// The data folder, the configuration file and the key file lie inside the
// root here; no mode lets a tool read or write them, by any name.
TEST_F(WriteCoreTest, ProgramFilesRefusedInEveryMode) {
  ASSERT_EQ(::symlink("riverave.json", (proj + "/config_link").c_str()), 0);
  ASSERT_EQ(::symlink(".cfg/riverave/protect.key", (proj + "/key_link").c_str()), 0);
  const std::vector<std::string> paths = {
      "data",          "data/registry.json",     "data/new.json",
      "{W}/proj/data/x", "data_link/registry.json", "sub/../data/x",
      "riverave.json", "{W}/proj/riverave.json", "config_hard",
      "config_link",   ".cfg/riverave/protect.key", "key_link",
  };
  for (const char* mode : {"deny", "read", "write"}) {
    auto deps = MakeDeps(mode);
    const std::string before = TreeOf(w);
    for (const auto& p : paths) {
      const std::string path = base::ReplaceAll(p, "{W}", w);
      SCOPED_TRACE(std::string(mode) + " " + path);
      const std::string want = PrivateMsg(path);
      auto r = deps->Resolve(path);
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().message(), want);
      r = deps->ResolveWrite(path);
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().message(), want);
      for (bool overwrite : {false, true}) {
        auto got = runWriteWorkspace(*deps, path, "NEW", overwrite, false, {});
        ASSERT_FALSE(got) << *got;
        EXPECT_EQ(got.error().message(), want);
      }
    }
    EXPECT_EQ(TreeOf(w), before);
    // Beside them, the workspace stays reachable.
    EXPECT_EQ(*deps->Resolve("sub/file.txt"), proj + "/sub/file.txt");
    EXPECT_EQ(*deps->ResolveWrite("database.txt"), proj + "/database.txt");
  }
}

// A key file not made yet is refused where it would be created, by its own
// name and through a linked folder; nothing is created.
TEST_F(WriteCoreTest, ProgramFileNotYetMadeRefusedWhereItWouldBe) {
  ASSERT_EQ(::unlink((proj + "/.cfg/riverave/protect.key").c_str()), 0);
  ASSERT_EQ(::symlink(".cfg", (proj + "/cfg_link").c_str()), 0);
  for (const char* mode : {"deny", "read", "write"}) {
    auto deps = MakeDeps(mode);
    for (const std::string path : {".cfg/riverave/protect.key", "cfg_link/riverave/protect.key"}) {
      SCOPED_TRACE(std::string(mode) + " " + path);
      auto r = deps->ResolveWrite(path);
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().message(), PrivateMsg(path));
      auto got = runWriteWorkspace(*deps, path, "NEW", false, false, {});
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), PrivateMsg(path));
      EXPECT_FALSE(files::Exists(proj + "/.cfg/riverave/protect.key"));
    }
  }
}

// A folder swapped for a link after the checks and before the writer opens
// it: the writer judges the folder it actually opened.
TEST_F(WriteCoreTest, FolderSwappedMidCallIsJudgedWhereItIs) {
  struct Case {
    const char* mode;
    std::string link_to;  // where the swapped-in link leads
    bool overwrite;
  } cases[] = {
      {"deny", "../out", false}, {"deny", "../out", true},  {"read", "../out", false},
      {"read", "../out", true},  {"write", "data", false},  {"write", "data", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.link_to + (c.overwrite ? " overwrite" : ""));
    Build();
    auto deps = MakeDeps(c.mode);
    const std::string sub = proj + "/sub";
    files::ScopedFaultHook hook([&](Op op, const std::string& p) {
      if (op == Op::Open && p == sub && Mode(sub) != 0 && !files::Lstat(sub)->is_symlink()) {
        EXPECT_EQ(::rename(sub.c_str(), (sub + ".old").c_str()), 0);
        EXPECT_EQ(::symlink(c.link_to.c_str(), sub.c_str()), 0);
      }
      return 0;
    });
    const std::string outside_before = TreeOf(out), data_before = TreeOf(proj + "/data");
    auto got = runWriteWorkspace(*deps, "sub/new.txt", "NEW", c.overwrite, false, {});
    ASSERT_FALSE(got) << *got;
    const std::string want = c.link_to == "data" ? PrivateMsg("sub/new.txt")
                             : std::string(c.mode) == "deny" ? OutsideMsg("sub/new.txt")
                                                             : ReadOnlyMsg("sub/new.txt");
    EXPECT_EQ(got.error().message(), want);
    EXPECT_EQ(TreeOf(out), outside_before);
    EXPECT_EQ(TreeOf(proj + "/data"), data_before);
  }
}

// kill -9 at every step of a write, in a child process: the target is the
// whole old content (or absent) or the whole new content, never a mix.
TEST_F(WriteCoreTest, KilledAtAnyStepLeavesOldOrNew) {
  const std::string old_body(200 * 1024, 'o');
  const std::string new_body(300 * 1024, 'n');
  for (bool existing : {false, true}) {
    bool completed = false;
    for (int k = 1; k < 200 && !completed; ++k) {
      SCOPED_TRACE((existing ? "overwrite, step " : "new file, step ") + std::to_string(k));
      Build();
      auto deps = MakeDeps("deny");
      const std::string target = proj + "/sub/target.txt";
      if (existing) {
        ASSERT_TRUE(files::WriteFile(target, old_body, 0600));
      }
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int steps = 0;
        files::ScopedFaultHook hook([&](Op, const std::string&) {
          if (++steps == k) ::raise(SIGKILL);
          return 0;
        });
        auto got = runWriteWorkspace(*deps, "sub/target.txt", new_body, existing, false, {});
        ::_exit(got ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(Read(target), new_body);
        if (existing) {
          EXPECT_EQ(Mode(target), 0600u);
        }
        completed = true;
        continue;
      }
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      if (files::Exists(target)) {
        std::string body = Read(target);
        EXPECT_TRUE(body == new_body || (existing && body == old_body))
            << "size " << body.size();
      } else {
        EXPECT_FALSE(existing);
      }
      // Only a temporary file may remain beside it.
      for (const auto& name : base::Split(TreeOf(proj + "/sub"), "\n")) {
        if (name.empty() || name.starts_with(" ") || name.starts_with("/target.txt ") ||
            name.starts_with("/file.txt "))
          continue;
        EXPECT_TRUE(name.starts_with("/.create-file-")) << name;
      }
    }
    EXPECT_TRUE(completed);
  }
}

}  // namespace
}  // namespace nuvra::tools
