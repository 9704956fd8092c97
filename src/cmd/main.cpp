// riverave: the program's entry point.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/cli.h"
#include "cmd/hub.h"
#include "cmd/serve.h"
#include "cmd/startup.h"
#include "crash/crash.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  using namespace nuvra;
  // First, before any thread starts: every thread runs under the guard.
  crash::InstallThreadStartGuard();
  // A peer that hangs up (a client, a language server, a child's pipe) must
  // show as a failed write, never end the process.
  platform::IgnoreSigpipe();
  platform::KeepFreedMemory();
  std::vector<std::string> args(argv + 1, argv + argc);
  return crash::HandlePanic([&] {
    cmd::Console console{std::cout, std::cerr};
    cmd::ServeHooks hooks = cmd::HubHooks();
    return cmd::Dispatch(args, cmd::Commands(hooks), cmd::defaultConfigPath(), console);
  });
}
