/*
 * Exercises Registry against real files in a temporary folder: the JSON layout, listing order,
 * path comparison, validation, rollback at every save step, two processes writing at once, and a
 * stalled lock holder. Faults are injected through files::ScopedFaultHook, whose callback sees
 * each file operation and its path and returns an errno to simulate, or 0 to let the operation
 * run. The hooks match the temporary "/.workspaces-" names, the registry file or the lock file, so
 * that only one step fails. Each RegistryTest starts with the folders app, lib, App and tools, a
 * plain file, and an unloaded Registry on data/workspaces.json.
 */
#include "workspace/registry.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/test_util.h"
#include "platform/file_lock.h"
#include "workspace/test_lock_holder.h"

namespace nuvra::workspace {
namespace {

namespace files = base::files;
using base::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Builds an entry field by field (designated initializers would need every
// field spelled out).
Entry Make(std::string id, std::string root, std::string name = "") {
  Entry e;
  e.ID = std::move(id);
  e.Root = std::move(root);
  e.Name = std::move(name);
  return e;
}

// A data folder with a few workspace folders in it.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // App beside app checks that letter case decides folder identity; plain.txt is there for the
    // not-a-directory case.
    for (const char* d : {"app", "lib", "App", "tools"}) ASSERT_TRUE(files::MkdirAll(dir.Sub(d)));
    ASSERT_TRUE(files::WriteFile(dir.Sub("plain.txt"), "x"));
  }
  std::string RegPath() const { return dir.Sub("data/workspaces.json"); }
  std::string FileText() const { return files::ReadFile(RegPath()).value_or("<none>"); }
  std::vector<std::string> Ids(const std::vector<Entry>& es) const {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.ID);
    return out;
  }
  TempDir dir;
  // The data folder does not exist yet; the first change creates it.
  Registry reg{dir.Sub("data/workspaces.json")};
};

TEST_F(RegistryTest, MissingFileLoadsEmptyAndFirstAddCreatesFolderAndFile) {
  ASSERT_TRUE(reg.Load());
  EXPECT_TRUE(reg.Entries().empty());
  auto e = reg.AddNamed(dir.Sub("app"), " My App ");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE(base::IsUUID(e->ID)) << e->ID;
  EXPECT_EQ(e->Root, dir.Sub("app"));
  // The name is stored exactly as given, spaces included.
  EXPECT_EQ(e->Name, " My App ");  // not trimmed
  // The text must match exactly: keys in declared order, two-space indent, no trailing newline,
  // and the empty disabled, pinned, order and outsideAccess left out.
  EXPECT_EQ(FileText(), "[\n  {\n    \"id\": \"" + e->ID + "\",\n    \"root\": \"" + dir.Sub("app") +
                            "\",\n    \"name\": \" My App \"\n  }\n]");
  // 0644 comes from the fchmod in writeFile, not from the 0600 create mode.
  EXPECT_EQ(files::Stat(RegPath())->mode & 0777, 0644u);
  EXPECT_EQ(files::Stat(dir.Sub("data"))->mode & 0777, 0755u);
}

TEST_F(RegistryTest, FileKeepsKeyOrderAndLeavesOutEmptyFields) {
  ASSERT_TRUE(files::MkdirAll(dir.Sub("data")));
  // The keys in this input are in reverse order, and the rewrite must put them back in declared
  // order.
  ASSERT_TRUE(files::WriteFile(RegPath(), R"([{"outsideAccess":"deny","order":3,"pinned":true,
      "disabled":true,"name":"n","root":")" + dir.Sub("lib") + R"(","id":"b"}])"));
  ASSERT_TRUE(reg.Load());
  ASSERT_TRUE(reg.Add(dir.Sub("app")));
  std::string text = FileText();
  // order has gone from 3 to 4 because Add shifted each existing entry by one.
  EXPECT_THAT(text, HasSubstr("  {\n    \"id\": \"b\",\n    \"root\": \"" + dir.Sub("lib") +
                              "\",\n    \"name\": \"n\",\n    \"disabled\": true,\n    \"pinned\": true,\n"
                              "    \"order\": 4,\n    \"outsideAccess\": \"deny\"\n  },\n"));
  // The new entry: order 0 and empty fields are left out.
  EXPECT_THAT(text, ::testing::EndsWith("\",\n    \"root\": \"" + dir.Sub("app") + "\"\n  }\n]"));
}

