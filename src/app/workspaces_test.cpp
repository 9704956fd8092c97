/*
 * Tests the App's workspace operations against HubFixture, a hub whose gateway is driven by
 * `script` (on_add, on_remove, remove_takes_out) and which counts bridge syncs and records gateway
 * and tunnel events in `log`. RegistryWriteFault makes chosen registry writes fail with ENOSPC, so
 * each rollback branch can be reached. FollowUpTest is a table that counts, for each outcome, the
 * bridge syncs and tunnel restarts that follow. RebindRollbackTest is a table that checks what is
 * stored and served after a failed rebind. The remaining tests check error texts, which are split
 * into lines because joined errors put one error on each line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/test_support.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace nuvra::app {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;
using testing::HubFixture;

// Builds a failing status with exactly the given text, so the tests can compare messages word for
// word.
base::Status fail(std::string text) { return base::Fail(base::Error(std::move(text))); }

// Fails the registry's next writes from the given one on (1 = the next
// write), leaving earlier ones alone.
class RegistryWriteFault {
 public:
  // Only Create operations on paths containing "/.workspaces-" are counted, so other file activity
  // leaves the count alone. Writes numbered fail_from to fail_from + fail_count - 1 get ENOSPC.
  // For example, fail_from 2 with the default count lets the first write through and fails every
  // later one within the object's life. The tests scope the object to the calls they want to fail.
  explicit RegistryWriteFault(int fail_from, int fail_count = 1000)
      : hook_([this, fail_from, fail_count](base::files::Op op, const std::string& path) {
          if (op != base::files::Op::Create || path.find("/.workspaces-") == std::string::npos)
            return 0;
          ++writes_;
          return writes_ >= fail_from && writes_ < fail_from + fail_count ? ENOSPC : 0;
        }) {}

 private:
  // This is declared before hook_, so it is already initialised when the hook that increments it
  // is installed, and it still exists while the hook is torn down.
  int writes_ = 0;
  base::files::ScopedFaultHook hook_;
};

// The registry's text for a write refused with ENOSPC.
void ExpectRegistryWriteError(const std::string& line) {
  // Only the prefix and suffix are fixed; the temporary file's path between them varies.
  EXPECT_THAT(line, StartsWith("create temporary workspace registry: open "));
  EXPECT_THAT(line, EndsWith(": no space left on device"));
}

// Splits on '\n' and always returns at least one element: "" gives {""} and "a\n" gives {"a", ""}.
// When find returns npos, substr takes the rest of the string.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = s.find('\n', start);
    out.push_back(s.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

class WorkspaceOpsTest : public HubFixture {
 public:
  // A running hub serving <tmp>/one and <tmp>/two.
  void StartRunning() {
    // Each call builds a fresh hub, which lets one test restart from scratch in a loop.
    hub = NewHub();
    one = Register(*hub, "one");
    two = Register(*hub, "two");
    ASSERT_TRUE(hub->Store().Save({true, false}));
    ASSERT_TRUE(hub->Start());
    tunnel->active = true;
    // Counters and the log are cleared after start-up, so a test counts only what its own calls
    // cause.
    bridge_syncs = 0;
    log->Take();
  }
  std::optional<workspace::Entry> Stored(const std::string& id) {
    // Reloads from disk, so the check sees what was actually persisted and not just what is in
    // memory.
    EXPECT_TRUE(hub->Registry().Load());
    for (auto& e : hub->Registry().Entries())
      if (e.ID == id) return e;
    return std::nullopt;
  }
  int restarts() {
    int n = 0;
    // Take empties the log, so a second call counts only restarts made since the first.
    for (auto& e : log->Take())
      if (e == "tunnel:start") ++n;
    return n;
  }

  std::unique_ptr<App> hub;
  workspace::Entry one, two;
};

struct FollowUpCase {
  const char* name;
  bool running;
  std::function<void(WorkspaceOpsTest&)> arrange;
  std::function<base::Status(WorkspaceOpsTest&)> act;
  bool want_ok;
  int want_syncs;
  int want_restarts;
};

class FollowUpTest : public WorkspaceOpsTest, public ::testing::WithParamInterface<FollowUpCase> {};

TEST_P(FollowUpTest, CallsExactlyTheFollowUpsOfItsOutcome) {
  const auto& tc = GetParam();
  StartRunning();
  if (!tc.running) {
    // Stopping the server can itself sync or log, so the counters are cleared again afterwards.
    ASSERT_TRUE(hub->ToggleServer());
    tunnel->active = true;
    bridge_syncs = 0;
    log->Take();
  }
  if (tc.arrange) tc.arrange(*this);
  auto st = tc.act(*this);
  EXPECT_EQ(bool(st), tc.want_ok) << (st ? "" : st.error().message());
  EXPECT_EQ(bridge_syncs, tc.want_syncs);
  EXPECT_EQ(restarts(), tc.want_restarts);
}

base::Status added(base::Result<workspace::Entry> r) {
  if (r) return base::Ok();
  return base::Fail(r.error());
}

INSTANTIATE_TEST_SUITE_P(
    Table, FollowUpTest,
    ::testing::Values(
        FollowUpCase{"AddCreatesInstance", true, nullptr,
                     [](WorkspaceOpsTest& t) {
                       // A new folder under a running server gets an instance, so it gets one sync
                       // and one restart.
                       return added(t.hub->AddWorkspace(t.dir.Sub("three")));
                     },
                     true, 1, 1},
        FollowUpCase{"AddAlreadyRegistered", true, nullptr,
                     [](WorkspaceOpsTest& t) {
                       // The trailing slash still names a registered folder, so the existing entry
                       // comes back and nothing follows.
                       return added(t.hub->AddWorkspace(t.dir.Sub("one") + "/"));
                     },
                     true, 0, 0},
        FollowUpCase{"AddWithServerStopped", false, nullptr,
                     [](WorkspaceOpsTest& t) {
                       // With no gateway the entry is only registered, so there are no follow-ups.
                       return added(t.hub->AddWorkspace(t.dir.Sub("three")));
                     },
                     true, 0, 0},
        FollowUpCase{"RemoveSuccess", true, nullptr,
                     [](WorkspaceOpsTest& t) { return t.hub->RemoveWorkspace(t.one.ID); }, true,
                     1, 1},
        FollowUpCase{"RemoveWithServerStopped", false, nullptr,
                     [](WorkspaceOpsTest& t) { return t.hub->RemoveWorkspace(t.one.ID); }, true,
                     1, 1},
        FollowUpCase{"RemoveInstanceCannotStop", true,
                     [](WorkspaceOpsTest& t) { t.script->on_remove = [](auto&) { return fail("busy"); }; },
                     [](WorkspaceOpsTest& t) { return t.hub->RemoveWorkspace(t.one.ID); }, false,
                     0, 0},
        FollowUpCase{"RemoveRegistryWriteFailsInstanceRestored", true, nullptr,
                     [](WorkspaceOpsTest& t) {
                       // The first registry write is the removal itself. The instance is re-added,
                       // which gives one sync, but the failure path skips the tunnel restart.
                       RegistryWriteFault fault(1);
                       return t.hub->RemoveWorkspace(t.one.ID);
                     },
                     false, 1, 0},
        FollowUpCase{"DisableFlagNotStored", true, nullptr,
                     [](WorkspaceOpsTest& t) {
                       // The flag write fails, so SetWorkspaceEnabled returns before its
                       // unconditional tunnel restart.
                       RegistryWriteFault fault(1);
                       // The remaining rows show that disabling or enabling always restarts the
                       // tunnel once the flag is stored, and syncs only when an instance changed.
                       // Rebinds sync without a restart, and name, pin and order changes cause
                       // neither.
                       return t.hub->SetWorkspaceEnabled(t.one.ID, false);
                     },
                     false, 0, 0},
        FollowUpCase{"DisableRemovesInstance", true, nullptr,
                     [](WorkspaceOpsTest& t) { return t.hub->SetWorkspaceEnabled(t.one.ID, false); },
                     true, 1, 1},
        FollowUpCase{"DisableWithServerStopped", false, nullptr,
                     [](WorkspaceOpsTest& t) { return t.hub->SetWorkspaceEnabled(t.one.ID, false); },
                     true, 0, 1},
        FollowUpCase{"EnableAlreadyServed", true, nullptr,
                     [](WorkspaceOpsTest& t) { return t.hub->SetWorkspaceEnabled(t.one.ID, true); },
                     true, 0, 1},
        FollowUpCase{"DisableStopFailsReAdded", true,
                     [](WorkspaceOpsTest& t) {
                       t.script->on_remove = [](auto&) { return fail("busy"); };
                       t.script->remove_takes_out = true;
                     },
                     [](WorkspaceOpsTest& t) { return t.hub->SetWorkspaceEnabled(t.one.ID, false); },
                     false, 1, 1},
        FollowUpCase{"RootChangeReplacesInstance", true,
                     [](WorkspaceOpsTest& t) { (void)base::files::MkdirAll(t.dir.Sub("moved")); },
                     [](WorkspaceOpsTest& t) {
                       // The target folder is created in arrange, so only the instance swap is
                       // under test here.
                       return t.hub->SetWorkspaceRoot(t.one.ID, t.dir.Sub("moved"));
                     },
                     true, 1, 0},
        FollowUpCase{"OutsideAccessReplacesInstance", true, nullptr,
                     [](WorkspaceOpsTest& t) {
                       return t.hub->SetWorkspaceOutsideAccess(t.one.ID, "WRITE");
                     },
                     true, 1, 0},
        FollowUpCase{"RootChangeWithServerStopped", false,
                     [](WorkspaceOpsTest& t) { (void)base::files::MkdirAll(t.dir.Sub("moved")); },
                     [](WorkspaceOpsTest& t) {
                       return t.hub->SetWorkspaceRoot(t.one.ID, t.dir.Sub("moved"));
                     },
                     true, 0, 0},
        FollowUpCase{"Name", true, nullptr,
                     [](WorkspaceOpsTest& t) { return t.hub->SetWorkspaceName(t.one.ID, "x"); },
                     true, 0, 0},
        FollowUpCase{"Pin", true, nullptr,
                     [](WorkspaceOpsTest& t) { return t.hub->SetWorkspacePinned(t.two.ID, true); },
                     true, 0, 0},
        FollowUpCase{"Reorder", true, nullptr,
                     [](WorkspaceOpsTest& t) {
                       // Reordering writes the registry only, which the zero counts confirm.
                       return t.hub->ReorderWorkspaces({t.two.ID, t.one.ID});
                     },
                     true, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkspaceOpsTest, AddedWorkspaceIsServedWithTheGivenName) {
  StartRunning();
  // The path's surrounding spaces are trimmed, but the name keeps them, as the next checks show.
  auto e = hub->AddWorkspaceNamed("  " + dir.Sub("new/deep") + "  ", " Mine ");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Root, dir.Sub("new/deep"));
  EXPECT_EQ(e->Name, " Mine ");
  // Missing intermediate folders are created.
  EXPECT_TRUE(base::files::Stat(dir.Sub("new/deep"))->is_dir());
  EXPECT_EQ(last_gateway->RootOf(e->ID), dir.Sub("new/deep"));
}

TEST_F(WorkspaceOpsTest, AddErrors) {
  StartRunning();
  ASSERT_TRUE(base::files::WriteFile(dir.Sub("file"), "x"));
  // A path of only whitespace trims to empty and is refused before any filesystem work.
  auto e = hub->AddWorkspace(" \t");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "workspace path is required");
  // A path below a regular file makes directory creation fail with kNotDir, and the error is
  // wrapped with the quoted path.
  const std::string under_file = dir.Sub("file") + "/sub";
  e = hub->AddWorkspace(under_file);
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().message(),
              StartsWith("create workspace directory " + base::Quote(under_file) + ": "));
  EXPECT_TRUE(e.error().Is(base::kNotDir));
}

TEST_F(WorkspaceOpsTest, AddMissingFolderWhoseInstanceFails) {
  StartRunning();
  script->on_add = [](auto&) { return fail("load workspace: boom"); };
  const std::string path = dir.Sub("fresh");

  auto e = hub->AddWorkspace(path);
  ASSERT_FALSE(e);
  // The take-back succeeded, so the instance's error comes back unwrapped.
  EXPECT_EQ(e.error().message(), "load workspace: boom");
  EXPECT_TRUE(base::files::Stat(path)->is_dir());  // the created folder stays
  ASSERT_TRUE(hub->Registry().Load());
  EXPECT_EQ(hub->Registry().Entries().size(), 2u);  // registration taken back

  // The take-back fails too: both errors, joined in order.
  RegistryWriteFault fault(2);
  e = hub->AddWorkspace(path);
  ASSERT_FALSE(e);
  auto l = lines(e.error().message());
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "add workspace instance: load workspace: boom");
  EXPECT_THAT(l[1], StartsWith("rollback workspace registration: "));
  ExpectRegistryWriteError(l[1].substr(std::string("rollback workspace registration: ").size()));
}

TEST_F(WorkspaceOpsTest, AddingARegisteredDisabledFolderStartsNothing) {
  StartRunning();
  auto off = Register(*hub, "off", true);
  log->Take();
  // An already registered folder is returned as stored: the new name is ignored and the disabled
  // entry starts nothing, so the log stays empty.
  auto e = hub->AddWorkspaceNamed(dir.Sub("off"), "renamed");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ID, off.ID);
  EXPECT_EQ(e->Name, "");
  EXPECT_TRUE(e->Disabled);
  EXPECT_THAT(log->Take(), ElementsAre());
}

TEST_F(WorkspaceOpsTest, RemoveLeavesTheDisabledAndRefusesTheLast) {
  hub = NewHub();
  auto on = Register(*hub, "on");
  auto off = Register(*hub, "off", true);
  ASSERT_TRUE(hub->Store().Save({true, false}));
  ASSERT_TRUE(hub->Start());

  // Removing the only served workspace leaves no instances and no primary workspace.
  ASSERT_TRUE(hub->RemoveWorkspace(on.ID));
  EXPECT_EQ(last_gateway->Instances().size(), 0u);
  EXPECT_EQ(hub->PrimaryWorkspaceID(), "");
  // The disabled entry counts toward the two-entry minimum, so it could stay when "on" went, but
  // as the last entry it cannot be removed.
  auto st = hub->RemoveWorkspace(off.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot remove the last workspace; register another one first");
  st = hub->RemoveWorkspace("nope");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "workspace \"nope\" is not registered");
}

TEST_F(WorkspaceOpsTest, RemoveRollbackTexts) {
  StartRunning();
  // A stop that failed with the instance still routed leaves it alone.
  script->on_remove = [](auto&) { return fail("busy"); };
  auto st = hub->RemoveWorkspace(one.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop workspace instance: busy");
  EXPECT_EQ(last_gateway->RootOf(one.ID), dir.Sub("one"));

  // The failed stop took it out and putting it back fails.
  script->remove_takes_out = true;
  script->on_add = [](auto&) { return fail("no port"); };
  st = hub->RemoveWorkspace(one.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop workspace instance: busy\nrestore workspace instance: no port");
  EXPECT_TRUE(Stored(one.ID));

  // The registry write fails and the instance cannot be restored.
  script->on_remove = nullptr;
  RegistryWriteFault fault(1);
  st = hub->RemoveWorkspace(two.ID);
  ASSERT_FALSE(st);
  auto l = lines(st.error().message());
  ASSERT_EQ(l.size(), 2u);
  EXPECT_THAT(l[0], StartsWith("persist workspace removal: create temporary workspace registry"));
  EXPECT_EQ(l[1], "restore workspace instance: no port");
}

// updateWorkspaceEntry through SetWorkspaceRoot: which step fails x whether
// putting the registry back fails.
struct RebindCase {
  // Each case picks which step fails and whether putting the registry back fails; the fields give
  // the expected error lines and the resulting stored and served roots.
  const char* name;
  bool remove_fails;
  bool remove_takes_out;
  // Failures are counted across all AddInstance calls in the order they happen, so a re-add can be
  // the first failure.
  int add_failures;  // failing AddInstance calls from the first on
  bool restore_fails;
  std::vector<std::string> want_lines;  // "<registry>" stands for a registry write error
  std::string want_stored_root;         // "one" or "moved"
  std::string want_served_root;         // "" = no instance
};

class RebindRollbackTest : public WorkspaceOpsTest,
                           public ::testing::WithParamInterface<RebindCase> {};

TEST_P(RebindRollbackTest, PutsBackWhatItCanAndReportsEveryError) {
  const auto& tc = GetParam();
  StartRunning();
  ASSERT_TRUE(base::files::MkdirAll(dir.Sub("moved")));
  if (tc.remove_fails) script->on_remove = [](auto&) { return fail("stop: busy"); };
  script->remove_takes_out = tc.remove_takes_out;
  // The shared counter survives copies of the lambda. The first failure reads "new: refused" and
  // later ones "readd: refused"; in StopFailsReAddFails the only AddInstance is the re-add, so it
  // reports "new: refused".
  auto adds = std::make_shared<int>(0);
  script->on_add = [adds, n = tc.add_failures](auto&) {
    return ++*adds <= n ? fail(*adds == 1 ? "new: refused" : "readd: refused") : base::Ok();
  };
  // The first registry write (the change) succeeds, the second (the
  // restore) fails when asked.
  std::optional<RegistryWriteFault> fault;
  if (tc.restore_fails) fault.emplace(2);

  auto st = hub->SetWorkspaceRoot(one.ID, dir.Sub("moved"));
  // The fault ends before the checks, so Stored's reload and any later writes are unaffected.
  fault.reset();
  ASSERT_FALSE(st);
  auto l = lines(st.error().message());
  ASSERT_EQ(l.size(), tc.want_lines.size()) << st.error().message();
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (tc.want_lines[i] == "<registry>")
      ExpectRegistryWriteError(l[i]);
    else
      EXPECT_EQ(l[i], tc.want_lines[i]);
  }
  EXPECT_EQ(Stored(one.ID)->Root, dir.Sub(tc.want_stored_root));
  EXPECT_EQ(last_gateway->RootOf(one.ID),
            tc.want_served_root.empty() ? "" : dir.Sub(tc.want_served_root));
  // Every failing rebind still refreshes and syncs once, and none restarts the tunnel.
  EXPECT_EQ(bridge_syncs, 1);
  EXPECT_EQ(restarts(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RebindRollbackTest,
    ::testing::Values(
        RebindCase{"StopFailsInstanceKept", true, false, 0, false,
                   {"stop workspace instance for rebind: stop: busy"}, "one", "one"},
        RebindCase{"StopFailsReAddsOld", true, true, 0, false,
                   {"stop workspace instance for rebind: stop: busy"}, "one", "one"},
        RebindCase{"StopFailsRestoreFailsServesNew", true, true, 0, true,
                   {"stop workspace instance for rebind: stop: busy", "<registry>"}, "moved",
                   "moved"},
        RebindCase{"StopFailsReAddFails", true, true, 1, false,
                   {"stop workspace instance for rebind: stop: busy", "new: refused"}, "one", ""},
        RebindCase{"NewInstanceFailsOldBack", false, false, 1, false, {"new: refused"}, "one",
                   "one"},
        RebindCase{"NewInstanceFailsRestoreFails", false, false, 1, true,
                   {"new: refused", "<registry>"}, "moved", "moved"},
        RebindCase{"NewAndReAddFail", false, false, 2, false, {"new: refused", "readd: refused"},
                   "one", ""},
        RebindCase{"AllThreeFail", false, false, 2, true,
                   {"new: refused", "<registry>", "readd: refused"}, "moved", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkspaceOpsTest, RebindKeepsIdentifierAndMode) {
  StartRunning();
  ASSERT_TRUE(hub->SetWorkspaceOutsideAccess(one.ID, "deny"));
  // The mode reaches both the registry and the instance the gateway serves.
  EXPECT_EQ(Stored(one.ID)->OutsideAccess, "deny");
  for (auto& i : last_gateway->Instances()) {
    if (i.entry.ID == one.ID) {
      EXPECT_EQ(i.entry.OutsideAccess, "deny");
    }
  }
  log->Take();
  // The normalization stores " Deny " as "read". The instance is replaced under the same root,
  // followed by a bridge apply and no tunnel start.
  ASSERT_TRUE(hub->SetWorkspaceOutsideAccess(one.ID, " Deny "));
  EXPECT_EQ(Stored(one.ID)->OutsideAccess, "read");
  EXPECT_THAT(log->Take(),
              ElementsAre("remove:" + one.ID, "add:" + dir.Sub("one"), "bridge:apply"));
}

TEST_F(WorkspaceOpsTest, RenameNeverTouchesTheInstance) {
  StartRunning();
  ASSERT_TRUE(hub->SetWorkspaceName(one.ID, ""));
  EXPECT_THAT(log->Take(), ElementsAre());
  // A deleted folder fails the registry's check.
  ASSERT_TRUE(base::files::RemoveAll(dir.Sub("two")));
  EXPECT_FALSE(hub->SetWorkspaceName(two.ID, "x"));
  EXPECT_EQ(hub->SetWorkspaceName("nope", "x").error().message(),
            "workspace \"nope\" is not registered");
}

TEST_F(WorkspaceOpsTest, DisableWithAFailingStop) {
  // Whether or not the failed stop takes the instance out, the flag goes back to enabled and the
  // workspace is still served.
  for (bool takes_out : {false, true}) {
    SCOPED_TRACE(takes_out);
    StartRunning();
    script->on_remove = [](auto&) { return fail("busy"); };
    script->remove_takes_out = takes_out;
    auto st = hub->SetWorkspaceEnabled(one.ID, false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "stop workspace instance: busy");
    EXPECT_FALSE(Stored(one.ID)->Disabled);
    EXPECT_EQ(last_gateway->RootOf(one.ID), dir.Sub("one"));  // still served
    script->on_remove = nullptr;
    // The hub is stopped before the next iteration builds a new one.
    hub->Stop();
  }
}

TEST_F(WorkspaceOpsTest, EnableWithAFailingInstance) {
  StartRunning();
  ASSERT_TRUE(hub->SetWorkspaceEnabled(one.ID, false));
  EXPECT_EQ(last_gateway->RootOf(one.ID), "");
  script->on_add = [](auto&) { return fail("no port"); };
  auto st = hub->SetWorkspaceEnabled(one.ID, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "enable workspace instance: no port");
  // The failed start put the flag back to disabled, so stored state matches what is served.
  EXPECT_TRUE(Stored(one.ID)->Disabled);

  script->on_add = nullptr;
  // After the fault is cleared the same call succeeds, showing that the rollback left nothing
  // behind.
  ASSERT_TRUE(hub->SetWorkspaceEnabled(one.ID, true));
  EXPECT_EQ(last_gateway->RootOf(one.ID), dir.Sub("one"));
}

TEST_F(WorkspaceOpsTest, SnapshotRecords) {
  for (std::string host : {"0.0.0.0", ""}) {
    SCOPED_TRACE(host);
    // Both hosts are shown as 127.0.0.1. The expected text also fixes the key order and shows that
    // publicEndpoint is absent until a public base exists.
    WriteConfig([&](config::Config& c) { c.Host = host; });
    hub = NewHub();
    auto e = Register(*hub, "one");
    auto snap = hub->WorkspaceSnapshot();
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->size(), 1u);
    EXPECT_EQ(base::json::Write((*snap)[0]),
              "{\"enabled\":true,\"endpoint\":\"http://127.0.0.1:18901/mcp/" + e.ID +
                  "\",\"id\":\"" + e.ID + "\",\"name\":\"\",\"outsideAccess\":\"read\","
                  "\"pinned\":false,\"root\":\"" + dir.Sub("one") + "\"}");
  }
  // Once the tunnel reports a public base, the record adds publicEndpoint built from it.
  tunnel->public_base = "https://pub.example";
  auto rec = hub->WorkspaceSnapshot()->at(0).as_object();
  EXPECT_EQ(rec.at("publicEndpoint").as_string(),
            "https://pub.example/mcp/" + std::string(rec.at("id").as_string()));
}

TEST_F(WorkspaceOpsTest, SnapshotOfAnEmptyAndAnUnreadableRegistry) {
  hub = NewHub();
  auto snap = hub->WorkspaceSnapshot();
  ASSERT_TRUE(snap);
  // A registry that has never been written gives an empty array, not nullopt.
  EXPECT_TRUE(snap->empty());
  ASSERT_TRUE(base::files::MkdirAll(dir.Sub("data")));
  ASSERT_TRUE(base::files::WriteFile(dir.Sub("data/workspaces.json"), "{broken"));
  // An unreadable registry file makes the snapshot fail as a whole.
  EXPECT_FALSE(hub->WorkspaceSnapshot());
}

TEST_F(WorkspaceOpsTest, OpenWorkspaceFolder) {
  hub = NewHub();
  auto e = Register(*hub, "one");
  auto gone = Register(*hub, "gone");
  ASSERT_TRUE(base::files::RemoveAll(dir.Sub("gone")));

  auto root = hub->OpenWorkspaceFolder(e.ID);
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, dir.Sub("one"));
  // The folder is handed to the fixture's opener, and the root is returned.
  EXPECT_THAT(opened, ElementsAre(dir.Sub("one")));

  EXPECT_EQ(hub->OpenWorkspaceFolder(gone.ID).error().message(),
            "workspace root " + base::Quote(dir.Sub("gone")) +
                " does not exist on disk (moved, renamed, or deleted)");
  EXPECT_EQ(hub->OpenWorkspaceFolder("x").error().message(), "workspace \"x\" is not registered");
  // The opener's failure is wrapped with the quoted root.
  open_result = fail("open x: xdg-open not found");
  EXPECT_EQ(hub->OpenWorkspaceFolder(e.ID).error().message(),
            "open " + base::Quote(dir.Sub("one")) + " in explorer: open x: xdg-open not found");
}

}  // namespace
}  // namespace nuvra::app
