/*
 * Adapts the concrete gateway and workspace servers to the hub's Gateway and WorkspaceServer
 * interfaces. GatewayOverGateway owns the gateway and forwards each call to it. Instances() wraps
 * every instance's server in a new ServerOverServer on each call. The factory builds the gateway
 * from the configuration manager and the entries, can pin the listen address, and hands the result
 * back as a shared Gateway.
 */
#include "app/gateway_adapter.h"

#include "gateway/gateway.h"
#include "server/server.h"

namespace nuvra::app {

namespace {

// Shares ownership of the server, so a wrapper stays valid even after the gateway drops that
// instance.
class ServerOverServer : public WorkspaceServer {
 public:
  explicit ServerOverServer(std::shared_ptr<server::Server> s) : s_(std::move(s)) {}
  void RefreshResources() override { s_->RefreshResources(); }
  boost::json::object ResourceState() override { return s_->ResourceState(); }
  // Shares ownership of the workspace server: the object is the same at
  // every Instances() call while the server lives.
  std::shared_ptr<mcp::Server> McpServer() override { return {s_, &s_->McpServer()}; }

 private:
  std::shared_ptr<server::Server> s_;
};

class GatewayOverGateway : public Gateway {
 public:
  explicit GatewayOverGateway(std::unique_ptr<gateway::Gateway> g) : g_(std::move(g)) {}
  base::Status AddInstance(const workspace::Entry& entry) override {
    return g_->AddInstance(entry);
  }
  base::Status RemoveInstance(const std::string& id) override { return g_->RemoveInstance(id); }
  void SetPublicRequestHook(PublicRequestHook hook) override {
    g_->SetPublicRequestHook(std::move(hook));
  }
  base::Status Start() override { return g_->Start(); }
  base::Status Stop() override { return g_->Stop(); }
  bool Running() const override { return g_->Running(); }
  int Port() const override { return g_->Port(); }
  int TunnelPort() const override { return g_->TunnelPort(); }
  void SetTunnelTokenSource(std::function<std::string()> source) override {
    g_->SetTunnelTokenSource(std::move(source));
  }
  // The wrappers are new on every call, but each one's McpServer() aliases the same server object.
  std::vector<Instance> Instances() const override {
    std::vector<Instance> out;
    for (auto& inst : g_->Instances())
      out.push_back({inst.Entry, std::make_shared<ServerOverServer>(inst.Server)});
    return out;
  }

 private:
  std::unique_ptr<gateway::Gateway> g_;
};

}  // namespace

// listen_port is captured by value, so every gateway this factory builds uses the same port
// setting.
GatewayFactory GatewayFactoryOverGateway(int listen_port) {
  return [listen_port](std::shared_ptr<config::Manager> cfg,
                       const std::vector<workspace::Entry>& entries)
             -> base::Result<std::shared_ptr<Gateway>> {
    auto g = gateway::Gateway::New(cfg, entries);
    if (!g) return base::Fail(g.error());
    // A negative port leaves the gateway on whatever address it chose itself.
    if (listen_port >= 0) {
      // If no configuration record is loaded, it falls back to the IPv4 loopback host.
      auto c = cfg->Get();
      (*g)->SetListenAddress(c ? c->Host : std::string("127.0.0.1"), listen_port);
    }
    // The unique gateway moves into the adapter, and the adapter is returned as a shared Gateway.
    return std::shared_ptr<Gateway>(std::make_shared<GatewayOverGateway>(std::move(*g)));
  };
}

}  // namespace nuvra::app
