#include "httpx/server.h"

namespace nuvra::httpx {
namespace {

// Placeholder until the network code lands: listens nowhere.
class StubServer : public Server {
 public:
  base::Result<int> Listen(std::string_view, int) override {
    return base::Failf("listen: not implemented yet");
  }
  void Start() override {}
  void Serve() override {}
  base::Status Shutdown(std::chrono::milliseconds) override { return base::Ok(); }
  int port() const override { return 0; }
};

}  // namespace

std::unique_ptr<Server> Server::New(Handler, Options) { return std::make_unique<StubServer>(); }

}  // namespace nuvra::httpx
