/*
 * Exercises workspace edit application through its public functions: edits from both `changes` and
 * `documentChanges`, refusal of overlapping or out-of-range edits with nothing written,
 * containment within a root after links are resolved, URI parsing, and commit failures injected
 * through the file layer's fault hook. The fixture builds a link-free temporary root holding
 * ws/src, writes files with `put`, and lists ".lsp-" names left in a folder, which shows that
 * staged and restore files are removed. CommitFailureTest adds three files that each get one
 * insertion, so a fault can land before, during or after a given commit.
 */
#include "lsp/workspace_edit.h"

#include <errno.h>
#include <sys/stat.h>
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/test_util.h"

namespace nuvra::lsp {
namespace {

namespace files = base::files;

// Positions are zero-based line and character, and the end is exclusive. For example,
// (0,19)-(0,24) on "import { x } from './old';" covers exactly "./old".
TextEdit edit(std::int64_t l1, std::int64_t c1, std::int64_t l2, std::int64_t c2, std::string text) {
  return TextEdit{Range{{l1, c1}, {l2, c2}}, std::move(text)};
}

// Calls value() on the read, so the file must exist and be readable.
std::string slurp(const std::string& p) { return files::ReadFile(p).value(); }

class WorkspaceEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    // The root is resolved because containment is compared byte for byte after resolving links,
    // and the expected messages are built from `ws`. If realpath fails, the unresolved path is
    // used instead.
    root = realpath(tmp.path().c_str(), buf) ? std::string(buf) : tmp.path();
    ASSERT_TRUE(files::MkdirAll(root + "/ws/src"));
    ws = root + "/ws";
  }
  std::string put(const std::string& rel, const std::string& text) {
    std::string p = ws + "/" + rel;
    EXPECT_TRUE(files::WriteFile(p, text));
    return p;
  }
  // Names in a folder that look like staged files.
  std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
      while (auto* e = readdir(d)) {
        std::string n = e->d_name;
        // Matches both the ".lsp-edit-" staged files and the ".lsp-restore-" files.
        if (base::StartsWith(n, ".lsp-")) out.push_back(n);
      }
      closedir(d);
    }
    return out;
  }

  base::testing::TempDir tmp;
  std::string root, ws;
};

