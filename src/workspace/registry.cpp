/*
 * Keeps the list of workspaces as a JSON array on disk and serialises changes across threads and
 * processes. Load and Entries touch only the in-memory list under mu. Every change goes through
 * underFileLock, which creates the data folder, takes the "<path>.lock" file lock and then mu, and
 * runs a callback that reloads the file, edits entries and calls saveLocked. When the save fails,
 * the callback restores the copy of entries it took before editing, so the list matches the
 * unchanged file. writeFile replaces the file through a temporary sibling, and storageError marks
 * each storage failure with kStorageFailed.
 */
#include "workspace/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/record.h"
#include "base/strings.h"
#include "config/outside_access.h"
#include "platform/file_lock.h"
#include "platform/paths.h"

namespace nuvra::workspace {

namespace files = base::files;
namespace bj = boost::json;

// Maps member names to the lower-camel JSON keys used in the file; any other name is returned
// unchanged.
std::string_view Entry::json_name(std::string_view m) {
  if (m == "ID") return "id";
  if (m == "Root") return "root";
  if (m == "Name") return "name";
  if (m == "Disabled") return "disabled";
  if (m == "Pinned") return "pinned";
  if (m == "Order") return "order";
  if (m == "OutsideAccess") return "outsideAccess";
  return m;
}

// ID and Root are always written. The other members are left out of the file at their empty
// values, as the tests show for Order 0.
bool Entry::json_omitempty(std::string_view m) { return m != "ID" && m != "Root"; }

// Base of "/" is "/", so a root folder is shown as "/".
std::string Entry::DisplayName() const { return Name.empty() ? platform::Base(Root) : Name; }

std::string Entry::OutsideAccessMode() const { return config::NormalizeOutsideAccess(OutsideAccess); }

namespace {

// "a/b" gives "a", "/x" gives "/", and a bare name gives "."; it is used on the registry path to
// find its folder.
std::string DirOf(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

// Each random byte becomes one decimal digit through c % 10, giving a ten-character part of a file
// name; name collisions are settled by writeFile's O_EXCL retry.
std::string RandomDigits() {
  std::string bytes = base::RandomBytes(10);
  std::string out;
  for (unsigned char c : bytes) out += static_cast<char>('0' + c % 10);
  return out;
}

base::Error notRegistered(std::string_view id) {
  return base::Errorf("workspace {} is not registered", base::Quote(id));
}

// The same error, message and kinds, marked as a storage failure.
base::Error storageError(const base::Error& e) {
  // An error that is already marked is returned as it is, so marking twice adds nothing.
  if (e.Is(kStorageFailed)) return e;
  // A join of one error keeps its text and lets Is() find its kinds.
  return base::Error::Join({e})->WithKind(kStorageFailed);
}

}  // namespace

Registry::Registry(std::string path) : path_(std::move(path)) {}

// One load-modify-save under the cross-process lock: the file is read again
// first, so a registration made meanwhile by another process is kept. The
// lock is waited for before mu is taken, so readers never wait on a peer.
template <class Fn>
auto Registry::underFileLock(Fn&& fn) -> decltype(fn()) {
  // The folder must exist before the lock file inside it can be created.
  if (auto st = files::MkdirAll(DirOf(path_), 0755); !st) return base::Fail(storageError(st.error()));
  platform::FileLock::Options lock_opts;
  // The time-out is read once for each change, so SetLockTimeout affects the next change, not one
  // that is already waiting.
  lock_opts.timeout = std::chrono::milliseconds(lock_timeout_.load());
  auto lock = platform::FileLock::Acquire(path_ + ".lock", lock_opts);
  if (!lock) return base::Fail(storageError(base::Wrap(lock.error(), "lock workspace registry")));
  // mu is taken only after the file lock is granted. Taking it first would let a peer that stalls
  // holding the file lock block Load and Entries as well.
  std::lock_guard guard(mu);
  return fn();
}

std::unique_ptr<Registry> New(std::string path) { return std::make_unique<Registry>(std::move(path)); }

base::Result<std::string> newID() {
  std::string b = base::RandomBytes(16);
  // These two lines set the version nibble to 4 and the variant bits to binary 10, so the 16
  // random bytes form a version-4 UUID. The hex text is then split 8-4-4-4-12.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  std::string hex = base::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// On this platform paths are case-sensitive: two roots are the same folder
// only when their cleaned forms are equal byte for byte.
bool samePath(std::string_view a, std::string_view b) { return platform::Clean(a) == platform::Clean(b); }

// A stat failure keeps its own kind and text under the "is invalid" wrapper. None of these errors
// carries the storage mark.
base::Status validateDir(const std::string& path) {
  auto st = files::Stat(path);
  if (!st) return base::Fail(base::Wrap(st.error(), "workspace {} is invalid", base::Quote(path)));
  if (!st->is_dir())
    return base::Fail(base::Wrap(base::Error(base::kNotDir, "not a directory"), "workspace {} is invalid",
                                 base::Quote(path)));
  return base::Ok();
}

base::Status Registry::Load() {
  std::lock_guard lock(mu);
  return loadLocked();
}

base::Status Registry::loadLocked() {
  auto text = files::ReadFile(path_);
  if (!text) {
    // A missing file means nothing is registered yet, and the list is emptied rather than kept.
    if (text.error().Is(base::kNotExist)) {
      entries.clear();
      return base::Ok();
    }
    return base::Fail(storageError(text.error()));
  }
  auto value = base::json::Parse(*text);
  if (!value) return base::Fail(storageError(base::Wrap(value.error(), "parse workspace registry")));
  auto list = base::json::Decode<std::vector<Entry>>(*value);
  if (!list) return base::Fail(storageError(base::Wrap(list.error(), "parse workspace registry")));
  // Roots are cleaned on load, so a hand-edited "/w//x/./y/../z/" compares equal in samePath and
  // lists as "/w/x/z".
  for (auto& e : *list) e.Root = platform::Clean(e.Root);
  // entries is replaced only after the whole file has decoded, so any parse or decode failure
  // keeps the previous list.
  entries = std::move(*list);
  return base::Ok();
}

std::vector<Entry> Registry::Entries() const {
  std::vector<Entry> out;
  {
    std::lock_guard lock(mu);
    out = entries;
  }
  // The copy is sorted outside mu to keep the lock short. stable_sort keeps storage order among
  // entries whose Pinned, Order and ID all match. Returning a.Pinned puts pinned entries first.
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    if (a.Pinned != b.Pinned) return a.Pinned;
    if (a.Order != b.Order) return a.Order < b.Order;
    return a.ID < b.ID;
  });
  return out;
}

base::Result<Entry> Registry::Add(std::string_view root) { return AddNamed(root, ""); }

base::Result<Entry> Registry::AddNamed(std::string_view root, std::string_view name) {
  // The path is resolved and the folder checked before the lock, so a bad folder fails without
  // touching the registry file.
  auto abs = platform::Abs(root);
  if (!abs) return base::Fail(abs.error());
  if (auto st = validateDir(*abs); !st) return base::Fail(st.error());

  return underFileLock([&]() -> base::Result<Entry> {
    // Reloading under the lock picks up entries that another process added since this one last
    // loaded.
    if (auto st = loadLocked(); !st) return base::Fail(st.error());
    for (const auto& e : entries)
      if (samePath(e.Root, *abs)) return e;
    auto id = newID();
    if (!id) return base::Fail(id.error());
    // This copy, taken before any Order is shifted, is what a failed save restores.
    std::vector<Entry> saved = entries;
    // Each existing entry moves down one place and the new entry keeps Order 0, so the newest
    // registration lists first among unpinned entries. For example, Orders 0 and 1 become 1 and 2,
    // and the new entry takes 0.
    for (auto& e : entries) ++e.Order;
    Entry added;
    added.ID = *id;
    added.Root = *abs;
    added.Name = std::string(name);
    entries.push_back(added);
    if (auto st = saveLocked(); !st) {
      entries = std::move(saved);
      return base::Fail(st.error());
    }
    return added;
  });
}

base::Status Registry::Update(const Entry& entry) {
  if (entry.ID.empty()) return base::Failf("workspace id is required");
  auto abs = platform::Abs(entry.Root);
  if (!abs) return base::Fail(abs.error());
  // The folder must still exist even when the root is not being changed.
  if (auto st = validateDir(*abs); !st) return st;

  return underFileLock([&]() -> base::Status {
    if (auto st = loadLocked(); !st) return st;
    Entry* target = nullptr;
    // One pass finds the target and refuses a root owned by a different entry. An entry that keeps
    // its own root does not clash with itself.
    for (auto& e : entries) {
      if (e.ID == entry.ID) {
        target = &e;
      } else if (samePath(e.Root, *abs)) {
        return base::Failf("workspace root {} is already registered", base::Quote(*abs));
      }
    }
    if (target == nullptr) return base::Fail(notRegistered(entry.ID));
    // Only the target is edited, so the rollback restores just that entry.
    Entry saved = *target;
    target->Root = *abs;
    target->Name = entry.Name;
    target->Disabled = entry.Disabled;
    // The mode is stored normalised, so an empty or unknown value is written as "read".
    target->OutsideAccess = config::NormalizeOutsideAccess(entry.OutsideAccess);
    if (auto st = saveLocked(); !st) {
      *target = std::move(saved);
      return st;
    }
    return base::Ok();
  });
}

base::Status Registry::SetPinned(std::string_view id, bool pinned) {
  return underFileLock([&]() -> base::Status {
    if (auto st = loadLocked(); !st) return st;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.ID == id; });
    if (it == entries.end()) return base::Fail(notRegistered(id));
    bool old = it->Pinned;
    it->Pinned = pinned;
    if (auto st = saveLocked(); !st) {
      it->Pinned = old;
      return st;
    }
    return base::Ok();
  });
}

