/*
 * Tests the process-wide logger by pointing its console sink at a scratch file and comparing the
 * exact bytes written. The tests cover tag grouping and the labelled block, tag-splitting edge
 * cases, level filtering, red error lines on a colour console, Setup's file handling and failures,
 * the HTTP error-log adapter, and output from concurrent threads. The LoggingTest fixture fixes
 * the clock text and clears the grouping state before each test, so expected output can be spelled
 * out in full. It restores standard error and the real clock afterwards.
 */
#include "logging/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/test_util.h"

namespace nuvra::logging {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every expected labelled block embeds this text verbatim, because SetUp installs it as the clock.
constexpr const char* kTime = "2026-01-02 03:04:05.678";

// Points the console sink at a file in a scratch folder, with a fixed clock
// and fresh grouping; restores standard error afterwards.
class LoggingTest : public ::testing::Test {
 protected:
  // Order matters: Setup("") closes any file left open and resets the level to Info, but it also
  // recomputes the colour flag from the current console. TEST_SetConsole must therefore come after
  // it to force colour off on the scratch file and clear grouping.
  void SetUp() override {
    console_path_ = tmp_.Sub("console");
    // O_APPEND makes writes after the ftruncate in Fresh start at offset 0 again; without it the
    // fd offset would stay past the new end and leave a hole. O_TRUNC empties the file for each
    // test.
    console_fd_ = open(console_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(console_fd_, 0);
    ASSERT_TRUE(logging::Setup("", Level::Info).has_value());
    TEST_SetConsole(console_fd_, false);
    TEST_SetTimeText(kTime);
  }
  // Close and Setup("") both drop any file the test opened, so the next test starts with the
  // console as the only sink.
  void TearDown() override {
    Close();
    (void)logging::Setup("", Level::Info);
    TEST_SetConsole(2, false);
    TEST_SetTimeText("");
    close(console_fd_);
  }

  // What the console received so far.
  std::string Console() { return base::files::ReadFile(console_path_).value_or("<unreadable>"); }
  // The console output of one message logged on fresh grouping state.
  std::string Fresh(Level l, std::string_view msg) {
    // Clearing grouping means the message neither continues a previous tag nor gets a leading
    // blank line, so each case's output stands alone.
    TEST_ResetGrouping();
    EXPECT_EQ(ftruncate(console_fd_, 0), 0);
    Log(l, msg);
    return Console();
  }

  base::testing::TempDir tmp_;
  std::string console_path_;
  int console_fd_ = -1;
};

// The first heading has no leading blank because nothing was written yet. A tag change inserts a
// blank line. The untagged block clears the last tag, so the second "[config]" gets a fresh
// heading even though config was seen before.
TEST_F(LoggingTest, GroupingSequenceIsWrittenByteForByteToBothSinks) {
  const std::string file = tmp_.Sub("logs/server.log");
  // The "logs" folder does not exist yet; Setup creates it.
  ASSERT_TRUE(logging::Setup(file, Level::Info).has_value());
  Info("[app] listening on {}", "127.0.0.1:1");
  Info("[app] ready");
  Info("[config] loaded {}", 2);
  Warn("disk {} full", "is");
  Info("[config] reloaded");
  const std::string want =
      " app\xef\xbc\x9a\n"
      " - listening on 127.0.0.1:1\n"
      " - ready\n"
      "\n"
      " config\xef\xbc\x9a\n"
      " - loaded 2\n"
      "\n"
      "【时间】2026-01-02 03:04:05.678\n"
      "【等级】Warn\n"
      "【内容】disk is full\n"
      "\n"
      " config：\n"
      " - reloaded\n";
  EXPECT_EQ(Console(), want);
  EXPECT_EQ(base::files::ReadFile(file).value_or(""), want);
}

TEST_F(LoggingTest, TagSplitting) {
  // A tag of n bytes puts ']' at byte n+1, so 40 bytes lands on the upper bound 41 and is
  // accepted, while 41 bytes lands on 42 and falls back to the block.
  const std::string tag40(40, 't'), tag41(41, 't');
  auto block = [](std::string_view level, std::string_view msg) {
    return fmt::format("【时间】{}\n【等级】{}\n【内容】{}\n", kTime, level, msg);
  };
  struct Case {
    std::string msg;
    std::string want;
  } cases[] = {
      {"[app] started", " app：\n - started\n"},
      {"[app]started", " app：\n - started\n"},
      {"[app]", " app：\n - \n"},
      {"[app]  two spaces", " app：\n -  two spaces\n"},
      {"[a]] x", " a：\n - ] x\n"},               // only the first ']' counts
      {"[a] b [c] d", " a：\n - b [c] d\n"},
      {"[" + tag40 + "] x", " " + tag40 + "：\n - x\n"},
      {"[" + tag41 + "] x", block("INFO", "[" + tag41 + "] x")},
      {"[a b] x", block("INFO", "[a b] x")},
      {"[a\tb] x", block("INFO", "[a\tb] x")},
      {"[a\nb] x", block("INFO", "[a\nb] x")},
      {"[] x", block("INFO", "[] x")},
      {"[ab", block("INFO", "[ab")},
      {"x [a] y", block("INFO", "x [a] y")},
      {"[]", block("INFO", "[]")},
      {"", block("INFO", "")},
  };
  // "[]" is shorter than 3 bytes, "[] x" has ']' at byte 1, and "[ab" has no ']', so each of these
  // is written as an untagged block.
  for (const auto& c : cases) EXPECT_EQ(Fresh(Level::Info, c.msg), c.want) << base::Quote(c.msg);

  // Embedded line feeds are written as they stand.
  EXPECT_EQ(Fresh(Level::Error, "[x] a\nb"), " x：\n - a\nb\n");
  // Debug is below the Info minimum set by SetUp, so nothing is written.
  EXPECT_EQ(Fresh(Level::Debug, "dropped"), "");
}

// Filtered messages return before touching grouping, so "[a] two" continues heading "a" although a
// tagged and an untagged message were dropped in between.
TEST_F(LoggingTest, LevelFilterLeavesGroupingAlone) {
  ASSERT_TRUE(logging::Setup("", Level::Warn).has_value());
  // Setup recomputed the colour flag from the scratch-file console, so colour is forced off again
  // here.
  TEST_SetConsole(console_fd_, false);
  Warn("[a] one");
  Info("[b] dropped");
  Info("dropped too");
  Error("[a] two");
  EXPECT_EQ(Console(), " a：\n - one\n - two\n");

  struct Case {
    Level level;
    const char* name;
  } cases[] = {{Level::Debug, "Debug"}, {Level::Info, "INFO"}, {Level::Warn, "Warn"}, {Level::Error, "Error"}};
  // The minimum is lowered to Debug so all four levels pass; the expected names show LevelString's
  // mixed casing.
  ASSERT_TRUE(logging::Setup("", Level::Debug).has_value());
  TEST_SetConsole(console_fd_, false);
  for (const auto& c : cases) {
    EXPECT_EQ(Fresh(c.level, "m"), fmt::format("【时间】{}\n【等级】{}\n【内容】m\n", kTime, c.name));
  }
  // Values outside the enum reach the "?" fallback after the switch.
  EXPECT_EQ(LevelString(static_cast<Level>(4)), "?");
  EXPECT_EQ(LevelString(static_cast<Level>(-1)), "?");
}

// Only Error messages are coloured, and each of their lines is wrapped, including the blank
// separator. An embedded line feed sits inside one wrap. The file sink always gets the plain text.
TEST_F(LoggingTest, ErrorLinesAreRedOnColourConsoleOnly) {
  const std::string file = tmp_.Sub("server.log");
  ASSERT_TRUE(logging::Setup(file, Level::Info).has_value());
  // This must come after Setup, which resets the colour flag from the console fd.
  TEST_SetConsole(console_fd_, true);
  Info("[a] calm");
  Error("[b] boom\nsecond");
  Error("plain");
  EXPECT_EQ(Console(),
            " a：\n - calm\n"
            "\x1b[91m\x1b[0m\n"
            "\x1b[91m b：\x1b[0m\n"
            "\x1b[91m - boom\nsecond\x1b[0m\n"
            "\x1b[91m\x1b[0m\n"
            "\x1b[91m【时间】2026-01-02 03:04:05.678\x1b[0m\n"
            "\x1b[91m【等级】Error\x1b[0m\n"
            "\x1b[91m【内容】plain\x1b[0m\n");
  EXPECT_EQ(base::files::ReadFile(file).value_or(""),
            " a：\n - calm\n\n b：\n - boom\nsecond\n\n"
            "【时间】2026-01-02 03:04:05.678\n【等级】Error\n【内容】plain\n");
}

// ParseLevel is case-insensitive and untrimmed, so surrounding spaces or any unknown word give
// Info.
TEST(ParseLevelTest, Table) {
  struct Case {
    const char* text;
    Level want;
  } cases[] = {
      {"debug", Level::Debug}, {"DEBUG", Level::Debug}, {" debug", Level::Info}, {"debug ", Level::Info},
      {"warn", Level::Warn},   {"Warn", Level::Warn},   {"WARNING", Level::Warn}, {"warnings", Level::Info},
      {"error", Level::Error}, {"ERROR", Level::Error}, {"info", Level::Info},    {"", Level::Info},
      {"trace", Level::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << base::Quote(c.text);
}

// While the first file is open, a second Setup keeps it, so the second path is never created. The
// missing "a/b" ancestors are created with mode 0700.
TEST_F(LoggingTest, SetupKeepsFirstFileAndEmptyPathCloses) {
  const std::string first = tmp_.Sub("a/b/first.log");
  const std::string second = tmp_.Sub("second.log");
  ASSERT_TRUE(logging::Setup(first, Level::Info).has_value());
  ASSERT_TRUE(logging::Setup(second, Level::Info).has_value());
  Info("[x] one");
  EXPECT_FALSE(base::files::Exists(second));
  EXPECT_EQ(base::files::ReadFile(first).value_or(""), " x：\n - one\n");

  // The file holds paths and failed-call texts: user-only modes.
  struct stat st {};
  ASSERT_EQ(stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(tmp_.Sub("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An empty path closes the file, so "two" reaches only the console.
  ASSERT_TRUE(logging::Setup("", Level::Info).has_value());
  Info("[x] two");
  EXPECT_EQ(base::files::ReadFile(first).value_or(""), " x：\n - one\n");
  // Reopening appends, so "one" survives. After Close, "four" again reaches only the console.
  ASSERT_TRUE(logging::Setup(first, Level::Info).has_value());  // reopened, appending
  Info("[x] three");
  Close();
  Info("[x] four");
  EXPECT_EQ(base::files::ReadFile(first).value_or(""), " x：\n - one\n - three\n");
  EXPECT_EQ(Console(), " x：\n - one\n - two\n - three\n - four\n");
}

// The fault hooks make CheckFault return an errno for the chosen operation, which Setup then
// treats as the failed call's errno.
TEST_F(LoggingTest, SetupFailuresKeepLevelAndConsoleOnly) {
  using base::files::Op;
  const std::string dir = tmp_.Sub("logs");
  const std::string path = dir + "/server.log";
  {
    // A Mkdir fault yields the "create log dir: " prefix and keeps the permission kind through the
    // wrap.
    base::files::ScopedFaultHook hook([](Op op, const std::string&) { return op == Op::Mkdir ? EACCES : 0; });
    auto r = logging::Setup(path, Level::Warn);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), StartsWith("create log dir: "));
    EXPECT_THAT(r.error().message(), HasSubstr("permission denied"));
    EXPECT_TRUE(r.error().Is(base::kPermission));
  }
  {
    // Only Create fails here, so the folder is made, but the open fails with the full "open log
    // file: open <path>: <cause>" text.
    base::files::ScopedFaultHook hook([](Op op, const std::string&) { return op == Op::Create ? ENOSPC : 0; });
    auto r = logging::Setup(path, Level::Warn);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "open log file: open " + path + ": no space left on device");
    EXPECT_TRUE(r.error().Is(base::kNoSpace));
  }
  // The failed Setup calls still set the level to Warn, so Info is dropped below; the console is
  // reset because Setup also recomputed colour.
  TEST_SetConsole(console_fd_, false);
  Info("[x] below warn");
  Warn("[x] kept");
  EXPECT_EQ(Console(), " x：\n - kept\n");
  EXPECT_FALSE(base::files::Exists(path));
}

// Trailing line feeds are stripped before logging, but Write always returns the full input length.
TEST_F(LoggingTest, WriterAdapterStripsTrailingLineFeeds) {
  WriterAdapter w;
  // "\n\n" strips to nothing, so nothing is logged but 2 is returned.
  EXPECT_EQ(w.Write("\n\n"), 2u);
  EXPECT_EQ(w.Write(""), 0u);
  EXPECT_EQ(Console(), "");
  // 25 text bytes plus two line feeds give 27; the untagged text becomes an Error block.
  EXPECT_EQ(w.Write("http: TLS handshake error\n\n"), 27u);
  // 20 text bytes plus one line feed give 21; the tag after a block gets a blank line and a
  // heading.
  EXPECT_EQ(w.Write("[srv] accept: closed\n"), 21u);
  EXPECT_EQ(Console(),
            "【时间】2026-01-02 03:04:05.678\n【等级】Error\n【内容】http: TLS handshake error\n"
            "\n srv：\n - accept: closed\n");
}

// There are 8 threads with 300 messages each; every 50th message is an untagged Warn (6 per
// thread) and the rest are tagged "t<thread>" with a 100-letter payload. That makes 2400 distinct
// lines that must survive without interleaving.
TEST_F(LoggingTest, ConcurrentMessagesNeverInterleave) {
  constexpr int kThreads = 8, kMessages = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kMessages; ++i) {
        if (i % 50 == 0) {
          Warn("plain {} {}", t, i);
        } else {
          Info("[t{}] message {} {} {}", t, t, i, std::string(100, static_cast<char>('a' + t)));
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  // Walk the output: every item must sit under the heading of its own tag,
  // and every message must be there exactly once.
  const std::string out = Console();
  std::map<std::string, int> seen;
  std::string heading;
  auto lines = base::Split(out, "\n");
  ASSERT_EQ(lines.back(), "");
  lines.pop_back();
  // A blank line ends a group, an item must match the current heading, a block consumes three
  // lines, and any other line must be a heading.
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string& l = lines[n];
    if (l.empty()) {
      heading.clear();
    } else if (l.starts_with(" - ")) {
      ASSERT_FALSE(heading.empty()) << "item without heading at line " << n;
      int t = 0, i = 0;
      char fill[128] = {};
      // %127s reads the 100-letter payload, which must match the thread's letter, so a line
      // spliced from two messages fails.
      ASSERT_EQ(sscanf(l.c_str(), " - message %d %d %127s", &t, &i, fill), 3) << l;
      ASSERT_EQ("t" + std::to_string(t), heading) << "line " << n << ": " << l;
      ASSERT_EQ(std::string(fill), std::string(100, static_cast<char>('a' + t))) << l;
      ++seen[l];
    } else if (l.starts_with("【时间】")) {
      ASSERT_LT(n + 2, lines.size());
      ASSERT_EQ(lines[n + 1], "【等级】Warn");
      ASSERT_THAT(lines[n + 2], StartsWith("【内容】plain "));
      ++seen[lines[n + 2]];
      heading.clear();
      n += 2;
    } else {
      ASSERT_TRUE(l.starts_with(" t") && l.ends_with("：")) << "line " << n << ": " << l;
      // This drops the leading space and the trailing full-width colon, whose UTF-8 form is longer
      // than one byte, leaving "tN".
      heading = l.substr(1, l.size() - 1 - std::string_view("：").size());
    }
  }
  // Each of the 8 × 300 messages has a distinct content line, so 2400 keys each seen once proves
  // nothing was lost or duplicated.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kMessages));
  for (const auto& [line, count] : seen) EXPECT_EQ(count, 1) << line;
}

}  // namespace
}  // namespace nuvra::logging
