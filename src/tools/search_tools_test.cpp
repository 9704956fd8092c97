/*
 * Tests the search tools at three levels: ripgrepArgs and RipgrepParser on fixed inputs,
 * runSearchFiles against fake ripgrep shell scripts and against an installed rg, and findFiles
 * plus both registered tools through an in-memory client and server. SearchTest and its
 * RealRipgrepTest subclass build a temporary workspace, and their Configure must run before any
 * Search, since it installs the configuration manager that the search reads. TearDown restores
 * PATH and the ripgrep time limit, because several tests change both for the whole process.
 * FindFilesTest builds two roots that share the last name app, and SearchToolsServerTest drives
 * the registered tools over a server thread.
 */
#include "tools/search_tools.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/array.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/test_util.h"
#include "config/manager.h"
#include "mcp/client.h"
#include "mcp/transport.h"
#include "platform/paths.h"
#include "tools/deps.h"
#include "tools/result.h"

namespace nuvra::tools {
namespace {

namespace files = base::files;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- argv ----

TEST(RipgrepArgs, GoldenTable) {
  // Every expected vector starts with these flags in this order, so any change to the fixed part
  // of ripgrepArgs must be made here too or all four cases fail.
  const std::vector<std::string> fixed = {"--no-messages", "--no-heading", "--line-number", "--column",
                                          "--color",       "never",        "--null"};
  // Appends a case's varying tail to a copy of the fixed flags, so each want lists only what
  // differs between cases.
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> v = fixed;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  // As the cases show, the two default exclusions appear only when neither include nor exclude
  // globs are given. Given globs have backslashes turned into slashes, and the excludes, each
  // prefixed with "!", come before the includes.
  struct Case {
    const char* name;
    std::string pattern;
    bool regex;
    std::vector<std::string> include, exclude;
    std::vector<std::string> want;
  } cases[] = {
      {"literal, default exclusions", "foo", false, {}, {},
       with({"-F", "-e", "foo", "-g", "!node_modules/**", "-g", "!.git/**", "--", "/w/a", "/w/b"})},
      {"regex with include and exclude", "fo+", true, {"*.ts", "src\\**"}, {"gen\\**", "*.min.js"},
       with({"-e", "fo+", "-g", "!gen/**", "-g", "!*.min.js", "-g", "*.ts", "-g", "src/**", "--", "/w/a", "/w/b"})},
      {"a pattern that looks like an option", "--pre=x", false, {}, {},
       with({"-F", "-e", "--pre=x", "-g", "!node_modules/**", "-g", "!.git/**", "--", "/w/a", "/w/b"})},
      {"the pattern option itself", "-e", true, {"-g"}, {},
       with({"-e", "-e", "-g", "-g", "--", "/w/a", "/w/b"})},
  };
  // Every case gets the same two targets, /w/a then /w/b, after the "--" that ends the options.
  for (const auto& c : cases) {
    EXPECT_EQ(ripgrepArgs(c.pattern, c.regex, {"/w/a", "/w/b"}, c.include, c.exclude), c.want) << c.name;
  }
}

// ---- parser ----

std::vector<searchMatch> Parse(std::string_view out, RipgrepParser::Options opts, bool* truncated = nullptr,
                               std::size_t piece = 0) {
  // With piece zero the whole output goes in one Feed. Otherwise it goes in piece-sized slices and
  // stops once the parser reports done, as the real caller does, which exercises joining a line
  // across Feed calls.
  RipgrepParser p(std::move(opts));
  if (piece == 0) {
    p.Feed(out);
  } else {
    for (std::size_t i = 0; i < out.size() && !p.done(); i += piece) p.Feed(out.substr(i, piece));
  }
  // Finish is what turns a last line without a line feed into a match.
  p.Finish();
  if (truncated) *truncated = p.truncated();
  return p.results();
}

// Builds one line in the --null shape: the path, a NUL, the rest, then a line feed.
std::string L(std::string_view path, std::string_view rest) {
  std::string s(path);
  s += '\0';
  s += rest;
  s += '\n';
  return s;
}

TEST(RipgrepParser, MatchesContextAndSeparatorsOnNullOutput) {
  // The paths hold dashes, digits and colons, so only the NUL can mark where the path ends.
  // "3-5:7:foo ctx" is a context line whose text looks like a match, and the stray line has no NUL
  // at all.
  std::string out = L("/w/a/plain.txt", "1:1:foo") + "--\n" + L("/w/a/a-1-2-b/x:5:y.txt", "1-one") +
                    L("/w/a/a-1-2-b/x:5:y.txt", "2:1:foo here") +
                    // A context line whose own text starts like numbers and a colon.
                    L("/w/a/a-1-2-b/x:5:y.txt", "3-5:7:foo ctx") + L("/w/a/a-1-2-b/x:5:y.txt", "4:3:a:b:c") +
                    "stray line without a path\n" + L("/w/b/other.txt", "9:2:in b") +
                    L("/outside/z.txt", "1:1:far") + L("/w/a/win.txt", "1:1:crlf\r") + L("/w/a/last.txt", "7:1:x");
  out.pop_back();  // the last line has no line feed
  // Paths are made relative to the root holding them, so other.txt is relative to /w/b, and a path
  // under neither root still gets a relative form. The text keeps its own colons (a:b:c) and a
  // trailing carriage return.
  const std::vector<searchMatch> want = {
      {"plain.txt", 1, 1, "foo"},         {"a-1-2-b/x:5:y.txt", 2, 1, "foo here"},
      {"a-1-2-b/x:5:y.txt", 4, 3, "a:b:c"}, {"other.txt", 9, 2, "in b"},
      {"../../outside/z.txt", 1, 1, "far"}, {"win.txt", 1, 1, "crlf\r"},
      {"last.txt", 7, 1, "x"},
  };
  // Two roots, at most 100 results and 20 per file, and nothing hidden, so neither cap is reached
  // here.
  RipgrepParser::Options opts{{"/w/a", "/w/b"}, 100, 20, {}};
  EXPECT_EQ(Parse(out, opts), want);
  // Fed a byte at a time it reads the same.
  EXPECT_EQ(Parse(out, opts, nullptr, 1), want);
}

TEST(RipgrepParser, CapsPerFileAndInTotal) {
  std::string out;
  // many.txt gets four matches, then one.txt and two.txt one each: six eligible lines in all.
  for (int i = 1; i <= 4; ++i) out += L("/w/a/many.txt", std::to_string(i) + ":1:m");
  out += L("/w/a/one.txt", "1:1:o");
  out += L("/w/a/two.txt", "1:1:t");
  // Starts true so the first check proves that Parse wrote false.
  bool truncated = true;
  // Per file: the first two of many.txt; the dropped ones never set truncated.
  auto per_file = Parse(out, {{"/w/a"}, 100, 2, {}}, &truncated);
  EXPECT_EQ(per_file.size(), 4u);
  EXPECT_EQ(per_file[1].line, 2);
  EXPECT_FALSE(truncated);
  // Exactly as many eligible lines as the cap: not truncated.
  EXPECT_EQ(Parse(out, {{"/w/a"}, 4, 2, {}}, &truncated).size(), 4u);
  EXPECT_FALSE(truncated);
  // One more: truncated, and the parse ends there.
  RipgrepParser p({{"/w/a"}, 3, 2, {}});
  EXPECT_FALSE(p.Feed(out));
  EXPECT_TRUE(p.truncated());
  EXPECT_EQ(p.results().size(), 3u);
  EXPECT_EQ(p.results().back().path, "one.txt");
}

TEST(RipgrepParser, HiddenPrefixesAndLongLines) {
  std::string out = L("/w/a/data/state.json", "1:1:secret") + L("/w/a/data2/x", "1:1:shown") +
                    L("/w/a/ok.txt", "1:1:" + std::string(kMaxRipgrepLine * 2, 'z'));
  auto got = Parse(out, {{"/w/a"}, 100, 20, {"/w/a/data"}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "data2/x");
  // The long line still yields a match, with its context cut short of kMaxRipgrepLine, since the
  // cut counts the path and numbers too.
  EXPECT_LT(got[1].context.size(), kMaxRipgrepLine);
  EXPECT_EQ(got[1].context.substr(0, 3), "zzz");
}

// ---- running ripgrep ----

// A workspace with a configuration file; ripgrepPath and PATH are the test's.
class SearchTest : public ::testing::Test {
 protected:
  // root is ws inside the temporary folder and bin holds the fake engines. PATH is saved so that
  // TearDown can put it back.
  void SetUp() override {
    root = dir.Sub("ws");
    ASSERT_TRUE(files::MkdirAll(root + "/src"));
    ASSERT_TRUE(files::MkdirAll(dir.Sub("bin")));
    if (const char* p = getenv("PATH")) old_path = p;
  }
  // Zero puts back the default time limit, so a short limit set by one test does not reach the
  // next.
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    TEST_SetRipgrepTimeout(std::chrono::milliseconds(0));
  }

  // Writes c.json with ripgrepPath and a data folder beside the workspace, lays any extra keys
  // over them, and loads a fresh manager for root. mode becomes the outside-access policy, and an
  // empty ripgrep leaves the choice of candidate to PATH.
  void Configure(std::string ripgrep, std::string mode = "deny", boost::json::object extra = {}) {
    boost::json::object file{{"ripgrepPath", ripgrep}, {"dataDir", dir.Sub("data")}};
    for (auto& [k, v] : extra) file[k] = v;
    ASSERT_TRUE(files::WriteFile(dir.Sub("c.json"), base::json::Write(file)));
    deps.Cfg = config::NewManagerWithWorkspace(dir.Sub("c.json"), root);
    ASSERT_TRUE(deps.Cfg->Load());
    deps.OutsideAccess = mode;
  }

  // A fake ripgrep: a shell script with the body given.
  std::string Fake(const std::string& name, const std::string& body) {
    // Mode 0755 makes the script runnable, and the #!/bin/sh line makes it a shell script.
    std::string path = dir.Sub("bin/" + name);
    EXPECT_TRUE(files::WriteFile(path, "#!/bin/sh\n" + body + "\n", 0755));
    return path;
  }

  base::Result<SearchOutcome> Search(std::string_view pattern, bool regex = false, std::string_view path = "",
                                     int max_results = 0, base::Context ctx = base::Context::Background()) {
    // No globs and zero context lines, since context_lines has no effect on the answer. The
    // context defaults to Background, which no one cancels.
    return runSearchFiles(ctx, deps, pattern, regex, path, {}, {}, 0, max_results, 0);
  }

  base::testing::TempDir dir;
  std::string root;
  std::string old_path;
  Deps deps;
};

TEST_F(SearchTest, ExitStatusesOfTheEngine) {
  // The fake prints one match line for src/a.txt in the --null shape, even though that file does
  // not exist.
  const std::string match = "printf '%s\\0001:1:hit\\n' \"" + root + "/src/a.txt\"";
  struct Case {
    const char* name;
    std::string body;
    int matches;
    std::string error;  // empty: answered
  } cases[] = {
      {"exit 2 with output keeps the matches", match + "; exit 2", 1, ""},
      {"exit 2 with only a message is an invalid search",
       "echo 'regex parse error:' >&2; echo '    error: unclosed group' >&2; exit 2", 0,
       "invalid search: regex parse error:\n    error: unclosed group"},
      {"exit 2 with neither is an empty answer", "exit 2", 0, ""},
      {"exit 1 is no match", "exit 1", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fake = Fake("rg-case", c.body);
    Configure(fake);
    setenv("PATH", dir.Sub("bin").c_str(), 1);  // no other rg to fall back on
    auto r = Search("hit");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->count, c.matches);
      // The engine is reported as the configured path itself, since that was the first candidate.
      EXPECT_EQ(r->engine, fake);
      EXPECT_FALSE(r->truncated);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(kInvalidSearch));
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST_F(SearchTest, AConfigurationFileOfTheEngineIsNotHandedOn) {
  // The configuration file would add --pre. The fake exits 3 if it sees the variable, so a count
  // of 1 proves the fake answered with RIPGREP_CONFIG_PATH absent from its environment.
  ASSERT_TRUE(files::WriteFile(dir.Sub("rgrc"), "--pre=/bin/cat\n"));
  setenv("RIPGREP_CONFIG_PATH", dir.Sub("rgrc").c_str(), 1);
  Configure(Fake("rg-env", "[ -z \"$RIPGREP_CONFIG_PATH\" ] || exit 3\nprintf '%s\\0001:1:clean\\n' \"" + root +
                               "/src/a.txt\""));
  auto r = Search("clean");
  // Unset right after the call so the variable reaches no later test, even if an assertion below
  // fails.
  unsetenv("RIPGREP_CONFIG_PATH");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->count, 1);
}

TEST_F(SearchTest, CandidatesThatCannotRunAreSkippedInOrder) {
  std::string not_exec = dir.Sub("bin/not-exec");
  ASSERT_TRUE(files::WriteFile(not_exec, "#!/bin/sh\nexit 0\n", 0644));
  std::string crashing = Fake("crashing", "kill -SEGV $$");
  Fake("rg", "printf '%s\\0003:4:from path\\n' \"" + std::string(root) + "/src/b.txt\"");
  setenv("PATH", dir.Sub("bin").c_str(), 1);
  // A file that cannot be executed, a death by signal and exit status 3 each pass the search on to
  // the next candidate, here the rg script on PATH. Exit statuses 1 and 2, by the previous test,
  // count as answers.
  for (const auto& first : {not_exec, crashing, Fake("exit3", "exit 3")}) {
    SCOPED_TRACE(first);
    Configure(first);
    auto r = Search("x");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->engine, "rg");  // as it stands in the candidate list
    EXPECT_THAT(r->matches, ElementsAre(searchMatch{"src/b.txt", 3, 4, "from path"}));
  }
  // A configured path comes first, and with none configured rg on PATH leads the list.
  EXPECT_EQ(locateRipgrep("/opt/rg").front(), "/opt/rg");
  EXPECT_EQ(locateRipgrep("")[0], "rg");

