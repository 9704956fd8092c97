/*
 * Exercises the memory Store end to end against a temporary data folder, with the clock replaced
 * by a step clock so every recorded entry gets its own predictable time. The MemoryStore fixture
 * opens stores through NewScoped, writes hand-made memory.json texts straight to disk, and reads
 * back bytes, file modes and leftover temporary names to check the on-disk form. The tests cover
 * record validation and deduplication, search scoring and ordering, limits, the enabled switch,
 * rejection of invalid documents, injected faults during saves, and locking across threads and
 * forked processes. The MemoryMigration fixture adds the root-keyed folder and its claim file to
 * check the one-time copy of an older store under an identifier key.
 */
#include "memory/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/test_util.h"
#include "platform/paths.h"

namespace nuvra::memory {
namespace {

using ::testing::HasSubstr;
namespace files = base::files;

// A fixed clock that moves one millisecond per reading, so that every
// recorded entry has its own time.
class StepClock {
 public:
  explicit StepClock(Time start = Time{1767323045, 120000000}) : next_(start) {}
  // Returns the reading before the step, so the first call yields start; the mutex gives
  // concurrent recorders distinct readings.
  Time operator()() {
    std::lock_guard l(mu_);
    Time t = next_;
    next_.nsec += 1000000;
    // Carries into seconds: 999000000 ns plus 1000000 reaches 1000000000, which wraps to 0 and
    // adds one second.
    if (next_.nsec >= 1000000000) {
      next_.nsec -= 1000000000;
      ++next_.unix_sec;
    }
    return t;
  }

 private:
  std::mutex mu_;
  Time next_;
};

class MemoryStore : public ::testing::Test {
 protected:
  // clock_ gets a callable that reads step_; step_ is declared before clock_, so it exists when
  // clock_ is built and is destroyed after it.
  MemoryStore() : clock_([this] { return step_(); }) {}

  // Defaults the root to the fixture's w folder and reports a failed open with its message before
  // moving the store out.
  Store Open(std::string_view id = "ws-1", std::string root = "") {
    auto s = NewScoped(data, id, root.empty() ? dir.Sub("w") : root);
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }
  // Returns the file's bytes, or the error message in angle brackets, so a missing file never
  // equals an expected text.
  static std::string Text(const std::string& path) {
    auto t = files::ReadFile(path);
    return t ? *t : "<" + t.error().message() + ">";
  }
  // Masks with 07777 to keep permission bits only; returns 0 when the stat fails, so a missing
  // file fails any 0600 check.
  static mode_t Mode(const std::string& path) {
    auto i = files::Stat(path);
    return i ? (i->mode & 07777) : 0;
  }
  // Names in the folder of a document that look like temporary files.
  static std::vector<std::string> Temps(const std::string& doc) {
    std::vector<std::string> out;
    std::string folder = platform::Dir(doc);
    if (DIR* d = opendir(folder.c_str())) {
      while (auto* e = readdir(d)) {
        std::string n = e->d_name;
        // Only names with the .memory- prefix count, the same prefix the fault hook below matches
        // in save paths.
        if (n.starts_with(".memory-")) out.push_back(n);
      }
      closedir(d);
    }
    return out;
  }
  // Wraps comma-joined entry texts in a document; fmt prints the bool as true or false.
  static std::string EntryDoc(std::string_view entries, bool enabled = true) {
    return fmt::format(R"({{"enabled":{},"entries":[{}]}})", enabled, entries);
  }
  static std::string EntryText(std::string_view id, std::string_view title, std::string_view created,
                               std::string_view updated, std::string_view type = "note",
                               std::string_view content = "body") {
    // Inserts the texts without escaping, so callers pass only texts that need none; type defaults
    // to note and content to body.
    return fmt::format(R"({{"id":"{}","type":"{}","title":"{}","content":"{}","createdAt":"{}","updatedAt":"{}"}})",
                       id, type, title, content, created, updated);
  }

