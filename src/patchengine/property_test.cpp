// Random small trees, random valid patches, one random injected failure per
// run: every run ends either fully applied or with the tree exactly as it
// was (names, bytes, modes), and never leaves a staged file behind.
//
// NUVRA_PATCH_PROPERTY_CASES and NUVRA_PATCH_PROPERTY_SEED run more cases or
// replay one seed.
#include <cerrno>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "patchengine/apply.h"
#include "patchengine/test_fixture.h"

namespace nuvra::patchengine {
namespace {

using testing::P;
using testing::StagedLeft;
using testing::Tree;
using testing::Workspace;
namespace files = base::files;

// One file of a generated tree. bytes() gives its exact content on disk; mode is applied
// separately by Build.
struct SpecFile {
  std::vector<std::string> lines;
  std::string eol = "\n";
  bool bom = false;
  bool finalEol = true;
  mode_t mode = 0644;

  // The BOM comes first, then the lines joined by eol, with eol after the last line only when
  // finalEol is set. For example, lines {"a0","b1"} with eol "\r\n" and finalEol false give
  // "a0\r\nb1".
  std::string bytes() const {
    std::string out = bom ? "\xEF\xBB\xBF" : "";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      out += lines[i];
      if (i + 1 < lines.size() || finalEol) out += eol;
    }
    return out;
  }
};

struct Scenario {
  std::map<std::string, SpecFile> tree;
  std::string patch;
  std::string hookEdits;  // a file the rename hook rewrites, or empty
};

// All randomness comes from one mt19937. A seed therefore replays the same scenarios and fault
// choices, provided the calls are made in the same order.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Both bounds are inclusive, so Chance(70) is true for 70 of the 100 values.
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(int percent) { return Int(1, 100) <= percent; }
  template <class T>
  const T& Pick(const std::vector<T>& v) { return v[static_cast<std::size_t>(Int(0, static_cast<int>(v.size()) - 1))]; }

  // Each existing name is present with 70% chance. Iterating the std::map goes in name order,
  // which keeps the generated patch deterministic for a given seed.
  Scenario Make() {
    Scenario s;
    static const std::vector<std::string> kExisting = {"a.txt", "b.txt", "d/c.txt", "d/e.txt", "run.sh", "d/f/g.txt"};
    static const std::vector<std::string> kFresh = {"n1.txt", "d/n2.txt", "x/n3.txt", "x/y/n4.txt", "d/f/n5.txt"};
    static const std::vector<mode_t> kModes = {0644, 0600, 0755, 0640};
    for (const auto& name : kExisting) {
      if (!Chance(70)) continue;
      SpecFile f;
      int n = Int(1, 7);
      for (int i = 0; i < n; ++i) f.lines.push_back(Word() + std::to_string(i));
      if (Chance(25)) f.eol = "\r\n";
      f.bom = Chance(15);
      f.finalEol = !Chance(15);
      f.mode = Pick(kModes);
      s.tree[name] = f;
    }
    std::vector<std::string> freshLeft = kFresh;
    std::vector<std::string> untouched;
    std::string body;
    for (auto& [name, f] : s.tree) {
      // A draw of 0–2 leaves the file untouched, 3–4 deletes it and 5–9 updates it. A draw of 8 or
      // 9 also moves the file while fresh names remain.
      int what = Int(0, 9);
      if (what < 3) {
        untouched.push_back(name);
        continue;
      }
      if (what < 5) {
        body += "*** Delete File: " + name + "\n";
        continue;
      }
      body += "*** Update File: " + name + "\n";
      if (what >= 8 && !freshLeft.empty()) {
        std::size_t k = static_cast<std::size_t>(Int(0, static_cast<int>(freshLeft.size()) - 1));
        body += "*** Move to: " + freshLeft[k] + "\n";
        // A used fresh name is removed from the pool, so move targets and added files never name
        // the same path twice.
        freshLeft.erase(freshLeft.begin() + static_cast<long>(k));
      }
      body += Hunks(f);
    }
    int adds = Int(0, 2);
    for (int i = 0; i < adds && !freshLeft.empty(); ++i) {
      std::size_t k = static_cast<std::size_t>(Int(0, static_cast<int>(freshLeft.size()) - 1));
      body += "*** Add File: " + freshLeft[k] + "\n";
      int n = Int(0, 3);
      for (int j = 0; j < n; ++j) body += "+" + Word() + "\n";
      freshLeft.erase(freshLeft.begin() + static_cast<long>(k));
    }
    // The body is empty when the tree is empty, or when every file was left untouched and no add
    // was drawn. A single add keeps at least one operation, which Parse requires.
    if (body.empty()) body = "*** Add File: n1.txt\n+only\n";
    s.patch = P(body);
    // The hook only edits a file the patch does not touch, so its change never overlaps a patch
    // section.
    if (!untouched.empty() && Chance(40)) s.hookEdits = Pick(untouched);
    return s;
  }