  // Nothing runs: the no-engine error, answered in the {"error": ...} shape.
  setenv("PATH", dir.Sub("empty").c_str(), 1);
  Configure(not_exec);
  auto none = Search("x");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kNoSearchEngine));
  EXPECT_EQ(none.error().message(),
            "No search engine available (ripgrep not found). Install ripgrep (e.g. `apt-get install ripgrep`) or "
            "set ripgrepPath in the config file.");
}

// Reads /proc/<pid>/stat: a missing entry means the process is gone. State Z, two characters after
// the last ')', means it has exited but not been reaped. rfind is used because the command name in
// parentheses may itself hold ')'.
bool Gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return true;
  auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

TEST_F(SearchTest, OurOwnTimeLimitEndsTheGroupAndCountsAsTruncated) {
  // The fake prints one match, leaves a child in its group, and hangs.
  std::string body = "sleep 600 & echo $! > " + dir.Sub("child.pid") + "\nprintf '%s\\0002:1:early\\n' \"" + root +
                     "/src/a.txt\"\nwait";
  // The fake records its background sleep's pid, prints one match and waits, so only the time
  // limit can end it.
  Configure(Fake("rg-slow", body));
  TEST_SetRipgrepTimeout(std::chrono::milliseconds(300));
  auto r = Search("early");
  ASSERT_TRUE(r) << r.error().message();
  // When our own limit runs out, the answer is not an error: the matches already parsed are kept
  // and marked as truncated.
  EXPECT_TRUE(r->truncated);
  EXPECT_THAT(r->matches, ElementsAre(searchMatch{"src/a.txt", 2, 1, "early"}));
  std::ifstream in(dir.Sub("child.pid"));
  pid_t child = 0;
  ASSERT_TRUE(in >> child);
  // Polls for up to 200 × 10 ms = 2 s. The sleep going away shows that the whole process group was
  // signalled, not only the shell.
  for (int i = 0; i < 200 && !Gone(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(Gone(child)) << "the engine's background child outlived the search";
}

TEST_F(SearchTest, PassingTheTotalCapEndsTheRunWhileItPrints) {
  // An engine that never stops printing: only ending it at the cap returns.
  std::string body = "while :; do printf '%s\\0001:1:m\\n' \"" + root + "/src/f$$.txt\" \"" + root +
                     "/src/g.txt\"; done";
  Configure(Fake("rg-flood", body));
  // A ten-minute limit ensures the time limit is not what ends this run.
  TEST_SetRipgrepTimeout(std::chrono::minutes(10));
  base::Context ctx = base::Context::Background().WithCancel();
  auto fut = std::async(std::launch::async, [&] { return Search("m", false, "", 5, ctx); });
  // After 20 s the test cancels the call itself, so that a failure ends the test instead of
  // hanging the suite.
  if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ctx.Cancel();
    fut.wait();
    FAIL() << "the search did not end at its total cap";
  }
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->count, 5);
}

