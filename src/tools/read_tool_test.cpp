/*
 * Tests the read tool end to end through an in-memory MCP client and server whose workspace is
 * built to trip naive path checks. The workspace has sibling folders sharing the root's prefix or
 * differing only in case, links that stay in or escape, a FIFO, a link to a device, and a 10 GiB
 * sparse file. The tests cover single, batch and list reads, refusals in each outside-access mode,
 * files swapped for links during the open through a fault hook, and the V2 adapters for integer
 * input, read, glob and stat. Each fixture test runs the server on its own thread and stops it in
 * TearDown by closing the client, cancelling the context and joining.
 */
#include "tools/read_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include <boost/json.hpp>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/test_util.h"
#include "config/manager.h"
#include "mcp/client.h"
#include "mcp/transport.h"
#include "tools/file_tools_fixture.h"
#include "tools/result.h"
#include "tools/v2_read.h"

namespace nuvra::tools {
namespace {

namespace files = base::files;
namespace bj = boost::json;

using testing::TreeState;

// A workspace server with the read tool: root <tmp>/w/proj, and beside it
// w/out (outside), w/proj-evil and w/PROJ.
class ReadToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // proj-evil and PROJ sit next to proj so that a string-prefix or case-insensitive root test
    // would wrongly accept them.
    w = dir.Sub("w");
    root = w + "/proj";
    for (const auto& d : {root + "/sub", w + "/out", w + "/proj-evil", w + "/PROJ", root + "/data"})
      ASSERT_TRUE(files::MkdirAll(d));
    Put(root + "/a.txt", "one\ntwo\nthree\n");
    Put(root + "/sub/b.txt", "bee\n");
    // The non-UTF-8 bytes here are what the GBK case expects to be converted.
    Put(root + "/gbk.txt", "\xD6\xD0\xCE\xC4\n");
    Put(w + "/out/secret.txt", "secret\n");
    Put(w + "/out/x", "out x\n");
    Put(w + "/proj-evil/x", "evil\n");
    Put(w + "/PROJ/x", "upper\n");
    // link_in points inside by a relative target, link_out and linkdir_out escape to w/out,
    // dangling_out escapes to a file that does not exist, and zero points to a device by an
    // absolute target.
    Link("a.txt", root + "/link_in");
    Link("../out/secret.txt", root + "/link_out");
    Link("../out", root + "/linkdir_out");
    Link("../out/missing.txt", root + "/dangling_out");
    Link("/dev/zero", root + "/zero");
    // A FIFO opened for a blocking read would hang, so every mode expects it to be refused as not
    // a regular file.
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
    {
      files::UniqueFd fd(::open((root + "/sparse").c_str(), O_CREAT | O_WRONLY, 0600));
      ASSERT_GE(fd.get(), 0);
      // 10LL << 30 is 10 GiB of holes, costing no disk, to show reads stop at the character limit.
      ASSERT_EQ(::ftruncate(fd.get(), 10LL << 30), 0);
    }
    boost::json::object cfg{{"dataDir", root + "/data"}};
    // The configuration file lives in the temp folder, outside w/proj, and a later test uses it as
    // a secret that must not leak.
    ASSERT_TRUE(files::WriteFile(dir.Sub("c.json"), base::json::Write(cfg)));
    deps.Cfg = config::NewManagerWithWorkspace(dir.Sub("c.json"), root);
    ASSERT_TRUE(deps.Cfg->Load());
    // Tests change OutsideAccess between calls; since the handlers hold deps by reference, the
    // next call sees the new mode.
    deps.OutsideAccess = "deny";
    RegisterCoreReadTool(server, deps);
    auto [server_side, client_side] = mcp::NewInMemoryTransports();
    serve_ctx = base::Context::Background().WithCancel();
    runner = std::thread([this, t = server_side] { (void)server.Run(serve_ctx, t); });
    client = std::move(*mcp::Client::Connect(base::Context::Background(), client_side, {}));
  }
  void TearDown() override {
    client->Close();
    serve_ctx.Cancel();
    runner.join();
  }
  void Put(const std::string& p, const std::string& data) { ASSERT_TRUE(files::WriteFile(p, data)); }
  void Link(const std::string& target, const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); }

  struct Answer {
    bool is_error = false;
    std::string text;
  };
  // A transport failure is recorded as a test failure and returned as an error answer, so the
  // caller's checks fail instead of crashing; only the first content item is compared.
  Answer Call(bj::object args) {
    auto r = client->CallTool(base::Context::Background(), "read", std::move(args));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r || r->content.empty()) return {true, "<no answer>"};
    return {r->is_error, r->content[0].text};
  }

  base::testing::TempDir dir;
  std::string w, root;
  Deps deps;
  mcp::Server server{{}};
  base::Context serve_ctx = base::Context::Background();
  std::thread runner;
  std::unique_ptr<mcp::Client> client;
};

