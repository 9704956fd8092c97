/*
 * Checks the hub's resource operations in two states: stopped, where the snapshot comes from
 * scanning the resource root's folders, and running, where it is the primary server's own resource
 * state and toggles reach that server as rescans. The fixture builds a small resource tree and
 * points the configuration's ResourceRoot at it before the hub is made.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/test_support.h"
#include "base/json.h"
#include "tools/resourcegate.h"

namespace nuvra::app {
namespace {

using testing::HubFixture;

class ResourcesTest : public HubFixture {
 public:
  void SetUp() override {
    HubFixture::SetUp();
    // The tree holds one skill, s1, and two agents: top at the agents' top level and dev/a inside
    // the dev folder, so both agent groups are covered.
    ASSERT_TRUE(base::files::MkdirAll(dir.Sub("res/skills/s1")));
    ASSERT_TRUE(base::files::WriteFile(dir.Sub("res/skills/s1/SKILL.md"), "x"));
    ASSERT_TRUE(base::files::MkdirAll(dir.Sub("res/agents/dev")));
    ASSERT_TRUE(base::files::WriteFile(dir.Sub("res/agents/top.md"), "x"));
    ASSERT_TRUE(base::files::WriteFile(dir.Sub("res/agents/dev/a.md"), "x"));
    WriteConfig([&](config::Config& c) { c.ResourceRoot = dir.Sub("res"); });
    hub = NewHub();
  }
  std::unique_ptr<App> hub;
};

TEST_F(ResourcesTest, StoppedSnapshotComesFromTheFolders) {
  // Keys come out sorted at every level. top falls in the general group and dev/a in dev, and
  // enabled is empty on both sides because nothing has been switched yet.
  EXPECT_EQ(base::json::Write(hub->ResourceSnapshot()),
            "{\"agents\":[{\"category\":\"dev\",\"description\":\"\",\"name\":\"dev/a\"},"
            "{\"category\":\"通用\",\"description\":\"\",\"name\":\"top\"}],"
            "\"enabled\":{\"agent\":{},\"skill\":{}},\"root\":" +
                base::json::QuoteString(dir.Sub("res")) +
                ",\"serverRunning\":false,\"skills\":[{\"description\":\"\",\"executable\":false,"
                "\"name\":\"s1\"}],\"status\":\"Loaded\"}");
  EXPECT_EQ(hub->resourceNamesInGroup("agent", "dev"), std::vector<std::string>{"dev/a"});
  // For the skill kind the group is not checked, so every skill is returned even though dev names
  // an agent folder.
  EXPECT_EQ(hub->resourceNamesInGroup("skill", "dev"), std::vector<std::string>{"s1"});
}

TEST_F(ResourcesTest, RunningSnapshotIsThePrimaryServersAndTogglesRefreshIt) {
  Register(*hub, "one");
  ASSERT_TRUE(hub->ToggleServer());
  auto inst = last_gateway->Instances();
  ASSERT_EQ(inst.size(), 1u);
  auto fake = std::static_pointer_cast<testing::FakeServer>(inst[0].server);
  // Once a server runs, its reported state replaces the folder scan wholesale, so status is
  // whatever that server says.
  fake->SetResourceState(boost::json::object{{"status", "Loaded"}, {"skills", boost::json::array{}}});
  auto snap = hub->ResourceSnapshot();
  EXPECT_EQ(snap.at("serverRunning"), true);
  EXPECT_EQ(snap.at("status"), "Loaded");

  const int before = fake->refreshes;
  // One valid toggle triggers exactly one rescan of the running server.
  ASSERT_TRUE(hub->ToggleResource("agent", "  top ", false));
  EXPECT_EQ(fake->refreshes, before + 1);
  auto gate = tools::SharedResourceGate(dir.Sub("data"));
  EXPECT_FALSE(gate->Enabled("agent", "top")) << "the trimmed name is the one stored";

  EXPECT_EQ(hub->ToggleResource("tool", "x", false).error().message(),
            "unknown resource kind \"tool\"");
  EXPECT_EQ(hub->ToggleResource("skill", " ", false).error().message(),
            "resource name is required");
  EXPECT_EQ(hub->ToggleResourceGroup("agent", "none", false).error().message(),
            "no resources found in group \"none\"");
  // Each of the three failing calls stops before touching the gate, so none adds a rescan and the
  // count stays where the valid toggle left it.
  EXPECT_EQ(fake->refreshes, before + 1);
}

}  // namespace
}  // namespace nuvra::app