 private:
  std::string Word() {
    static const std::vector<std::string> kWords = {"alpha", "beta", "  gamma", "delta\t", "", "x y"};
    return Pick(kWords);
  }

  // One or two hunks in ascending order; the lines carry their index, so
  // every anchor is unique.
  std::string Hunks(const SpecFile& f) {
    const int n = static_cast<int>(f.lines.size());
    std::string out;
    int from = 0;
    int count = Int(1, 2);
    // Each hunk starts at or after `from` and spans 1 to 3 lines inside the file. Advancing `from`
    // past it keeps hunks ascending and non-overlapping. When the first hunk reaches the last
    // line, no second hunk is made.
    for (int h = 0; h < count && from < n; ++h) {
      int start = Int(from, n - 1);
      int len = Int(1, std::min(3, n - start));
      out += "@@\n";
      for (int i = start; i < start + len; ++i) {
        // Each covered line is kept as context, removed, or removed and replaced. With 30% chance
        // an added line follows it.
        switch (Int(0, 2)) {
          case 0: out += " " + f.lines[static_cast<std::size_t>(i)] + "\n"; break;
          case 1: out += "-" + f.lines[static_cast<std::size_t>(i)] + "\n"; break;
          default:
            out += "-" + f.lines[static_cast<std::size_t>(i)] + "\n+" + Word() + "new\n";
            break;
        }
        if (Chance(30)) out += "+" + Word() + "added\n";
      }
      from = start + len;
    }
    return out;
  }

  std::mt19937 rng_;
};

void Build(Workspace& ws, const Scenario& s) {
  for (const auto& [name, f] : s.tree) ws.Write(name, f.bytes(), f.mode);
}

BeforeRenameHook HookFor(Workspace& ws, const Scenario& s) {
  // An empty std::function means no hook. The lambda captures ws and s by reference, and both
  // outlive the Apply call that uses it.
  if (s.hookEdits.empty()) return {};
  return [&ws, &s](const base::Context&, const RenamePair&) -> base::Result<std::vector<RenameHookChange>> {
    RenameHookChange c;
    c.path = ws.Abs(s.hookEdits);
    auto before = files::ReadFile(c.path);
    if (!before) return base::Fail(before.error());
    c.before = *before;
    // The hook appends a line, keeps the file's permission bits, and reports the before and after
    // bytes so that a rollback can restore them.
    c.after = c.before + "edited\n";
    auto st = files::Lstat(c.path);
    if (!st) return base::Fail(st.error());
    c.mode = st->mode & 0777;
    files::AtomicWriteOptions opts;
    opts.mode = c.mode;
    // WriteAtomic reports a failed folder flush after its rename took place;
    // a hook must not report failure with its change in place.
    opts.sync = false;
    if (auto st = files::WriteAtomic(c.path, c.after, opts); !st) return base::Fail(st.error());
    // Identity is optional, so a failed lookup leaves it unset instead of failing the hook.
    if (auto id = files::IdentityOf(c.path)) c.identity = *id;
    return std::vector<RenameHookChange>{c};
  };
}