TEST_F(RegistryTest, ListingOrderIsPinnedThenOrderThenIdAndStable) {
  ASSERT_TRUE(files::MkdirAll(dir.Sub("data")));
  // Storage order differs from listing order; "d" and "d" tie completely and
  // keep their storage order (told apart by root).
  ASSERT_TRUE(files::WriteFile(RegPath(), R"([
    {"id":"c","root":"/w/c","order":1},
    {"id":"b","root":"/w/b"},
    {"id":"z","root":"/w/z","pinned":true,"order":5},
    {"id":"d","root":"/w/d1"},
    {"id":"a","root":"/w/a","order":1},
    {"id":"y","root":"/w/y","pinned":true,"order":2},
    {"id":"d","root":"/w/d2"}])"));
  ASSERT_TRUE(reg.Load());
  auto es = reg.Entries();
  // y (pinned, order 2) and z (pinned, order 5) come first. Then come b and both d entries at
  // order 0, sorted by ID, then a and c at order 1.
  EXPECT_THAT(Ids(es), ElementsAre("y", "z", "b", "d", "d", "a", "c"));
  EXPECT_EQ(es[3].Root, "/w/d1");
  EXPECT_EQ(es[4].Root, "/w/d2");
  // The caller's copy is its own.
  es[0].Name = "changed";
  // The earlier change to es[0] must not reach the registry's own list.
  EXPECT_EQ(reg.Entries()[0].Name, "");
}

TEST_F(RegistryTest, LoadCleansRootsTakesNullAsEmptyAndReportsParseErrors) {
  ASSERT_TRUE(files::MkdirAll(dir.Sub("data")));
  ASSERT_TRUE(files::WriteFile(RegPath(), R"([{"id":"a","root":"/w//x/./y/../z/"}])"));
  ASSERT_TRUE(reg.Load());
  // The stored root is cleaned lexically: the double slash, "." and "y/.." vanish, and so does the
  // trailing slash.
  EXPECT_EQ(reg.Entries().at(0).Root, "/w/x/z");

  // These are an unclosed object, an object instead of an array, and a number where a string is
  // expected. Each must fail with the parse prefix.
  for (const char* bad : {"{", "{\"id\":\"a\"}", "[{\"id\":5}]"}) {
    ASSERT_TRUE(files::WriteFile(RegPath(), bad));
    auto st = reg.Load();
    ASSERT_FALSE(st) << bad;
    EXPECT_THAT(st.error().message(), ::testing::StartsWith("parse workspace registry: ")) << bad;
    EXPECT_EQ(reg.Entries().size(), 1u) << "a failed load keeps the list";
  }

  // "null" decodes as an empty list, unlike the bad inputs above.
  ASSERT_TRUE(files::WriteFile(RegPath(), "null"));
  ASSERT_TRUE(reg.Load());
  EXPECT_TRUE(reg.Entries().empty());
}

TEST_F(RegistryTest, UnreadableFileIsReturnedUnchangedAndKeepsList) {
  ASSERT_TRUE(reg.Add(dir.Sub("app")));
  // Only opening the registry file itself fails. The message is the plain open error with no parse
  // prefix, and the list from the earlier Add stays.
  files::ScopedFaultHook hook([&](files::Op op, const std::string& p) {
    return op == files::Op::Open && p == RegPath() ? EACCES : 0;
  });
  auto st = reg.Load();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + RegPath() + ": permission denied");
  EXPECT_EQ(reg.Entries().size(), 1u);
}

TEST_F(RegistryTest, SamePathReturnsRegisteredEntryAndWritesNothing) {
  auto first = reg.AddNamed(dir.Sub("app"), "first");
  ASSERT_TRUE(first);
  const std::string before = FileText();
  struct Case {
    std::string root;
    bool same;
  };
  const std::string d = dir.path();
  // Each of the first five spellings differs from d/app only lexically, one with a backslash, and
  // all clean to the same root. d/App is a different folder.
  for (const Case& c : std::vector<Case>{
           {d + "/app/", true},
           {d + "//app", true},
           {d + "/./app", true},
           {d + "/lib/../app", true},
           {d + "\\app", true},
           {d + "/App", false},  // case-sensitive file system: another folder
       }) {
    // creates counts attempts to create a temporary file; zero proves that a known folder triggers
    // no save.
    int creates = 0;
    files::ScopedFaultHook hook([&](files::Op op, const std::string&) {
      creates += op == files::Op::Create;
      return 0;
    });
    auto got = reg.AddNamed(c.root, "second");
    ASSERT_TRUE(got) << c.root << ": " << got.error().message();
    if (c.same) {
      EXPECT_EQ(*got, *first) << c.root;
      EXPECT_EQ(creates, 0) << c.root;
      EXPECT_EQ(FileText(), before) << c.root;
    } else {
      EXPECT_NE(got->ID, first->ID) << c.root;
      // The new registration keeps the name "second", unlike the matched cases, where the name is
      // ignored.
      EXPECT_EQ(got->Name, "second");
    }
  }
  // Only App added a second entry; the five calls naming the same folder added none.
  EXPECT_EQ(reg.Entries().size(), 2u);
}

TEST_F(RegistryTest, NewEntryListsFirstAndShiftsOthers) {
  auto a = reg.Add(dir.Sub("app"));
  auto b = reg.Add(dir.Sub("lib"));
  auto c = reg.Add(dir.Sub("tools"));
  ASSERT_TRUE(a && b && c);
  auto es = reg.Entries();
  // Each Add shifts the others, so the most recent entry lists first with Order 0.
  EXPECT_THAT(Ids(es), ElementsAre(c->ID, b->ID, a->ID));
  EXPECT_EQ(es[0].Order, 0);
  EXPECT_EQ(es[1].Order, 1);
  EXPECT_EQ(es[2].Order, 2);
  // The file keeps registration order.
  Registry again(RegPath());
  ASSERT_TRUE(again.Load());
  // A fresh Registry loading the file lists the same entries, which shows the shifted Orders were
  // saved.
  EXPECT_EQ(again.Entries(), es);
}

TEST_F(RegistryTest, InvalidFoldersAreRefused) {
  struct Case {
    std::string root;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {dir.Sub("missing"),
            "workspace \"" + dir.Sub("missing") + "\" is invalid: stat " + dir.Sub("missing") +
                ": no such file or directory"},
           {dir.Sub("plain.txt"), "workspace \"" + dir.Sub("plain.txt") + "\" is invalid: not a directory"},
       }) {
    auto got = reg.Add(c.root);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_FALSE(got.error().Is(kStorageFailed)) << "the caller's mistake";
  }
  // Neither a missing path nor a plain file gets as far as the lock, so no registry file is
  // created.
  EXPECT_FALSE(files::Exists(RegPath()));
}