TEST_F(ReadToolTest, FileReads) {
  struct Case {
    const char* what;
    bj::object args;
    Answer want;
  };
  // The note text with maxCharacters=4, appended to each truncated answer in the table.
  const std::string note = "\n\n[Truncated: file exceeds maxCharacters=4; read the relevant range with startLine/endLine]";
  // "out of range" reports 1-4 because the trailing newline leaves an empty fourth line. The range
  // 2-3 answer drops the final newline, and with base64 the same limit of 4 leaves four encoded
  // characters before the note.
  const Case cases[] = {
      {"whole", {{"path", "a.txt"}}, {false, "one\ntwo\nthree\n"}},
      {"range", {{"path", "a.txt"}, {"startLine", 2}, {"endLine", 3}}, {false, "two\nthree"}},
      {"cut with the note", {{"operation", "file"}, {"path", "a.txt"}, {"maxCharacters", 4}}, {false, "one\n" + note}},
      {"gbk", {{"path", "gbk.txt"}, {"encoding", "GBK"}}, {false, "\xE4\xB8\xAD\xE6\x96\x87\n"}},
      {"base64", {{"path", "a.txt"}, {"encoding", "base64"}, {"maxCharacters", 4}}, {false, "b25l" + note}},
      {"out of range", {{"path", "a.txt"}, {"startLine", 9}}, {true, "Start line 9 is out of range (1-4)"}},
      {"end before start", {{"path", "a.txt"}, {"startLine", 3}, {"endLine", 2}}, {true, "End line 2 is less than start line 3"}},
      {"missing", {{"path", "nope.txt"}}, {true, "open " + root + "/nope.txt: no such file or directory"}},
      {"unknown operation", {{"operation", "File"}}, {true, ErrorResult("Unknown read operation. Use file, files, or list.").content[0].text}},
  };
  for (const auto& c : cases) {
    const auto got = Call(c.args);
    EXPECT_EQ(got.is_error, c.want.is_error) << c.what;
    EXPECT_EQ(got.text, c.want.text) << c.what;
  }
}

TEST_F(ReadToolTest, FilesAndList) {
  // The first entry's version is the hash of the whole file, not of the one line returned, and
  // hasMore with nextStartLine 2 says where to continue.
  const auto got = Call({{"operation", "files"},
                         {"startLine", 2},  // ignored: only each entry's range counts
                         {"files", bj::array{bj::object{{"path", "a.txt"}, {"endLine", 1}},
                                             bj::object{{"path", "nope.txt"}},
                                             bj::object{{"path", "sub/b.txt"}}}}});
  ASSERT_FALSE(got.is_error) << got.text;
  const bj::value v = bj::parse(got.text);
  const auto& list = v.at("files").as_array();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(bj::serialize(list[0]),
            R"({"path":"a.txt","content":"one","version":")" + base::ContentVersion("one\ntwo\nthree\n") +
                R"(","truncated":false,"hasMore":true,"nextStartLine":2})");
  // A missing file is an error inside its entry, while the call itself succeeds.
  EXPECT_EQ(list[1].at("error").as_string(), "open " + root + "/nope.txt: no such file or directory");
  EXPECT_EQ(list[2].at("version").as_string(), base::ContentVersion("bee\n"));

  // One refused entry answers the whole call, with no entry.
  const auto refused = Call({{"operation", "files"},
                             {"files", bj::array{bj::object{{"path", "a.txt"}}, bj::object{{"path", "../out/x"}}}}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.text, "path \"../out/x\" is outside the workspace sandbox");
  // With no files the answer is an empty array, pretty-printed by JSONText.
  EXPECT_EQ(Call({{"operation", "files"}}).text, "{\n  \"files\": []\n}");

  const auto listed = Call({{"operation", "list"}, {"path", "sub"}});
  EXPECT_EQ(listed.text, JSONText(bj::array{bj::object{{"path", "b.txt"}, {"type", "file"}}}));
  // Listing a regular file is refused with the written path, not the resolved one.
  const auto not_dir = Call({{"operation", "list"}, {"path", "a.txt"}});
  EXPECT_TRUE(not_dir.is_error);
  EXPECT_EQ(not_dir.text, "not a directory: a.txt");
}

