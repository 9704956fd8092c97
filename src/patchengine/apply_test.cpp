/*
 * Exercises Apply end to end in a temporary Workspace from the test fixture. It covers line ends
 * and the byte-order mark, hunk location and its error reports, file checks, read faults injected
 * through files::ScopedFaultHook, expected versions, and the per-file results. Most cases compare
 * Outcome's text, which is ok or the error code and message joined by a colon. Failing cases also
 * check that the file or a workspace snapshot is unchanged, and each case builds a fresh Workspace
 * so no case sees another's files.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/strings.h"
#include "patchengine/apply.h"
#include "patchengine/test_fixture.h"

namespace nuvra::patchengine {
namespace {

using testing::Outcome;
using testing::P;
using testing::Workspace;
namespace files = base::files;

// The version of empty content, which is the NewVersion of adds whose joined text is empty.
const std::string kEmptyVersion = base::ContentVersion("");

TEST(Apply, LineEndsAndByteOrderMarkAreKept) {
  struct Case {
    const char* name;
    std::string before;
    std::string hunk;
    std::string after;
  };
  // The byte-order mark that splitAndCount strips and joinNew restores.
  const std::string bom = "\xEF\xBB\xBF";
  // Any CR LF puts a file in CR LF mode: a\rb\r\nc\r\n splits into a, b, c and is rewritten with
  // CR LF throughout, while in an LF-only file the CR stays inside the line a\rb. A lone LF splits
  // into one empty line, which the context line matches, and joinNew then writes nothing, or just
  // the mark.
  const Case cases[] = {
      {"plain", "a\nb\n", "-b\n+c\n", "a\nc\n"},
      {"no final line end gets one", "a\nb", "-b\n+c\n", "a\nc\n"},
      {"byte-order mark kept", bom + "a\nb\n", " a\n-b\n+c\n", bom + "a\nc\n"},
      {"CR LF stays CR LF", "a\r\nb\r\n", "-b\n+c\n", "a\r\nc\r\n"},
      {"mixed becomes CR LF", "a\r\nb\nx\n", "-b\n+c\n", "a\r\nc\r\nx\r\n"},
      {"lone CR of a CR LF file ends a line", "a\rb\r\nc\r\n", " b\n-c\n+d\n", "a\r\nb\r\nd\r\n"},
      {"lone CR of an LF file stays in its line", "a\rb\nc\n", " a\rb\n-c\n+d\n", "a\rb\nd\n"},
      {"one line feed becomes empty", "\n", " \n", ""},
      {"one empty line with a mark keeps the mark", bom + "\n", " \n", bom},
      {"removing every line", "a\nb\n", "-a\n-b\n", ""},
  };
  for (const auto& c : cases) {
    Workspace ws;
    ws.Write("f.txt", c.before);
    auto r = ws.Apply(P("*** Update File: f.txt\n@@\n" + c.hunk));
    ASSERT_EQ(Outcome(r), "ok") << c.name;
    EXPECT_EQ(ws.Read("f.txt"), c.after) << c.name;
    // OldVersion hashes the original bytes, mark and CRs included, not the split lines.
    EXPECT_EQ(r->Files[0].OldVersion, base::ContentVersion(c.before)) << c.name;
    EXPECT_EQ(r->Files[0].NewVersion, base::ContentVersion(c.after)) << c.name;
  }
}

TEST(Apply, MatchingReports) {
  struct Case {
    const char* name;
    std::string file;
    std::string hunks;
    // fuzzy is passed straight to Apply. In the fuzzy not-found case the first hunk already fails,
    // so the report names hunk 1 and the second hunk is never tried.
    bool fuzzy;
    std::string want;  // outcome, or the new content after "ok:"
  };
  // Ten identical lines give repeated and overlapping matches for the ambiguity cases.
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "x\n";
  const Case cases[] = {
      {"two matches", "a\nx\nb\nx\n", "@@\n-x\n+y\n", false,
       "PATCH_CONTEXT_AMBIGUOUS: Hunk context matches 2 locations in f.txt (hunk 1); candidate start "
       "lines: 2, 4. The file was not modified. Re-read the file around one intended location, add more "
       "unique unchanged context, and regenerate the patch. Do not retry the same patch unchanged or "
       "enable fuzzy matching to bypass ambiguity."},
      {"ten overlapping matches", ten, "@@\n x\n-x\n", false,
       "PATCH_CONTEXT_AMBIGUOUS: Hunk context matches 9 locations in f.txt (hunk 1); candidate start "
       "lines: 1, 2, 3, 4, 5, 6, 7, 8, .... The file was not modified. Re-read the file around one "
       "intended location, add more unique unchanged context, and regenerate the patch. Do not retry "
       "the same patch unchanged or enable fuzzy matching to bypass ambiguity."},
      {"ten matches", ten, "@@\n-x\n", false,
       "PATCH_CONTEXT_AMBIGUOUS: Hunk context matches 10 locations in f.txt (hunk 1); candidate start "
       "lines: 1, 2, 3, 4, 5, 6, 7, 8, .... The file was not modified. Re-read the file around one "
       "intended location, add more unique unchanged context, and regenerate the patch. Do not retry "
       "the same patch unchanged or enable fuzzy matching to bypass ambiguity."},
      {"candidates count in the working lines", "a\nb\nx\nx\n", "@@\n-a\n+1\n+2\n+3\n@@\n-x\n", false,
       "PATCH_CONTEXT_AMBIGUOUS: Hunk context matches 2 locations in f.txt (hunk 2); candidate start "
       "lines: 5, 6. The file was not modified. Re-read the file around one intended location, add more "
       "unique unchanged context, and regenerate the patch. Do not retry the same patch unchanged or "
       "enable fuzzy matching to bypass ambiguity."},
      {"not found", "a\n", "@@\n-b\n", false,
       "PATCH_CONTEXT_NOT_FOUND: Could not find the exact hunk context in f.txt (hunk 1). Re-read the "
       "file and regenerate the patch against the current content."},
      {"not found, fuzzy", "a\n", "@@\n x\n@@\n-b\n", true,
       "PATCH_CONTEXT_NOT_FOUND: Could not find the exact hunk context in f.txt (hunk 1). Fuzzy "
       "matching is enabled but the context still does not match. Re-read the file and regenerate "
       "the patch against the current content."},
      {"white space counts without fuzzy", "  a\n", "@@\n-a\n", false,
       "PATCH_CONTEXT_NOT_FOUND: Could not find the exact hunk context in f.txt (hunk 1). Re-read the "
       "file and regenerate the patch against the current content."},
      {"fuzzy keeps the file's own white space", "\tif x:\n\t\tgo()\n  end\n",
       "@@\n if x:\n-  go()\n+\t\tstop()\n end  \n", true, "ok:\tif x:\n\t\tstop()\n  end\n"},
      {"additions only cannot anchor", "a\n", "@@\n+b\n", false,
       "INVALID_PATCH: hunk 1 of f.txt has no context or removal lines to anchor it"},
      {"an empty hunk cannot anchor", "a\n", "@@\n-a\n@@\n", false,
       "INVALID_PATCH: hunk 2 of f.txt has no context or removal lines to anchor it"},
      {"empty file: nothing to anchor to", "", "@@\n x\n", false,
       "PATCH_CONTEXT_NOT_FOUND: Could not find the exact hunk context in f.txt (hunk 1). Re-read the "
       "file and regenerate the patch against the current content."},
      {"descending hunks", "a\nb\nc\nd\n", "@@\n-c\n+C\n@@\n-a\n+A\n", false,
       "INVALID_PATCH: hunk 2 of f.txt overlaps or precedes hunk 1. The file was not modified. Re-read "
       "the file and regenerate the patch with non-overlapping hunks in ascending order."},
      {"anchored in inserted text before the start", "a\nb\n", "@@\n a\n+x\n+y\n+z\n@@\n-x\n", false,
       "INVALID_PATCH: hunk 2 of f.txt maps outside the original file after earlier edits. The file was "
       "not modified. Re-read the file and regenerate the patch; list hunks in ascending file order and "
       "do not overlap them."},
      {"anchored in inserted text", "a\nb\nc\n", "@@\n-b\n+x\n+y\n+z\n@@\n-z\n", false,
       "INVALID_PATCH: hunk 2 of f.txt overlaps or precedes hunk 1. The file was not modified. Re-read "
       "the file and regenerate the patch with non-overlapping hunks in ascending order."},
      {"touching hunks apply", "a\nb\n", "@@\n-a\n+A\n@@\n-b\n+B\n", false, "ok:A\nB\n"},
      {"hunks in order with growth", "a\nb\nc\nd\n", "@@\n a\n+a2\n@@\n c\n-d\n+D\n", false, "ok:a\na2\nb\nc\nD\n"},
  };
  // In the fuzzy white-space case each file line matches its anchor only after trimming. The
  // context lines keep the file's tabs and spaces, and only the added tab-indented line comes from
  // the patch.
  for (const auto& c : cases) {
    Workspace ws;
    ws.Write("f.txt", c.file);
    auto r = ws.Apply(P("*** Update File: f.txt\n" + c.hunks), {}, c.fuzzy);
    // A want starting with ok: carries the expected content. Any other want is the full Outcome
    // text, and the file must then be left as it was.
    if (c.want.rfind("ok:", 0) == 0) {
      ASSERT_EQ(Outcome(r), "ok") << c.name;
      EXPECT_EQ(ws.Read("f.txt"), c.want.substr(3)) << c.name;
    } else {
      EXPECT_EQ(Outcome(r), c.want) << c.name;
      EXPECT_EQ(ws.Read("f.txt"), c.file) << c.name;
    }
  }
}

TEST(Apply, FileChecks) {
  struct Case {
    const char* name;
    std::function<void(Workspace&)> setup;
    std::string body;
    std::string want;
  };
  // head and LF are 5 bytes, then come the limit minus 6 a's and a final LF, so the file is
  // exactly kMaxFileBytes long; one more byte makes it 10485761.
  const std::string limitFile = "head\n" + std::string(kMaxFileBytes - 6, 'a') + "\n";
  // Five bytes of head plus 8186 a's put the NUL at index 8191, the last byte the probe examines;
  // the next string puts it at 8192, just past the probe.
  std::string nul8191 = "head\n" + std::string(8191 - 5, 'a') + std::string(1, '\0') + "\n";
  std::string nul8192 = "head\n" + std::string(8192 - 5, 'a') + std::string(1, '\0') + "\n";
  const Case cases[] = {
      {"missing", [](Workspace&) {}, "*** Delete File: f.txt\n", "FILE_NOT_FOUND: File does not exist: f.txt"},
      {"folder", [](Workspace& ws) { ws.Write("f.txt/x", "x"); }, "*** Delete File: f.txt\n",
       "NOT_A_FILE: f.txt is not a regular file."},
      {"link to a file", [](Workspace& ws) {
         ws.Write("real.txt", "a\n");
         // The link is relative and so points at real.txt beside it, yet Lstat reports the link
         // itself, which is not a regular file.
         ASSERT_EQ(::symlink("real.txt", ws.Abs("f.txt").c_str()), 0);
       }, "*** Update File: f.txt\n@@\n-a\n", "NOT_A_FILE: f.txt is not a regular file."},
      {"dangling link", [](Workspace& ws) { ASSERT_EQ(::symlink("nowhere", ws.Abs("f.txt").c_str()), 0); },
       "*** Delete File: f.txt\n", "NOT_A_FILE: f.txt is not a regular file."},
      {"exactly the size limit", [&](Workspace& ws) { ws.Write("f.txt", limitFile); },
       "*** Update File: f.txt\n@@\n-head\n+top\n", "ok"},
      {"one byte over the size limit", [&](Workspace& ws) { ws.Write("f.txt", limitFile + "x"); },
       "*** Update File: f.txt\n@@\n-head\n", "FILE_TOO_LARGE: f.txt is 10485761 bytes, limit is 10485760"},
      {"NUL at 8191", [&](Workspace& ws) { ws.Write("f.txt", nul8191); }, "*** Delete File: f.txt\n",
       "BINARY_FILE: f.txt is a binary file."},
      {"NUL at 8192 is not looked for", [&](Workspace& ws) { ws.Write("f.txt", nul8192); },
       "*** Update File: f.txt\n@@\n-head\n", "ok"},
      {"invalid UTF-8", [](Workspace& ws) { ws.Write("f.txt", "a\n\xc3\x28\n"); }, "*** Delete File: f.txt\n",
       "UNSUPPORTED_ENCODING: f.txt is not valid UTF-8 text."},
      {"add onto a file", [](Workspace& ws) { ws.Write("f.txt", "a"); }, "*** Add File: f.txt\n+x\n",
       "FILE_ALREADY_EXISTS: f.txt already exists."},
      {"add onto a folder", [](Workspace& ws) { ws.Write("f.txt/x", "a"); }, "*** Add File: f.txt\n+x\n",
       "FILE_ALREADY_EXISTS: f.txt already exists."},
      {"add onto a dangling link", [](Workspace& ws) { ASSERT_EQ(::symlink("nowhere", ws.Abs("f.txt").c_str()), 0); },
       "*** Add File: f.txt\n+x\n", "FILE_ALREADY_EXISTS: f.txt already exists."},
      {"add below a missing folder", [](Workspace&) {}, "*** Add File: new/deep/f.txt\n+x\n", "ok"},
      {"outside the workspace", [](Workspace&) {}, "*** Add File: C:/x\n+x\n",
       "PATH_OUTSIDE_WORKSPACE: C:/x is not inside a usable allowed workspace root."},
      {"move target outside", [](Workspace& ws) { ws.Write("f.txt", "a\n"); },
       "*** Update File: f.txt\n*** Move to: ../out.txt\n@@\n a\n",
       "PATH_OUTSIDE_WORKSPACE: ../out.txt is not inside a usable allowed workspace root."},
      {"move target exists", [](Workspace& ws) { ws.Write("f.txt", "a\n"); ws.Write("g.txt", "g"); },
       "*** Update File: f.txt\n*** Move to: g.txt\n@@\n a\n", "FILE_ALREADY_EXISTS: g.txt already exists."},
      {"move target exists though another section deletes it",
       [](Workspace& ws) { ws.Write("f.txt", "a\n"); ws.Write("g.txt", "g"); },
       "*** Delete File: g.txt\n*** Update File: f.txt\n*** Move to: g.txt\n@@\n a\n",
       "FILE_ALREADY_EXISTS: g.txt already exists."},
      {"first failing section is reported", [](Workspace& ws) { ws.Write("g.txt", "g"); },
       "*** Delete File: f.txt\n*** Add File: g.txt\n+x\n", "FILE_NOT_FOUND: File does not exist: f.txt"},
  };
  // Deleting g.txt in an earlier section does not free it as a move target, because each section
  // checks the disk before anything is committed. When several sections would fail, the first in
  // patch order is reported.
  for (const auto& c : cases) {
    Workspace ws;
    c.setup(ws);
    // The snapshot taken before Apply lets a failing case prove that nothing in the workspace
    // changed.
    auto before = ws.Snapshot();
    Resolver resolver = ws.resolver();
    // Wraps the fixture's resolver so that any path beginning with C: fails; Apply reports that
    // failure with its own message instead of the resolver's.
    Resolver refusing = [&](const std::string& p) -> base::Result<std::string> {
      if (p.rfind("C:", 0) == 0) return base::Failf("path {} is outside the workspace sandbox", p);
      return resolver(p);
    };
    // Apply is called directly so that it gets the refusing resolver, with no expected versions,
    // fuzzy matching off and an empty rename hook.
    auto r = Apply(base::Context::Background(), P(c.body), {}, false, refusing, {});
    EXPECT_EQ(Outcome(r), c.want) << c.name;
    if (!r) {
      EXPECT_EQ(ws.Snapshot(), before) << c.name;
    }
  }
}

TEST(Apply, NulInAPathTouchesNothing) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL in each string. One NUL sits in an added path and the
  // other in a move target, and both must fail with INVALID_PATCH and leave the workspace as it
  // was.
  const std::string bodies[] = {
      "*** Add File: notes.txt\0.bak\n+x\n"s,
      "*** Update File: a.txt\n*** Move to: dir\0/b.txt\n@@\n-a\n+b\n"s,
  };
  for (const auto& body : bodies) {
    Workspace ws;
    ws.Write("a.txt", "a\n");
    auto before = ws.Snapshot();
    auto r = ws.Apply(P(body));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, kInvalidPatch);
    EXPECT_EQ(ws.Snapshot(), before);
  }
}

TEST(Apply, HugeFileIsRefusedBeforeItIsRead) {
  Workspace ws;
  ws.Write("big.txt", "");
  // truncate grows the empty file to 64 times the limit, 671088640 bytes, without writing any
  // data.
  ASSERT_EQ(::truncate(ws.Abs("big.txt").c_str(), 64 * kMaxFileBytes), 0);  // sparse
  int opens = 0;
  // The hook sees every file operation, and its return value is the error to inject, 0 for none.
  // Here it only counts opens of big.txt.
  files::ScopedFaultHook hook([&](files::Op op, const std::string& path) {
    if (op == files::Op::Open && path == ws.Abs("big.txt")) ++opens;
    return 0;
  });
  EXPECT_EQ(Outcome(ws.Apply(P("*** Delete File: big.txt\n"))),
            "FILE_TOO_LARGE: big.txt is 671088640 bytes, limit is 10485760");
  // No open means the size from Lstat refused the file before ReadFileBounded ran.
  EXPECT_EQ(opens, 0);
}

TEST(Apply, ReadFailures) {
  struct Case {
    const char* name;
    files::Op op;
    int err;
    std::string want;
  };
  // Each case makes one operation on f.txt fail with an errno. EACCES on open maps to
  // PERMISSION_DENIED and ENOENT on open to FILE_NOT_FOUND. EIO on read keeps the lower error text
  // under IO_ERROR, and EIO on the first Lstat is reported as inspect.
  const Case cases[] = {
      {"permission", files::Op::Open, EACCES, "PERMISSION_DENIED: cannot read f.txt"},
      {"vanished", files::Op::Open, ENOENT, "FILE_NOT_FOUND: File does not exist: f.txt"},
      {"other", files::Op::Read, EIO, "IO_ERROR: read f.txt: read {}: input/output error"},
      {"inspect", files::Op::Stat, EIO, "IO_ERROR: inspect f.txt: lstat {}: input/output error"},
  };
  for (const auto& c : cases) {
    Workspace ws;
    ws.Write("f.txt", "a\n");
    files::ScopedFaultHook hook([&](files::Op op, const std::string& path) {
      return op == c.op && path == ws.Abs("f.txt") ? c.err : 0;
    });
    std::string want = c.want;
    // The lower error texts name the absolute path, which exists only once the workspace is made,
    // so the placeholder is filled in here.
    if (auto pos = want.find("{}"); pos != std::string::npos) want.replace(pos, 2, ws.Abs("f.txt"));
    EXPECT_EQ(Outcome(ws.Apply(P("*** Delete File: f.txt\n"))), want) << c.name;
  }
}

TEST(Apply, FileReplacedWhileReadingIsStale) {
  Workspace ws;
  ws.Write("f.txt", "a\n");
  // The swap happens on the read of f.txt, after the first Lstat. The new file has the same
  // content, so only the identity comparison after the read can catch it.
  files::ScopedFaultHook hook([&](files::Op op, const std::string& path) {
    if (op == files::Op::Read && path == ws.Abs("f.txt")) {
      // Another program puts a new file in its place mid-read.
      EXPECT_EQ(::rename(ws.Abs("f.txt").c_str(), ws.Abs("old.txt").c_str()), 0);
      ws.Write("f.txt", "a\n");
    }
    return 0;
  });
  EXPECT_EQ(Outcome(ws.Apply(P("*** Delete File: f.txt\n"))),
            "STALE_FILE: f.txt identity changed while reading: file identity changed while reading");
}

TEST(Apply, FifoSwappedInBeforeTheReadDoesNotHang) {
  Workspace ws;
  ws.Write("f.txt", "a\n");
  // The file is swapped for a FIFO when it is opened. The test passes only if Apply returns the
  // stale report instead of blocking on the pipe.
  files::ScopedFaultHook hook([&](files::Op op, const std::string& path) {
    if (op == files::Op::Open && path == ws.Abs("f.txt")) {
      ::unlink(path.c_str());
      EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
    }
    return 0;
  });
  EXPECT_EQ(Outcome(ws.Apply(P("*** Delete File: f.txt\n"))),
            "STALE_FILE: f.txt identity changed while reading: file identity changed while reading");
}

TEST(Apply, ExpectedVersions) {
  const std::string v = base::ContentVersion("a\n");
  const std::string other = base::ContentVersion("other");
  struct Case {
    const char* name;
    ExpectedVersions expected;
    std::string want;
  };
  // The patch names d\\f.txt, which is looked up as d/f.txt. A key written with a backslash never
  // matches, an empty value disables the check, and unrelated keys are ignored. The mismatch
  // message shows the path as written and both versions.
  const Case cases[] = {
      {"matching", {{"d/f.txt", v}}, "ok"},
      {"empty value is not checked", {{"d/f.txt", ""}}, "ok"},
      {"key with backslashes is never found", {{"d\\f.txt", other}}, "ok"},
      {"other keys are ignored", {{"x.txt", other}}, "ok"},
      {"differs", {{"d/f.txt", other}},
       "STALE_FILE: d\\f.txt changed since it was read. Expected " + other + ", current " + v +
           ". Re-read before patching."},
  };
  for (const auto& c : cases) {
    Workspace ws;
    ws.Write("d/f.txt", "a\n");
    EXPECT_EQ(Outcome(ws.Apply(P("*** Update File: d\\f.txt\n@@\n-a\n+b\n"), c.expected)), c.want) << c.name;
  }
}

TEST(Apply, ResultsAndVersions) {
  Workspace ws;
  ws.Write("u.txt", "one\ntwo\nthree\n");
  ws.Write("d.txt", "x\ny\n");
  ws.Write("m.txt", "keep\n");
  // blank.txt adds one empty line and two.txt adds a and an empty line, while u2.txt is moved onto
  // its own name.
  auto r = ws.Apply(P("*** Add File: empty.txt\n*** Add File: blank.txt\n+\n*** Add File: two.txt\n+a\n+\n"
                      "*** Update File: u.txt\n@@\n one\n-two\n+2\n+2b\n*** Delete File: d.txt\n"
                      "*** Update File: m.txt\n*** Move to: sub/moved.txt\n@@\n keep\n"
                      "*** Update File: u2.txt\n*** Move to: u2.txt\n@@\n z\n"
                      ""),
                    {}, false);
  // u2.txt does not exist: the whole patch fails and nothing is written.
  EXPECT_EQ(Outcome(r), "FILE_NOT_FOUND: File does not exist: u2.txt");
  EXPECT_FALSE(ws.Exists("empty.txt"));

  // With u2.txt present, the same patch succeeds.
  ws.Write("u2.txt", "z\n");
  r = ws.Apply(P("*** Add File: empty.txt\n*** Add File: blank.txt\n+\n*** Add File: two.txt\n+a\n+\n"
                 "*** Update File: u.txt\n@@\n one\n-two\n+2\n+2b\n*** Delete File: d.txt\n"
                 "*** Update File: m.txt\n*** Move to: sub/moved.txt\n@@\n keep\n"
                 "*** Update File: u2.txt\n*** Move to: u2.txt\n@@\n z\n"));
  ASSERT_EQ(Outcome(r), "ok");
  EXPECT_EQ(ws.Read("empty.txt"), "");
  // One empty added line joins to empty text, so blank.txt is empty yet reports one addition; the
  // lines a and empty of two.txt become a, LF, LF.
  EXPECT_EQ(ws.Read("blank.txt"), "");
  EXPECT_EQ(ws.Read("two.txt"), "a\n\n");
  EXPECT_EQ(ws.Read("u.txt"), "one\n2\n2b\nthree\n");
  EXPECT_FALSE(ws.Exists("d.txt"));
  EXPECT_FALSE(ws.Exists("m.txt"));
  EXPECT_EQ(ws.Read("sub/moved.txt"), "keep\n");
  EXPECT_EQ(ws.Read("u2.txt"), "z\n");

  struct Want {
    OpKind action;
    std::string path, dest, oldV, newV;
    int add, del;
  };
  // Files follow patch order. Additions and Deletions count hunk lines, a delete counts every line
  // of the file, and a section with only context counts none. A move onto its own path still
  // reports the target in DestPath.
  const Want want[] = {
      {OpKind::Add, "empty.txt", "", "", kEmptyVersion, 0, 0},
      {OpKind::Add, "blank.txt", "", "", kEmptyVersion, 1, 0},
      {OpKind::Add, "two.txt", "", "", base::ContentVersion("a\n\n"), 2, 0},
      {OpKind::Update, "u.txt", "", base::ContentVersion("one\ntwo\nthree\n"),
       base::ContentVersion("one\n2\n2b\nthree\n"), 2, 1},
      {OpKind::Delete, "d.txt", "", base::ContentVersion("x\ny\n"), "", 0, 2},
      {OpKind::Update, "m.txt", "sub/moved.txt", base::ContentVersion("keep\n"), base::ContentVersion("keep\n"), 0, 0},
      {OpKind::Update, "u2.txt", "u2.txt", base::ContentVersion("z\n"), base::ContentVersion("z\n"), 0, 0},
  };
  ASSERT_EQ(r->Files.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& f = r->Files[i];
    EXPECT_EQ(f.Action, want[i].action) << i;
    EXPECT_EQ(f.Path, want[i].path) << i;
    EXPECT_EQ(f.DestPath, want[i].dest) << i;
    EXPECT_EQ(f.OldVersion, want[i].oldV) << i;
    EXPECT_EQ(f.NewVersion, want[i].newV) << i;
    EXPECT_EQ(f.Additions, want[i].add) << i;
    EXPECT_EQ(f.Deletions, want[i].del) << i;
  }
  EXPECT_FALSE(r->DiffTruncated);
}

TEST(Apply, CaseOnlyMoveIsAnOrdinaryMove) {
  Workspace ws;
  ws.Write("readme.md", "hi\n");
  // readme.md and README.md differ in case, so their cleaned paths differ and the section is an
  // ordinary move: the old name must be gone and the content found under the new one. This holds
  // where the lookup of the target finds nothing, as on a case-sensitive file system.
  ASSERT_EQ(Outcome(ws.Apply(P("*** Update File: readme.md\n*** Move to: README.md\n@@\n hi\n"))), "ok");
  EXPECT_FALSE(ws.Exists("readme.md"));
  EXPECT_EQ(ws.Read("README.md"), "hi\n");
}

}  // namespace
}  // namespace nuvra::patchengine

