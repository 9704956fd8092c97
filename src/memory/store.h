// The memory store of one workspace: short notes that agents record and look
// up across conversations, and an on/off switch, kept as one JSON document
// (memory.json) in <dataDir>/memory/<key>/.
//
// A Store holds nothing but the document's path. Every operation takes the
// process-wide storeMu and then an exclusive lock on byte 0 of
// memory.json.lock, reads and validates the whole document, works and, when
// it changes something, writes the whole document back atomically. Nothing is
// cached, so threads, several Store objects and other processes on the same
// data folder always act on the latest document and never lose an entry.
//
// Thread contract: thread-safe; a Store is cheap and meant to be built per
// request with NewScoped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "memory/time.h"

namespace nuvra::memory {

// Get and Delete fail with this kind when no entry has the identifier; the
// text reads "memory entry not found: <quoted id>". Test with Error::Is, which
// also finds it under any context a caller wraps around it.
inline constexpr base::ErrorKind ErrEntryNotFound{"memory entry not found"};

// Limits in Unicode code points.
inline constexpr std::size_t kMaxTypeChars = 40;
inline constexpr std::size_t kMaxTitleChars = 200;
inline constexpr std::size_t kMaxContentChars = 8000;

struct Entry {
  std::string ID;    // 16 lowercase hexadecimal digits
  std::string Type;  // "task" when recorded without one
  std::string Title;
  std::string Content;
  Time CreatedAt;
  Time UpdatedAt;  // equal to CreatedAt: entries are never edited
};

// The JSON form of an entry, keys in field order: id, type, title, content,
// createdAt, updatedAt.
boost::json::value EntryJSON(const Entry& e);
// A list of entries as a JSON array (empty when there is none).
boost::json::value EntriesJSON(const std::vector<Entry>& entries);

// The content of memory.json.
struct diskState {
  bool Enabled = false;
  std::vector<Entry> Entries;
};

struct StoreStatus {
  bool Enabled = false;
  std::size_t Entries = 0;
};

class Store;

// Opens the store of a workspace. dataDir is the configuration's data folder,
// workspaceID the registry identifier (may be blank), workspaceRoot the
// workspace's root folder. The folder is named by the identifier key when the
// trimmed identifier is not blank, else by the root key; it is created with
// its parents. With an identifier, a store that an earlier layout kept under
// the root key is copied once (see the .cpp).
base::Result<Store> NewScoped(const std::string& dataDir, std::string_view workspaceID,
                              std::string_view workspaceRoot);

class Store {
 public:
  // Enabled flag and number of entries (counted also while disabled).
  base::Result<StoreStatus> Status() const;
  // Saves the flag, entries unchanged; creates the document when missing.
  base::Status SetEnabled(bool enabled) const;
  // Adds a note, or returns the first existing entry with the same trimmed
  // type, title and content. Fails while disabled.
  base::Result<Entry> Record(std::string_view type, std::string_view title, std::string_view content) const;
  // Entries matching the query, best first; empty while disabled.
  base::Result<std::vector<Entry>> Search(std::string_view query, long long limit) const;
  // The most recently updated entries; empty while disabled.
  base::Result<std::vector<Entry>> List(long long limit) const;
  // The entry with exactly this identifier. Fails while disabled.
  base::Result<Entry> Get(std::string_view id) const;
  // Removes the entry with the trimmed identifier (also while disabled).
  base::Status Delete(std::string_view id) const;
  // Removes every entry, keeping the flag; returns how many there were.
  base::Result<std::size_t> Clear() const;

  // The document's path.
  const std::string& path() const { return path_; }

 private:
  friend base::Result<Store> NewScoped(const std::string&, std::string_view, std::string_view);
  explicit Store(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The folder keys: 32 lowercase hexadecimal digits, the first 16 bytes of a
// SHA-256 digest. The identifier key digests "workspace-id:" and the trimmed
// identifier; the root key digests the absolute, cleaned root as it is
// (Linux paths are case-sensitive: lowering it would let /w/Proj and /w/proj
// share a store).
std::string identifierKey(std::string_view workspaceID);
std::string rootKey(std::string_view cleanRoot);

namespace detail {
// Search's score of one entry for a trimmed, lower-cased query: per term 5
// in the title, 3 in the type, 1 in the content, and 4 more for a query of
// two or more terms found whole in "title\ncontent\ntype".
int searchScore(std::string_view lowerQuery, const Entry& e);

// Test-only: while alive, saves skip the flushes to disk (file and folder).
// For tests that run a thousand saves to prove the locking, where the
// flushes only cost time; atomicity does not depend on them.
class ScopedUnflushedSavesForTest {
 public:
  ScopedUnflushedSavesForTest();
  ~ScopedUnflushedSavesForTest();
  ScopedUnflushedSavesForTest(const ScopedUnflushedSavesForTest&) = delete;
  ScopedUnflushedSavesForTest& operator=(const ScopedUnflushedSavesForTest&) = delete;
};
}  // namespace detail

}  // namespace nuvra::memory