// Folders made for added or moved files may stay after a rollback; they
// must be empty, which the snapshot shows.
Tree WithoutNewFolders(Tree now, const Tree& before) {
  // Only folders missing from `before` are dropped. A file left inside such a folder stays in the
  // tree, so the comparison still fails.
  for (auto it = now.begin(); it != now.end();) {
    if (it->second.type == 'd' && !before.count(it->first)) {
      it = now.erase(it);
    } else {
      ++it;
    }
  }
  return now;
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  // A set but empty variable uses the fallback. std::atoi turns non-numeric text into 0.
  return v && *v ? std::atoi(v) : fallback;
}

TEST(Property, AllOrNothingUnderInjectedFailures) {
  const int cases = EnvInt("NUVRA_PATCH_PROPERTY_CASES", 2000);
  const std::uint32_t seed = static_cast<std::uint32_t>(EnvInt("NUVRA_PATCH_PROPERTY_SEED", 20261215));
  constexpr int kFaultsPerScenario = 4;
  Generator gen(seed);
  const std::string memory = testing::MemoryFolder();
  int runs = 0, applied = 0, rolledBack = 0;
  // The loop runs until `runs` reaches `cases`, and each scenario adds up to kFaultsPerScenario
  // runs.
  for (int scenario = 0; runs < cases; ++scenario) {
    Scenario s = gen.Make();
    SCOPED_TRACE("seed " + std::to_string(seed) + ", scenario " + std::to_string(scenario) + "\n" + s.patch);
    Tree after;
    int calls = 0;
    {
      Workspace ws(memory);
      Build(ws, s);
      Result<ApplyResult> r;
      {
        // This fault-free pass counts every file operation the hook sees. `calls` is how many
        // points a fault can land on, and `after` is the expected applied tree.
        files::ScopedFaultHook count([&](files::Op, const std::string&) { return ++calls, 0; });
        r = ws.Apply(s.patch, {}, false, HookFor(ws, s));
      }
      ASSERT_TRUE(r) << r.error().text();
      after = ws.Snapshot();
    }
    for (int f = 0; f < kFaultsPerScenario && runs < cases; ++f, ++runs) {
      // Picks which operation fails, counting from 1 in the same order as the counting pass.
      const int k = gen.Int(1, calls);
      static const std::vector<int> kErrnos = {EIO, ENOSPC, EACCES, ENOENT};
      const int err = gen.Pick(kErrnos);
      Workspace ws(memory);
      Build(ws, s);
      const Tree before = ws.Snapshot();
      int n = 0;
      Result<ApplyResult> r;
      {
        // Only the k-th operation returns the chosen errno; every other one proceeds normally.
        files::ScopedFaultHook fail([&](files::Op, const std::string&) { return ++n == k ? err : 0; });
        r = ws.Apply(s.patch, {}, false, HookFor(ws, s));
      }
      const Tree now = ws.Snapshot();
      ASSERT_EQ(StagedLeft(now), std::vector<std::string>{}) << "fault " << k;
      // Apply may still succeed after the fault, and then the tree must match the fault-free
      // result exactly.
      if (r) {
        ++applied;
        ASSERT_EQ(now, after) << "fault " << k << " errno " << err;
      } else {
        ++rolledBack;
        // A failure must be a complete rollback: not ROLLBACK_FAILED, and the tree equal to
        // `before` apart from new empty folders.
        ASSERT_NE(r.error().Code, kRollbackFailed) << r.error().text();
        ASSERT_EQ(WithoutNewFolders(now, before), before) << "fault " << k << ": " << r.error().text();
      }
    }
  }
  // More than half the runs must roll back, which shows that most injected faults actually reach a
  // step that fails the patch.
  EXPECT_GT(rolledBack, cases / 2);
  RecordProperty("applied", applied);
  RecordProperty("rolled_back", rolledBack);
}

}  // namespace
}  // namespace nuvra::patchengine