  // dir is declared first so the data path built from it in the next member is valid.
  base::testing::TempDir dir;
  std::string data = dir.Sub("data");
  StepClock step_;
  ScopedClockForTest clock_;
};

TEST_F(MemoryStore, NoDocumentIsEnabledAndEmptyAndClearCreatesIt) {
  Store s = Open();
  EXPECT_FALSE(files::Exists(s.path()));
  // A missing document reads as enabled and empty.
  auto st = s.Status();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Enabled);
  EXPECT_EQ(st->Entries, 0u);
  EXPECT_TRUE(s.List(5)->empty());
  EXPECT_TRUE(s.Search("anything", 5)->empty());
  EXPECT_FALSE(files::Exists(s.path()));  // reading never writes
  // Clear is the first call here that saves, so it creates the document in two-space indented form
  // with mode 0600, next to an empty lock file.
  EXPECT_EQ(*s.Clear(), 0u);
  EXPECT_EQ(Text(s.path()), "{\n  \"enabled\": true,\n  \"entries\": []\n}");
  EXPECT_EQ(Mode(s.path()), 0600u);
  EXPECT_EQ(Mode(s.path() + ".lock"), 0600u);
  EXPECT_EQ(Text(s.path() + ".lock"), "");
  // The folder is the identifier key under <data>/memory.
  EXPECT_EQ(s.path(), data + "/memory/" + identifierKey("ws-1") + "/memory.json");
  // The key is the first 32 hex digits of the SHA-256 of the prefix joined to the identifier.
  EXPECT_EQ(identifierKey("ws-1"), base::Sha256Hex("workspace-id:ws-1").substr(0, 32));
}

TEST_F(MemoryStore, DocumentBytesAreTheGoldenForm) {
  Store s = Open();
  // Keys the format does not define, and a null list, are read and dropped.
  ASSERT_TRUE(files::WriteFile(s.path(), R"({"enabled":true,"entries":null,"extra":1})"));
  // Each field is trimmed before storing: the type loses its spaces, the title its outer spaces,
  // the content its trailing newline.
  auto e = s.Record("  decision ", " Use <ofd> locks ", "Because & fcntl drops them\n");
  ASSERT_TRUE(e) << e.error().message();
  using namespace std::string_literals;
  // The expected ID is the first 16 hex digits of SHA-256 over the creation time text and the
  // trimmed type, title and content joined by NUL bytes; the s suffix keeps the embedded NULs in
  // the string.
  const std::string id =
      base::Sha256Hex("2026-01-02T03:04:05.12Z\0decision\0Use <ofd> locks\0Because & fcntl drops them"s).substr(0, 16);
  EXPECT_EQ(e->ID, id);
  EXPECT_EQ(Text(s.path()), "{\n"
                            "  \"enabled\": true,\n"
                            "  \"entries\": [\n"
                            "    {\n"
                            "      \"id\": \"" + id + "\",\n"
                            "      \"type\": \"decision\",\n"
                            "      \"title\": \"Use \\u003cofd\\u003e locks\",\n"
                            "      \"content\": \"Because \\u0026 fcntl drops them\",\n"
                            "      \"createdAt\": \"2026-01-02T03:04:05.12Z\",\n"
                            "      \"updatedAt\": \"2026-01-02T03:04:05.12Z\"\n"
                            "    }\n"
                            "  ]\n"
                            "}");
  EXPECT_EQ(Mode(s.path()), 0600u);
  // EntryJSON gives the same keys in the same order, written compact with the same escaping.
  EXPECT_EQ(base::json::Write(EntryJSON(*e)),
            R"({"id":")" + id +
                R"(","type":"decision","title":"Use \u003cofd\u003e locks","content":"Because \u0026 fcntl drops them",)"
                R"("createdAt":"2026-01-02T03:04:05.12Z","updatedAt":"2026-01-02T03:04:05.12Z"})");
  EXPECT_EQ(base::json::Write(EntriesJSON({})), "[]");
}

TEST_F(MemoryStore, EmptyObjectReadsAsDisabled) {
  Store s = Open();
  // An object without enabled reads as disabled, unlike a missing file, which reads as enabled.
  ASSERT_TRUE(files::WriteFile(s.path(), "{}"));
  auto st = s.Status();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Enabled);
  auto r = s.Record("", "t", "c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "memory is disabled for this workspace");
  // The refused Record left the document byte for byte as written.
  EXPECT_EQ(Text(s.path()), "{}");
}