TEST_F(SearchTest, CancellingTheCallEndsTheEngine) {
  // exec replaces the shell with sleep, so the engine process itself hangs until it is signalled.
  Configure(Fake("rg-hang", "exec sleep 600"));
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto r = Search("x", false, "", 0, ctx);
  canceller.join();
  ASSERT_FALSE(r);
  // Cancelling gives the canceled error, unlike the time limit, which gives a truncated answer.
  EXPECT_TRUE(r.error().Is(base::kCanceled));
}

TEST_F(SearchTest, RefusedInputNeverReachesTheEngine) {
  // The fake creates the file ran if it ever starts; the final check shows that no case reached
  // it.
  Configure(Fake("rg-marker", "touch " + dir.Sub("ran") + "; exit 1"));
  ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0644), 0);
  ASSERT_TRUE(files::MkdirAll(dir.Sub("proj-evil")));
  ASSERT_TRUE(files::WriteFile(dir.Sub("proj-evil/x"), "x"));
  // out is a link inside the workspace that points to a folder outside it.
  ASSERT_EQ(symlink(dir.Sub("proj-evil").c_str(), (root + "/out").c_str()), 0);
  struct Case {
    const char* name;
    std::string pattern;
    std::string path;
    std::string error;
  } cases[] = {
      {"NUL in the pattern", std::string("a\0b", 3), "", "invalid search: the pattern holds a NUL byte"},
      {"an oversized pattern", std::string(kMaxSearchInput + 1, 'a'), "",
       "invalid search: the pattern is longer than 65536 bytes"},
      {"a FIFO as the path", "x", "pipe", "path \"pipe\" is neither a folder nor a regular file"},
      {"..", "x", "..", "is outside the workspace sandbox"},
      {"absolute outside", "x", "/etc", "is outside the workspace sandbox"},
      {"beside the root", "x", dir.Sub("proj-evil") + "/x", "is outside the workspace sandbox"},
      {"a link pointing out", "x", "out/x", "is outside the workspace sandbox"},
      {"NUL in the path", "x", std::string("src\0x", 5), ""},
      {"a 256-byte name", "x", std::string(256, 'n'), "name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Search(c.pattern, false, c.path);
    ASSERT_FALSE(r);
    // For the NUL-in-path case the expected text is empty, which HasSubstr accepts for any
    // message, so that case checks only that the search is refused.
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
  }
  // A NUL in an include glob gets a message of its own, also before any engine runs.
  auto bad_glob = runSearchFiles(base::Context::Background(), deps, "x", false, "", {std::string("a\0", 2)}, {}, 0,
                                 0, 0);
  ASSERT_FALSE(bad_glob);
  EXPECT_EQ(bad_glob.error().message(), "invalid search: the include glob holds a NUL byte");
  EXPECT_FALSE(files::Stat(dir.Sub("ran"))) << "the engine ran";
}

