#include "tools/edit_locks.h"

#include <algorithm>
#include <map>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "platform/paths.h"

namespace nuvra::tools {

std::mutex workspaceMutationMu;

namespace {

struct EditPathLock {
  std::shared_mutex mu;
  int refs = 0;  // requests holding or waiting; guarded by the table's mutex
};

struct EditPathLocks {
  std::mutex mu;  // held only to find, create, count and drop entries
  std::unordered_map<std::string, std::shared_ptr<EditPathLock>> locks;
};

EditPathLocks& editPathLocks() {
  static EditPathLocks* table = new EditPathLocks();  // never destroyed: used until exit
  return *table;
}

struct RequestedLock {
  std::string path;
  bool exclusive = false;
  std::shared_ptr<EditPathLock> lock;
};

}  // namespace

UnlockFunc lockWorkspaceMutation() {
  workspaceMutationMu.lock();
  return [] { workspaceMutationMu.unlock(); };
}

std::string workspaceEditLockKey(const std::string& path) {
  std::string p = platform::Clean(path);
  if (auto abs = platform::Abs(p)) p = *abs;
  const std::string folder = platform::Dir(p);
  const std::string last = platform::Base(p);
  // Only the folder part is resolved: a link named as the target is locked
  // under its own name, and folders not made yet keep their names.
  std::string ancestor = folder;
  std::string resolved;
  while (true) {
    if (auto r = platform::EvalSymlinks(ancestor)) {
      resolved = *r;
      break;
    }
    const std::string up = platform::Dir(ancestor);
    if (up == ancestor) return p;
    ancestor = up;
  }
  auto rest = platform::Rel(ancestor, folder);
  if (!rest) return p;
  if (p == folder) return platform::Join(resolved, *rest);  // the root itself
  return platform::Join({resolved, *rest, last});
}

namespace detail {

std::vector<std::pair<std::string, bool>> PlanEditLocks(bool ancestors,
                                                        const std::vector<std::string>& paths) {
  std::map<std::string, bool> plan;  // ordered by bytes
  for (const auto& path : paths) {
    std::string key = workspaceEditLockKey(path);
    plan[key] = true;  // overrides a shared mark left by an earlier ancestor walk
    if (!ancestors) continue;
    for (std::string k = key;;) {
      std::string up = platform::Dir(k);
      if (up == k) break;
      plan.try_emplace(up, false);
      k = std::move(up);
    }
  }
  return {plan.begin(), plan.end()};
}

std::size_t EditPathLockCount() {
  auto& table = editPathLocks();
  std::lock_guard lock(table.mu);
  return table.locks.size();
}

int EditPathLockRefs(const std::string& key) {
  auto& table = editPathLocks();
  std::lock_guard lock(table.mu);
  auto it = table.locks.find(key);
  return it == table.locks.end() ? 0 : it->second->refs;
}

}  // namespace detail

UnlockFunc lockWorkspaceEditsWithAncestors(bool ancestors, const std::vector<std::string>& paths) {
  // Keys first: resolving links must not happen under any lock.
  auto plan = detail::PlanEditLocks(ancestors, paths);
  if (plan.empty()) return [] {};
  auto held = std::make_shared<std::vector<RequestedLock>>();
  held->reserve(plan.size());
  auto& table = editPathLocks();
  {
    std::lock_guard lock(table.mu);
    for (auto& [key, exclusive] : plan) {
      auto& entry = table.locks[key];
      if (!entry) entry = std::make_shared<EditPathLock>();
      ++entry->refs;
      held->push_back({key, exclusive, entry});
    }
  }
  for (auto& r : *held) {
    if (r.exclusive) r.lock->mu.lock();
    else r.lock->mu.lock_shared();
  }
  return [held] {
    for (auto it = held->rbegin(); it != held->rend(); ++it) {
      if (it->exclusive) it->lock->mu.unlock();
      else it->lock->mu.unlock_shared();
    }
    auto& t = editPathLocks();
    std::lock_guard lock(t.mu);
    for (auto& r : *held) {
      if (--r.lock->refs == 0) t.locks.erase(r.path);
    }
    held->clear();
  };
}

UnlockFunc lockWorkspaceEditWithAncestors(const std::string& path) {
  return lockWorkspaceEditsWithAncestors(true, {path});
}

}  // namespace nuvra::tools