TEST_F(MemoryStore, RecordTrimsDefaultsLimitsAndDeduplicates) {
  Store s = Open();
  auto first = s.Record("", "Title", "Content");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, "task");
  // Tab, newline, spaces and the ideographic space U+3000 are trimmed before comparing, so this
  // matches the first entry and returns it instead of adding one.
  auto again = s.Record(" task\t", "\u3000Title\n", " Content ");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(again->CreatedAt, first->CreatedAt);
  EXPECT_EQ(s.Status()->Entries, 1u);

  std::string zh8000;
  // 8000 copies of a three-byte character make 24000 bytes but 8000 code points, so the limit
  // counts code points, not bytes.
  for (int i = 0; i < 8000; ++i) zh8000 += "中";
  const std::string limits = "memory fields exceed limits (type: 40, title: 200, content: 8000 characters maximum)";
  struct Case {
    std::string type, title, content;
    std::string error;  // empty: accepted
  } cases[] = {
      {"t", "ascii 8000", std::string(8000, 'x'), ""},
      {"t", "chinese 8000", zh8000, ""},
      {"t", "ascii 8001", std::string(8001, 'x'), limits},
      {"t", "chinese 8001", zh8000 + "中", limits},
      {std::string(40, 'y'), "type 40", "c", ""},
      {std::string(41, 'y'), "type 41", "c", limits},
      {"t", std::string(200, 'z'), "c", ""},
      {"t", std::string(201, 'z'), "c", limits},
      {"t", "   ", "c", "title and content are required"},
      {"t", "title", "\n\t ", "title and content are required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.substr(0, 20));
    auto r = s.Record(c.type, c.title, c.content);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Four cases are accepted; with the entry recorded at the start that makes 5, and refused
  // records add nothing.
  EXPECT_EQ(s.Status()->Entries, 5u);
}

TEST_F(MemoryStore, IdentifiersAreHexAndChangeWithTheRecordingTime) {
  Store s = Open();
  auto a = s.Record("t", "same", "texts");
  ASSERT_TRUE(a);
  EXPECT_THAT(a->ID, ::testing::MatchesRegex("[0-9a-f]{16}"));
  // Deleting first keeps the next Record from returning the same entry as a duplicate.
  ASSERT_TRUE(s.Delete(a->ID));
  auto b = s.Record("t", "same", "texts");
  ASSERT_TRUE(b);
  // The step clock gives the second record a later time, and since the time is hashed into the ID,
  // the ID changes with it.
  EXPECT_NE(a->ID, b->ID);
  EXPECT_NE(a->CreatedAt, b->CreatedAt);
  EXPECT_EQ(b->CreatedAt, b->UpdatedAt);
}

TEST(MemorySearchScore, TableOfScores) {
  struct Case {
    const char* query;
    const char* title;
    const char* type;
    const char* content;
    int score;
  } cases[] = {
      {"alpha beta", "alpha beta notes", "note", "x", 14},   // 5 + 5 + 4
      {"alpha beta", "alpha and beta", "note", "x", 10},     // no phrase bonus
      {"alpha", "alpha", "note", "x", 5},                    // one word: never the 4
      {"alpha", "x", "alpha", "alpha", 4},                   // type 3, content 1
      {"beta gamma", "x beta", "note", "gamma", 6},          // the phrase is not in one field
      {"x\ngamma", "t", "n", "x\ngamma", 6},                 // phrase across title and content ("t\nx\ngamma\nn")
      {"αθηνα", "ΑΘΗΝΑ guide", "note", "x", 5},              // Greek lowered
      {"привет мир", "ПРИВЕТ МИР", "note", "x", 14},         // Cyrillic lowered
      {"zzz", "alpha", "note", "x", 0},
  };
  // Only type, title and content are set, as the score reads just those; each query is passed
  // already lowered and trimmed.
  for (const auto& c : cases) {
    Entry e;
    e.Title = c.title;
    e.Type = c.type;
    e.Content = c.content;
    EXPECT_EQ(detail::searchScore(c.query, e), c.score) << c.query << " / " << c.title;
  }
}

TEST_F(MemoryStore, SearchRanksLowersTheQueryAndBreaksTiesByUpdateTime) {
  Store s = Open();
  const std::string t1 = "2026-01-01T00:00:01Z", t2 = "2026-01-01T00:00:02Z", t3 = "2026-01-01T00:00:03Z";
  // The score for the query alpha beta follows each entry; at equal score the later update time
  // puts a3 before a4 and a5.
  std::string entries = EntryText("a1", "alpha zz beta", t1, t1) + "," +     // 10
                        EntryText("a2", "alpha beta", t1, t1) + "," +        // 14
                        EntryText("a3", "alpha", t1, t3) + "," +             // 5, later
                        EntryText("a4", "beta", t1, t1) + "," +              // 5, earlier
                        EntryText("a5", "beta", t1, t1) + "," +              // 5, same as a4
                        EntryText("a6", "none", t1, t2, "note", "Other");   // 0
  ASSERT_TRUE(files::WriteFile(s.path(), EntryDoc(entries)));
  // Limit 0 falls back to 20, which holds all five matches; a6 scores 0 and is left out.
  auto r = s.Search("  ALPHA BETA ", 0);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> ids;
  for (const auto& e : *r) ids.push_back(e.ID);
  // a4 and a5 share score and time, so their order is the document order.
  EXPECT_EQ(ids, (std::vector<std::string>{"a2", "a1", "a3", "a4", "a5"}));
  // Inner white space of the query is kept for the phrase: no bonus here,
  // so a1 and a2 tie at 10 and keep their document order.
  ids.clear();
  auto spaced = s.Search("alpha   beta", 2);
  ASSERT_TRUE(spaced);
  for (const auto& e : *spaced) ids.push_back(e.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a2"}));
  // A blank query fails only while enabled; the disabled test below shows the check is skipped
  // there.
  auto blank = s.Search(" \t", 5);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "query is required");
}

TEST_F(MemoryStore, LimitsOfSearchAndList) {
  Store s = Open();
  std::string entries;
  // 150 entries one second apart, minutes from i / 60 and seconds from i % 60, so id149 is the
  // newest.
  for (int i = 0; i < 150; ++i) {
    if (i) entries += ",";
    std::string t = fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60);
    entries += EntryText(fmt::format("id{}", i), "common", t, t);
  }
  ASSERT_TRUE(files::WriteFile(s.path(), EntryDoc(entries)));
  struct Case {
    long long limit;
    std::size_t want;
  } cases[] = {{0, 20}, {-3, 20}, {1, 1}, {100, 100}, {101, 20}, {150, 20}};
  for (const auto& c : cases) {
    EXPECT_EQ(s.Search("common", c.limit)->size(), c.want) << c.limit;
    EXPECT_EQ(s.List(c.limit)->size(), c.want) << c.limit;
  }
  // List orders by update time, newest first.
  auto latest = s.List(2);
  ASSERT_EQ(latest->size(), 2u);
  EXPECT_EQ((*latest)[0].ID, "id149");
  EXPECT_EQ((*latest)[1].ID, "id148");
}