// ---- the real ripgrep ----

class RealRipgrepTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    // Without rg the test is skipped, or fails in CI.
    if (!platform::LookPath("rg")) NUVRA_SKIP_OR_FAIL_IN_CI("ripgrep (rg) is not installed");
    ASSERT_TRUE(files::MkdirAll(root + "/a-1-2-b"));
    ASSERT_TRUE(files::MkdirAll(root + "/node_modules/pkg"));
    ASSERT_TRUE(files::WriteFile(root + "/src/main.ts", "let a = 1;\nconst x = a.b;\nfoo(axb);\n"));
    // The file name mimics the match shape, and its third line mimics a context line.
    ASSERT_TRUE(files::WriteFile(root + "/a-1-2-b/x:5:y.txt", "one\nfoo here\n5:7:foo context\nthree\n"));
    ASSERT_TRUE(files::WriteFile(root + "/node_modules/pkg/i.js", "a.b\n"));
    ASSERT_TRUE(files::WriteFile(root + "/opts.txt", "run --pre=x now\n-e flag\n"));
    // A FIFO among the searched .ts files: opening it for reading would wait for a writer, so the
    // searches below would hang if it were read.
    ASSERT_EQ(mkfifo((root + "/src/pipe.ts").c_str(), 0644), 0);
    // No ripgrepPath, so the rg found on PATH answers.
    Configure("");
  }
};

