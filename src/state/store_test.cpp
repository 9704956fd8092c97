/*
 * Tests the store in a scratch folder, with a fault hook that makes one chosen file operation fail
 * with an errno. Load is checked over a table of file contents. Save is checked for its exact
 * text, its mode and the folders it creates, and for a failure at each step leaving the previous
 * state in place.
 */
#include "state/store.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_util.h"

namespace nuvra::state {
namespace {

namespace files = base::files;
using base::testing::TempDir;

TEST(Store, LoadTable) {
  struct Case {
    const char* name;
    const char* text;  // null: no file
    State want;
    bool found;
  };
  const Case cases[] = {
      {"missing", nullptr, {}, false},
      {"enabled only", R"({"enabled": true})", {true, false}, true},
      {"both", R"({"enabled": false, "frpEnabled": true})", {false, true}, true},
      {"keys in other case", R"({"Enabled": true, "FRPENABLED": true})", {true, true}, true},
      {"empty object", "{}", {}, true},
      {"null", "null", {}, true},
      {"corrupt", R"({"enabled": tr)", {}, false},
      {"half written", R"({"enabled": true, "frpEn)", {}, false},
      {"wrong type", R"({"enabled": "yes"})", {}, false},
      {"not an object", "[true]", {}, false},
      {"empty file", "", {}, false},
  };
  // Keys match whatever their case. null, an empty object and missing keys give the defaults with
  // found true; broken syntax, a wrong type, an array or an empty file give found false.
  for (const auto& c : cases) {
    // A fresh folder for each case, so no file carries over.
    TempDir dir;
    Store store(dir.Sub("state.json"));
    if (c.text) {
      ASSERT_TRUE(files::WriteFile(store.path(), c.text));
    }
    auto [st, found] = store.Load();
    EXPECT_EQ(found, c.found) << c.name;
    EXPECT_EQ(st, c.want) << c.name;
  }
}

TEST(Store, UnreadableFileIsNotFound) {
  TempDir dir;
  Store store(dir.Sub("state.json"));
  ASSERT_TRUE(store.Save({true, true}));
  // Only Open fails, with EACCES, so the earlier Save succeeded and Load now sees an unreadable
  // file.
  files::ScopedFaultHook hook([](files::Op op, const std::string&) { return op == files::Op::Open ? EACCES : 0; });
  EXPECT_EQ(store.Load(), std::make_pair(State{}, false));
}

TEST(Store, SaveWritesIndentedTextAndCreatesFolders) {
  TempDir dir;
  Store store(dir.Sub("a/b/state.json"));
  ASSERT_TRUE(store.Save({true, false}));
  // FrpEnabled false is left out, and the text has no final newline.
  EXPECT_EQ(*files::ReadFile(store.path()), "{\n  \"enabled\": true\n}");
  EXPECT_EQ(files::Stat(store.path())->mode & 0777, 0644u);
  ASSERT_TRUE(store.Save({false, true}));
  EXPECT_EQ(*files::ReadFile(store.path()), "{\n  \"enabled\": false,\n  \"frpEnabled\": true\n}");
  EXPECT_EQ(store.Load(), std::make_pair(State{false, true}, true));
}

// A save that fails at any step leaves the previous state loadable and no
// temporary file behind.
TEST(Store, FailedSaveKeepsPreviousState) {
  // Each of the five steps fails in turn with ENOSPC, and the error kind reaches the caller as
  // kNoSpace.
  for (files::Op failing :
       {files::Op::Create, files::Op::Write, files::Op::Sync, files::Op::Close, files::Op::Rename}) {
    TempDir dir;
    Store store(dir.Sub("state.json"));
    ASSERT_TRUE(store.Save({true, true}));
    files::ScopedFaultHook hook([&](files::Op op, const std::string&) { return op == failing ? ENOSPC : 0; });
    auto st = store.Save({false, false});
    ASSERT_FALSE(st) << files::OpName(failing);
    EXPECT_TRUE(st.error().Is(base::kNoSpace)) << st.error().message();
    EXPECT_EQ(store.Load(), std::make_pair(State{true, true}, true)) << files::OpName(failing);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"state.json"}) << files::OpName(failing);
  }
  TempDir dir;
  Store store(dir.Sub("data/state.json"));
  // A failing Mkdir stops Save before any file is touched. The message names the folder and the
  // errno text.
  files::ScopedFaultHook hook([&](files::Op op, const std::string&) { return op == files::Op::Mkdir ? EACCES : 0; });
  auto st = store.Save({true, false});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + dir.Sub("data") + ": permission denied");
}

}  // namespace
}  // namespace nuvra::state