TEST_F(RegistryTest, RelativeRootIsMadeAbsolute) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The working folder is changed only around Add, because Abs reads it at call time. It is
  // restored before any assertion can return early.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  auto e = reg.Add("lib/../tools/");
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(e) << e.error().message();
  // "lib/../tools/" resolves lexically to tools.
  EXPECT_EQ(e->Root, dir.Sub("tools"));
}

// Every step of the save can fail; each failure names its step, leaves the
// file and the list as they were, and leaves no temporary file behind.
TEST_F(RegistryTest, FailedSaveAtEveryStepRollsBack) {
  auto a = reg.Add(dir.Sub("app"));
  ASSERT_TRUE(a);
  const std::string before = FileText();
  const auto listed = reg.Entries();
  struct Case {
    files::Op op;
    std::string prefix;
  };
  for (const Case& c : std::vector<Case>{
           {files::Op::Create, "create temporary workspace registry: open "},
           {files::Op::Chmod, "set temporary workspace registry permissions: chmod "},
           {files::Op::Write, "write temporary workspace registry: write "},
           {files::Op::Sync, "sync temporary workspace registry: sync "},
           {files::Op::Close, "close temporary workspace registry: close "},
           {files::Op::Rename, "replace workspace registry: rename "},
       }) {
    files::ScopedFaultHook hook([&](files::Op op, const std::string& p) {
      // ENOSPC is injected only for the temporary file, at one step per case.
      return op == c.op && p.find("/.workspaces-") != std::string::npos ? ENOSPC : 0;
    });
    auto got = reg.Add(dir.Sub("lib"));
    ASSERT_FALSE(got) << files::OpName(c.op);
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.prefix));
    EXPECT_THAT(got.error().message(), ::testing::EndsWith(": no space left on device"));
    // The kind of the injected errno survives the wrapping, and the storage mark is added on top.
    EXPECT_TRUE(got.error().Is(base::kNoSpace));
    EXPECT_TRUE(got.error().Is(kStorageFailed));
    EXPECT_EQ(reg.Entries(), listed) << "order shift undone";
    EXPECT_EQ(FileText(), before);
  }
  // Only the registry and its lock file remain in the data folder.
  std::vector<std::string> left;
  // The listing of the data folder shows that each failed save removed its temporary file.
  if (DIR* d = opendir(dir.Sub("data").c_str())) {
    while (auto* ent = readdir(d)) {
      std::string n = ent->d_name;
      if (n != "." && n != "..") left.push_back(n);
    }
    closedir(d);
  }
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("workspaces.json", "workspaces.json.lock"));

  // The other operations roll back the same way.
  files::ScopedFaultHook hook([&](files::Op op, const std::string& p) {
    // EIO at the rename makes each of the other changes fail at their last step.
    return op == files::Op::Rename && p.find("/.workspaces-") != std::string::npos ? EIO : 0;
  });
  Entry changed = *a;
  changed.Name = "renamed";
  EXPECT_FALSE(reg.Update(changed));
  EXPECT_FALSE(reg.SetPinned(a->ID, true));
  // Even an empty Reorder saves, so it fails here too.
  EXPECT_FALSE(reg.Reorder({}));
  EXPECT_FALSE(reg.Remove(a->ID));
  EXPECT_EQ(reg.Entries(), listed);
  EXPECT_EQ(FileText(), before);
}