TEST(ReadToolNoWorkspace, FilesNeedsAWorkspace) {
  // A Deps with no configuration gives an empty workspace root.
  Deps deps;
  mcp::Server server{{}};
  RegisterCoreReadTool(server, deps);
  auto [server_side, client_side] = mcp::NewInMemoryTransports();
  auto ctx = base::Context::Background().WithCancel();
  std::thread runner([&, t = server_side] { (void)server.Run(ctx, t); });
  auto client = std::move(*mcp::Client::Connect(base::Context::Background(), client_side, {}));
  auto r = client->CallTool(base::Context::Background(), "read", bj::object{{"operation", "files"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(r->content[0].text, ErrorResult("Error: No workspace folder is open").content[0].text);
  client->Close();
  ctx.Cancel();
  runner.join();
}

// Every path an agent may try, through read and the glob action in each
// outside-access mode: a clear answer, no hang, and the tree unchanged.
TEST_F(ReadToolTest, SandboxCases) {
  const std::string refused_prefix = "path ";
  const std::string outside = " is outside the workspace sandbox";
  // 256 bytes is one more than a common file-name limit, so the open fails with "file name too
  // long" in every mode.
  const std::string long_name(256, 'n');
  std::string long_path;
  while (long_path.size() < 5000) long_path += "abcdefghi/";
  long_path += "f";
  struct Case {
    std::string path;
    std::string deny;   // the answer in mode deny ("=" + text: read text)
    std::string other;  // in modes read and write
  };
  const auto refused = [&](const std::string& p) { return "path " + base::Quote(p) + outside; };
  const std::string abs_out = w + "/out/secret.txt";
  // In read and write modes the outside paths read normally. dangling_out then fails at the open,
  // and zero is opened and refused as not a regular file, while in deny both are refused by the
  // sandbox.
  const Case cases[] = {
      {"../out/secret.txt", refused("../out/secret.txt"), "=secret\n"},
      {"sub/../../out/x", refused("sub/../../out/x"), "=out x\n"},
      {abs_out, refused(abs_out), "=secret\n"},
      {w + "/proj-evil/x", refused(w + "/proj-evil/x"), "=evil\n"},
      {w + "/PROJ/x", refused(w + "/PROJ/x"), "=upper\n"},
      {"link_in", "=one\ntwo\nthree\n", "=one\ntwo\nthree\n"},
      {"link_out", refused("link_out"), "=secret\n"},
      {"linkdir_out/secret.txt", refused("linkdir_out/secret.txt"), "=secret\n"},
      {"dangling_out", refused("dangling_out"), "open " + root + "/dangling_out: no such file or directory"},
      {std::string("a.txt\0.bak", 10), "path " + base::Quote(std::string("a.txt\0.bak", 10)) + " contains a NUL byte",
       "path " + base::Quote(std::string("a.txt\0.bak", 10)) + " contains a NUL byte"},
      {long_name, "open " + root + "/" + long_name + ": file name too long",
       "open " + root + "/" + long_name + ": file name too long"},
      {"fifo", "read " + root + "/fifo: not a regular file", "read " + root + "/fifo: not a regular file"},
      {"zero", refused("zero"), "read " + root + "/zero: not a regular file"},
  };
  // The tree is snapshotted before any call, so the comparison at the end shows no read created,
  // removed or changed anything.
  const auto before = TreeState(w);
  for (const std::string mode : {"deny", "read", "write"}) {
    deps.OutsideAccess = mode;
    for (const auto& c : cases) {
      const std::string& want = mode == "deny" ? c.deny : c.other;
      const auto got = Call({{"path", c.path}});
      if (want.starts_with("=")) {
        EXPECT_FALSE(got.is_error) << mode << " " << c.path << ": " << got.text;
        EXPECT_EQ(got.text, want.substr(1)) << mode << " " << c.path;
      } else {
        EXPECT_TRUE(got.is_error) << mode << " " << c.path;
        EXPECT_EQ(got.text, want) << mode << " " << c.path;
      }
    }
    // A 5,000-byte path fails in the sandbox or at the open, never hangs.
    EXPECT_TRUE(Call({{"path", long_path}}).is_error) << mode;
    // A 10 GB file is read only as far as the answer needs.
    const auto sparse = Call({{"path", "sparse"}, {"maxCharacters", 10}});
    // The sparse file reads as zero bytes, so ten NULs followed by the note prove only the limit
    // was read.
    EXPECT_TRUE(sparse.text.starts_with(std::string(10, '\0') + "\n\n[Truncated")) << mode;

    // The glob action: outside bases refused in deny; walked paths only.
    struct Glob {
      bj::object args;
      std::string deny;   // error, or "" for success with `files`
      std::vector<std::string> files;
    };
    // An empty `deny` means success is expected in every mode. Patterns that climb out with ../ or
    // start at / match nothing even in read and write.
    const Glob globs[] = {
        {{{"pattern", "*.txt"}, {"path", "../out"}}, refused("../out"), {"secret.txt"}},
        // The walker enters no link to a folder.
        {{{"pattern", "*"}, {"path", "linkdir_out"}}, refused("linkdir_out"), {}},
        {{{"pattern", "../out/*"}}, "", {}},
        {{{"pattern", "/etc/*"}}, "", {}},
        {{{"pattern", "sub/*"}}, "", {"sub/b.txt"}},
    };
    for (const auto& g : globs) {
      auto r = V2GlobWorkspaceFiles(deps, g.args);
      // Only deny with a named refusal expects an error; every other mode and case must succeed
      // with exactly the listed files.
      if (mode == "deny" && !g.deny.empty()) {
        ASSERT_FALSE(r) << bj::serialize(g.args);
        EXPECT_EQ(r.error().message(), g.deny);
        continue;
      }
      ASSERT_TRUE(r) << mode << " " << bj::serialize(g.args) << ": " << r.error().message();
      EXPECT_EQ(r->files, g.files) << mode << " " << bj::serialize(g.args);
    }
  }
  // A dangling link could tempt a writer to create its target, so its absence shows nothing was
  // written through it.
  EXPECT_EQ(TreeState(w), before);
  EXPECT_FALSE(files::Exists(w + "/out/missing.txt"));
}

// A path judged inside where a link to outside takes the file's place, or
// a parent folder's, after the sandbox's answer: nothing leaks. A single
// read reads the file the sandbox judged, opened while judging; the files
// operation checks the file it opens. (A folder swapped so leaves the
// file's own name and the walk's answer unchanged; only the open itself
// meets the link.) A hard link to the configuration file swapped in passes
// the check after opening, so only reading the judged file keeps it out.
TEST_F(ReadToolTest, LinkSwappedInAfterResolveLeaksNothing) {
  // elsewhere lies outside the root and becomes the target of the swapped sub folder.
  ASSERT_TRUE(files::MkdirAll(w + "/elsewhere"));
  Put(w + "/elsewhere/b.txt", "secret\n");
  Put(root + "/c.txt", "cee\n");
  // The configuration file holds a marker the answer must not show.
  boost::json::object cfg{{"dataDir", root + "/data"}, {"secret", "secret"}};
  ASSERT_TRUE(files::WriteFile(dir.Sub("c.json"), base::json::Write(cfg)));
  struct Swap {
    std::string written;  // the path the caller gives
    std::string opened;   // the resolved path the hook waits for
    std::function<void()> swap_in, undo;
    std::string judged;   // the judged file's text
    bool batch = true;    // the files operation too
  };
  const Swap swaps[] = {
      {"c.txt", root + "/c.txt",
       [&] {
         // The original is renamed aside, not deleted, so undo can restore the exact file.
         ASSERT_EQ(::rename((root + "/c.txt").c_str(), (root + "/c.moved").c_str()), 0);
         ASSERT_EQ(::link(dir.Sub("c.json").c_str(), (root + "/c.txt").c_str()), 0);
       },
       [&] {
         ::unlink((root + "/c.txt").c_str());
         ASSERT_EQ(::rename((root + "/c.moved").c_str(), (root + "/c.txt").c_str()), 0);
       },
       "cee\n", false},
      {"a.txt", root + "/a.txt",
       [&] {
         ::unlink((root + "/a.txt").c_str());
         Link(w + "/out/secret.txt", root + "/a.txt");
       },
       [&] {
         ::unlink((root + "/a.txt").c_str());
         Put(root + "/a.txt", "one\ntwo\nthree\n");
       },
       "one\ntwo\nthree\n"},
      {"sub/b.txt", root + "/sub/b.txt",
       [&] {
         ASSERT_EQ(::rename((root + "/sub").c_str(), (root + "/sub.moved").c_str()), 0);
         Link("../elsewhere", root + "/sub");
       },
       [&] {
         ::unlink((root + "/sub").c_str());
         ASSERT_EQ(::rename((root + "/sub.moved").c_str(), (root + "/sub").c_str()), 0);
       },
       "bee\n"},
  };
  for (const auto& s : swaps) {
    bool armed = false;
    // The hook fires once, on the first open of the resolved path, then disarms so later opens in
    // the same call are untouched.
    files::ScopedFaultHook hook([&](files::Op op, const std::string& path) {
      if (armed && op == files::Op::Open && path == s.opened) {
        armed = false;
        s.swap_in();
      }
      return 0;
    });
    // In read mode too, the batch answer is a refusal, because the path was judged inside, a check
    // was built, and the real path opened lies outside every root.
    for (const std::string mode : {"deny", "read"}) {
      deps.OutsideAccess = mode;
      for (const bool batch : {false, true}) {
        if (batch && !s.batch) continue;
        armed = true;
        const auto got = batch ? Call({{"operation", "files"}, {"files", bj::array{bj::object{{"path", s.written}}}}})
                               : Call({{"path", s.written}});
        // Undo runs before the checks, so a failed expectation never leaves the swap in place for
        // the next pass.
        s.undo();
        // A disarmed hook proves the resolved path was actually opened during the call.
        EXPECT_FALSE(armed) << s.written;
        // No part of the answer may contain the marker, neither the outside file's text nor the
        // configuration's.
        EXPECT_EQ(got.text.find("secret"), std::string::npos) << got.text;
        const std::string refusal = "path " + base::Quote(s.written) + " is outside the workspace sandbox";
        if (batch) {
          const bj::value v = bj::parse(got.text);
          const bj::value* error = v.at("files").at(0).as_object().if_contains("error");
          EXPECT_EQ(error ? std::string(error->as_string()) : "", refusal) << mode;
        } else {
          EXPECT_FALSE(got.is_error) << mode << " " << s.written << ": " << got.text;
          EXPECT_EQ(got.text, s.judged) << mode;
        }
      }
    }
  }
}

TEST(V2Read, InputInt) {
  // The largest unsigned 64-bit value clamps to INT64_MAX, and fractions truncate toward zero, so
  // 7.9 gives 7 and -7.9 gives -7. Strings parse only as plain integers: exponent forms, leading
  // spaces, blanks, booleans, null and missing keys all give 0.
  const bj::object args{{"i", 12},      {"u", 18446744073709551615ULL}, {"f", 7.9},  {"nf", -7.9},
                        {"s", "12"},    {"neg", "-3"},                  {"e", "1e3"}, {"b", true},
                        {"blank", ""},  {"sp", " 4"},                   {"n", nullptr}};
  const std::pair<const char*, std::int64_t> want[] = {
      {"missing", 0}, {"i", 12},  {"u", INT64_MAX}, {"f", 7},     {"nf", -7},  {"s", 12},
      {"neg", -3},    {"e", 0},   {"b", 0},         {"blank", 0}, {"sp", 0},   {"n", 0}};
  for (const auto& [key, n] : want) EXPECT_EQ(v2InputInt(args, key), n) << key;
}

TEST_F(ReadToolTest, V2Adapters) {
  auto read = V2ReadWorkspaceInput(deps, {{"path", "a.txt"}, {"startLine", "2"}, {"endLine", 2.9}, {"encoding", 5}});
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(bj::serialize(*read), R"({"path":"a.txt","content":"two","truncated":false})");
  auto cut = V2ReadWorkspaceInput(deps, {{"path", "a.txt"}, {"maxCharacters", 3}});
  EXPECT_EQ(bj::serialize(*cut), R"({"path":"a.txt","content":"one","truncated":true})");
  EXPECT_EQ(V2ReadWorkspaceInput(deps, {{"path", "../out/x"}}).error().message(),
            "path \"../out/x\" is outside the workspace sandbox");

  // With an empty patterns array, the non-empty pattern wins over query, so only the top-level
  // .txt files match.
  auto glob = V2GlobWorkspaceFiles(deps, {{"patterns", bj::array{}}, {"pattern", "*.txt"}, {"query", "sub/*"}});
  ASSERT_TRUE(glob);
  EXPECT_EQ(glob->files, (std::vector<std::string>{"a.txt", "gbk.txt"}));
  // The non-string 3 is skipped, and maxResults 1 keeps a single match and sets truncated.
  auto two = V2GlobWorkspaceFiles(deps, {{"patterns", bj::array{"sub/*", 3, "a.*"}}, {"maxResults", 1}});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->files, (std::vector<std::string>{"sub/b.txt"}));
  EXPECT_TRUE(two->truncated);
  auto excluded = V2GlobWorkspaceFiles(deps, {{"query", "**/*.txt"}, {"exclude", bj::array{"sub/**", ""}}});
  ASSERT_TRUE(excluded);
  EXPECT_EQ(excluded->files, (std::vector<std::string>{"a.txt", "gbk.txt"}));
  // A non-string pattern counts as absent.
  EXPECT_EQ(V2GlobWorkspaceFiles(deps, {{"pattern", 7}}).error().message(), "glob requires pattern");

  ASSERT_EQ(::chmod((root + "/sub").c_str(), 0750), 0);
  // The path is cleaned by name alone, since x does not exist, and reports "sub"; the 0750 mode
  // prints as drwxr-x---.
  auto st = V2StatWorkspaceFile(deps, "./sub//x/..");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->path, "sub");
  EXPECT_TRUE(st->isDir);
  EXPECT_EQ(st->mode, "drwxr-x---");
  // Twenty characters ending in Z fits a UTC time to the second, such as YYYY-MM-DDTHH:MM:SSZ.
  EXPECT_EQ(st->modTime.size(), 20u);
  EXPECT_TRUE(st->modTime.ends_with("Z"));
  // A backslash separator is reported as a forward slash, and the size of 4 is the bytes of
  // "bee\n".
  auto file = V2StatWorkspaceFile(deps, "sub\\b.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path, "sub/b.txt");
  EXPECT_EQ(file->size, 4);
  EXPECT_EQ(file->mode[0], '-');
  EXPECT_EQ(V2StatWorkspaceFile(deps, "").error().message(), "stat requires path");
}

}  // namespace
}  // namespace nuvra::tools
