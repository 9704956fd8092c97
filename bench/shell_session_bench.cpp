// One shell session writing a large stream of seq output into its ring.
// Usage: nuvra_bench_shell_session BYTES TAIL_FILE
// Prints bytes, seconds, MB/s and the peak resident size, and writes the
// last 131,072 bytes read back from the session to TAIL_FILE.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "shellx/ring.h"
#include "shellx/sessions.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s BYTES TAIL_FILE\n", argv[0]);
    return 2;
  }
  const long long bytes = std::atoll(argv[1]);
  nuvra::shellx::Manager m;
  const auto t0 = std::chrono::steady_clock::now();
  auto st = m.Start("seq 100000000 | head -c " + std::to_string(bytes), "", 0);
  if (!st) {
    std::fprintf(stderr, "start: %s\n", st.error().message().c_str());
    return 1;
  }
  for (;;) {
    auto g = m.Get(st->ID);
    if (!g || g->Status != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto end = m.Output(st->ID, std::numeric_limits<int64_t>::max(), 1);
  if (!end) return 1;
  const int64_t total = end->NextOffset;
  const int64_t from = std::max<int64_t>(0, total - static_cast<int64_t>(nuvra::shellx::kRingLimit));
  auto tail = m.Output(st->ID, from, static_cast<int>(nuvra::shellx::kRingLimit));
  if (!tail) return 1;
  std::ofstream(argv[2], std::ios::binary) << tail->Text;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("bytes=%lld seconds=%.3f MBps=%.1f peak_rss_kb=%ld status=%s\n", static_cast<long long>(total),
              secs, static_cast<double>(total) / 1e6 / secs, ru.ru_maxrss, m.Get(st->ID)->Status.c_str());
  m.Close();
  return 0;
}