TEST_F(RegistryTest, LockOrFolderFailureChangesNothing) {
  {
    // A failed mkdir of the data folder stops the change before the lock file is opened.
    files::ScopedFaultHook hook([&](files::Op op, const std::string& p) {
      return op == files::Op::Mkdir && p == dir.Sub("data") ? EACCES : 0;
    });
    auto got = reg.Add(dir.Sub("app"));
    ASSERT_FALSE(got);
    // The mkdir error is returned as it is, without the lock prefix.
    EXPECT_EQ(got.error().message(), "mkdir " + dir.Sub("data") + ": permission denied");
  }
  ASSERT_TRUE(reg.Add(dir.Sub("app")));
  const std::string before = FileText();
  files::ScopedFaultHook hook([&](files::Op op, const std::string& p) {
    return op == files::Op::Open && p == RegPath() + ".lock" ? EACCES : 0;
  });
  auto got = reg.Add(dir.Sub("lib"));
  ASSERT_FALSE(got);
  // The lock's open error is wrapped with "lock workspace registry" and keeps kPermission under
  // the storage mark.
  EXPECT_EQ(got.error().message(), "lock workspace registry: open " + RegPath() + ".lock: permission denied");
  EXPECT_TRUE(got.error().Is(kStorageFailed));
  EXPECT_TRUE(got.error().Is(base::kPermission));
  EXPECT_EQ(reg.Entries().size(), 1u);
  EXPECT_EQ(FileText(), before);
}

TEST_F(RegistryTest, UpdateChecksAndChangesOnlyItsFields) {
  ASSERT_TRUE(files::MkdirAll(dir.Sub("data")));
  ASSERT_TRUE(files::WriteFile(RegPath(), R"([{"id":"a","root":")" + dir.Sub("app") +
                                              R"(","pinned":true,"order":7},{"id":"b","root":")" +
                                              dir.Sub("lib") + R"("}])"));
  ASSERT_TRUE(reg.Load());

  struct Case {
    Entry entry;
    std::string message;
  };
  // The empty ID and the missing folder fail before the lock; the root clash and the unknown ID
  // fail after the reload.
  for (const Case& c : std::vector<Case>{
           {Make("", dir.Sub("app")), "workspace id is required"},
           {Make("a", dir.Sub("lib/")),
            "workspace root \"" + dir.Sub("lib") + "\" is already registered"},
           {Make("nope", dir.Sub("tools")), "workspace \"nope\" is not registered"},
           {Make("a", dir.Sub("gone")),
            "workspace \"" + dir.Sub("gone") + "\" is invalid: stat " + dir.Sub("gone") +
                ": no such file or directory"},
       }) {
    auto st = reg.Update(c.entry);
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().message(), c.message);
  }

  Entry e = Make("a", dir.Sub("tools/"), "T");
  e.Disabled = true;
  // Order 99 and the unset Pinned are ignored, and the stored Pinned true and Order 7 are kept.
  e.Order = 99;
  ASSERT_TRUE(reg.Update(e));
  auto got = reg.Entries().at(0);
  Entry want = Make("a", dir.Sub("tools"), "T");
  want.Disabled = true;
  want.Pinned = true;
  want.Order = 7;
  // The empty OutsideAccess is stored normalised as "read".
  want.OutsideAccess = "read";
  EXPECT_EQ(got, want);
  EXPECT_THAT(FileText(), HasSubstr("\"outsideAccess\": \"read\""));

  // A folder deleted after registration makes every update fail, even one
  // that keeps the root.
  ASSERT_TRUE(files::RemoveAll(dir.Sub("tools")));
  auto st = reg.Update(Make("a", dir.Sub("tools"), "again"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("workspace \"" + dir.Sub("tools") + "\" is invalid: "));
}