// b has CRLF line endings and mode 0640. The test checks that the edit keeps the "\r\n" and that
// the replacement keeps the permission bits, which are also reported in the result's mode.
TEST_F(WorkspaceEditTest, AppliesChangesAndDocumentChangesTogether) {
  std::string a = put("src/a.ts", "import { x } from './old';\nx();\n");
  std::string b = put("src/b.ts", "import y from \"./old\";\r\n");
  ::chmod(b.c_str(), 0640);
  WorkspaceEdit e;
  e.changes[PathToURI(a)] = {edit(0, 19, 0, 24, "./new"), edit(1, 0, 1, 0, "// moved\n")};
  e.documentChanges.push_back({PathToURI(b), {edit(0, 15, 0, 20, "./new")}});
  auto got = applyWorkspaceEditWithinRoot(&e, ws);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(slurp(a), "import { x } from './new';\n// moved\nx();\n");
  EXPECT_EQ(slurp(b), "import y from \"./new\";\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(b.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(got->size(), 2u);  // in path order, with what undoing needs
  EXPECT_EQ((*got)[0].path, a);
  EXPECT_EQ((*got)[0].before, "import { x } from './old';\nx();\n");
  EXPECT_EQ((*got)[1].mode, 0640u);
  EXPECT_EQ((*got)[1].identity, files::IdentityOf(b).value());
  EXPECT_TRUE(leftovers(ws + "/src").empty());
}

// "A.ts" differs from "a.ts" only in case, so the two stay separate targets. Each case also gives
// it a valid edit, which must be refused along with the bad one.
TEST_F(WorkspaceEditTest, RefusesBadEditsAndWritesNothing) {
  std::string a = put("src/a.ts", "abcdef\nxyz\n");
  std::string upper = put("src/A.ts", "other\n");
  struct Case {
    const char* name;
    std::vector<TextEdit> edits;
    std::string error;
  };
  const std::string overlap = "overlapping workspace edits for " + a;
  const Case cases[] = {
      {"same edit twice", {edit(0, 1, 0, 3, "Q"), edit(0, 1, 0, 3, "Q")}, overlap},
      {"crossing ranges", {edit(0, 0, 0, 3, "Q"), edit(0, 2, 0, 4, "R")}, overlap},
      {"two insertions at one place", {edit(0, 2, 0, 2, "Q"), edit(0, 2, 0, 2, "R")}, overlap},
      {"insertion at the start of a replaced range", {edit(0, 2, 0, 4, "Q"), edit(0, 2, 0, 2, "R")}, overlap},
      {"past the end of its line", {edit(0, 7, 0, 7, "Q")}, "invalid workspace edit range for " + a + ": [-1,-1)"},
      {"end past the line", {edit(1, 0, 1, 9, "Q")}, "invalid workspace edit range for " + a + ": [7,-1)"},
      {"end before start", {edit(0, 4, 0, 2, "Q")}, "invalid workspace edit range for " + a + ": [4,2)"},
      {"line past the text", {edit(5, 0, 5, 0, "Q")}, "invalid workspace edit range for " + a + ": [-1,-1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceEdit e;
    e.changes[PathToURI(a)] = c.edits;
    e.changes[PathToURI(upper)] = {edit(0, 0, 0, 0, "fine")};
    auto got = applyWorkspaceEditWithinRoot(&e, ws);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(slurp(a), "abcdef\nxyz\n");
    EXPECT_EQ(slurp(upper), "other\n");  // the whole edit is one unit
  }
  // An insertion at the end of a replaced range is accepted.
  WorkspaceEdit ok;
  // The edits are given in reverse order, yet they are applied by position: "Q" replaces "ab" in
  // [0,2), and the insertion at offset 2 lands after it, giving "QRcdef".
  ok.changes[PathToURI(a)] = {edit(0, 2, 0, 2, "R"), edit(0, 0, 0, 2, "Q")};
  ASSERT_TRUE(applyWorkspaceEditWithinRoot(&ok, ws).has_value());
  EXPECT_EQ(slurp(a), "QRcdef\nxyz\n");
}

// A "localhost" host and a "../" segment name the same file as PathToURI(a). The two [0,1) edits
// therefore meet in one group and overlap, and the message names the cleaned path.
TEST_F(WorkspaceEditTest, SpellingsOfOneFileFormOneGroup) {
  std::string a = put("src/a.ts", "abc\n");
  WorkspaceEdit e;
  e.changes[PathToURI(a)] = {edit(0, 0, 0, 1, "X")};
  e.changes["file://localhost" + ws + "/src/../src/a.ts"] = {edit(0, 0, 0, 1, "Y")};
  auto got = applyWorkspaceEditWithinRoot(&e, ws);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "overlapping workspace edits for " + a);
}

// "ws2" shares the root's name as a prefix, "Ws" differs only in case, "linked" resolves to a
// folder outside, and "missing" has no parent to resolve. The root is passed through "wslink", and
// the messages name the resolved ws.
TEST_F(WorkspaceEditTest, Containment) {
  std::string inside = put("src/a.ts", "abc\n");
  ASSERT_TRUE(files::MkdirAll(root + "/ws2"));
  ASSERT_TRUE(files::MkdirAll(root + "/Ws"));
  ASSERT_TRUE(files::WriteFile(root + "/ws2/a.ts", "abc\n"));
  ASSERT_TRUE(files::WriteFile(root + "/Ws/a.ts", "abc\n"));
  ASSERT_TRUE(files::MkdirAll(root + "/outside"));
  ASSERT_TRUE(files::WriteFile(root + "/outside/a.ts", "abc\n"));
  ASSERT_EQ(::symlink((root + "/outside").c_str(), (ws + "/linked").c_str()), 0);
  // A workspace root reached through a link is resolved first.
  ASSERT_EQ(::symlink(ws.c_str(), (root + "/wslink").c_str()), 0);

  struct Case {
    std::string target, error;
  };
  const Case cases[] = {
      {root + "/ws2/a.ts", "workspace edit target " + root + "/ws2/a.ts is outside workspace root " + ws},
      {root + "/Ws/a.ts", "workspace edit target " + root + "/Ws/a.ts is outside workspace root " + ws},
      {ws + "/linked/a.ts", "workspace edit target " + ws + "/linked/a.ts is outside workspace root " + ws},
      {root + "/outside/a.ts", "workspace edit target " + root + "/outside/a.ts is outside workspace root " + ws},
      {ws + "/missing/a.ts", "resolve workspace edit parent for " + ws + "/missing/a.ts: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    WorkspaceEdit e;
    e.changes[PathToURI(inside)] = {edit(0, 0, 0, 1, "X")};
    // Each bad target is paired with a valid one inside, to show that no target is written when
    // any is refused.
    e.changes[PathToURI(c.target)] = {edit(0, 0, 0, 1, "X")};
    auto got = applyWorkspaceEditWithinRoot(&e, root + "/wslink");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::StartsWith(got.error().message(), c.error)) << got.error().message();
    EXPECT_EQ(slurp(inside), "abc\n");
  }
  EXPECT_EQ(slurp(root + "/outside/a.ts"), "abc\n");
  WorkspaceEdit none;
  // A root of only whitespace counts as empty.
  EXPECT_EQ(applyWorkspaceEditWithinRoot(nullptr, ws).error().message(), "apply workspace edit: edit is nil");
  EXPECT_EQ(applyWorkspaceEditWithinRoot(&none, " \t").error().message(),
            "apply workspace edit: workspace root is empty");
}

// The scheme and a "localhost" host match in any case, percent escapes are decoded, and dot
// segments are removed. Other hosts and schemes, opaque "file:" forms, queries, fragments and a
// missing path are refused. A bad escape gets its own message with a decoder detail appended, so
// only the prefix is compared.
TEST_F(WorkspaceEditTest, URITable) {
  struct Case {
    std::string uri, path, error;
  };
  const std::string unsupported = ": expected an absolute local file URI";
  const Case cases[] = {
      {"file:///w/a%20b.ts", "/w/a b.ts", ""},
      {"FILE://LocalHost/w/./x/../a.ts", "/w/a.ts", ""},
      {"", "", "unsupported workspace edit URI \"\"" + unsupported},
      {"file://server/w/a.ts", "", "unsupported workspace edit URI \"file://server/w/a.ts\"" + unsupported},
      {"https:///w/a.ts", "", "unsupported workspace edit URI \"https:///w/a.ts\"" + unsupported},
      {"file:a.ts", "", "unsupported workspace edit URI \"file:a.ts\"" + unsupported},
      {"file:///w/a.ts?x=1", "", "unsupported workspace edit URI \"file:///w/a.ts?x=1\"" + unsupported},
      {"file:///w/a.ts#frag", "", "unsupported workspace edit URI \"file:///w/a.ts#frag\"" + unsupported},
      {"file://", "", "unsupported workspace edit URI \"file://\"" + unsupported},
      {"file:///w/%zz", "", "invalid workspace edit URI \"file:///w/%zz\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto got = workspaceEditURIToPath(c.uri);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.path);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::StartsWith(got.error().message(), c.error)) << got.error().message();
    }
  }
}

// A link is refused as a target even when it points inside the root, and the file it points to
// stays unchanged.
TEST_F(WorkspaceEditTest, RefusesALinkAsTarget) {
  std::string real = put("src/real.ts", "abc\n");
  ASSERT_EQ(::symlink(real.c_str(), (ws + "/src/link.ts").c_str()), 0);
  WorkspaceEdit e;
  e.changes[PathToURI(ws + "/src/link.ts")] = {edit(0, 0, 0, 1, "X")};
  auto got = applyWorkspaceEditWithinRoot(&e, ws);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "workspace edit target " + ws + "/src/link.ts is not a regular file");
  EXPECT_EQ(slurp(real), "abc\n");
}