TEST_F(RealRipgrepTest, LiteralRegexAndNoMatch) {
  // The literal a.b matches "a.b" but not axb. Column 11 is where a.b starts in "const x = a.b;":
  // ten characters come before it.
  auto literal = Search("a.b");
  ASSERT_TRUE(literal) << literal.error().message();
  EXPECT_EQ(literal->engine, "rg");
  // Literal: axb does not match, node_modules is left out by default.
  EXPECT_THAT(literal->matches, ElementsAre(searchMatch{"src/main.ts", 2, 11, "const x = a.b;"}));

  // A regex alternation that matches in two files, whose order is not fixed.
  auto regex = Search("fo+\\(|foo here", true);
  ASSERT_TRUE(regex);
  EXPECT_THAT(regex->matches, ::testing::UnorderedElementsAre(searchMatch{"src/main.ts", 3, 1, "foo(axb);"},
                                                              searchMatch{"a-1-2-b/x:5:y.txt", 2, 1, "foo here"}));

  // The context line "5:7:foo context" is never a match of its own.
  auto ctx_line = Search("three", false, "a-1-2-b");
  ASSERT_TRUE(ctx_line);
  EXPECT_THAT(ctx_line->matches, ElementsAre(searchMatch{"a-1-2-b/x:5:y.txt", 4, 1, "three"}));

  // Patterns that look like options are searched as text, and each is found on its own line of
  // opts.txt.
  for (const auto& p : {"--pre=x", "-e"}) {
    auto opt = Search(p);
    ASSERT_TRUE(opt) << p;
    ASSERT_EQ(opt->count, 1) << p;
    EXPECT_EQ(opt->matches[0].path, "opts.txt");
  }

  auto none = Search("nothing-matches-this");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->count, 0);
  EXPECT_FALSE(none->truncated);
  EXPECT_EQ(none->engine, "rg");

  // "foo(" leaves a group unclosed, so ripgrep refuses the regex, and its message is passed
  // through after the "invalid search: " prefix.
  auto invalid = Search("foo(", true);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().Is(kInvalidSearch));
  EXPECT_THAT(invalid.error().message(), HasSubstr("invalid search: regex parse error"));
  EXPECT_THAT(invalid.error().message(), HasSubstr("unclosed group"));
}