TEST_F(RegistryTest, ReorderPinAndRemove) {
  ASSERT_TRUE(files::MkdirAll(dir.Sub("data")));
  ASSERT_TRUE(files::WriteFile(RegPath(), R"([{"id":"A","root":"/w/a","order":4},
      {"id":"B","root":"/w/b","order":4},{"id":"C","root":"/w/c","order":9}])"));
  ASSERT_TRUE(reg.Load());
  auto orders = [&] {
    std::map<std::string, std::int64_t> out;
    for (const auto& e : reg.Entries()) out[e.ID] = e.Order;
    return out;
  };
  using M = std::map<std::string, std::int64_t>;

  // X is unknown and the second C is a repeat, so only C and A are placed, and B follows them.
  ASSERT_TRUE(reg.Reorder({"C", "X", "C", "A"}));
  EXPECT_EQ(orders(), (M{{"A", 1}, {"B", 2}, {"C", 0}}));
  ASSERT_TRUE(reg.Reorder({}));
  EXPECT_EQ(orders(), (M{{"A", 0}, {"B", 1}, {"C", 2}}));
  // The list has only unknown identifiers, so the entries are renumbered in storage order and end
  // up with the same Orders.
  ASSERT_TRUE(reg.Reorder({"X", "Y"}));
  EXPECT_EQ(orders(), (M{{"A", 0}, {"B", 1}, {"C", 2}}));

  ASSERT_TRUE(reg.SetPinned("C", true));
  // C is pinned with Order 2 and still lists first.
  EXPECT_THAT(Ids(reg.Entries()), ElementsAre("C", "A", "B"));
  ASSERT_TRUE(reg.Reorder({"B", "A", "C"}));
  EXPECT_THAT(Ids(reg.Entries()), ElementsAre("C", "B", "A")) << "pinned still first";

  ASSERT_TRUE(reg.Remove("B"));
  // A keeps 1 and C keeps 2, because Remove does not renumber.
  EXPECT_EQ(orders(), (M{{"A", 1}, {"C", 2}})) << "others keep their order";

  // IDs match exactly, so lower-case "c" does not find C.
  for (auto st : {reg.SetPinned("B", true), reg.Remove("B"), reg.Remove("c")}) {
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), ::testing::MatchesRegex("workspace \"[Bc]\" is not registered"));
  }
}

TEST(Entry, DisplayNameAndOutsideAccessMode) {
  EXPECT_EQ(Make("", "/src/my-app").DisplayName(), "my-app");
  EXPECT_EQ(Make("", "/src/my-app", "Mine").DisplayName(), "Mine");
  // A root folder has no last element, so Base returns "/" itself.
  EXPECT_EQ(Make("", "/").DisplayName(), "/");
  for (auto [stored, mode] : std::vector<std::pair<std::string, std::string>>{
           {"", "read"}, {"read", "read"}, {"write", "write"}, {"deny", "deny"},
           {"Write", "read"}, {" deny", "read"}, {"other", "read"}}) {
    Entry e;
    e.OutsideAccess = stored;
    EXPECT_EQ(e.OutsideAccessMode(), mode) << stored;
  }
}