// Three targets; the fault seam breaks the commit in different ways.
class CommitFailureTest : public WorkspaceEditTest {
 protected:
  void SetUp() override {
    WorkspaceEditTest::SetUp();
    p1 = put("src/1.ts", "one\n");
    p2 = put("src/2.ts", "two\n");
    p3 = put("src/3.ts", "three\n");
    // Each file gets "// " inserted at its start, so every one of the three has a commit that can
    // fail.
    for (const auto& p : {p1, p2, p3}) e.changes[PathToURI(p)] = {edit(0, 0, 0, 0, "// ")};
  }
  std::string p1, p2, p3;
  WorkspaceEdit e;
};

TEST_F(CommitFailureTest, SecondOfThreeFailsAndTheFirstIsRestored) {
  // The hook returns an errno to make the operation fail, or 0 to let it proceed. Here only p2's
  // rename fails, with EIO.
  files::ScopedFaultHook hook([&](files::Op op, const std::string& path) {
    return op == files::Op::Rename && path == p2 ? EIO : 0;
  });
  auto got = applyWorkspaceEditWithinRoot(&e, ws);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::StartsWith(got.error().message(), "commit workspace edit for " + p2 + ": rename "))
      << got.error().message();
  EXPECT_EQ(got.error().message().find("rollback incomplete"), std::string::npos);
  // p1 was already replaced and is put back, p2 was never replaced, and p3 was never reached.
  EXPECT_EQ(slurp(p1), "one\n");
  EXPECT_EQ(slurp(p2), "two\n");
  EXPECT_EQ(slurp(p3), "three\n");
  EXPECT_TRUE(leftovers(ws + "/src").empty());
}