// A file ripgrep cannot open: as root permissions cannot stop it, so the
// file lies below a path longer than the system accepts.
TEST_F(RealRipgrepTest, AnUnreadableFileKeepsTheOtherMatches) {
  // Builds 18 nested folders of 250 'd's each, every one relative to the last, because the full
  // path, over 18 × 251 = 4518 bytes, is longer than mkdir accepts in one path.
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string level(250, 'd');
  for (int i = 0; i < 18; ++i) {
    ASSERT_EQ(mkdirat(fd, level.c_str(), 0755), 0);
    int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  // deep.txt holds a.b, so it would match if ripgrep could open it.
  int f = openat(fd, "deep.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(write(f, "a.b deep\n", 9), 9);
  close(f);
  close(fd);
  auto r = Search("a.b");
  ASSERT_TRUE(r) << r.error().message();
  // The search still succeeds and keeps main.ts, so the unreadable file costs only its own match.
  EXPECT_THAT(r->matches, ElementsAre(searchMatch{"src/main.ts", 2, 11, "const x = a.b;"}));
}

TEST_F(RealRipgrepTest, DataFolderAndOutsideLinksStayUnsearched) {
  ASSERT_TRUE(files::MkdirAll(dir.Sub("outside")));
  ASSERT_TRUE(files::WriteFile(dir.Sub("outside/secret.txt"), "needle outside\n"));
  ASSERT_EQ(symlink(dir.Sub("outside").c_str(), (root + "/link").c_str()), 0);
  ASSERT_TRUE(files::MkdirAll(root + "/data/memory"));
  ASSERT_TRUE(files::WriteFile(root + "/data/memory/m.json", "needle in data\n"));
  ASSERT_TRUE(files::WriteFile(root + "/src/n.txt", "needle here\n"));
  boost::json::object file{{"dataDir", root + "/data"}};
  ASSERT_TRUE(files::WriteFile(dir.Sub("c.json"), base::json::Write(file)));
  // The existing manager rereads c.json, which now holds only a dataDir inside root and no
  // ripgrepPath.
  ASSERT_TRUE(deps.Cfg->Load());
  auto r = Search("needle");
  ASSERT_TRUE(r) << r.error().message();
  // Neither the link to outside nor the data folder contributes a match.
  EXPECT_THAT(r->matches, ElementsAre(searchMatch{"src/n.txt", 1, 1, "needle here"}));
  // Asked for by name, the data folder is the sandbox's refusal.
  auto in_data = Search("needle", false, "data");
  ASSERT_FALSE(in_data);
  EXPECT_THAT(in_data.error().message(), HasSubstr("inside the server's data folder"));
  // Globs reaching out only filter what lies inside.
  auto reaching = runSearchFiles(base::Context::Background(), deps, "needle", false, "", {"../*", "/etc/*", "../**"},
                                 {}, 0, 0, 0);
  ASSERT_TRUE(reaching) << reaching.error().message();
  for (const auto& m : reaching->matches) EXPECT_FALSE(m.path.starts_with("..")) << m.path;
}

TEST_F(RealRipgrepTest, SecondGenerationSearchUsesDefaults) {
  auto r = V2SearchWorkspace(deps, boost::json::object{{"query", "a.b"}, {"pattern", 5}, {"isRegex", "yes"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->totalMatches, 1);
  EXPECT_EQ(r->engine, "rg");
  auto invalid = V2SearchWorkspace(deps, boost::json::object{{"pattern", "foo("}, {"isRegex", true}});
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().Is(kInvalidSearch));
}

// ---- find_files ----

findFilesArgs FA(std::vector<std::string> patterns, std::vector<std::string> exclude = {}, int max = 0,
                 std::string path = "") {
  // Builds find_files arguments; by default there are no exclusions, no limit (0) and no path.
  findFilesArgs a;
  a.patterns = std::move(patterns);
  a.exclude = std::move(exclude);
  a.maxResults = max;
  a.path = std::move(path);
  return a;
}

class FindFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both roots end in app, the name that keys their results.
    a = dir.Sub("x/app");
    b = dir.Sub("y/app");
    // dir.ts is a folder with a file-like name. out links to outside and pipe.ts is a FIFO, both
    // made below.
    for (const auto& d : {a + "/src/test", a + "/node_modules/m", a + "/dir.ts", b + "/src", dir.Sub("outside")})
      ASSERT_TRUE(files::MkdirAll(d));
    for (const auto& f : {a + "/src/x.ts", a + "/src/test/t.ts", a + "/node_modules/m/i.ts", a + "/top.ts",
                          b + "/src/x.ts", b + "/src/only_b.ts", dir.Sub("outside/secret.ts")})
      ASSERT_TRUE(files::WriteFile(f, "x"));
    ASSERT_EQ(symlink(dir.Sub("outside").c_str(), (a + "/out").c_str()), 0);
    ASSERT_EQ(mkfifo((a + "/src/pipe.ts").c_str(), 0644), 0);
  }
  // a is the workspace root, more adds further roots, and outside access is denied.
  SandboxView View(std::vector<std::string> more = {}) {
    SandboxView v;
    v.has_config = true;
    v.workspace_root = a;
    v.workspaces = std::move(more);
    v.outside_access = "deny";
    return v;
  }
  findFilesAnswer Find(const SandboxView& v, findFilesArgs args) {
    // Asserts success and returns an empty answer on failure, so the cases can compare files
    // directly.
    auto r = findFiles(v, args);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : findFilesAnswer{};
  }
  base::testing::TempDir dir;
  std::string a, b;
};

TEST_F(FindFilesTest, RootsPatternsAndExclusions) {
  struct Case {
    const char* name;
    std::vector<std::string> more_roots;
    findFilesArgs args;
    std::vector<std::string> want;
  } cases[] = {
      {"two roots of one name: the first one's file, keyed by the name", {b}, FA({"src/x.ts", "**/only_b.ts"}),
       {"app/src/x.ts", "app/src/only_b.ts"}},
      {"a file matched twice is listed once; folders never", {}, FA({"**/*.ts", "src/*.ts"}),
       {"node_modules/m/i.ts", "src/pipe.ts", "src/test/t.ts", "src/x.ts", "top.ts"}},
      {"exclude on the same relative path", {}, FA({"**/*.ts"}, {"src/test/**", "node_modules/**", "*.ts"}),
       {"src/pipe.ts", "src/x.ts"}},
      {"path prefix: names relative to the root", {}, FA({"**/*.ts"}, {}, 0, "src"),
       {"src/pipe.ts", "src/test/t.ts", "src/x.ts"}},
      {"patterns reaching out find nothing", {}, FA({"../*", "/etc/*", "../outside/*", "out/*"}), {}},
      {"a malformed pattern contributes nothing", {}, FA({"[", "top.ts"}), {"top.ts"}},
  };
  for (const auto& c : cases) {
    // With two roots, names gain the app prefix. The FIFO is listed but the dir.ts folder is not,
    // and node_modules is not left out by default here. The exclude "*.ts" removes only top.ts, so
    // a lone * stays within one name.
    auto got = Find(View(c.more_roots), c.args);
    EXPECT_EQ(got.files, c.want) << c.name;
    EXPECT_FALSE(got.truncated) << c.name;
  }
  // A path outside the workspace is an error value, not an empty list.
  auto refused = findFiles(View(), FA({"*"}, {}, 0, ".."));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("outside the workspace sandbox"));
  // A default SandboxView has no roots.
  SandboxView none;
  auto no_root = findFiles(none, FA({"*"}));
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().message(), "No workspace folder is open");
}