base::Status Registry::Reorder(const std::vector<std::string>& ids) {
  return underFileLock([&]() -> base::Status {
    if (auto st = loadLocked(); !st) return st;
    std::vector<Entry> saved = entries;
    // named marks entries that already have a place, so a repeated identifier keeps its first
    // position. Unknown identifiers match nothing and are skipped.
    std::vector<bool> named(entries.size(), false);
    std::int64_t counter = 0;
    for (const auto& id : ids) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].ID != id) continue;
        // The first entry with the identifier is the one it names.
        if (!named[i]) {
          named[i] = true;
          // counter starts at 0. For example, ids {"C","X","C","A"} over entries A, B, C give C 0
          // and A 1, and B gets 2 in the loop below.
          entries[i].Order = counter++;
        }
        break;
      }
    }
    // Entries that were not named follow the named ones in storage order, so Reorder({}) renumbers
    // all entries 0..n-1 in storage order.
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (!named[i]) entries[i].Order = counter++;
    if (auto st = saveLocked(); !st) {
      entries = std::move(saved);
      return st;
    }
    return base::Ok();
  });
}

base::Status Registry::Remove(std::string_view id) {
  return underFileLock([&]() -> base::Status {
    if (auto st = loadLocked(); !st) return st;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.ID == id; });
    if (it == entries.end()) return base::Fail(notRegistered(id));
    // The other entries keep their Order; removal leaves a gap and does not renumber.
    std::vector<Entry> saved = entries;
    entries.erase(it);
    if (auto st = saveLocked(); !st) {
      entries = std::move(saved);
      return st;
    }
    return base::Ok();
  });
}