TEST_F(MemoryStore, GetIsExactDeleteTrims) {
  Store s = Open();
  auto e = s.Record("t", "title", "content");
  ASSERT_TRUE(e);
  const std::string padded = "  " + e->ID + " ";
  // Get compares the identifier untrimmed, so the padded form is not found and appears quoted in
  // the message.
  auto got = s.Get(padded);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrEntryNotFound));
  EXPECT_EQ(got.error().message(), "memory entry not found: \"" + padded + "\"");
  // Under a caller's context the kind is still found.
  EXPECT_TRUE(base::Wrap(got.error(), "delete route").Is(ErrEntryNotFound));
  EXPECT_EQ(s.Get(e->ID)->Title, "title");
  // Delete trims before comparing, so the same padded form removes the entry.
  ASSERT_TRUE(s.Delete(padded));
  EXPECT_EQ(s.Status()->Entries, 0u);
  auto again = s.Delete(e->ID);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrEntryNotFound));
  auto blank = s.Delete(" \n");
  ASSERT_FALSE(blank);
  // A blank identifier is its own error, not the not-found kind.
  EXPECT_EQ(blank.error().message(), "memory entry id is required");
  EXPECT_FALSE(blank.error().Is(ErrEntryNotFound));
}

TEST_F(MemoryStore, HostileTextIsOnlyCompared) {
  Store s = Open();
  ASSERT_TRUE(s.Record("t", "title", "content"));
  // Snapshot of the temporary tree, to show that no lookup below creates or removes a file named
  // by the identifier.
  const auto before = dir.List();
  // Path-like identifiers and one holding a NUL byte (the length 3 keeps it) are only compared
  // with stored IDs.
  for (const std::string& id : std::vector<std::string>{"../../x", "/abs", std::string("a\0b", 3), "../memory.json"}) {
    SCOPED_TRACE(base::Quote(id));
    auto g = s.Get(id);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), "memory entry not found: " + base::Quote(id));
    auto d = s.Delete(id);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Is(ErrEntryNotFound));
    // Search with the same text still succeeds; only its success is checked.
    EXPECT_TRUE(s.Search(id, 5));
  }
  EXPECT_EQ(dir.List(), before);
  EXPECT_EQ(s.Status()->Entries, 1u);
}