TEST_F(FindFilesTest, LimitsCutAfterCollecting) {
  ASSERT_TRUE(files::MkdirAll(a + "/many"));
  // 600 files, more than any limit below.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(files::WriteFile(a + "/many/f" + std::to_string(1000 + i), "x"));
  struct Case {
    int max;
    std::size_t want;
    bool truncated;
  } cases[] = {{0, 100, true}, {1000, 500, true}, {600, 500, true}, {-3, 100, true}};
  for (const auto& c : cases) {
    auto got = Find(View(), FA({"many/*"}, {}, c.max));
    EXPECT_EQ(got.files.size(), c.want) << c.max;
    EXPECT_EQ(got.truncated, c.truncated) << c.max;
  }
  ASSERT_TRUE(files::MkdirAll(a + "/few"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(files::WriteFile(a + "/few/f" + std::to_string(i), "x"));
  // Exactly as many files as the limit is not truncated. One fewer keeps f0 and f1 and is marked
  // truncated.
  auto exact = Find(View(), FA({"few/*"}, {}, 3));
  EXPECT_EQ(exact.files.size(), 3u);
  EXPECT_FALSE(exact.truncated);
  auto over = Find(View(), FA({"few/*"}, {}, 2));
  EXPECT_EQ(over.files, (std::vector<std::string>{"few/f0", "few/f1"}));
  EXPECT_TRUE(over.truncated);
}

}  // namespace
}  // namespace nuvra::tools