TEST(Registry, NewIDIsVersion4Uuid) {
  std::set<std::string> seen;
  // All 50 IDs must be valid and distinct.
  for (int i = 0; i < 50; ++i) {
    auto id = newID();
    ASSERT_TRUE(id);
    EXPECT_TRUE(base::IsUUID(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Two processes registering folders at once (a server and the command line's
// `workspace add`) must not lose each other's entries.
TEST_F(RegistryTest, TwoProcessesAddingAtOnceLoseNothing) {
  constexpr int kEach = 25;
  // Each process gets its own folders, even numbers for the child and odd ones for the parent, so
  // each Add registers a new entry.
  for (int i = 0; i < 2 * kEach; ++i) ASSERT_TRUE(files::MkdirAll(dir.Sub("many/" + std::to_string(i))));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child builds its own Registry and never calls Load, relying on each Add to reload under
    // the lock.
    Registry mine(RegPath());
    int failures = 0;
    for (int i = 0; i < kEach; ++i) failures += !mine.Add(dir.Sub("many/" + std::to_string(2 * i)));
    // _exit ends the forked child without the test framework's exit handling; its result reaches
    // the parent only through the exit status.
    _exit(failures == 0 ? 0 : 1);
  }
  Registry mine(RegPath());
  for (int i = 0; i < kEach; ++i) EXPECT_TRUE(mine.Add(dir.Sub("many/" + std::to_string(2 * i + 1))));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  Registry fresh(RegPath());
  ASSERT_TRUE(fresh.Load());
  std::set<std::string> roots;
  for (const auto& e : fresh.Entries()) roots.insert(e.Root);
  // Fifty distinct roots show that neither process overwrote the other's additions.
  EXPECT_EQ(roots.size(), static_cast<std::size_t>(2 * kEach));
}

// Another process stopped while holding the file lock: reads of this
// process answer at once, and a change gives up after the time-out with the
// file and the list unchanged.
TEST_F(RegistryTest, StalledPeerHoldingTheLockDelaysOnlyWriters) {
  ASSERT_TRUE(reg.Add(dir.Sub("app")));
  const std::string before = FileText();
  // LockHolder takes the lock file, so this process's FileLock has to wait.
  testing::LockHolder peer(RegPath() + ".lock");
  ASSERT_TRUE(peer.held());

  // A writer starts waiting; the hook tells when it has reached the lock.
  std::promise<void> at_lock;
  std::atomic<bool> told{false};
  files::ScopedFaultHook hook([&](files::Op op, const std::string& p) {
    // The hook fires when the writer opens the lock file, just before it waits; told makes sure
    // the promise is set only once.
    if (op == files::Op::Open && p == RegPath() + ".lock" && !told.exchange(true)) at_lock.set_value();
    return 0;
  });
  // A 60s time-out keeps the first writer waiting through the whole read check.
  reg.SetLockTimeout(60s);
  auto writer = std::async(std::launch::async, [&] { return reg.Add(dir.Sub("tools")); });
  at_lock.get_future().wait();

  // Load and Entries take only mu, which the waiting writer does not hold yet.
  auto reads = std::async(std::launch::async, [&] {
    bool loaded = reg.Load().has_value();
    return std::make_pair(loaded, reg.Entries().size());
  });
  // Bounded only so that a regression fails instead of hanging.
  const bool answered = reads.wait_for(10s) == std::future_status::ready;
  const bool writer_waiting = writer.wait_for(0s) != std::future_status::ready;
  // If the reads hang, releasing the peer lets the writer finish so the test can end.
  if (!answered) peer.Release();
  ASSERT_TRUE(answered) << "a read waited for the peer's lock";
  EXPECT_TRUE(writer_waiting);
  EXPECT_EQ(reads.get(), std::make_pair(true, std::size_t{1}));

  // A second writer with a 200ms time-out gives up while the first is still waiting.
  reg.SetLockTimeout(200ms);
  auto got = reg.Add(dir.Sub("lib"));
  ASSERT_FALSE(got);
  // DurationText prints "200ms" because 200 is not a whole number of seconds.
  EXPECT_EQ(got.error().message(), "lock workspace registry: timed out after 200ms");
  EXPECT_TRUE(got.error().Is(kStorageFailed));
  EXPECT_TRUE(got.error().Is(base::kDeadlineExceeded));
  EXPECT_EQ(reg.Entries().size(), 1u);
  EXPECT_EQ(FileText(), before);

  // Once the peer lets go, the waiting writer gets the lock.
  peer.Release();
  // The first writer, still within its 60s, gets the lock and reloads, so it adds tools on top of
  // app.
  auto added = writer.get();
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(reg.Entries().size(), 2u);
  EXPECT_THAT(FileText(), HasSubstr(dir.Sub("tools")));
}

TEST(FileLock, TimeOutIsWrittenInWholeSecondsOrMilliseconds) {
  // 10000ms is a whole number of seconds and prints as "10s"; 1500ms is not and prints as
  // "1500ms".
  EXPECT_EQ(platform::DurationText(kLockTimeout), "10s");
  EXPECT_EQ(platform::DurationText(1500ms), "1500ms");
}

}  // namespace
}  // namespace nuvra::workspace
