// The gateway side of bench/gateway.sh: a gateway with one workspace
// instance (configuration and folders in a fresh temporary folder), a
// trivial tool registered on its MCP server through the tool framework, on a
// loopback port. Prints "path /mcp/<id> port <n>" and runs until SIGTERM or
// SIGINT. Without --serve it only says how it is used, so a runner that
// starts every bench binary in turn is not held up by it.
//   nuvra_bench_gateway_server --serve
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "config/manager.h"
#include "gateway/gateway.h"
#include "platform/paths.h"
#include "tools/registration.h"

namespace {

namespace bj = boost::json;
constexpr char kID[] = "3f2c9a7e-1b4d-4e8f-9a6b-2c5d7e8f9a0b";

int Fail(const std::string& what) {
  std::fprintf(stderr, "gateway bench server: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nuvra;
  if (argc != 2 || std::string_view(argv[1]) != "--serve") {
    std::printf("nuvra_bench_gateway_server: a server for bench/gateway.sh; run it with --serve\n");
    return 0;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before any thread starts, so every thread inherits the mask and
  // sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string tmpl = platform::TempDir() + "/nuvra-gateway-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) return Fail("mkdtemp failed");
  const std::string dir = tmpl;
  const std::string root = dir + "/ws", cfgPath = dir + "/config.json";
  if (!base::files::MkdirAll(root) || !base::files::MkdirAll(dir + "/res")) return Fail("mkdir failed");
  bj::object file{{"host", "127.0.0.1"}, {"port", 0}, {"dataDir", dir + "/data"}, {"resourceRoot", dir + "/res"}};
  if (!base::files::WriteFile(cfgPath, base::json::Write(file))) return Fail("cannot write the configuration");

  auto cfg = config::NewManagerWithWorkspace(cfgPath, root);
  if (auto loaded = cfg->Load(); !loaded) return Fail(loaded.error().message());
  workspace::Entry entry;
  entry.ID = kID;
  entry.Root = root;
  entry.OutsideAccess = "read";
  auto gw = gateway::Gateway::New(cfg, {entry});
  if (!gw) return Fail(gw.error().message());
  mcp::Tool tool;
  tool.name = "test_simple_text";
  tool.description = "Returns simple text";
  tool.input_schema = bj::object{{"type", "object"}};
  for (const auto& inst : (*gw)->Instances()) {
    auto st = tools::registerMonitoredTool(inst.Server->McpServer(), tool,
                                           [](const base::Context&, const mcp::CallToolRequest&) {
                                             return base::Result<mcp::CallToolResult>(
                                                 mcp::TextResult("This is a simple text response for testing."));
                                           });
    if (!st) return Fail(st.error().message());
  }
  (*gw)->SetListenAddress("127.0.0.1", 0);
  if (auto st = (*gw)->Start(); !st) return Fail(st.error().message());
  std::printf("path /mcp/%s port %d\n", kID, (*gw)->Port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  (void)(*gw)->Stop();
  (void)base::files::RemoveAll(dir);
  return 0;
}
