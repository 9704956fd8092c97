// The loopback floor: the smallest server this HTTP layer can be, answering
// every request with one fixed JSON-RPC result. The MCP benchmark runs the
// same load against it and against the real MCP server to see what the layers
// above HTTP cost.
//
//   nuvra_bench_floor_server [--host H] [--port P] [--io-threads N]
//                            [--handler-threads N] [--worker-linger-us N]
//
// Prints "port <n>" on the first line of standard output once it listens and
// runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "httpx/server.h"

namespace {

constexpr std::string_view kReply =
    R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"ok"}]}})";

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  nuvra::httpx::Server::Options opts;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--host") {
      host = argv[i + 1];
    } else if (flag == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (flag == "--io-threads") {
      opts.io_threads = static_cast<std::size_t>(std::atoi(argv[i + 1]));
    } else if (flag == "--handler-threads") {
      opts.handler_threads = static_cast<std::size_t>(std::atoi(argv[i + 1]));
    } else if (flag == "--worker-linger-us") {
      opts.worker_linger = std::chrono::microseconds(std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  opts.error_log = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };

  // Block the stop signals before any thread starts so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = nuvra::httpx::Server::New(
      [](nuvra::httpx::Request& r, nuvra::httpx::ResponseWriter& w) {
        (void)r.ReadBody(1 << 20);  // read it so the connection stays usable
        w.Header().Set("Content-Type", "application/json");
        (void)w.Write(kReply);
      },
      opts);
  auto bound = server->Listen(host, port);
  if (!bound) {
    std::fprintf(stderr, "listen %s:%d: %s\n", host.c_str(), port, bound.error().message().c_str());
    return 1;
  }
  server->Start();
  std::printf("port %d\n", *bound);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  (void)server->Shutdown(std::chrono::seconds(2));
  return 0;
}
