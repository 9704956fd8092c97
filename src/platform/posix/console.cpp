// Console colour check and the desktop opener.
#include "platform/console.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/process.h"

namespace nuvra::platform {
namespace {

base::Status XdgOpen(const std::string& target) {
  auto opener = LookPath("xdg-open");
  if (!opener) return base::Failf("open {}: xdg-open not found", target);
  SpawnOptions opts;
  opts.argv = {*opener, target};
  opts.stdin_mode = Stdio::Null;
  opts.stdout_mode = Stdio::Null;
  opts.stderr_mode = Stdio::Null;
  auto proc = Process::Start(opts);
  if (!proc) return base::Fail(base::Wrap(proc.error(), "open {}", target));
  // The opener may hand the target to a long-lived program in its group, so
  // the child is only reaped, never terminated.
  std::thread([p = std::move(*proc)]() mutable { p->Reap(); }).detach();
  return base::Ok();
}

std::atomic<OpenerFn> g_opener{&XdgOpen};

}  // namespace

bool ConsoleSupportsColor(int fd) {
  if (isatty(fd) != 1) return false;
  const char* term = getenv("TERM");
  return term && *term && std::string_view(term) != "dumb";
}

base::Status OpenInDesktop(const std::string& target) { return g_opener.load()(target); }

OpenerFn SetOpenerForTesting(OpenerFn fn) { return g_opener.exchange(fn ? fn : &XdgOpen); }

}  // namespace nuvra::platform
