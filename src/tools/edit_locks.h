// The locks every mutating file tool takes: one process-wide write lock, and
// per-path read-write locks keyed by a canonical form of the path. A request
// locks its targets exclusively and every folder above them shared, so a
// replace or move of a folder excludes edits inside it while two edits in one
// folder only share it.
//
// Order, outermost first: workspaceMutationMu, then the path locks in
// ascending key order. Keys are exact (case kept: Linux names differ by case)
// and never depend on file identity.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace nuvra::tools {

// Held for the whole of every mutating file operation, across all workspaces.
extern std::mutex workspaceMutationMu;

// Runs a release once; does nothing when empty. The functions below return it.
using UnlockFunc = std::function<void()>;

// Runs a release on every way out of a scope.
class Held {
 public:
  explicit Held(UnlockFunc release) : release_(std::move(release)) {}
  ~Held() {
    if (release_) release_();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  UnlockFunc release_;
};

// Locks workspaceMutationMu; the caller runs the result on every way out.
UnlockFunc lockWorkspaceMutation();

// The edit-lock key of a path: absolute and cleaned, with the nearest existing
// ancestor of its folder replaced by its resolved form; the last element is
// never resolved. Never fails.
std::string workspaceEditLockKey(const std::string& path);

// Takes the path locks of one request (exclusive for each path, shared for
// every folder above when `ancestors`), blocking until all are granted, and
// returns their release. An empty list locks nothing.
UnlockFunc lockWorkspaceEditsWithAncestors(bool ancestors, const std::vector<std::string>& paths);
UnlockFunc lockWorkspaceEditWithAncestors(const std::string& path);

namespace detail {
// The keys a request locks, ascending, each with its exclusive flag.
std::vector<std::pair<std::string, bool>> PlanEditLocks(bool ancestors,
                                                        const std::vector<std::string>& paths);
// Entries in the lock table, and the holders/waiters of one key (0 when absent).
std::size_t EditPathLockCount();
int EditPathLockRefs(const std::string& key);
}  // namespace detail

}  // namespace nuvra::tools