TEST_F(MemoryStore, DisabledStoreHidesEntriesButCountsDeletesAndClears) {
  Store s = Open();
  auto a = s.Record("t", "first", "c");
  auto b = s.Record("t", "second", "c");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(s.SetEnabled(false));
  EXPECT_FALSE(s.Status()->Enabled);
  EXPECT_EQ(s.Status()->Entries, 2u);
  EXPECT_TRUE(s.Search("", 5)->empty());  // the query is not tested while disabled
  EXPECT_TRUE(s.Search("first", 5)->empty());
  EXPECT_TRUE(s.List(5)->empty());
  // Reading one entry and recording a new one are both refused with the same message while
  // disabled.
  for (auto r : {s.Get(a->ID), s.Record("t", "third", "c")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "memory is disabled for this workspace");
  }
  // Delete and Clear still work while disabled: one of two entries is deleted, so Clear reports 1.
  ASSERT_TRUE(s.Delete(a->ID));
  EXPECT_EQ(*s.Clear(), 1u);
  // Clear keeps the saved flag false.
  EXPECT_EQ(Text(s.path()), "{\n  \"enabled\": false,\n  \"entries\": []\n}");
  ASSERT_TRUE(s.SetEnabled(true));
  EXPECT_TRUE(s.Record("t", "third", "c"));
}

TEST_F(MemoryStore, InvalidDocumentsFailEveryOperationAndStayUntouched) {
  const std::string t1 = "2026-01-01T00:00:01Z", t2 = "2026-01-01T00:00:02Z";
  struct Case {
    std::string doc;
    std::string error;
  } cases[] = {
      {"not json", "parse memory store: invalid JSON"},
      {R"({"enabled":"yes"})", "parse memory store: cannot decode enabled"},
      {EntryDoc(EntryText("a1", "t", "2026-01-01", t1)), "parse memory store: parsing time \"2026-01-01\" as RFC 3339"},
      {EntryDoc(EntryText(" ", "t", t1, t1)), "validate memory store: entry 0 has an empty ID"},
      {EntryDoc(EntryText("a1", "t", t1, t1) + "," + EntryText("a1", "u", t1, t1)),
       "validate memory store: entry 1 duplicates ID \"a1\""},
      {EntryDoc(EntryText("a1", " ", t1, t1)), "validate memory store: entry \"a1\" is missing type, title, or content"},
      {EntryDoc(EntryText("a1", std::string(201, 'x'), t1, t1)),
       "validate memory store: entry \"a1\" exceeds memory field limits"},
      {EntryDoc(EntryText("a1", "t", t2, t1)), "validate memory store: entry \"a1\" has invalid timestamps"},
      {EntryDoc(R"({"id":"a1","type":"n","title":"t","content":"c","updatedAt":")" + t1 + "\"}"),
       "validate memory store: entry \"a1\" has invalid timestamps"},
      {EntryDoc(EntryText("a1", "t", "0001-01-01T00:00:00Z", t1)),
       "validate memory store: entry \"a1\" has invalid timestamps"},
  };
  // One store is reused; each case overwrites the document and then runs six operations.
  Store s = Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    ASSERT_TRUE(files::WriteFile(s.path(), c.doc));
    std::vector<base::Error> errors;
    // Every operation, reading or writing, must fail on the document's parse or validation error,
    // SetEnabled included.
    if (auto r = s.Status(); !r) errors.push_back(r.error());
    if (auto r = s.List(1); !r) errors.push_back(r.error());
    if (auto r = s.Record("t", "x", "y"); !r) errors.push_back(r.error());
    if (auto r = s.Clear(); !r) errors.push_back(r.error());
    if (auto r = s.Delete("a1"); !r) errors.push_back(r.error());
    if (auto r = s.SetEnabled(true); !r) errors.push_back(r.error());
    ASSERT_EQ(errors.size(), 6u);
    for (const auto& e : errors) EXPECT_THAT(e.message(), ::testing::StartsWith(c.error));
    // No failed operation rewrote the invalid document.
    EXPECT_EQ(Text(s.path()), c.doc);
  }
}

