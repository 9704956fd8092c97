// riverave: the program's entry point.
#include <malloc.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/cli.h"
#include "cmd/hub.h"
#include "cmd/serve.h"
#include "cmd/startup.h"
#include "crash/crash.h"
#include "platform/process.h"

namespace {

// A read answer of a megabyte passes through three buffers of that size
// (the text, the JSON value, the written reply). By default the C library
// maps each of them fresh and hands it back to the system when freed, so
// every such call pays a page fault per 4 KiB again, which costs more than
// the copying itself. Blocks under 4 MiB come from the heap instead, and up
// to 8 MiB of free space at its top is kept for the next call. A malloc
// setting of the user's own (GLIBC_TUNABLES) is left as it is.
void KeepLargeBuffers() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables && std::string_view(tunables).find("glibc.malloc.") != std::string_view::npos) return;
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nuvra;
  KeepLargeBuffers();
  // First, before any thread starts: every thread runs under the guard.
  crash::InstallThreadStartGuard();
  // A peer that hangs up (a client, a language server, a child's pipe) must
  // show as a failed write, never end the process.
  platform::IgnoreSigpipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  return crash::HandlePanic([&] {
    cmd::Console console{std::cout, std::cerr};
    cmd::ServeHooks hooks = cmd::HubHooks();
    return cmd::Dispatch(args, cmd::Commands(hooks), cmd::defaultConfigPath(), console);
  });
}
