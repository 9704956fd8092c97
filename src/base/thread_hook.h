// Every long-lived thread the process starts (network, HTTP handler, worker
// pool, client request threads) runs its body through one hook, so a layer
// above base (the crash guard) can wrap each of them without base depending
// on it. Without a hook the body just runs.
#pragma once

#include <functional>
#include <string_view>

namespace nuvra::base {

// Called on the new thread with the thread's label and its body; it must run
// the body exactly once on the calling thread.
using ThreadStartHook = void (*)(std::string_view label, const std::function<void()>& body);

// Installs the hook for threads started from now on (nullptr removes it).
// Set once at start-up, before threads start; returns the previous hook.
ThreadStartHook SetThreadStartHook(ThreadStartHook hook);

// Runs body on the calling thread through the hook when one is set.
void RunThreadBody(std::string_view label, const std::function<void()>& body);

}  // namespace nuvra::base