TEST_F(MemoryStore, FaultAtEveryStepOfASaveKeepsTheOldDocument) {
  Store s = Open();
  ASSERT_TRUE(s.Record("t", "kept", "c"));
  const std::string before = Text(s.path());
  // Each pass fails one step of the save with ENOSPC: create, write, sync, close or rename of the
  // temporary file.
  for (auto op : {files::Op::Create, files::Op::Write, files::Op::Sync, files::Op::Close, files::Op::Rename}) {
    SCOPED_TRACE(files::OpName(op));
    int hits = 0;
    {
      files::ScopedFaultHook hook([&](files::Op o, const std::string& path) {
        // Returns 0 to let every other call through; the lock file and memory.json never match
        // /.memory-, so only the temporary file is faulted.
        if (o != op || path.find("/.memory-") == std::string::npos) return 0;
        ++hits;
        return ENOSPC;
      });
      auto r = s.Record("t", "lost", "c");
      ASSERT_FALSE(r);
      // The failure keeps the no-space kind, so callers can test it.
      EXPECT_TRUE(r.error().Is(base::kNoSpace)) << r.error().message();
      auto c = s.Clear();
      ASSERT_FALSE(c);
    }
    // Exactly two hits, one for each failed save, Record's and Clear's.
    EXPECT_EQ(hits, 2);
    EXPECT_EQ(Text(s.path()), before);
    // At every step the old document survives and no temporary file is left behind.
    EXPECT_EQ(Temps(s.path()), std::vector<std::string>{});
  }
  EXPECT_EQ(s.Status()->Entries, 1u);
}

TEST_F(MemoryStore, LockFileFailureIsNamed) {
  Store s = Open();
  files::ScopedFaultHook hook([](files::Op o, const std::string& path) {
    // Only opening the lock file fails; the message names the step and the path.
    return o == files::Op::Open && path.ends_with("memory.json.lock") ? EACCES : 0;
  });
  // Status only reads but still takes the lock, so it fails too.
  auto r = s.Status();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open memory lock: open " + s.path() + ".lock: permission denied");
}

// Another process holding byte 0 of the lock file keeps every operation
// waiting; a lock on another byte does not.
TEST_F(MemoryStore, ByteZeroOfTheLockFileSerialisesProcesses) {
  Store s = Open();
  const std::string lock = s.path() + ".lock";
  // ready carries the child's signals to the parent; release lets the parent tell the child to go
  // on.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    // The child opens its own descriptor, since open-file-description locks belong to that open
    // file, not to the process.
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    struct flock other {};
    other.l_type = F_WRLCK;
    other.l_whence = SEEK_SET;
    other.l_start = 1;
    other.l_len = 1;
    // F_OFD_SETLK does not wait, so a taken byte makes the child exit 1, which the exit status
    // check below catches.
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &other) != 0) ::_exit(1);
    char c = '1';
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    // Byte 1 is held: the parent must still get through. Then byte 0.
    if (::read(release[0], &c, 1) != 1) ::_exit(1);
    struct flock zero = other;
    zero.l_start = 0;
    if (::fcntl(fd, F_OFD_SETLK, &zero) != 0) ::_exit(1);
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    // Holds byte 0 until the parent closes its write end and read returns 0.
    while (::read(release[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // Goes through at once because the store locks byte 0 only.
  EXPECT_TRUE(s.Record("t", "while byte 1 is held", "c"));
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // Runs on another thread so the test can watch it stay blocked.
  auto waiting = std::async(std::launch::async, [&] { return s.Record("t", "after release", "c"); });
  // Bounded look at an outside process's effect: the record must still wait.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ::close(release[1]);  // the child lets go and ends
  // The child's exit closes its descriptor and frees byte 0, letting the record through.
  auto r = waiting.get();
  EXPECT_TRUE(r) << r.error().message();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(ready[0]);
  // One note from each Record.
  EXPECT_EQ(s.Status()->Entries, 2u);
}

// Forked recorders start before any thread exists (the child of a
// multi-threaded process may only make system calls).
// They wait on the gate pipe until the parent closes its write end.
pid_t ForkRecorder(const std::string& data, const std::string& root, const int gate[2], int n,
                   const std::string& tag) {
  pid_t pid = ::fork();
  // The parent returns the child's pid; everything below runs only in the child.
  if (pid != 0) return pid;
  ::close(gate[1]);
  char c;
  // The child closes its own copy of gate[1] first; read returns 0 only once every write end is
  // closed, which releases all children together.
  if (::read(gate[0], &c, 1) < 0) ::_exit(2);
  int failures = 0;
  for (int i = 0; i < n; ++i) {
    auto s = NewScoped(data, "ws-1", root);
    // A new store per note sends each Record through the whole lock, read and save path on its
    // own.
    if (!s || !s->Record("note", fmt::format("{} {}", tag, i), "content")) ++failures;
  }
  ::_exit(failures == 0 ? 0 : 1);
}

TEST_F(MemoryStore, ThreadsAndProcessesNeverLoseANote) {
  constexpr int kPerWriter = 100;
  // Saves skip flushing for speed; the count and titles still prove no update is lost.
  detail::ScopedUnflushedSavesForTest unflushed;
  const std::string root = dir.Sub("w");
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> kids;
  // Children are forked before any thread starts, as the rule above ForkRecorder requires.
  for (int p = 0; p < 2; ++p) kids.push_back(ForkRecorder(data, root, gate, kPerWriter, fmt::format("proc{}", p)));
  ::close(gate[0]);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerWriter; ++i) {
        // A fresh store object per note, as the tools build one per call.
        auto s = NewScoped(data, "ws-1", root);
        if (!s || !s->Record("note", fmt::format("thread{} {}", t, i), "content")) ++failures;
      }
    });
  }
  ::close(gate[1]);  // every recorder starts now
  for (auto& th : threads) th.join();
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(failures.load(), 0);
  Store s = Open();
  // Two processes and eight threads, each adding 100 notes with distinct titles: 10 × 100 = 1000
  // entries.
  EXPECT_EQ(s.Status()->Entries, 10u * kPerWriter);
  // Every note is there once, under its own title.
  auto doc = base::json::Parse(Text(s.path()));
  ASSERT_TRUE(doc);
  std::set<std::string> titles;
  for (const auto& e : doc->at("entries").as_array()) titles.insert(std::string(e.at("title").as_string()));
  EXPECT_EQ(titles.size(), 10u * kPerWriter);
  EXPECT_TRUE(titles.count("proc1 99") && titles.count("thread7 0"));
  // No writer left a temporary file.
  EXPECT_EQ(Temps(s.path()), std::vector<std::string>{});
}

