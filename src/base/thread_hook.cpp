/*
 * Holds the thread-start hook in one atomic pointer; each thread body runs through it when set,
 * otherwise directly.
 */
#include "base/thread_hook.h"

#include <atomic>

namespace nuvra::base {

namespace {
std::atomic<ThreadStartHook> g_hook{nullptr};
}  // namespace

ThreadStartHook SetThreadStartHook(ThreadStartHook hook) { return g_hook.exchange(hook); }

void RunThreadBody(std::string_view label, const std::function<void()>& body) {
  if (auto hook = g_hook.load(); hook != nullptr) {
    hook(label, body);
    return;
  }
  body();
}

}  // namespace nuvra::base
