/*
 * Keeps a per-workspace list of memory entries in one JSON document with an enabled flag, which
 * every Store operation reads, validates and, when it changes anything, rewrites whole through an
 * atomic temporary-file rename. Each operation runs inside underLocks: the process-wide storeMu
 * first, then an exclusive lock on a sibling ".lock" file, so threads and processes sharing a
 * document take turns. NewScoped picks the document's folder from a hash of the trimmed workspace
 * identifier, or of the cleaned absolute root when there is none, and when an identifier-keyed
 * document is missing it copies the root-keyed one over, recording the taker in a claim file.
 */
#include "memory/store.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/record.h"
#include "base/strings.h"
#include "platform/file_lock.h"
#include "platform/paths.h"

namespace nuvra::memory {

namespace bj = boost::json;
namespace files = base::files;

namespace {

constexpr std::string_view kDocumentName = "memory.json";
constexpr std::string_view kClaimName = "workspace-id-migration.json";
constexpr std::string_view kDisabled = "memory is disabled for this workspace";

// Serialises every memory operation of the process, whatever the workspace.
// The file lock alone would do across processes, but a thread waiting on it
// would hold a worker for no gain; it is always taken before any file lock.
std::mutex storeMu;

// Read at each atomic write to decide whether it is flushed; ScopedUnflushedSavesForTest sets it
// false and its destructor sets it back to true.
std::atomic<bool> flushSaves{true};  // false only under a test seam

// The stored form as decoded: times stay text until checked, so that a
// missing or null time reads as the zero time.
struct entryRecord {
  std::string id;
  std::string type;
  std::string title;
  std::string content;
  // When absent, the Entry keeps its zero time, which validateDiskState then rejects, so a stored
  // entry without both times fails the load.
  std::optional<std::string> createdAt;
  std::optional<std::string> updatedAt;
};
BOOST_DESCRIBE_STRUCT(entryRecord, (), (id, type, title, content, createdAt, updatedAt))

struct diskRecord {
  bool enabled = false;
  std::vector<entryRecord> entries;
};
BOOST_DESCRIBE_STRUCT(diskRecord, (), (enabled, entries))

struct claimRecord {
  std::string workspaceId;
};
BOOST_DESCRIBE_STRUCT(claimRecord, (), (workspaceId))

std::string Hex32(std::string_view input) { return base::Sha256Hex(input).substr(0, 32); }

// The lock file sits beside the document, for example memory.json.lock next to memory.json, and is
// never the document itself, so the atomic rename of the document leaves the lock untouched.
std::string LockPath(const std::string& doc) { return doc + ".lock"; }

// Lock frame steps 2 and 3: the lock file (0600, never written) and an
// exclusive lock on its first byte, waited for as long as it takes.
base::Result<platform::FileLock> lockStore(const std::string& doc) {
  platform::FileLock::Options opts;
  opts.mode = 0600;
  // Every process locks the same one-byte range at offset 0; a lock on any other range would not
  // exclude them.
  opts.start = 0;
  opts.length = 1;
  auto lock = platform::FileLock::Open(LockPath(doc), opts);
  if (!lock) return base::Fail(base::Wrap(lock.error(), "open memory lock"));
  if (auto st = lock->Lock(); !st) return base::Fail(base::Wrap(st.error(), "lock memory store"));
  return lock;
}

// The lock frame around one operation: storeMu, then the file lock; both are
// released on every way out (the FileLock closes its descriptor first).
template <class Fn>
auto underLocks(const std::string& doc, Fn&& fn) -> decltype(fn()) {
  std::lock_guard guard(storeMu);
  auto lock = lockStore(doc);
  // When the file lock cannot be had, fn never runs; the failure is returned as fn's own result
  // type.
  if (!lock) return base::Fail(lock.error());
  return fn();
}

// Writes through a temporary ".memory-*.tmp" beside the target, flushed and
// renamed over it; on failure the temporary file is gone and the target
// untouched.
base::Status atomicWriteFile(const std::string& path, std::string_view data) {
  files::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.temp_prefix = ".memory-";
  opts.temp_suffix = ".tmp";
  opts.sync = flushSaves.load();
  return files::WriteAtomic(path, data, opts);
}

std::string Quoted(std::string_view s) { return base::Quote(s); }

// Checks each entry in order and returns the first failure: blank ID, an ID seen earlier, blank
// type, title or content, a field over its character limit, then a zero time or an update time
// before the creation time. With IDs "a", "b", "a" the error reads entry 2 duplicates ID followed
// by the quoted "a".
base::Status validateDiskState(const diskState& s) {
  std::vector<std::string_view> seen;
  seen.reserve(s.Entries.size());
  for (std::size_t i = 0; i < s.Entries.size(); ++i) {
    const Entry& e = s.Entries[i];
    if (base::IsBlank(e.ID)) return base::Failf("entry {} has an empty ID", i);
    if (std::find(seen.begin(), seen.end(), e.ID) != seen.end())
      return base::Failf("entry {} duplicates ID {}", i, Quoted(e.ID));
    seen.push_back(e.ID);
    if (base::IsBlank(e.Type) || base::IsBlank(e.Title) || base::IsBlank(e.Content))
      return base::Failf("entry {} is missing type, title, or content", Quoted(e.ID));
    // Limits are counted with RuneCount, not by byte size.
    if (base::RuneCount(e.Type) > kMaxTypeChars || base::RuneCount(e.Title) > kMaxTitleChars ||
        base::RuneCount(e.Content) > kMaxContentChars)
      return base::Failf("entry {} exceeds memory field limits", Quoted(e.ID));
    if (e.CreatedAt.IsZero() || e.UpdatedAt.IsZero() || e.UpdatedAt < e.CreatedAt)
      return base::Failf("entry {} has invalid timestamps", Quoted(e.ID));
  }
  return base::Ok();
}

// Decodes a document; the error is the bare cause, for the caller to wrap.
base::Result<diskState> decodeDiskState(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return base::Fail(v.error());
  auto rec = base::json::Decode<diskRecord>(*v);
  if (!rec) return base::Fail(rec.error());
  diskState s;
  s.Enabled = rec->enabled;
  s.Entries.reserve(rec->entries.size());
  for (auto& r : rec->entries) {
    Entry e;
    e.ID = std::move(r.id);
    e.Type = std::move(r.type);
    e.Title = std::move(r.title);
    e.Content = std::move(r.content);
    if (r.createdAt) {
      auto t = ParseTime(*r.createdAt);
      if (!t) return base::Fail(t.error());
      e.CreatedAt = *t;
    }
    if (r.updatedAt) {
      auto t = ParseTime(*r.updatedAt);
      if (!t) return base::Fail(t.error());
      e.UpdatedAt = *t;
    }
    s.Entries.push_back(std::move(e));
  }
  return s;
}

// Writes the same key names that entryRecord decodes, with times through FormatTime, so a saved
// document decodes back to the same state.
std::string encodeDiskState(const diskState& s) {
  bj::object o;
  o["enabled"] = s.Enabled;
  o["entries"] = EntriesJSON(s.Entries);
  return base::json::WriteIndent(o, "  ");
}

// Load: a missing document is an enabled, empty store.
base::Result<diskState> loadLocked(const std::string& doc) {
  // Loading never creates the file; only a save does. A document that fails to parse or validate
  // makes every operation fail, since each one returns before saving.
  auto text = files::ReadFile(doc);
  if (!text) {
    if (text.error().Is(base::kNotExist)) return diskState{true, {}};
    return base::Fail(text.error());
  }
  auto s = decodeDiskState(*text);
  if (!s) return base::Fail(base::Wrap(s.error(), "parse memory store"));
  if (auto st = validateDiskState(*s); !st) return base::Fail(base::Wrap(st.error(), "validate memory store"));
  return s;
}

base::Status saveLocked(const std::string& doc, const diskState& s) {
  return atomicWriteFile(doc, encodeDiskState(s));
}

// Out-of-range limits fall back rather than clamp: limit 50 gives 50, while 0, -3 or 150 each give
// the fallback, 20 for Search and List.
std::size_t resultSize(long long limit, long long max, long long fallback) {
  return static_cast<std::size_t>(limit >= 1 && limit <= max ? limit : fallback);
}

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

struct scoredEntry {
  Entry entry;
  int score = 0;
};

// Migration claims: a JSON object whose workspaceId names the workspace
// that took over a root-keyed folder. Missing: no claim.
base::Result<std::optional<std::string>> readClaim(const std::string& path) {
  // A missing file is no claim; any parse failure, a non-object, or a blank workspaceId all give
  // the same invalid-claim error.
  auto text = files::ReadFile(path);
  if (!text) {
    if (text.error().Is(base::kNotExist)) return std::optional<std::string>();
    return base::Fail(base::Wrap(text.error(), "read legacy workspace memory migration claim"));
  }
  auto invalid = [] { return base::Failf("parse legacy workspace memory migration claim: invalid claim"); };
  auto v = base::json::Parse(*text);
  if (!v || !v->is_object()) return invalid();
  auto claim = base::json::Decode<claimRecord>(*v);
  if (!claim || base::IsBlank(claim->workspaceId)) return invalid();
  return std::optional<std::string>(claim->workspaceId);
}

base::Status writeClaim(const std::string& path, const std::string& id) {
  return atomicWriteFile(path, base::json::Write(base::json::Encode(claimRecord{id})));
}

// Copies the store that the earlier layout kept under the root key to the
// identifier-keyed document, once. Runs under storeMu and the new
// document's lock; the root-keyed lock is taken last, so two processes that
// open stores of one root never wait for each other in a cycle.
base::Status migrateLegacy(const std::string& legacyDir, const std::string& doc, const std::string& id) {
  // The legacy folder is created even when it never held a store, so its lock file and claim can
  // be written there.
  if (auto st = files::MkdirAll(legacyDir, 0755); !st)
    return base::Fail(base::Wrap(st.error(), "prepare legacy memory directory"));
  const std::string legacyDoc = platform::Join(legacyDir, kDocumentName);
  // This lock is taken while storeMu and the new document's lock are already held, the order the
  // comment above relies on.
  auto legacyLock = lockStore(legacyDoc);
  if (!legacyLock) return base::Fail(legacyLock.error());
  const std::string claimPath = platform::Join(legacyDir, kClaimName);
  auto claim = readClaim(claimPath);
  if (!claim) return base::Fail(claim.error());

  auto text = files::ReadFile(legacyDoc);
  if (!text) {
    if (!text.error().Is(base::kNotExist))
      return base::Fail(base::Wrap(text.error(), "read legacy workspace memory"));
    // A claim already present with no legacy document means nothing to copy, whichever workspace
    // holds it.
    if (*claim) return base::Ok();
    // Taking the folder over now means a document created there later is
    // migrated by this identifier alone.
    if (auto st = writeClaim(claimPath, id); !st)
      return base::Fail(base::Wrap(st.error(), "claim legacy workspace memory root"));
    return base::Ok();
  }
  // A claim by this same identifier does not stop the copy, so a root-keyed document that appeared
  // after this workspace claimed the folder is still migrated.
  if (*claim && **claim != id) return base::Ok();  // another workspace took it
  // The legacy text is parsed and validated before the claim is written, so an invalid legacy
  // document fails the open and leaves the folder unclaimed.
  auto s = decodeDiskState(*text);
  if (!s) return base::Fail(base::Wrap(s.error(), "parse legacy workspace memory"));
  if (auto st = validateDiskState(*s); !st)
    return base::Fail(base::Wrap(st.error(), "validate legacy workspace memory"));
  if (!*claim) {
    if (auto st = writeClaim(claimPath, id); !st)
      return base::Fail(base::Wrap(st.error(), "claim legacy workspace memory migration"));
  }
  // The raw legacy text is copied, not re-encoded, and the legacy document is left in place.
  if (auto st = atomicWriteFile(doc, *text); !st) return base::Fail(base::Wrap(st.error(), "migrate workspace memory"));
  return base::Ok();
}

}  // namespace

// Example: " abc " and "abc" both hash "workspace-id:abc". Root keys hash the path without this
// prefix, so an identifier spelled like a root path still gets a different folder.
std::string identifierKey(std::string_view workspaceID) {
  return Hex32("workspace-id:" + std::string(base::TrimSpace(workspaceID)));
}

std::string rootKey(std::string_view cleanRoot) { return Hex32(cleanRoot); }

detail::ScopedUnflushedSavesForTest::ScopedUnflushedSavesForTest() { flushSaves = false; }
detail::ScopedUnflushedSavesForTest::~ScopedUnflushedSavesForTest() { flushSaves = true; }

// Expects an already lower-cased query and splits it into terms with base::Fields. Each term
// scores 5 in the title, 3 in the type and 1 in the content; with two or more terms, the whole
// query found in title, content or type adds 4. Query "db migration" against the title "DB
// migration notes" gives 5 + 5 + 4 = 14. The fields are joined with newlines, so the whole-query
// bonus cannot span two fields.
int detail::searchScore(std::string_view lowerQuery, const Entry& e) {
  const auto terms = base::Fields(lowerQuery);
  const std::string title = base::ToLower(e.Title), content = base::ToLower(e.Content), type = base::ToLower(e.Type);
  int score = 0;
  for (auto term : terms) {
    if (Contains(title, term)) score += 5;
    if (Contains(type, term)) score += 3;
    if (Contains(content, term)) score += 1;
  }
  if (terms.size() >= 2 && Contains(title + "\n" + content + "\n" + type, lowerQuery)) score += 4;
  return score;
}

// Keys match entryRecord's member names, which decodeDiskState reads back.
bj::value EntryJSON(const Entry& e) {
  bj::object o;
  o["id"] = e.ID;
  o["type"] = e.Type;
  o["title"] = e.Title;
  o["content"] = e.Content;
  o["createdAt"] = FormatTime(e.CreatedAt);
  o["updatedAt"] = FormatTime(e.UpdatedAt);
  return o;
}

bj::value EntriesJSON(const std::vector<Entry>& entries) {
  bj::array a;
  a.reserve(entries.size());
  for (const auto& e : entries) a.push_back(EntryJSON(e));
  return a;
}

// The identifier is trimmed and the root made absolute and cleaned before hashing. Without an
// identifier the root-keyed store is returned at once and no migration is tried.
base::Result<Store> NewScoped(const std::string& dataDir, std::string_view workspaceID,
                              std::string_view workspaceRoot) {
  auto root = platform::Abs(workspaceRoot);
  if (!root) return base::Fail(base::Wrap(root.error(), "resolve workspace root"));
  const std::string cleanRoot = platform::Clean(*root);
  const std::string id(base::TrimSpace(workspaceID));
  const std::string memoryDir = platform::Join(dataDir, "memory");
  const std::string dir = platform::Join(memoryDir, id.empty() ? rootKey(cleanRoot) : identifierKey(id));
  if (auto st = files::MkdirAll(dir, 0755); !st) return base::Fail(st.error());
  Store store(platform::Join(dir, kDocumentName));
  if (id.empty()) return store;

  // Every open with an identifier looks for its document under the locks,
  // so a root-keyed store that appears later is still migrated.
  std::lock_guard guard(storeMu);
  auto lock = lockStore(store.path());
  if (!lock) return base::Fail(lock.error());
  auto info = files::Stat(store.path());
  // Any existing document, even one that would fail validation, skips migration; only a missing
  // file triggers it.
  if (info) return store;
  if (!info.error().Is(base::kNotExist)) return base::Fail(info.error());
  if (auto st = migrateLegacy(platform::Join(memoryDir, rootKey(cleanRoot)), store.path(), id); !st)
    return base::Fail(st.error());
  return store;
}

// Reads under the locks without writing, so a missing document reports enabled with no entries and
// is not created.
base::Result<StoreStatus> Store::Status() const {
  return underLocks(path_, [&]() -> base::Result<StoreStatus> {
    auto s = loadLocked(path_);
    if (!s) return base::Fail(s.error());
    return StoreStatus{s->Enabled, s->Entries.size()};
  });
}

// Saves even when nothing changes, which creates the document when it was missing; the entries are
// kept either way.
base::Status Store::SetEnabled(bool enabled) const {
  return underLocks(path_, [&]() -> base::Status {
    auto s = loadLocked(path_);
    if (!s) return base::Fail(s.error());
    s->Enabled = enabled;
    return saveLocked(path_, *s);
  });
}

// Fields are trimmed before checking, an empty type becomes "task", and the limits apply to the
// trimmed text. Recording on a disabled store fails.
base::Result<Entry> Store::Record(std::string_view type, std::string_view title, std::string_view content) const {
  return underLocks(path_, [&]() -> base::Result<Entry> {
    auto s = loadLocked(path_);
    if (!s) return base::Fail(s.error());
    if (!s->Enabled) return base::Failf("{}", kDisabled);
    std::string t(base::TrimSpace(type)), ti(base::TrimSpace(title)), c(base::TrimSpace(content));
    if (ti.empty() || c.empty()) return base::Failf("title and content are required");
    if (t.empty()) t = "task";
    if (base::RuneCount(t) > kMaxTypeChars || base::RuneCount(ti) > kMaxTitleChars ||
        base::RuneCount(c) > kMaxContentChars)
      return base::Failf("memory fields exceed limits (type: {}, title: {}, content: {} characters maximum)",
                         kMaxTypeChars, kMaxTitleChars, kMaxContentChars);
    // An exact match on type, title and content returns the stored entry as it is, without saving
    // or touching UpdatedAt.
    for (const auto& e : s->Entries)
      if (e.Type == t && e.Title == ti && e.Content == c) return e;
    Entry e;
    e.CreatedAt = Now();
    e.UpdatedAt = e.CreatedAt;
    std::string material = FormatTime(e.CreatedAt);
    for (const std::string* part : {&t, &ti, &c}) {
      // NUL separators keep the parts apart, so title "ab" with content "c" and title "a" with
      // content "bc" hash different material.
      material.push_back('\0');
      material += *part;
    }
    // The ID is 16 hex digits of SHA-256 over the creation time and the three fields.
    e.ID = base::Sha256Hex(material).substr(0, 16);
    e.Type = std::move(t);
    e.Title = std::move(ti);
    e.Content = std::move(c);
    s->Entries.push_back(e);
    s->Enabled = true;
    if (auto st = saveLocked(path_, *s); !st) return base::Fail(st.error());
    return e;
  });
}

base::Result<std::vector<Entry>> Store::Search(std::string_view query, long long limit) const {
  return underLocks(path_, [&]() -> base::Result<std::vector<Entry>> {
    auto s = loadLocked(path_);
    if (!s) return base::Fail(s.error());
    // A disabled store gives an empty result before the query is checked, so an empty query only
    // fails when the store is enabled.
    if (!s->Enabled) return std::vector<Entry>{};
    const std::string q = base::ToLower(base::TrimSpace(query));
    if (q.empty()) return base::Failf("query is required");
    std::vector<scoredEntry> scored;
    for (auto& e : s->Entries) {
      int score = detail::searchScore(q, e);
      if (score > 0) scored.push_back({std::move(e), score});
    }
    // Higher score comes first, then the more recent update; the stable sort keeps document order
    // for full ties.
    std::stable_sort(scored.begin(), scored.end(), [](const scoredEntry& a, const scoredEntry& b) {
      if (a.score != b.score) return a.score > b.score;
      return a.entry.UpdatedAt > b.entry.UpdatedAt;
    });
    const std::size_t n = std::min(scored.size(), resultSize(limit, 100, 20));
    std::vector<Entry> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(scored[i].entry));
    return out;
  });
}