namespace nuvra::tools {
namespace {

// The registered tools over the in-memory transport: the answers' shapes and
// the data folder left out of both tools.
class SearchToolsServerTest : public ::testing::Test {
 protected:
  // The data folder lies inside the workspace and holds a needle, as does a.txt. The server runs
  // on its own thread under a cancellable context, and the client connects over the in-memory
  // pair.
  void SetUp() override {
    root = dir.Sub("ws");
    ASSERT_TRUE(files::MkdirAll(root + "/data/memory"));
    ASSERT_TRUE(files::WriteFile(root + "/data/memory/m.txt", "needle in data\n"));
    ASSERT_TRUE(files::WriteFile(root + "/a.txt", "needle\n"));
    boost::json::object file{{"dataDir", root + "/data"}};
    ASSERT_TRUE(files::WriteFile(dir.Sub("c.json"), base::json::Write(file)));
    deps.Cfg = config::NewManagerWithWorkspace(dir.Sub("c.json"), root);
    ASSERT_TRUE(deps.Cfg->Load());
    deps.OutsideAccess = "deny";
    RegisterSearchTools(server, deps);
    auto [server_side, client_side] = mcp::NewInMemoryTransports();
    serve_ctx = base::Context::Background().WithCancel();
    runner = std::thread([this, t = server_side] { (void)server.Run(serve_ctx, t); });
    client = std::move(*mcp::Client::Connect(base::Context::Background(), client_side, {}));
  }
  // The client is closed first, then the serve context is cancelled so that Run returns and the
  // thread can be joined.
  void TearDown() override {
    client->Close();
    serve_ctx.Cancel();
    runner.join();
  }
  mcp::CallToolResult Call(const std::string& name, boost::json::object args) {
    auto r = client->CallTool(base::Context::Background(), name, args);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : mcp::CallToolResult{};
  }

  base::testing::TempDir dir;
  std::string root;
  Deps deps;
  mcp::Server server{{}};
  base::Context serve_ctx = base::Context::Background();
  std::thread runner;
  std::unique_ptr<mcp::Client> client;
};

TEST_F(SearchToolsServerTest, AnswersLeaveTheDataFolderOut) {
  auto found = Call("find_files", {{"patterns", boost::json::array{"**/*"}}});
  ASSERT_FALSE(found.is_error);
  EXPECT_EQ(found.content.at(0).text, "{\n  \"files\": [\n    \"a.txt\"\n  ],\n  \"truncated\": false\n}");
  // search_files is checked only when rg is installed.
  if (platform::LookPath("rg")) {
    auto searched = Call("search_files", {{"pattern", "needle"}});
    ASSERT_FALSE(searched.is_error) << searched.content.at(0).text;
    auto v = base::json::Parse(searched.content.at(0).text);
    ASSERT_TRUE(v);
    EXPECT_EQ(base::json::Write(v->at("results")), R"([{"path":"a.txt","line":1,"column":1,"context":"needle"}])");
  }
  // No roots: the error result of find_files.
  deps.Cfg.reset();
  auto none = Call("find_files", {{"patterns", boost::json::array{"*"}}});
  EXPECT_TRUE(none.is_error);
  EXPECT_EQ(none.content.at(0).text, ErrorResult("Error: No workspace folder is open").content.at(0).text);
}

}  // namespace
}  // namespace nuvra::tools
