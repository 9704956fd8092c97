// The registry of served workspace folders, kept in workspaces.json. Each
// folder gets a stable identifier that names its endpoint /mcp/<id>.
//
// Thread contract: a Registry is thread-safe; `mu` is held for the whole of
// every operation, file write included. Between processes (the command line's
// `workspace add` beside a running server) every load-modify-save runs under
// an advisory lock on "<path>.lock" and re-reads the file first, so neither
// process loses the other's registration.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "base/error.h"

namespace nuvra::workspace {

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
  // list; other read failures are returned unchanged and keep the list.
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

 private:
  base::Status loadLocked();
  base::Status saveLocked();

  mutable std::mutex mu;
  const std::string path_;
  std::vector<Entry> entries;  // storage order; guarded by mu
};

// New (path): an empty registry on that path.
std::unique_ptr<Registry> New(std::string path);

// Exposed for the tests and for the command line's listing.
base::Result<std::string> newID();
bool samePath(std::string_view a, std::string_view b);
base::Status validateDir(const std::string& path);

}  // namespace nuvra::workspace