TEST_F(MemoryStore, ClearRacingRecordersLeavesAValidDocument) {
  detail::ScopedUnflushedSavesForTest unflushed;
  Store s = Open();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Four recorders of 30 notes each race one thread that clears five times.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i)
        if (!s.Record("note", fmt::format("t{} {}", t, i), "c")) ++failures;
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i)
      if (!s.Clear()) ++failures;
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto st = s.Status();
  ASSERT_TRUE(st) << st.error().message();
  // At most 4 × 30 = 120 entries remain; the exact count depends on where the clears fall.
  EXPECT_LE(st->Entries, 120u);
  // The document stays parseable whatever the interleaving.
  EXPECT_TRUE(base::json::Parse(Text(s.path())));
}

// --- migration from the root-keyed layout -------------------------------

class MemoryMigration : public MemoryStore {
 protected:
  std::string root = dir.Sub("w");
  // The root-keyed folder: the root key of the cleaned root under <data>/memory.
  std::string LegacyDir(const std::string& r) { return data + "/memory/" + rootKey(platform::Clean(r)); }
  // The claim file in that folder records which identifier took its store.
  std::string Claim(const std::string& r) { return LegacyDir(r) + "/workspace-id-migration.json"; }
  std::string LegacyDoc(const std::string& r) { return LegacyDir(r) + "/memory.json"; }
  void PutLegacy(const std::string& r, const std::string& doc) {
    ASSERT_TRUE(files::MkdirAll(LegacyDir(r)));
    ASSERT_TRUE(files::WriteFile(LegacyDoc(r), doc));
  }
  // One entry whose times carry a +02:00 offset, to check they are read and turned into UTC.
  std::string legacy = EntryDoc(EntryText("0123456789abcdef", "old note", "2025-05-05T05:05:05+02:00",
                                          "2025-05-05T05:05:05+02:00"));
};

TEST_F(MemoryMigration, FirstIdentifierTakesTheRootStoreOthersStartEmpty) {
  PutLegacy(root, legacy);
  // The identifier is trimmed: the claim stores X, and a later open with X reaches the same store.
  Store x = Open("  X ", root);
  EXPECT_EQ(Text(Claim(root)), R"({"workspaceId":"X"})");
  EXPECT_EQ(Mode(Claim(root)), 0600u);
  // The copy keeps the original bytes, and the legacy document stays in place.
  EXPECT_EQ(Text(x.path()), legacy);  // the bytes as they were
  EXPECT_EQ(Mode(x.path()), 0600u);
  EXPECT_EQ(Text(LegacyDoc(root)), legacy);
  EXPECT_EQ(x.Get("0123456789abcdef")->Title, "old note");
  // The +02:00 offset is removed, so the time is formatted two hours earlier, in UTC.
  EXPECT_EQ(FormatTime(x.Get("0123456789abcdef")->CreatedAt), "2025-05-05T03:05:05Z");
  EXPECT_EQ(x.path(), Open("X", root).path());

  // X already holds the claim, so Y gets an empty store with no document.
  Store y = Open("Y", root);
  EXPECT_EQ(y.Status()->Entries, 0u);
  EXPECT_FALSE(files::Exists(y.path()));
  EXPECT_EQ(Text(Claim(root)), R"({"workspaceId":"X"})");
  // A blank identifier opens the root-keyed store itself, without a claim step.
  Store blank = Open("  ", root);
  EXPECT_EQ(blank.path(), LegacyDoc(root));
}