base::Status Registry::saveLocked() {
  auto st = writeFile();
  if (!st) return base::Fail(storageError(st.error()));
  return st;
}

base::Status Registry::writeFile() {
  const std::string dir = DirOf(path_);
  if (auto st = files::MkdirAll(dir, 0755); !st) return st;
  bj::array list;
  for (const auto& e : entries) list.push_back(base::json::Encode(e));
  const std::string text = base::json::WriteIndent(list);

  // A uniquely named temporary file in the same folder, flushed before the
  // rename, so a crash or a full disk leaves either the old file or the new.
  std::string tmp;
  int fd = -1;
  // Up to 100 names are tried. Only EEXIST, a name collision under O_EXCL, moves on to another
  // name; any other error ends the save.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir + "/.workspaces-" + RandomDigits() + ".tmp";
    int err = files::CheckFault(files::Op::Create, tmp);
    if (err == 0) {
      // The file is created as 0600 while its contents are incomplete, and it is widened to 0644
      // below before any data is written.
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) err = errno;
    }
    if (fd < 0 && err != EEXIST)
      return base::Fail(base::Wrap(base::FromErrno(err, "open", tmp), "create temporary workspace registry"));
  }
  if (fd < 0)
    return base::Fail(base::Wrap(base::FromErrno(EEXIST, "open", tmp), "create temporary workspace registry"));

  // Each failure after the temporary file exists closes the descriptor if it is still open and
  // deletes the file. No .tmp file is left behind, and the registry file stays untouched.
  auto fail = [&](const base::Error& e, std::string_view what) -> base::Status {
    if (fd >= 0) ::close(fd);
    (void)files::Remove(tmp);
    return base::Fail(base::Wrap(e, "{}", what));
  };
  int err = files::CheckFault(files::Op::Chmod, tmp);
  if (err == 0 && ::fchmod(fd, 0644) != 0) err = errno;
  if (err != 0) return fail(base::FromErrno(err, "chmod", tmp), "set temporary workspace registry permissions");

  err = files::CheckFault(files::Op::Write, tmp);
  // A short write continues from off, and EINTR retries the write without setting err.
  for (std::size_t off = 0; err == 0 && off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    off += static_cast<std::size_t>(n);
  }
  if (err != 0) return fail(base::FromErrno(err, "write", tmp), "write temporary workspace registry");

  err = files::CheckFault(files::Op::Sync, tmp);
  // The data is flushed before the rename, so the name never points at contents that are not yet
  // on disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (err != 0) return fail(base::FromErrno(err, "sync", tmp), "sync temporary workspace registry");

  err = files::CheckFault(files::Op::Close, tmp);
  // The descriptor counts as released even when close reports an error. fd becomes -1 so that fail
  // does not close it again, and EINTR from close is not treated as a failure.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  fd = -1;
  if (err != 0) return fail(base::FromErrno(err, "close", tmp), "close temporary workspace registry");

  // The rename over path_ is the single step that publishes the new contents.
  if (auto st = files::Rename(tmp, path_); !st) return fail(st.error(), "replace workspace registry");
  // The new file is in place; flushing the folder only makes the rename
  // durable sooner, so its failure does not undo the operation.
  (void)files::SyncDir(dir);
  return base::Ok();
}

}  // namespace nuvra::workspace
