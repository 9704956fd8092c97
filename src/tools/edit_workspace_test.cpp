/*
 * Tests the edit service end to end over a fixture workspace that holds links, a hard link, a fifo
 * and sibling folders outside it. Cases cover line splicing, operation inference and error
 * routing, the APPLY_PATCH block, validation rollback, the second-generation argument mapping, a
 * versioned multi-file patch, sandbox refusals per access mode, a folder swapped mid-edit, SIGKILL
 * at every filesystem step and a live TypeScript language server rename. Fault hooks from
 * base::files inject errors or side effects at chosen filesystem operations, and table tests call
 * Build again so each case starts from the same layout.
 */
#include "tools/edit_workspace.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/test_util.h"
#include "config/manager.h"
#include "lsp/manager.h"
#include "patchengine/apply.h"
#include "tools/file_tools_fixture.h"
#include "tools/registration.h"
#include "tools/replace_lines.h"

namespace nuvra::tools {
namespace {

namespace files = base::files;
namespace bj = boost::json;
using files::Op;
using testing::TreeOf;

// The body must end with its own line feed, since the end marker is appended directly after it.
std::string P(const std::string& body) { return "*** Begin Patch\n" + body + "*** End Patch\n"; }

// Records only attached meta, as JSON text, under mu; failed and completed calls are ignored.
struct FakeSink : CallSink {
  std::mutex mu;
  std::vector<std::string> meta;
  void FailCall(std::int64_t, const std::string&) override {}
  void CompleteCall(std::int64_t, const std::string&) override {}
  void AttachMeta(std::int64_t, bj::object f) override {
    std::lock_guard l(mu);
    meta.push_back(base::json::Write(f));
  }
};

// A workspace /w/proj beside /w/out (outside), /w/proj-evil and /w/PROJ.
class EditTest : public testing::WorkspaceTest {
 protected:
  // Build is also called directly by the table and crash tests to start each case from this
  // layout.
  void SetUp() override { Build(); }
  void Build() {
    MakeFolders();
    ASSERT_TRUE(files::WriteFile(out + "/secret.txt", "secret\n"));
    ASSERT_TRUE(files::WriteFile(out + "/hard.txt", "outside\n"));
    ASSERT_TRUE(files::WriteFile(w + "/proj-evil/x", "evil\n"));
    ASSERT_TRUE(files::WriteFile(w + "/PROJ/x", "upper\n"));
    ASSERT_TRUE(files::WriteFile(proj + "/sub/file.txt", "inside\n"));
    // in_link stays inside the workspace, out_link leads to the outside folder, dangling to a
    // missing outside file, hard_out shares its inode with out/hard.txt, and fifo is a special
    // file; the sandbox table uses each of them.
    ASSERT_EQ(::symlink("sub/file.txt", (proj + "/in_link").c_str()), 0);
    ASSERT_EQ(::symlink("../out", (proj + "/out_link").c_str()), 0);
    ASSERT_EQ(::symlink("../out/never", (proj + "/dangling").c_str()), 0);
    ASSERT_EQ(::link((out + "/hard.txt").c_str(), (proj + "/hard_out").c_str()), 0);
    ASSERT_EQ(::mkfifo((proj + "/fifo").c_str(), 0644), 0);
    // The data folder lies inside proj, which is why the crash test skips "/data" entries.
    config_path = w + "/riverave.json";
    ASSERT_TRUE(files::WriteFile(config_path, base::json::Write(bj::object{{"dataDir", proj + "/data"}})));
  }
  // The answer of the edit tool as an agent sees it.
  base::Result<mcp::CallToolResult> Call(const Deps& deps, const EditInput& in,
                                         const base::Context& ctx = base::Context::Background()) {
    // Composes the service and the answer step the same way the handler does, so assertions see
    // what an agent sees.
    return editToolAnswer(ctx, runEditWorkspace(ctx, deps, in));
  }
  static std::string Text(const mcp::CallToolResult& r) { return r.content.at(0).text; }
  // Expects an error result whose text is a JSON envelope and returns its message field, or "<not
  // json>" when the text does not parse.
  static std::string Message(const mcp::CallToolResult& r) {
    EXPECT_TRUE(r.is_error);
    auto v = base::json::Parse(Text(r));
    if (!v) return "<not json>";
    return std::string(v->at("message").as_string());
  }
};

// Must match patchErrorResult byte for byte for the ordinary note, not the rollback-failed one.
std::string Block(const std::string& code, const std::string& message) {
  return "=== APPLY_PATCH BEGIN ===\nstatus: error\nerror_code: " + code + "\nmessage: " + message +
         "\nNOTE: no files were modified by this failed patch; files may have been read to validate "
         "context. Re-read the affected file(s), correct the reported issue, and retry.\n=== APPLY_PATCH END ===";
}

// ---- the splice, the range and originalCode ----

TEST(SpliceLinesTest, SpliceRangeAndOriginalCodeTable) {
  // Leads with "!" because the table marks expected errors that way.
  const std::string mismatch =
      "!originalCode does not match f.txt lines 2-2; no changes were made. Re-read the current lines and "
      "rebuild the edit request with the exact originalCode. Do not retry the same originalCode unchanged; "
      "use fuzzyMatch=true only when an approximate match is explicitly intended and safe";
  struct Case {
    const char* name;
    std::string bytes;
    std::int64_t start, end;
    std::string content, original;
    bool fuzzy;
    std::string want;  // the new text, or "!" and the error
  } cases[] = {
      {"line after the final line feed", "a\nb\nc\n", 4, 4, "d", "", false, "a\nb\nc\nd"},
      {"empty content keeps the line", "a\nb\nc", 2, 2, "", "", false, "a\n\nc"},
      {"crlf ending of the last line stays", "a\r\nb\r\nc\r\nd\r\n", 2, 3, "X\nY", "", false,
       "a\r\nX\nY\r\nd\r\n"},
      {"content ending in a line feed adds a line", "a\nb\nc\n", 2, 2, "B\n", "", false, "a\nB\n\nc\n"},
      {"empty file has one line", "", 1, 1, "x", "", false, "x"},
      {"start 0", "a\nb\n", 0, 1, "x", "", false, "!line range 0-1 out of bounds (file has 3 lines)"},
      {"end below start", "a\nb\n", 2, 1, "x", "", false, "!line range 2-1 out of bounds (file has 3 lines)"},
      {"end past the last line", "a\nb", 1, 3, "x", "", false, "!line range 1-3 out of bounds (file has 2 lines)"},
      {"originalCode differing only by crlf", "a\r\nb\r\nc\r\n", 1, 2, "x", "a\nb", false, "x\r\nc\r\n"},
      {"originalCode with crlf against lf lines", "a\nb\nc\n", 1, 2, "x", "a\r\nb", false, "x\nc\n"},
      {"originalCode mismatch", "a\nb\nc\n", 2, 2, "x", "B", false, mismatch},
      {"originalCode mismatch with fuzzyMatch", "a\nb\nc\n", 2, 2, "x", "B", true, "a\nx\nc\n"},
      {"empty originalCode is not compared", "a\nb\nc\n", 2, 2, "x", "", false, "a\nx\nc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on bytes alone, with no file access, returning the new text or the error.
    auto got = detail::SpliceLines(c.bytes, "f.txt", c.start, c.end, c.content, c.original, c.fuzzy);
    if (c.want.starts_with("!")) {
      // When this assertion fails got holds a value, so printing *got is valid.
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// ---- routing ----

TEST_F(EditTest, OperationInferenceAndErrorRouting) {
  auto deps = MakeDeps("deny");
  // No operation and no patch: lines, which refuses the root folder itself.
  auto r = Call(*deps, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to edit non-regular file " + proj);
  // A patch without an operation runs the patch.
  EditInput in;
  in.patch = "garbage";
  // A patch without an operation is inferred as patch even though it is not a valid patch.
  r = Call(*deps, in);
  ASSERT_TRUE(r) << r.error().message();
  // Patch failures arrive as a successful call holding an error result, so r is true and the block
  // is read from the message.
  EXPECT_EQ(Message(*r), Block("INVALID_PATCH", "patch must start with '*** Begin Patch'"));
  // An empty patch with operation patch reaches the parser.
  in = {};
  in.operation = "patch";
  r = Call(*deps, in);
  ASSERT_TRUE(r);
  EXPECT_TRUE(Message(*r).starts_with("=== APPLY_PATCH BEGIN ===\nstatus: error\nerror_code: INVALID_PATCH\n"))
      << Message(*r);
  // Operations are compared exactly.
  in = {};
  // The capitalised name is not accepted, and the patch must not run, so n.txt stays absent.
  in.operation = "Patch";
  in.patch = P("*** Add File: n.txt\n+x\n");
  r = Call(*deps, in);
  ASSERT_TRUE(r);
  EXPECT_EQ(Message(*r), "Unknown edit operation. Use lines or patch.");
  EXPECT_FALSE(files::Exists(proj + "/n.txt"));
  // The second-generation action drops it and infers patch.
  auto v2 = V2EditWorkspace(base::Context::Background(), *deps,
                            {{"operation", "Patch"}, {"patch", P("*** Add File: n.txt\n+x\n")}});
  ASSERT_TRUE(v2) << EditErrorText(v2.error());
  EXPECT_EQ(Read(proj + "/n.txt"), "x\n");

  // No workspace root: a plain error, nothing touched.
  Deps none;
  r = Call(none, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No workspace folder is open");
  in = {};
  in.patch = P("*** Add File: " + out + "/y\n+y\n");
  // Even with outside writes allowed, the missing root stops the call before the patch can create
  // anything outside.
  none.OutsideAccess = "write";
  EXPECT_FALSE(Call(none, in));
  EXPECT_FALSE(files::Exists(out + "/y"));
}

TEST_F(EditTest, PatchErrorBlockForEngineUnexpectedAndRollbackFailure) {
  EXPECT_EQ(Message(patchErrorResult(patchengine::Error{"STALE_FILE", "a.txt changed"})),
            Block("STALE_FILE", "a.txt changed"));
  // The base::Error overload reports as UNEXPECTED with its text.
  EXPECT_EQ(Message(patchErrorResult(base::Error("disk on fire"))), Block("UNEXPECTED", "disk on fire"));
  // The result text is a JSON envelope with status "error" and error_code "tool_error" around the
  // block.
  auto envelope = base::json::Parse(Text(patchErrorResult(base::Error("x")))).value();
  EXPECT_EQ(envelope.at("status"), "error");
  EXPECT_EQ(envelope.at("error_code"), "tool_error");
  EXPECT_EQ(Message(patchErrorResult(patchengine::Error{"ROLLBACK_FAILED", "rollback incomplete"})),
            "=== APPLY_PATCH BEGIN ===\nstatus: error\nerror_code: ROLLBACK_FAILED\nmessage: rollback incomplete\n"
            "NOTE: the rollback of this failed patch did not complete; the files named above may hold patched "
            "content. Re-read them before retrying.\n=== APPLY_PATCH END ===");

  // A real rollback failure: the second file's rename fails, and putting the
  // first file back fails too.
  auto deps = MakeDeps("deny");
  ASSERT_TRUE(files::WriteFile(proj + "/a.txt", "a\n"));
  ASSERT_TRUE(files::WriteFile(proj + "/b.txt", "b\n"));
  // The first rename succeeds and every later one fails with EIO, so committing b.txt fails and
  // putting a.txt back fails as well.
  int renames = 0;
  files::ScopedFaultHook hook([&](Op op, const std::string&) { return op == Op::Rename && ++renames >= 2 ? EIO : 0; });
  EditInput in;
  in.patch = P("*** Update File: a.txt\n@@\n-a\n+A\n*** Update File: b.txt\n@@\n-b\n+B\n");
  auto r = Call(*deps, in);
  // Even a failed rollback comes back as an error result, not as a call error.
  ASSERT_TRUE(r);
  const std::string msg = Message(*r);
  EXPECT_TRUE(msg.find("error_code: ROLLBACK_FAILED\n") != std::string::npos) << msg;
  EXPECT_TRUE(msg.find("NOTE: the rollback of this failed patch did not complete;") != std::string::npos) << msg;
}

TEST_F(EditTest, LineEditAnswersAndRejectedEnvelope) {
  auto deps = MakeDeps("deny");
  // Mode 0600 is set so the edit can be checked to keep it.
  ASSERT_TRUE(files::WriteFile(proj + "/src.ts", "const a = 1;\nconst b = 2;\n", 0600));
  EditInput in;
  in.path = "src.ts";
  in.startLine = 2;
  in.endLine = 2;
  in.content = "const b = 3;";
  in.originalCode = "const b = 2;";
  FakeSink sink;
  SetCallSink(&sink);
  // The log id gives attached meta a call to belong to.
  auto ctx = WithLogID(base::Context::Background(), 7);
  auto r = Call(*deps, in, ctx);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(r->is_error) << Text(*r);
  auto v = base::json::Parse(Text(*r)).value();
  EXPECT_EQ(v.at("message"), bj::value("Lines 2-2 replaced successfully in src.ts"));
  EXPECT_EQ(v.at("report").at("filePath"), bj::value(proj + "/src.ts"));
  EXPECT_EQ(v.at("report").at("success"), true);
  EXPECT_EQ(Read(proj + "/src.ts"), "const a = 1;\nconst b = 3;\n");
  EXPECT_EQ(Mode(proj + "/src.ts"), 0600u);
  // The line-edit result has neither "files" nor "status", so editToolAnswer attaches nothing.
  EXPECT_TRUE(sink.meta.empty());  // a line edit attaches nothing

  // Validation refuses; the rollback restores the old bytes.
  in.originalCode = "";
  // A syntactically broken line, which safe-edit validation refuses after the write.
  in.content = "const b = 1 +;";
  r = Call(*deps, in, ctx);
  // The sink is cleared before any further ASSERT can return early and leave the global sink
  // pointing at this local.
  SetCallSink(nullptr);
  ASSERT_TRUE(r);
  auto inner = base::json::Parse(Message(*r));
  ASSERT_TRUE(inner) << Message(*r);
  // The em dash appears as its UTF-8 bytes.
  EXPECT_EQ(std::string(inner->at("message").as_string()),
            "Lines 2-2 were NOT changed in src.ts \xE2\x80\x94 edit rejected by safe-edit validation.");
  EXPECT_EQ(inner->at("report").at("success"), false);
  // The rollback ran and succeeded, so the file keeps the earlier accepted edit and its mode.
  EXPECT_EQ(inner->at("report").at("rollback").at("executed"), true);
  EXPECT_EQ(inner->at("report").at("rollback").at("success"), true);
  EXPECT_EQ(Read(proj + "/src.ts"), "const a = 1;\nconst b = 3;\n");
  EXPECT_EQ(Mode(proj + "/src.ts"), 0600u);

  // originalCode mismatch and range errors are plain errors.
  in.originalCode = "nope";
  r = Call(*deps, in);
  // A mismatch never reaches validation; it fails as a plain call error.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("originalCode does not match src.ts lines 2-2;"));
}

TEST_F(EditTest, WriterSlippingInBeforeTheRenameWins) {
  auto deps = MakeDeps("deny");
  const std::string target = proj + "/sub/f.sh";
  ASSERT_TRUE(files::WriteFile(target, "one\ntwo\n", 0755));
  // When the staging file is created, another writer truncates and rewrites the target, changing
  // it between the read and the swap.
  files::ScopedFaultHook hook([&](Op op, const std::string& p) {
    if (op == Op::Create && p.find("/.replace-lines-") != std::string::npos) {
      int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC);
      EXPECT_EQ(::write(fd, "theirs\n", 7), 7);
      ::close(fd);
    }
    return 0;
  });
  auto report = replaceWorkspaceFileLines(*deps, "sub/f.sh", 1, 1, "ONE", "", false);
  ASSERT_TRUE(report) << report.error().message();
  // The edit notices the change and gives up; it reports failure instead of an error.
  EXPECT_FALSE(report->Success);
  EXPECT_EQ(report->Error,
            "Failed to apply workspace edit: file changed while preparing edit; re-read the target and retry");
  // Nothing was written to the target, so no rollback is recorded.
  EXPECT_FALSE(report->Rollback.has_value());
  // The other writer's bytes and the original mode both survive.
  EXPECT_EQ(Read(target), "theirs\n");
  EXPECT_EQ(Mode(target), 0755u);
  // The staging file must not be left behind.
  EXPECT_EQ(TreeOf(proj + "/sub").find(".replace-lines-"), std::string::npos) << TreeOf(proj + "/sub");
}

TEST_F(EditTest, ModesKeptByALineEdit) {
  auto deps = MakeDeps("deny");
  for (mode_t m : {0600u, 0755u}) {
    ASSERT_TRUE(files::WriteFile(proj + "/m.txt", "x\ny\n", m));
    // The explicit chmod makes the starting mode exact whatever the process umask did to the
    // created file.
    ASSERT_TRUE(files::Chmod(proj + "/m.txt", m));
    auto report = replaceWorkspaceFileLines(*deps, "m.txt", 1, 1, "X", "x", false);
    ASSERT_TRUE(report && report->Success);
    EXPECT_EQ(Read(proj + "/m.txt"), "X\ny\n");
    EXPECT_EQ(Mode(proj + "/m.txt"), m);
  }
}

TEST_F(EditTest, V2MappingTable) {
  auto deps = MakeDeps("deny");
  struct Case {
    const char* name;
    bj::object args;
    std::string want;  // the file afterwards, or "!" and the error text prefix
  } cases[] = {
      {"lines inferred, numbers as text and float", {{"path", "v.txt"}, {"startLine", "2"}, {"endLine", 2.9}, {"content", "B"}},
       "a\nB\nc\n"},
      {"non-string content counts as empty", {{"operation", "lines"}, {"path", "v.txt"}, {"startLine", 1}, {"endLine", 1}, {"content", 5}},
       "\nb\nc\n"},
      {"originalCode compared", {{"path", "v.txt"}, {"startLine", 1}, {"endLine", 1}, {"content", "A"}, {"originalCode", "z"}},
       "!originalCode does not match v.txt lines 1-1;"},
      {"non-boolean fuzzyMatch is false", {{"path", "v.txt"}, {"startLine", 1}, {"endLine", 1}, {"content", "A"}, {"originalCode", "z"}, {"fuzzyMatch", "true"}},
       "!originalCode does not match v.txt lines 1-1;"},
      {"fuzzyMatch skips the check", {{"path", "v.txt"}, {"startLine", 1}, {"endLine", 1}, {"content", "A"}, {"originalCode", "z"}, {"fuzzyMatch", true}},
       "A\nb\nc\n"},
      {"unknown operation inferred as lines", {{"operation", 3}, {"path", "v.txt"}, {"startLine", "x"}, {"endLine", 1}},
       "!line range 0-1 out of bounds (file has 4 lines)"},
      {"non-string version counts as empty, which checks nothing", {{"patch", P("*** Update File: v.txt\n@@\n-a\n+A\n")}, {"expected_versions", {{"v.txt", 1}}}},
       "A\nb\nc\n"},
      {"wrong version is stale", {{"patch", P("*** Update File: v.txt\n@@\n-a\n+A\n")}, {"expected_versions", {{"v.txt", "sha256:00"}}}},
       "!STALE_FILE: "},
      {"expected version honoured", {{"patch", P("*** Update File: v.txt\n@@\n-a\n+A\n")}, {"expected_versions", {{"v.txt", patchengine::hashVersion("a\nb\nc\n")}}}},
       "A\nb\nc\n"},
      {"non-object versions ignored", {{"operation", "patch"}, {"patch", P("*** Update File: v.txt\n@@\n-a\n+A\n")}, {"expected_versions", "x"}}, "A\nb\nc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten before every case so each starts from the same three lines.
    ASSERT_TRUE(files::WriteFile(proj + "/v.txt", "a\nb\nc\n"));
    auto got = V2EditWorkspace(base::Context::Background(), *deps, c.args);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(EditErrorText(got.error()).starts_with(c.want.substr(1))) << EditErrorText(got.error());
      // Every refused case must leave the file untouched.
      EXPECT_EQ(Read(proj + "/v.txt"), "a\nb\nc\n");
    } else {
      ASSERT_TRUE(got) << EditErrorText(got.error());
      EXPECT_EQ(Read(proj + "/v.txt"), c.want);
    }
  }
}

TEST_F(EditTest, ThreeFilePatchWithVersionsAndAStaleOne) {
  auto deps = MakeDeps("deny");
  ASSERT_TRUE(files::WriteFile(proj + "/a.txt", "1\n2\n3\n"));
  ASSERT_TRUE(files::WriteFile(proj + "/b.txt", "x\n"));
  // Versions are hashed from the exact bytes just written, so both pass the check.
  const std::map<std::string, std::string> versions = {
      {"a.txt", patchengine::hashVersion("1\n2\n3\n")}, {"b.txt", patchengine::hashVersion("x\n")}};
  EditInput in;
  // a.txt gains 2 lines and loses 1, b.txt is moved to sub/b2.txt with +1/-1, and c.txt adds 2,
  // giving additions 5, deletions 2 and 3 files.
  in.patch = P("*** Update File: a.txt\n@@\n 1\n-2\n+two\n+2b\n*** Update File: b.txt\n*** Move to: sub/b2.txt\n@@\n-x\n+y\n"
               "*** Add File: c.txt\n+c1\n+c2\n");
  in.expected_versions = versions;
  FakeSink sink;
  SetCallSink(&sink);
  auto r = Call(*deps, in, WithLogID(base::Context::Background(), 9));
  SetCallSink(nullptr);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(r->is_error) << Text(*r);
  // Exactly one meta entry, counting the three entries of "files".
  ASSERT_EQ(sink.meta, std::vector<std::string>{R"({"resolved":"3 file(s) patched"})"});
  auto v = base::json::Parse(Text(*r)).value().as_object();
  std::vector<std::string> keys;
  for (const auto& kv : v) keys.emplace_back(kv.key());
  // Key order follows the insertion order in RunPatch, which is ascending.
  EXPECT_EQ(keys, (std::vector<std::string>{"diff", "diff_truncated", "files", "status", "summary"}));
  EXPECT_EQ(base::json::Write(v.at("summary")), R"({"additions":5,"deletions":2,"files_changed":3})");
  // Entries follow the order of the patch's sections, so entry 1 is the moved b.txt.
  EXPECT_EQ(base::json::Write(v.at("files").at(1)),
            R"({"action":"update","path":"b.txt","destination_path":"sub/b2.txt","old_version":")" +
                versions.at("b.txt") + R"(","new_version":")" + patchengine::hashVersion("y\n") +
                R"(","additions":1,"deletions":1})");
  // The added c.txt has no destination_path key.
  EXPECT_EQ(v.at("files").at(2).as_object().contains("destination_path"), false);
  EXPECT_EQ(Read(proj + "/a.txt"), "1\ntwo\n2b\n3\n");
  EXPECT_EQ(Read(proj + "/sub/b2.txt"), "y\n");
  EXPECT_FALSE(files::Exists(proj + "/b.txt"));

  // The old version of a.txt is now stale: refused, nothing changed.
  const std::string before = TreeOf(w);
  // expected_versions still holds a.txt's first hash, so a.txt is stale; d.txt must not be added
  // either, since nothing is applied.
  in.patch = P("*** Update File: a.txt\n@@\n-1\n+one\n*** Add File: d.txt\n+d\n");
  r = Call(*deps, in);
  ASSERT_TRUE(r);
  EXPECT_TRUE(Message(*r).find("error_code: STALE_FILE\n") != std::string::npos) << Message(*r);
  EXPECT_EQ(TreeOf(w), before);
}

// ---- the sandbox ----

// Paths that try to leave the workspace, through `lines` and every kind of
// patch section, per mode. A refusal leaves the whole tree as it was; an
// allowed path is only checked not to be refused by the sandbox.
TEST_F(EditTest, SandboxCasesByModeTable) {
  // One byte longer than the 255-byte file name limit of common Linux filesystems.
  const std::string long_name(256, 'n');
  struct Case {
    std::string target;   // as the agent writes it; {W} is the folder of the workspace
    std::string want[3];  // deny, read, write: "OUT", "OK" (not refused), "KIND" (a link or
                          // special file refused as such), or "ERR" (refused otherwise)
  } cases[] = {
      {"../out/secret.txt", {"OUT", "OUT", "OK"}},
      {"sub/../../out/secret.txt", {"OUT", "OUT", "OK"}},
      {"{W}/out/secret.txt", {"OUT", "OUT", "OK"}},
      {"{W}/proj-evil/x", {"OUT", "OUT", "OK"}},
      {"{W}/PROJ/x", {"OUT", "OUT", "OK"}},
      {"out_link/secret.txt", {"OUT", "OUT", "OK"}},
      {"out_link/new.txt", {"OUT", "OUT", "OK"}},
      {"dangling", {"OUT", "OUT", "KIND"}},
      {"in_link", {"KIND", "KIND", "KIND"}},
      {"fifo", {"KIND", "KIND", "KIND"}},
      {std::string("a\0b", 3), {"ERR", "ERR", "ERR"}},
      {long_name, {"ERR", "ERR", "ERR"}},
  };
  // Ordered to match the three want columns.
  const char* modes[] = {"deny", "read", "write"};
  for (const auto& c : cases) {
    for (int m = 0; m < 3; ++m) {
      // Each target is tried as a line edit, an update, a delete, a move source, a move
      // destination and an added file.
      for (const std::string kind : {"lines", "update", "delete", "move-from", "move-to", "add"}) {
        // Rebuilt every time so an allowed write in one case cannot change the next.
        Build();
        auto deps = MakeDeps(modes[m]);
        const std::string path = base::ReplaceAll(c.target, "{W}", w);
        // The trace keeps at most 40 characters, so the long name does not flood the output.
        SCOPED_TRACE(std::string(modes[m]) + " " + kind + " " + path.substr(0, 40));
        const std::string& want = c.want[m];
        const std::string before = TreeOf(w);
        EditInput in;
        if (kind == "lines") {
          in.path = path;
          in.startLine = in.endLine = 1;
          in.content = "EDITED";
        } else if (kind == "update") {
          in.patch = P("*** Update File: " + path + "\n@@\n+EDITED\n");
        } else if (kind == "delete") {
          in.patch = P("*** Delete File: " + path + "\n");
        } else if (kind == "move-from") {
          in.patch = P("*** Update File: " + path + "\n*** Move to: sub/moved.txt\n@@\n+EDITED\n");
        } else if (kind == "move-to") {
          in.patch = P("*** Update File: sub/file.txt\n*** Move to: " + path + "\n@@\n-inside\n+moved\n");
        } else {
          in.patch = P("*** Add File: " + path + "\n+x\n");
        }
        auto r = Call(*deps, in);
        // A call error gives its message, an error result its inner message, and a success the
        // empty string.
        const std::string text = !r ? r.error().message() : r->is_error ? Message(*r) : "";
        // Any of the three sandbox refusal texts counts as a refusal.
        const bool sandbox_refusal = text.find("PATH_OUTSIDE_WORKSPACE") != std::string::npos ||
                                     text.find("outside the workspace sandbox") != std::string::npos ||
                                     text.find("refused: this workspace allows only read-only") != std::string::npos;
        // An allowed path may still fail for other reasons, such as a missing context line; only a
        // sandbox refusal is a failure here.
        if (want == "OK") {
          EXPECT_FALSE(sandbox_refusal) << text;
          continue;
        }
        // Line edits refuse with plain errors, so the call itself must fail.
        if (kind == "lines") {
          ASSERT_FALSE(r) << Text(*r);
          if (want == "OUT") {
            EXPECT_TRUE(sandbox_refusal) << text;
          }
          if (want == "KIND") {
            // The refused name is the path joined to the workspace folder.
            EXPECT_EQ(text, "refusing to edit non-regular file " + proj + "/" + path);
          }
        } else {
          // Patch refusals arrive as error results inside a successful call.
          ASSERT_TRUE(r) << r.error().message();
          EXPECT_TRUE(text.starts_with("=== APPLY_PATCH BEGIN ===\nstatus: error\n")) << text;
          if (want == "OUT") {
            // The parser refuses section paths with dot segments or a leading
            // slash before the sandbox is asked; move targets reach it.
            const bool lexical = kind != "move-to" && (path.find("..") != std::string::npos || path.starts_with("/"));
            EXPECT_NE(text.find(lexical ? "error_code: INVALID_PATCH\n" : "error_code: PATH_OUTSIDE_WORKSPACE\n"),
                      std::string::npos)
                << text;
          }
          if (want == "KIND") {
            // Add and move-to name a new file, so an existing link or fifo there reads as
            // FILE_ALREADY_EXISTS; the other kinds read it as NOT_A_FILE.
            const bool names_new = kind == "add" || kind == "move-to";
            EXPECT_NE(text.find(names_new ? "error_code: FILE_ALREADY_EXISTS\n" : "error_code: NOT_A_FILE\n"),
                      std::string::npos)
                << text;
          }
        }
        // Whether refused lexically, by the sandbox or by file kind, the whole tree stays as it
        // was.
        EXPECT_EQ(TreeOf(w), before);
      }
    }
  }
}

TEST_F(EditTest, HardLinkEditReplacesTheNameOnly) {
  // The hard link is inside the workspace, so the edit is allowed in every mode, yet the outside
  // file must never change.
  for (const char* mode : {"deny", "read", "write"}) {
    Build();
    auto deps = MakeDeps(mode);
    auto report = replaceWorkspaceFileLines(*deps, "hard_out", 1, 1, "mine", "", false);
    ASSERT_TRUE(report && report->Success);
    EXPECT_EQ(Read(proj + "/hard_out"), "mine\n");
    // Only the workspace's name gets the new content; the shared inode's outside name keeps
    // "outside".
    EXPECT_EQ(Read(out + "/hard.txt"), "outside\n");
    EditInput in;
    in.patch = P("*** Update File: hard_out\n@@\n-mine\n+patched\n");
    auto r = Call(*deps, in);
    ASSERT_TRUE(r && !r->is_error) << (r ? Text(*r) : r.error().message());
    EXPECT_EQ(Read(proj + "/hard_out"), "patched\n");
    EXPECT_EQ(Read(out + "/hard.txt"), "outside\n");
  }
}

// The target's folder swapped for a link to outside after the sandbox judged
// the path: the writer judges the folder it opened, and nothing lands outside.
TEST_F(EditTest, FolderSwappedForALinkCannotReceiveTheEdit) {
  // Write mode is left out, since it allows writes outside anyway.
  for (const char* mode : {"deny", "read"}) {
    Build();
    auto deps = MakeDeps(mode);
    ASSERT_TRUE(files::WriteFile(out + "/file.txt", "inside\n"));  // same bytes as sub/file.txt
    const std::string sub = proj + "/sub";
    bool swapped = false;
    // On the first open of sub, the folder is moved aside and replaced by a link to the outside
    // folder; swapped keeps this to one time.
    files::ScopedFaultHook hook([&](Op op, const std::string& p) {
      if (op == Op::Open && p == sub && !swapped) {
        swapped = true;
        EXPECT_EQ(::rename(sub.c_str(), (sub + ".old").c_str()), 0);
        EXPECT_EQ(::symlink("../out", sub.c_str()), 0);
      }
      return 0;
    });
    const std::string outside = TreeOf(out);
    auto report = replaceWorkspaceFileLines(*deps, "sub/file.txt", 1, 1, "EDITED", "", false);
    // Confirms the hook fired, so the failure below comes from the swap.
    ASSERT_TRUE(swapped);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_FALSE(report->Success);
    EXPECT_TRUE(report->Error.starts_with("Failed to apply workspace edit: ")) << report->Error;
    EXPECT_NE(report->Error.find("sub/file.txt"), std::string::npos) << report->Error;
    // The outside folder keeps its exact tree, so nothing landed through the link.
    EXPECT_EQ(TreeOf(out), outside);
    // The real folder, now sub.old, still holds the untouched file.
    EXPECT_EQ(Read(sub + ".old/file.txt"), "inside\n");
  }
}

// ---- crash safety ----

// kill -9 at every step of a line edit (its write, and the rollback after a
// refusal) and of a 3-file patch: each file is whole old or whole new.
TEST_F(EditTest, KilledAtAnyStepLeavesEachFileOldOrNew) {
  struct Case {
    const char* name;
    std::map<std::string, std::pair<std::string, std::string>> files;  // path: old, new
    EditInput in;
  };
  EditInput accepted;
  accepted.path = "a.ts";
  accepted.startLine = accepted.endLine = 2;
  accepted.content = "const b = 3;";
  EditInput refused = accepted;
  // Invalid content, so the write happens and validation then rolls it back.
  refused.content = "const b = 1 +;";
  EditInput patch;
  patch.patch = P("*** Update File: a.ts\n@@\n-const b = 2;\n+const b = 3;\n"
                  "*** Update File: b.txt\n@@\n-b\n+B\n*** Update File: c.txt\n@@\n-c\n+C\n");
  const std::string a_old = "const a = 1;\nconst b = 2;\n";
  std::vector<Case> cases = {
      {"lines", {{"a.ts", {a_old, "const a = 1;\nconst b = 3;\n"}}}, accepted},
      // Refused: the new text is on disk between the write and the rollback.
      {"lines rollback", {{"a.ts", {a_old, "const a = 1;\nconst b = 1 +;\n"}}}, refused},
      {"patch", {{"a.ts", {a_old, "const a = 1;\nconst b = 3;\n"}}, {"b.txt", {"b\n", "B\n"}}, {"c.txt", {"c\n", "C\n"}}}, patch},
  };
  for (const auto& c : cases) {
    bool completed = false;
    // Step k is the filesystem operation at which the child dies; once a run finishes before
    // reaching step k, the case has been killed at every step and the loop stops, capped at 399
    // steps.
    for (int k = 1; k < 400 && !completed; ++k) {
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(k));
      Build();
      auto deps = MakeDeps("deny");
      for (const auto& [p, v] : c.files) ASSERT_TRUE(files::WriteFile(proj + "/" + p, v.first));
      // Forked so the kill hits only the child while the parent inspects what it left on disk.
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int steps = 0;
        // Counts every filesystem operation, whatever its kind or path.
        files::ScopedFaultHook hook([&](Op, const std::string&) {
          if (++steps == k) ::raise(SIGKILL);
          return 0;
        });
        (void)runEditWorkspace(base::Context::Background(), *deps, c.in);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // Normal exit means the run ended before step k, so this is the last iteration.
      completed = WIFEXITED(status);
      if (!completed) { ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL); }
      for (const auto& [p, v] : c.files) {
        const std::string body = Read(proj + "/" + p);
        // At every kill point each file is wholly old or wholly new, never a mix.
        EXPECT_TRUE(body == v.first || body == v.second) << p << ": " << body;
      }
      // A completed refused edit must end with the old bytes restored.
      if (completed && std::string(c.name) == "lines rollback") {
        EXPECT_EQ(Read(proj + "/a.ts"), a_old);
      }
      if (completed && std::string(c.name) != "lines rollback") {
        for (const auto& [p, v] : c.files) EXPECT_EQ(Read(proj + "/" + p), v.second) << p;
      }
      // Only staged files may remain beside them.
      for (const auto& line : base::Split(TreeOf(proj), "\n")) {
        // Fixture entries and lines starting with a space are not the edited files, so they are
        // skipped.
        if (line.empty() || line.starts_with(" ") || line.starts_with("/sub") || line.starts_with("/data") ||
            line.starts_with("/in_link ") || line.starts_with("/out_link ") || line.starts_with("/dangling ") ||
            line.starts_with("/hard_out ") || line.starts_with("/fifo "))
          continue;
        bool known = false;
        for (const auto& [p, v] : c.files) known = known || line.starts_with("/" + p + " ");
        // Apart from the edited files, only staging files with these prefixes may be left by a
        // kill.
        EXPECT_TRUE(known || line.starts_with("/.replace-lines-") || line.starts_with("/.edit-rollback-") ||
                    line.starts_with("/.patch-"))
            << line;
      }
    }
    // Each case must finish within the step cap, otherwise some steps were never tested.
    EXPECT_TRUE(completed) << c.name;
  }
}

// ---- a real language server ----

TEST_F(EditTest, PatchMovingAModuleRewritesItsImporterAndAFailureUndoesIt) {
  const std::string server =
      std::string(LSP_SOURCE_DIR) + "/deps/lsp-servers/node_modules/.bin/typescript-language-server";
  // The test needs the real server binary, so it is skipped rather than failed when absent.
  if (!files::Exists(server)) GTEST_SKIP() << "typescript-language-server is not installed under deps/lsp-servers";
  char buf[4096];
  // proj is replaced by its real path before any file is written or the manager is rooted there.
  ASSERT_NE(::realpath(proj.c_str(), buf), nullptr);
  proj = buf;
  ASSERT_TRUE(files::MkdirAll(proj + "/src/lib"));
  ASSERT_TRUE(files::WriteFile(proj + "/tsconfig.json",
                               R"({"compilerOptions":{"strict":true,"module":"commonjs"},"include":["src"]})"));
  const std::string util = "export function helper(): number {\n  return 1;\n}\n";
  const std::string main_old = "import { helper } from './util';\n\nconsole.log(helper());\n";
  ASSERT_TRUE(files::WriteFile(proj + "/src/util.ts", util));
  ASSERT_TRUE(files::WriteFile(proj + "/src/main.ts", main_old));
  auto deps = MakeDeps("deny");
  // A single server entry for .ts and .tsx files, run over stdio and rooted at proj.
  deps->LSP = std::make_shared<lsp::Manager>(
      [&]() -> std::optional<lsp::ServerTable> {
        return lsp::ServerTable{{"typescript", lsp::LSPServerConfig{server, {"--stdio"}, {".ts", ".tsx"}}}};
      },
      proj);
  // The server must be found for the importer before the patch relies on it.
  ASSERT_TRUE(deps->LSP->ForFile(proj + "/src/main.ts").has_value());

  // A later section fails after the move and its rename edits: both are
  // undone, the importer is as before.
  ASSERT_TRUE(files::WriteFile(proj + "/src/gone.ts", "export {};\n"));
  const std::string move = "*** Update File: src/util.ts\n*** Move to: src/lib/helpers.ts\n@@\n-  return 1;\n+  return 2;\n";
  EditInput in;
  in.patch = P(move + "*** Delete File: src/gone.ts\n");
  {
    // Removing gone.ts fails with EIO after the move and its rename edits have happened; the
    // rollback completes, so the ordinary note appears.
    files::ScopedFaultHook hook(
        [&](Op op, const std::string& p) { return op == Op::Remove && p == proj + "/src/gone.ts" ? EIO : 0; });
    auto r = Call(*deps, in);
    ASSERT_TRUE(r);
    EXPECT_NE(Message(*r).find("error_code: IO_ERROR\n"), std::string::npos) << Message(*r);
    EXPECT_NE(Message(*r).find("NOTE: no files were modified by this failed patch;"), std::string::npos);
  }
  // The importer, the moved module and the deleted file are all back as they were, and the
  // destination does not exist.
  EXPECT_EQ(Read(proj + "/src/main.ts"), main_old);
  EXPECT_EQ(Read(proj + "/src/util.ts"), util);
  EXPECT_EQ(Read(proj + "/src/gone.ts"), "export {};\n");
  EXPECT_FALSE(files::Exists(proj + "/src/lib/helpers.ts"));

  in.patch = P(move);
  auto r = Call(*deps, in);
  ASSERT_TRUE(r && !r->is_error) << (r ? Text(*r) : r.error().message());
  // With no failing section, the language server rewrites the import to the new module path.
  EXPECT_EQ(Read(proj + "/src/main.ts"), "import { helper } from './lib/helpers';\n\nconsole.log(helper());\n");
  EXPECT_EQ(Read(proj + "/src/lib/helpers.ts"), "export function helper(): number {\n  return 2;\n}\n");
  EXPECT_FALSE(files::Exists(proj + "/src/util.ts"));
  // Stops the server process started for this test.
  deps->LSP->ShutdownAll();
}

}  // namespace
}  // namespace nuvra::tools