TEST_F(MemoryMigration, EmptyRootFolderIsClaimedAndALaterDocumentFollows) {
  // With no legacy document the open still writes a claim for X, so the folder cannot go to a
  // later identifier.
  Store x = Open("X", root);
  EXPECT_EQ(Text(Claim(root)), R"({"workspaceId":"X"})");
  EXPECT_FALSE(files::Exists(x.path()));
  EXPECT_FALSE(files::Exists(LegacyDoc(root)));
  PutLegacy(root, legacy);
  // X's claim keeps Y from the legacy document that now exists.
  Store y = Open("Y", root);
  EXPECT_EQ(y.Status()->Entries, 0u);
  // X's own document is still missing, so this open copies the legacy one that appeared since.
  Store x2 = Open("X", root);  // its own document is still missing
  EXPECT_EQ(Text(x2.path()), legacy);
  // Once it has a document of its own, nothing is copied again.
  ASSERT_TRUE(x2.Clear());
  EXPECT_EQ(Open("X", root).Status()->Entries, 0u);
}

TEST_F(MemoryMigration, BadClaimsAndBadLegacyDocumentsFailTheOpen) {
  struct Case {
    std::string claim;  // empty: none
    std::string doc;    // empty: none
    std::string error;
  } cases[] = {
      {R"({"workspaceId":"  "})", "", "parse legacy workspace memory migration claim: invalid claim"},
      {"[1]", legacy, "parse legacy workspace memory migration claim: invalid claim"},
      {"not json", "", "parse legacy workspace memory migration claim: invalid claim"},
      {R"({"workspaceId":5})", "", "parse legacy workspace memory migration claim: invalid claim"},
      {"", "{", "parse legacy workspace memory: invalid JSON"},
      {"", EntryDoc(EntryText("a", "t", "2026-01-02T00:00:00Z", "2026-01-01T00:00:00Z")),
       "validate legacy workspace memory: entry \"a\" has invalid timestamps"},
  };
  // Each case uses a root of its own, so claims and documents do not carry over between cases.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::string r = dir.Sub("root" + std::to_string(n++));
    ASSERT_TRUE(files::MkdirAll(LegacyDir(r)));
    if (!c.claim.empty()) {
      ASSERT_TRUE(files::WriteFile(Claim(r), c.claim));
    }
    if (!c.doc.empty()) {
      ASSERT_TRUE(files::WriteFile(LegacyDoc(r), c.doc));
    }
    // Every case must fail the open with the given message prefix.
    auto s = NewScoped(data, "X", r);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), ::testing::StartsWith(c.error));
    EXPECT_EQ(files::Exists(Claim(r)), !c.claim.empty());  // nothing claimed on failure
  }
}

TEST_F(MemoryMigration, RootsThatDifferOnlyInCaseAreDifferentStores) {
  const std::string upper = dir.Sub("Proj"), lower = dir.Sub("proj");
  // The root key hashes the path as given, so roots differing in case get different keys.
  EXPECT_NE(rootKey(upper), rootKey(lower));
  PutLegacy(upper, legacy);
  // The root is cleaned before keying, so lower/./sub/.. keys as lower and claims lower's empty
  // folder.
  Store other = Open("X", lower + "/./sub/..");
  EXPECT_EQ(other.Status()->Entries, 0u);
  EXPECT_EQ(Text(Claim(lower)), R"({"workspaceId":"X"})");
  // The upper-case root is left unclaimed by X's open.
  EXPECT_FALSE(files::Exists(Claim(upper)));
  // A different identifier claims the upper-case root and takes its one legacy entry.
  Store owner = Open("Z", upper);
  EXPECT_EQ(owner.Status()->Entries, 1u);
}

}  // namespace
}  // namespace nuvra::memory
