#include "tools/deps.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/test_util.h"
#include "config/manager.h"

namespace nuvra::tools {
namespace {

TEST(Deps, SandboxReadsTheCurrentConfiguration) {
  base::testing::TempDir dir;
  std::string a = dir.Sub("a"), b = dir.Sub("b");
  ASSERT_TRUE(base::files::MkdirAll(a));
  ASSERT_TRUE(base::files::MkdirAll(b));
  ASSERT_TRUE(base::files::WriteFile(b + "/only_b.txt", "x"));
  boost::json::object file{{"workspaces", boost::json::array{b}}, {"dataDir", dir.Sub("data")}};
  ASSERT_TRUE(base::files::WriteFile(dir.Sub("c.json"), base::json::Write(file)));

  Deps deps;
  EXPECT_EQ(deps.WorkspaceRoot(), "");  // no manager: no workspace open
  EXPECT_EQ(*deps.Resolve("rel/x"), "rel/x");

  deps.Cfg = config::NewManagerWithWorkspace(dir.Sub("c.json"), a);
  EXPECT_TRUE(deps.Roots().empty());  // nothing loaded yet
  auto loaded = deps.Cfg->Load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  deps.OutsideAccess = "deny";
  EXPECT_EQ(deps.WorkspaceRoot(), a);
  EXPECT_EQ(deps.Roots(), (std::vector<std::string>{a, b}));
  EXPECT_EQ(*deps.Resolve("only_b.txt"), b + "/only_b.txt");
  EXPECT_EQ(*deps.ResolveWrite("new.txt"), a + "/new.txt");
  EXPECT_FALSE(deps.Resolve(dir.Sub("elsewhere")));
  EXPECT_EQ(deps.RootForPath(b + "/only_b.txt"), b);

  // The same answer again passes; a file appearing in the second root
  // between resolution and use moves the answer, which must be refused.
  EXPECT_TRUE(deps.verifyResolvedWritePath("late.txt", a + "/late.txt"));
  ASSERT_TRUE(base::files::WriteFile(b + "/late.txt", "x"));
  auto moved = deps.verifyResolvedWritePath("late.txt", a + "/late.txt");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(),
            "resolved path changed from " + a + "/late.txt to " + b + "/late.txt");
}

}  // namespace
}  // namespace nuvra::tools