TEST_F(CommitFailureTest, TargetChangedBeforeItsCommitIsRefused) {
  files::ScopedFaultHook hook([&](files::Op op, const std::string& path) {
    // When p1 is renamed, another writer changes p2. The re-check before p2's commit then refuses
    // it, p1 is restored, and p2 keeps the other writer's text.
    if (op == files::Op::Rename && path == p1) (void)files::WriteFile(p2, "someone else\n");
    return 0;
  });
  auto got = applyWorkspaceEditWithinRoot(&e, ws);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "commit workspace edit for " + p2 + ": workspace edit target " + p2 +
                                       " changed after validation; refusing to overwrite external changes");
  EXPECT_EQ(slurp(p1), "one\n");
  EXPECT_EQ(slurp(p2), "someone else\n");
  EXPECT_EQ(slurp(p3), "three\n");
  EXPECT_TRUE(leftovers(ws + "/src").empty());
}

TEST_F(CommitFailureTest, CommittedFileChangedAgainIsLeftAndNamed) {
  files::ScopedFaultHook hook([&](files::Op op, const std::string& path) {
    if (op == files::Op::Rename && path == p2) {
      (void)files::WriteFile(p1, "edited by hand\n");
      return EIO;
    }
    return 0;
  });
  auto got = applyWorkspaceEditWithinRoot(&e, ws);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::StartsWith(got.error().message(), "commit workspace edit for " + p2 + ": rename "));
  EXPECT_TRUE(base::EndsWith(got.error().message(), ": input/output error; rollback incomplete: " + p1 +
                                                        ": content changed after commit; left untouched"))
      << got.error().message();
  EXPECT_EQ(slurp(p1), "edited by hand\n");
  EXPECT_EQ(slurp(p2), "two\n");
}

TEST_F(CommitFailureTest, StagingFailureTouchesNoTarget) {
  int creates = 0;
  files::ScopedFaultHook hook([&](files::Op op, const std::string&) {
    // Creates are the staged files, one per target in path order, so the third create belongs to
    // p3. Because staging ends before any commit, no target changes, the two staged files are
    // removed, and the ENOSPC kind survives the wrap.
    return op == files::Op::Create && ++creates == 3 ? ENOSPC : 0;
  });
  auto got = applyWorkspaceEditWithinRoot(&e, ws);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::StartsWith(got.error().message(), "stage workspace edit for " + p3 + ": "))
      << got.error().message();
  EXPECT_TRUE(got.error().Is(base::kNoSpace));
  EXPECT_EQ(slurp(p1), "one\n");
  EXPECT_TRUE(leftovers(ws + "/src").empty());
}

TEST_F(WorkspaceEditTest, FolderSwappedForALinkAfterTheCheckCannotRedirect) {
  std::string a = put("src/a.ts", "abc\n");
  ASSERT_TRUE(files::MkdirAll(root + "/outside"));
  ASSERT_TRUE(files::WriteFile(root + "/outside/a.ts", "abc\n"));
  bool swapped = false;
  files::ScopedFaultHook hook([&](files::Op op, const std::string& path) {
    // After the first staged file is created, src is moved away and a link to "outside" is put in
    // its place. The write still reaches the moved folder through the descriptor opened earlier.
    // `swapped` keeps the swap to one time.
    if (op == files::Op::Create && !swapped && base::StartsWith(path, ws + "/src/.lsp-edit-")) {
      swapped = true;
      EXPECT_EQ(::rename((ws + "/src").c_str(), (ws + "/src-old").c_str()), 0);
      EXPECT_EQ(::symlink((root + "/outside").c_str(), (ws + "/src").c_str()), 0);
    }
    return 0;
  });
  WorkspaceEdit e;
  e.changes[PathToURI(a)] = {edit(0, 0, 0, 1, "X")};
  auto got = applyWorkspaceEditWithinRoot(&e, ws);
  ASSERT_TRUE(swapped);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(slurp(root + "/outside/a.ts"), "abc\n");
  EXPECT_EQ(slurp(ws + "/src-old/a.ts"), "Xbc\n");
}

// Edits for one URI are joined in the order the servers are given. A `documentChanges` entry with
// no edits is still kept.
TEST(CombineTest, KeepsServerOrder) {
  WorkspaceEdit a, b;
  a.changes["file:///x"] = {edit(0, 0, 0, 0, "a")};
  b.changes["file:///x"] = {edit(1, 0, 1, 0, "b")};
  b.documentChanges.push_back({"file:///y", {}});
  auto m = combineWorkspaceEdits({a, b});
  ASSERT_EQ(m.changes.at("file:///x").size(), 2u);
  EXPECT_EQ(m.changes.at("file:///x")[0].newText, "a");
  EXPECT_EQ(m.changes.at("file:///x")[1].newText, "b");
  EXPECT_EQ(m.documentChanges.size(), 1u);
}

}  // namespace
}  // namespace nuvra::lsp
