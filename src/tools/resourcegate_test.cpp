/*
 * Tests the gate through SharedResourceGate against real temporary folders. They cover the
 * defaults with no file, exact name matching, the written JSON bytes and modes, refusal of unknown
 * kinds, tolerant loading with bad files set aside, sharing by lexically cleaned path, rollback
 * when an injected file-system fault fails a save, and SetMany's single save. Each test makes a
 * fresh TempDir, so the process-wide table hands each test its own new gate.
 */
#include "tools/resourcegate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/test_util.h"

namespace nuvra::tools {
namespace {

using Tables = std::map<std::string, std::map<std::string, bool>>;

// An empty string for a missing or unreadable file lets expectations compare contents directly,
// including the case where nothing was written.
std::string ReadOrEmpty(const std::string& path) {
  auto t = base::files::ReadFile(path);
  return t ? *t : std::string();
}

TEST(ResourceGateTest, WithoutFileEverythingIsOnAndSnapshotHasBothKeys) {
  base::testing::TempDir dir;
  auto gate = SharedResourceGate(dir.Sub("data"));
  // Kinds other than exactly "skill" and "agent", including a case variant and "", all count as
  // on.
  for (std::string_view kind : {"skill", "agent", "Skill", "tool", ""})
    EXPECT_TRUE(gate->Enabled(kind, "anything")) << kind;
  EXPECT_EQ(gate->Snapshot(), (Tables{{"agent", {}}, {"skill", {}}}));
  // The data folder is not created: loading with no file writes nothing.
  EXPECT_FALSE(base::files::Exists(dir.Sub("data")));  // nothing is written by reading
  EXPECT_TRUE(ResourceEnabled(nullptr, "skill", "x"));
}

TEST(ResourceGateTest, SetSwitchesExactlyThatKindAndNameAndWritesTheFile) {
  base::testing::TempDir dir;
  const std::string data = dir.Sub("nested/data");
  auto gate = SharedResourceGate(data);
  ASSERT_TRUE(gate->Set("skill", "Deploy", false));
  ASSERT_TRUE(gate->Set("skill", "build", true));
  ASSERT_TRUE(gate->Set("agent", "team/review", false));

  // Names match exactly: the same name under the other kind, a lowercase variant and a leading
  // space are all unaffected.
  EXPECT_FALSE(gate->Enabled("skill", "Deploy"));
  EXPECT_TRUE(gate->Enabled("agent", "Deploy"));
  EXPECT_TRUE(gate->Enabled("skill", "deploy"));
  EXPECT_TRUE(gate->Enabled("skill", " Deploy"));
  EXPECT_TRUE(gate->Enabled("skill", "build"));
  EXPECT_FALSE(gate->Enabled("agent", "team/review"));
  EXPECT_FALSE(ResourceEnabled(gate.get(), "agent", "team/review"));

  // Skills come before agents, and keys are in std::map byte order, so "Deploy" precedes "build"
  // because uppercase letters sort before lowercase ones.
  EXPECT_EQ(ReadOrEmpty(data + "/resource-state.json"),
            "{\n  \"skills\": {\n    \"Deploy\": false,\n    \"build\": true\n  },\n"
            "  \"agents\": {\n    \"team/review\": false\n  }\n}");
  struct stat st{};
  ASSERT_EQ(stat((data + "/resource-state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(ResourceGateTest, UnknownKindIsInvalidArgumentAndChangesNothing) {
  base::testing::TempDir dir;
  auto gate = SharedResourceGate(dir.path());
  // Case and plural variants of a valid kind are refused like an unrelated kind.
  for (std::string_view kind : {"Skill", "tool", "skills"}) {
    auto st = gate->Set(kind, "x", false);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(base::kInvalidArgument));
    EXPECT_EQ(st.error().message(), "invalid argument");
    EXPECT_FALSE(gate->SetMany(kind, {"x"}, false));
  }
  EXPECT_EQ(gate->Snapshot(), (Tables{{"agent", {}}, {"skill", {}}}));
  // A refused change saves nothing, so no file appears.
  EXPECT_FALSE(base::files::Exists(dir.Sub("resource-state.json")));
}

TEST(ResourceGateTest, LoadsFileAndToleratesBadOnes) {
  struct Case {
    std::string name;
    std::string file;
    Tables want;
  };
  // Each case writes the file before the first SharedResourceGate call for its folder, so the gate
  // loads exactly that text.
  const std::vector<Case> cases = {
      {"both tables", R"({"skills":{"a":false,"b":true},"agents":{"x":false}})",
       {{"skill", {{"a", false}, {"b", true}}}, {"agent", {{"x", false}}}}},
      {"null skills", R"({"skills":null,"agents":{"x":false}})", {{"skill", {}}, {"agent", {{"x", false}}}}},
      {"keys in other case", R"({"Skills":{"a":false}})", {{"skill", {{"a", false}}}, {"agent", {}}}},
      {"not json", "{nope", {{"skill", {}}, {"agent", {}}}},
      {"wrong shape", R"({"skills":{"a":"off"}})", {{"skill", {}}, {"agent", {}}}},
      {"a list", "[]", {{"skill", {}}, {"agent", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir dir;
    ASSERT_TRUE(base::files::WriteFile(dir.Sub("resource-state.json"), c.file));
    auto gate = SharedResourceGate(dir.path());
    EXPECT_EQ(gate->Snapshot(), c.want);
  }
}

// The rename happens when the gate loads, not when it next saves.
TEST(ResourceGateTest, MalformedFileIsKeptAsideBeforeTheNextChange) {
  base::testing::TempDir dir;
  ASSERT_TRUE(base::files::WriteFile(dir.Sub("resource-state.json"), "garbage"));
  auto gate = SharedResourceGate(dir.path());
  // The user's unreadable switches survive as .bad; the next change starts
  // from an empty state.
  EXPECT_EQ(ReadOrEmpty(dir.Sub("resource-state.json.bad")), "garbage");
  ASSERT_TRUE(gate->Set("agent", "a", false));
  EXPECT_EQ(ReadOrEmpty(dir.Sub("resource-state.json")),
            "{\n  \"skills\": {},\n  \"agents\": {\n    \"a\": false\n  }\n}");
  // The next successful save writes a new file and leaves ".bad" untouched.
  EXPECT_EQ(ReadOrEmpty(dir.Sub("resource-state.json.bad")), "garbage");
}

TEST(ResourceGateTest, UnreadableFileIsKeptAsideToo) {
  base::testing::TempDir dir;
  // A folder at the file's path makes the read fail with an error other than not-exist, so it is
  // set aside as well.
  ASSERT_TRUE(base::files::MkdirAll(dir.Sub("resource-state.json")));  // a folder: read fails, not "missing"
  auto gate = SharedResourceGate(dir.path());
  EXPECT_EQ(gate->Snapshot(), (Tables{{"agent", {}}, {"skill", {}}}));
  EXPECT_TRUE(base::files::Exists(dir.Sub("resource-state.json.bad")));
}

TEST(ResourceGateTest, SameGateForLexicallyEqualFolders) {
  base::testing::TempDir dir;
  auto a = SharedResourceGate(dir.Sub("d"));
  // A trailing slash, "/./" and "//x/../" all clean to the same key as the plain path.
  EXPECT_EQ(a.get(), SharedResourceGate(dir.Sub("d") + "/").get());
  EXPECT_EQ(a.get(), SharedResourceGate(dir.path() + "/./d").get());
  EXPECT_EQ(a.get(), SharedResourceGate(dir.path() + "//x/../d").get());
  EXPECT_NE(a.get(), SharedResourceGate(dir.Sub("e")).get());
  EXPECT_EQ(SharedResourceGate("").get(), SharedResourceGate(".").get());
  EXPECT_EQ(a->path(), dir.Sub("d") + "/resource-state.json");
}

TEST(ResourceGateTest, FailedSaveKeepsMemoryAndFileAsTheyWere) {
  base::testing::TempDir dir;
  auto gate = SharedResourceGate(dir.path());
  ASSERT_TRUE(gate->Set("skill", "a", false));
  const std::string before = ReadOrEmpty(dir.Sub("resource-state.json"));

  // Each pair injects one errno into one step of the atomic write: creating the temp file, writing
  // it, or renaming it.
  const std::vector<std::pair<base::files::Op, int>> faults = {
      {base::files::Op::Create, EACCES}, {base::files::Op::Write, ENOSPC}, {base::files::Op::Rename, EACCES}};
  for (const auto& [op, err] : faults) {
    SCOPED_TRACE(base::files::OpName(op));
    // The hook returns the chosen errno only for that step under this folder and 0 otherwise,
    // which means no fault.
    base::files::ScopedFaultHook hook([&, op = op, err = err](base::files::Op got, const std::string& path) {
      return got == op && path.find(dir.path()) == 0 ? err : 0;
    });
    auto st = gate->Set("skill", "a", true);
    ASSERT_FALSE(st);
    // SetMany fails under the same fault and is rolled back too, so "b" and "c" never appear.
    EXPECT_FALSE(gate->SetMany("agent", {"b", "c"}, false));
  }
  EXPECT_FALSE(gate->Enabled("skill", "a"));
  EXPECT_TRUE(gate->Enabled("agent", "b"));
  EXPECT_EQ(gate->Snapshot(), (Tables{{"agent", {}}, {"skill", {{"a", false}}}}));
  EXPECT_EQ(ReadOrEmpty(dir.Sub("resource-state.json")), before);
  // Only the state file remains, with no temp file left behind by the failed saves.
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"resource-state.json"}));
}

TEST(ResourceGateTest, SetManyWritesOnceAndEmptyListStillSaves) {
  base::testing::TempDir dir;
  auto gate = SharedResourceGate(dir.path());
  ASSERT_TRUE(gate->SetMany("skill", {"a", "b"}, false));
  EXPECT_EQ(gate->Snapshot().at("skill"), (std::map<std::string, bool>{{"a", false}, {"b", false}}));
  // The file is removed so that its reappearance proves an empty SetMany still saves.
  ASSERT_TRUE(base::files::Remove(dir.Sub("resource-state.json")));
  ASSERT_TRUE(gate->SetMany("agent", {}, true));
  EXPECT_EQ(ReadOrEmpty(dir.Sub("resource-state.json")),
            "{\n  \"skills\": {\n    \"a\": false,\n    \"b\": false\n  },\n  \"agents\": {}\n}");
}

}  // namespace
}  // namespace nuvra::tools
