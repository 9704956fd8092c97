// The panic guard. A fault that escapes a guarded function (an exception, or
// a fatal signal: SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) is logged with its
// label and a stack, printed again on standard error, and ends the process
// with exit status 3. Nothing survives a fault: no other task's clean-up runs.
#pragma once

#include <functional>
#include <string>

namespace nuvra::crash {

// Installs the fatal-signal handlers (idempotent). The program's entry point
// calls it once; Guard and SpawnGuarded call it too.
void InstallSignalHandlers();

// Makes every thread that runs its body through base::RunThreadBody (worker
// pools, network and handler threads, client threads, timers) run it under
// Guard with the thread's label, alternate signal stack included. The
// program's entry point calls it first, before any thread starts.
void InstallThreadStartGuard();

// Runs fn on the calling thread under the guard named `name`. The calling
// thread gets its own alternate signal stack on first use.
void Guard(const std::string& name, const std::function<void()>& fn);

// Starts a detached background thread that runs Guard(name, fn) and returns
// at once.
void SpawnGuarded(const std::string& name, std::function<void()> fn);

// The program's entry point: Guard("main", fn), returning fn's exit status.
int HandlePanic(const std::function<int()>& fn);

// The process exit used after a report; tests may replace it (in a child
// process) to observe the status.
using ExitFn = void (*)(int status);
ExitFn SetExitForTesting(ExitFn fn);

}  // namespace nuvra::crash
