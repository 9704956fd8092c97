// The hub over the real gateway and workspace servers on a loopback port.
#include "app/gateway_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/test_support.h"
#include "base/context.h"
#include "httpx/client.h"

namespace nuvra::app {
namespace {

using testing::HubFixture;

class RealGatewayTest : public HubFixture {
 public:
  // Port 0 lets the gateway pick a free port, so tests do not collide. On failure the message is
  // reported and nullptr is returned, so the test then fails on its first use of the hub.
  std::unique_ptr<App> NewRealHub() {
    Options o;
    o.gateway_factory = GatewayFactoryOverGateway(/*listen_port=*/0);
    auto hub = NewWithWorkspace(dir.Sub("c.json"), dir.Sub("w"), std::move(o));
    EXPECT_TRUE(hub) << (hub ? "" : hub.error().message());
    return hub ? std::move(*hub) : nullptr;
  }
  // The status of a tools/list on the workspace's endpoint.
  int ListStatus(int port, const std::string& id) {
    httpx::ClientRequest opts;
    // The workspace endpoint is offered both JSON and event-stream replies.
    opts.header.Set("Accept", "application/json, text/event-stream");
    opts.timeout = std::chrono::seconds(10);
    auto r = httpx::PostJSON(base::Context::Background(),
                             "http://127.0.0.1:" + std::to_string(port) + "/mcp/" + id,
                             R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", opts);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    // A transport failure gives 0, which never matches an expected HTTP status.
    return r ? r->status : 0;
  }
};

TEST_F(RealGatewayTest, WorkspacesComeAndGoWhileItRuns) {
  auto hub = NewRealHub();
  auto one = Register(*hub, "one");
  ASSERT_TRUE(hub->Store().Save({true, false}));
  ASSERT_TRUE(hub->Start());
  ASSERT_TRUE(hub->ServerRunning());
  const int port = hub->ServerPort();
  // The port read back is the one actually bound, not the 0 that was requested.
  ASSERT_GT(port, 0);
  EXPECT_EQ(hub->PrimaryWorkspaceID(), one.ID);
  EXPECT_EQ(ListStatus(port, one.ID), 200);

  auto two = hub->AddWorkspace(dir.Sub("two"));
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(ListStatus(port, two->ID), 200);

  ASSERT_TRUE(hub->SetWorkspaceEnabled(one.ID, false));
  // Disabling a workspace takes its endpoint away, and the primary moves to the remaining one.
  EXPECT_EQ(ListStatus(port, one.ID), 404);
  EXPECT_EQ(hub->PrimaryWorkspaceID(), two->ID);
  ASSERT_TRUE(hub->SetWorkspaceEnabled(one.ID, true));
  EXPECT_EQ(ListStatus(port, one.ID), 200);

  ASSERT_TRUE(base::files::MkdirAll(dir.Sub("moved")));
  // A new root keeps the same ID serving.
  ASSERT_TRUE(hub->SetWorkspaceRoot(one.ID, dir.Sub("moved")));
  EXPECT_EQ(ListStatus(port, one.ID), 200);

  ASSERT_TRUE(hub->RemoveWorkspace(two->ID));
  EXPECT_EQ(ListStatus(port, two->ID), 404);

  hub->Stop();
  EXPECT_FALSE(hub->ServerRunning());
  auto gone = httpx::Get(base::Context::Background(),
                         "http://127.0.0.1:" + std::to_string(port) + "/health");
  // After Stop nothing listens on the port, so the request itself fails.
  EXPECT_FALSE(gone);
}

}  // namespace
}  // namespace nuvra::app
