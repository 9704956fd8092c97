// Monitor throughput: StartCall + CompleteCall pairs per second, from 1 and 16
// threads. The monitor must never limit the MCP endpoint, so these rates are
// compared with the endpoint's own call rate (bench/mcp.sh): the goal is at
// least ten times that.
//
// Two shapes of call:
//  - Held: the call ends at once, so its finish waits on the timer thread for
//    the rest of 3.5 s (the usual case for a quick tool). The held finishes
//    pile up for 3.5 s, so these runs use a fixed number of iterations.
//  - AfterHold: the clock moves 4 s per reading, so each finish is applied at
//    once, with the per-workspace counters and their coalesced file write.
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "base/files.h"
#include "monitor/monitor.h"

namespace {

using nuvra::monitor::Monitor;
namespace bj = boost::json;

std::unique_ptr<Monitor> g_monitor;
std::string g_dir;
std::atomic<std::int64_t> g_fake_now{1772366400000};

bj::object CallParams() {
  return bj::object{{"name", "read"},
                    {"workspaceId", "3f2c9a7e-1b4d-4e8f-9a6b-2c5d7e8f9a0b"},
                    {"urlPath", "/mcp/3f2c9a7e-1b4d-4e8f-9a6b-2c5d7e8f9a0b"},
                    {"arguments", bj::object{{"path", "src/main.cpp"}, {"offset", 1}, {"limit", 200}}}};
}

std::string MakeDir() {
  const char* t = getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/nuvra-bench-monitor-XXXXXX";
  return mkdtemp(tmpl.data());
}

void SetupHeld(const benchmark::State&) { g_monitor = std::make_unique<Monitor>(); }

void SetupAfterHold(const benchmark::State&) {
  Monitor::Options o;
  o.now = [] { return g_fake_now.fetch_add(4000); };
  g_monitor = std::make_unique<Monitor>(std::move(o));
  g_dir = MakeDir();
  g_monitor->EnableErrorSink(g_dir);
}

void Teardown(const benchmark::State&) {
  g_monitor.reset();
  if (!g_dir.empty()) (void)nuvra::base::files::RemoveAll(g_dir);
  g_dir.clear();
}

void BM_StartComplete(benchmark::State& state) {
  for (auto _ : state) {
    auto id = g_monitor->StartCall("tools/call", CallParams(), "read");
    g_monitor->CompleteCall(id, "success");
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_StartComplete)
    ->Name("Held")
    ->Setup(SetupHeld)
    ->Teardown(Teardown)
    ->Threads(1)
    ->Iterations(200000)
    ->UseRealTime();
BENCHMARK(BM_StartComplete)
    ->Name("Held")
    ->Setup(SetupHeld)
    ->Teardown(Teardown)
    ->Threads(16)
    ->Iterations(20000)
    ->UseRealTime();
BENCHMARK(BM_StartComplete)->Name("AfterHold")->Setup(SetupAfterHold)->Teardown(Teardown)->Threads(1)->UseRealTime();
BENCHMARK(BM_StartComplete)->Name("AfterHold")->Setup(SetupAfterHold)->Teardown(Teardown)->Threads(16)->UseRealTime();

BENCHMARK_MAIN();
