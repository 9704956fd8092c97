// The registry of served workspace folders, kept in workspaces.json. Each
// folder gets a stable identifier that names its endpoint /mcp/<id>.
//
// Thread contract: a Registry is thread-safe. Every load-modify-save first
// takes an advisory lock on "<path>.lock", which serialises writers within
// this process and against other processes (the command line's `workspace
// add` beside a running server), and re-reads the file, so no writer loses
// another's registration. `mu` guards the in-memory list; it is taken only
// once the file lock is held and never while waiting for it, so a peer that
// stalls holding the file lock delays writers (at most the lock time-out)
// but never Entries or Load.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "base/error.h"

namespace nuvra::workspace {

// How long a change waits for another writer's file lock before giving up
// with "lock workspace registry: timed out after 10s".
inline constexpr std::chrono::milliseconds kLockTimeout{10000};

// Set on every failure of the registry's own storage: its folder, its lock,
// reading or parsing its file, writing it. Such a failure is the server's
// fault, not the caller's; the message and the underlying kinds are kept.
inline constexpr base::ErrorKind kStorageFailed{"workspace registry storage failed"};

// One registered workspace; passed and stored by value.
struct Entry {
  std::string ID;             // random version-4 UUID, never changes
  std::string Root;           // absolute, lexically cleaned folder
  std::string Name;           // display name; may be empty
  bool Disabled = false;      // gets no gateway instance
  bool Pinned = false;        // listed before unpinned entries
  std::int64_t Order = 0;     // position after pinning; smaller first
  std::string OutsideAccess;  // "read", "write", "deny"; anything else is read

  // Name, or the last element of Root.
  std::string DisplayName() const;
  // "deny" or "write" exactly, anything else "read".
  std::string OutsideAccessMode() const;

  bool operator==(const Entry&) const = default;

  static std::string_view json_name(std::string_view member);
  static bool json_omitempty(std::string_view member);
};
BOOST_DESCRIBE_STRUCT(Entry, (), (ID, Root, Name, Disabled, Pinned, Order, OutsideAccess))

class Registry {
 public:
  // An empty list on `path`; nothing is read until Load.
  explicit Registry(std::string path);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const std::string& path() const { return path_; }

  // Replaces the in-memory list from the file. A missing file is an empty
  // list; other read failures keep the list and are returned with their text
  // unchanged (marked kStorageFailed).
  base::Status Load();
  // A copy of the list in listing order: pinned first, then Order, then ID.
  std::vector<Entry> Entries() const;

  base::Result<Entry> Add(std::string_view root);
  // Registers a folder, or returns the entry that already has it (the name is
  // then ignored and nothing is written).
  base::Result<Entry> AddNamed(std::string_view root, std::string_view name);
  // Changes root, name, disabled flag and outside-access mode of the entry
  // with the same ID; Pinned and Order keep their stored values.
  base::Status Update(const Entry& entry);
  base::Status SetPinned(std::string_view id, bool pinned);
  // Renumbers Order after the given identifiers, then the rest in storage order.
  base::Status Reorder(const std::vector<std::string>& ids);
  base::Status Remove(std::string_view id);

  // Tests shorten the wait for the file lock.
  void SetLockTimeout(std::chrono::milliseconds timeout) { lock_timeout_ = timeout.count(); }

 private:
  base::Status loadLocked();
  base::Status saveLocked();
  base::Status writeFile();  // saveLocked without the storage mark
  // Runs fn under the file lock, then mu.
  template <class Fn>
  auto underFileLock(Fn&& fn) -> decltype(fn());

  mutable std::mutex mu;
  const std::string path_;
  std::atomic<std::chrono::milliseconds::rep> lock_timeout_{kLockTimeout.count()};
  std::vector<Entry> entries;  // storage order; guarded by mu
};

// New (path): an empty registry on that path.
std::unique_ptr<Registry> New(std::string path);

// Exposed for the tests and for the command line's listing.
base::Result<std::string> newID();
bool samePath(std::string_view a, std::string_view b);
base::Status validateDir(const std::string& path);

}  // namespace nuvra::workspace