// Returns the most recently updated entries first, capped by the limit; a disabled store gives an
// empty list.
base::Result<std::vector<Entry>> Store::List(long long limit) const {
  return underLocks(path_, [&]() -> base::Result<std::vector<Entry>> {
    auto s = loadLocked(path_);
    if (!s) return base::Fail(s.error());
    if (!s->Enabled) return std::vector<Entry>{};
    std::vector<Entry> out = std::move(s->Entries);
    std::stable_sort(out.begin(), out.end(),
                     [](const Entry& a, const Entry& b) { return a.UpdatedAt > b.UpdatedAt; });
    out.resize(std::min(out.size(), resultSize(limit, 100, 20)));
    return out;
  });
}

namespace {
base::Error notFound(std::string_view id) {
  // The error has kind ErrEntryNotFound, so callers can test for it by kind, and its text is the
  // kind's name followed by the quoted ID.
  return base::Errorf(ErrEntryNotFound, "{}: {}", ErrEntryNotFound.name, base::Quote(id));
}
}  // namespace

base::Result<Entry> Store::Get(std::string_view id) const {
  return underLocks(path_, [&]() -> base::Result<Entry> {
    auto s = loadLocked(path_);
    if (!s) return base::Fail(s.error());
    if (!s->Enabled) return base::Failf("{}", kDisabled);
    // The ID is compared exactly as given, without trimming, unlike in Delete.
    for (auto& e : s->Entries)
      if (e.ID == id) return std::move(e);
    return base::Fail(notFound(id));
  });
}

base::Status Store::Delete(std::string_view id) const {
  // The ID is trimmed and checked before any lock is taken. Unlike Get, Delete also works on a
  // disabled store.
  const std::string_view trimmed = base::TrimSpace(id);
  if (trimmed.empty()) return base::Failf("memory entry id is required");
  return underLocks(path_, [&]() -> base::Status {
    auto s = loadLocked(path_);
    if (!s) return base::Fail(s.error());
    auto it = std::find_if(s->Entries.begin(), s->Entries.end(), [&](const Entry& e) { return e.ID == trimmed; });
    if (it == s->Entries.end()) return base::Fail(notFound(trimmed));
    s->Entries.erase(it);
    return saveLocked(path_, *s);
  });
}

// Keeps the enabled flag and returns how many entries were removed. It saves even when that count
// is 0, creating the document if it was missing.
base::Result<std::size_t> Store::Clear() const {
  return underLocks(path_, [&]() -> base::Result<std::size_t> {
    auto s = loadLocked(path_);
    if (!s) return base::Fail(s.error());
    const std::size_t n = s->Entries.size();
    s->Entries.clear();
    if (auto st = saveLocked(path_, *s); !st) return base::Fail(st.error());
    return n;
  });
}

}  // namespace nuvra::memory
