/*
 * Runs the session manager against real shell processes. Start runs a command and may wait for it,
 * Output pages the kept bytes by offset, SendInput feeds standard input, Cancel ends a session
 * gracefully or by force, Close shuts the manager, and ReapOnce drops old finished sessions under
 * an injected clock. Helpers count live processes through /proc by a marker in their command line,
 * poll for an outside effect, and join every page of a session's output. Most tests close their
 * own Manager at the end.
 */
#include "shellx/sessions.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "shellx/ring.h"

namespace nuvra::shellx {
namespace {

using namespace std::chrono_literals;

// Processes whose command line holds `marker`, read from /proc.
int CountProcesses(const std::string& marker) {
  int n = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    // Only entries whose names start with a digit are processes; others such as self or sys are
    // skipped.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline");
    // cmdline holds the arguments separated by NUL bytes, so a marker inside one argument is still
    // found.
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmd.find(marker) != std::string::npos) ++n;
  }
  closedir(d);
  return n;
}

// Polls an outside process's effect for up to ten seconds: under a loaded
// sanitizer run a child takes a while to start or to go, and the wait only
// runs this long when something is wrong.
template <typename F>
bool Eventually(F f) {
  // 2000 polls of 5 ms make the ten seconds; the check after the loop covers the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

std::string ReadAll(Manager& m, const std::string& id) {
  std::string out;
  int64_t off = 0;
  for (;;) {
    // max_bytes 0 asks for the default page (32768 bytes, per the paging test), so long output
    // takes several calls. A failed read becomes the returned text, so a comparison shows the
    // error.
    auto page = m.Output(id, off, 0);
    if (!page) return "<" + page.error().message() + ">";
    out += page->Text;
    off = page->NextOffset;
    // The NextOffset of one page is where the next page starts; HasMore false ends the loop.
    if (!page->HasMore) return out;
  }
}

TEST(SessionManagerTest, DefaultIsOneManagerForEveryThread) {
  std::vector<std::shared_ptr<Manager>> got(8);
  std::vector<std::thread> threads;
  // Eight threads call Default at the same moment, so creation on first use must still hand every
  // thread the same instance.
  for (auto& g : got) threads.emplace_back([&g] { g = Default(); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g.get(), got.front().get());
}

TEST(SessionManagerTest, IdsAreRandomLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = newSessionID();
    // 4 bytes of prefix plus 12 hex digits.
    ASSERT_EQ(id.size(), 16u) << id;
    ASSERT_TRUE(id.starts_with("cmd_")) << id;
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(SessionManagerTest, WaitBounds) {
  // Each pair is an input and the expected pause. 0 takes the 10000 default, 50 and -5 rise to
  // 100, and 500000 is cut to 120000.
  const std::pair<int, int> cases[] = {{0, 10000}, {50, 100}, {-5, 100}, {100, 100},
                                       {2500, 2500}, {120000, 120000}, {500000, 120000}};
  for (auto [in, want] : cases) EXPECT_EQ(WaitMs(in), want) << in;
}

TEST(SessionManagerTest, OutputOfBothStreamsAndTheFinalStatus) {
  Manager m;
  // The 5000 ms wait lets the short command finish inside Start, so the returned snapshot already
  // holds the final status. Exit code 3 gives failed.
  auto st = m.Start("printf out; printf err >&2; exit 3", "", 5000);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Status, "failed");
  EXPECT_EQ(st->ExitCode, 3);
  EXPECT_EQ(st->Command, "printf out; printf err >&2; exit 3");
  const std::string out = ReadAll(m, st->ID);
  // Both streams land in one buffer. Only the 6-byte total and each word are checked, not their
  // order.
  EXPECT_EQ(out.size(), 6u);
  EXPECT_NE(out.find("out"), std::string::npos);
  EXPECT_NE(out.find("err"), std::string::npos);

  // Exit code 0 gives completed, and the given cwd is kept in the snapshot.
  auto ok = m.Start("true", "/", 5000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, "completed");
  EXPECT_EQ(ok->Cwd, "/");
  m.Close();
}

TEST(SessionManagerTest, TwoHundredThousandBytesPageFromTheOldestHeld) {
  Manager m;
  // 200000 bytes exceed the 131072-byte ring, so the oldest 68928 bytes are dropped.
  auto st = m.Start("head -c 200000 /dev/zero | tr '\\0' x", "", 5000);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(st->Status, "completed");
  // Offset 0 lies before anything still held. The page is marked Lost and returns all 131072 kept
  // bytes, and NextOffset 200000 is the end of the output.
  auto page = m.Output(st->ID, 0, 1 << 30);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->Lost);
  EXPECT_EQ(page->Text, std::string(131072, 'x'));
  EXPECT_EQ(page->NextOffset, 200000);
  EXPECT_FALSE(page->HasMore);
  auto small = m.Output(st->ID, 100000, 0);  // the default page
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->Lost);
  // Offset 100000 is still held, so nothing is lost. A 32768-byte default page ends at 132768,
  // short of 200000, so more remains.
  EXPECT_EQ(small->NextOffset, 100000 + 32768);
  EXPECT_TRUE(small->HasMore);
  m.Close();
}

TEST(SessionManagerTest, GBKOutputPagesKeepTheirCharacters) {
  Manager m;
  auto st = m.Start("printf '\\326\\320\\316\\304'", "", 5000);  // 中文 in GBK
  ASSERT_TRUE(st) << st.error().message();
  // Set only now: a shell started under a locale that is not installed
  // warns about it on its standard error.
  setenv("LC_ALL", "zh_CN.GBK", 1);
  // A limit of 3 bytes cuts the page at offset 2, so the first two-byte character is not split.
  // With LC_ALL set, each character comes back as three UTF-8 bytes.
  auto first = m.Output(st->ID, 0, 3);
  auto second = m.Output(st->ID, first->NextOffset, 3);
  // LC_ALL is cleared right after the two reads and before any check, so later tests start without
  // it.
  unsetenv("LC_ALL");
  EXPECT_EQ(first->Text, "\xE4\xB8\xAD");
  EXPECT_EQ(first->NextOffset, 2);
  EXPECT_TRUE(first->HasMore);
  EXPECT_EQ(second->Text, "\xE6\x96\x87");
  EXPECT_EQ(second->NextOffset, 4);
  EXPECT_FALSE(second->HasMore);
}

TEST(SessionManagerTest, RefusalsAndUnknownIds) {
  Manager m;
  // Empty and whitespace-only commands are refused before any process starts.
  for (const char* blank : {"", "   ", "\t\n"}) {
    auto st = m.Start(blank, "", 0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "command must not be empty");
  }
  // A missing cwd fails when the process starts and is reported with a start: prefix.
  auto bad = m.Start("true", "/no/such/folder", 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("start: ")) << bad.error().message();

  // Every method gives this same message for an unknown id.
  const std::string unknown =
      "COMMAND_NOT_ACCESSIBLE: command_id is unknown, expired, or belongs to another command-owner scope";
  EXPECT_EQ(m.Get("cmd_000000000000").error().message(), unknown);
  EXPECT_EQ(m.Output("cmd_000000000000", 0, 0).error().message(), unknown);
  EXPECT_EQ(m.SendInput("cmd_000000000000", "x", false).error().message(), unknown);
  EXPECT_EQ(m.Cancel("cmd_000000000000", 0, true).error().message(), unknown);

  auto old = m.Start("echo kept", "", 5000);
  ASSERT_TRUE(old);
  m.Close();
  // The second Close does nothing.
  m.Close();
  EXPECT_TRUE(m.Closed());
  auto late = m.Start("true", "", 0);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "session manager is shutting down");
  // After Close, a session's status and output can still be read.
  EXPECT_EQ(m.Get(old->ID)->Status, "completed");
  EXPECT_EQ(ReadAll(m, old->ID), "kept\n");
}

TEST(SessionManagerTest, AdmissionAtSixtyFourEvictsTheOldestFinished) {
  Manager m;
  std::vector<std::string> ids;
  // Wait 0 makes Start return while each sleep still runs, so these 64 fill the limit.
  for (int i = 0; i < 64; ++i) {
    auto st = m.Start("sleep 30", "", 0);
    ASSERT_TRUE(st) << i << ": " << st.error().message();
    ids.push_back(st->ID);
  }
  // With all 64 running there is nothing finished to evict, so the 65th is refused. The message
  // counts running and starting sessions.
  auto full = m.Start("sleep 30", "", 0);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(),
            "session limit reached (64 running, 0 starting); cancel or collect finished sessions first");

  // Two finished: the older one makes room, the newer one stays.
  // The graceful request may already end them ("cancelled"), else the force.
  ASSERT_NE(m.Cancel(ids[10], 0, true)->Status, "running");
  ASSERT_NE(m.Cancel(ids[5], 0, true)->Status, "running");
  // Eviction follows start order: ids[5] was cancelled last but started before ids[10], so it
  // goes, and the running ids[4] stays.
  auto st = m.Start("true", "", 0);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(m.Get(ids[5]));
  EXPECT_TRUE(m.Get(ids[10]));
  EXPECT_TRUE(m.Get(ids[4]));
  m.Close();
  // Close force-cancelled the sessions still running, so none reports running.
  EXPECT_NE(m.Get(ids[0])->Status, "running");
}

TEST(SessionManagerTest, SendInputReachesTheProcess) {
  Manager m;
  auto st = m.Start("cat", "", 0);
  ASSERT_TRUE(st) << st.error().message();
  // The expected text yes\nno\nraw shows that the newline is added only where the input does not
  // already end in one.
  ASSERT_TRUE(m.SendInput(st->ID, "yes", true));
  ASSERT_TRUE(m.SendInput(st->ID, "no\n", true));  // already ends the line
  ASSERT_TRUE(m.SendInput(st->ID, "raw", false));
  // Input reaches cat through a queue, so the echo is polled for rather than read once.
  EXPECT_TRUE(Eventually([&] { return ReadAll(m, st->ID) == "yes\nno\nraw"; })) << ReadAll(m, st->ID);

  auto done = m.Cancel(st->ID, 2000, false);
  ASSERT_TRUE(done);
  // cat ends on the graceful request within the 2000 ms wait, which gives cancelled.
  EXPECT_EQ(done->Status, "cancelled");
  auto refused = m.SendInput(st->ID, "late", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "COMMAND_NOT_RUNNING: command " + st->ID + " is not running (status=cancelled)");
  m.Close();
}

TEST(SessionManagerTest, InputQueueHoldsEightChunks) {
  Manager m;
  auto st = m.Start("sleep 30", "", 0);
  ASSERT_TRUE(st);
  // Each chunk is larger than a pipe holds, so the pump stays on the first
  // one it takes: eight always fit, the tenth never does.
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(m.SendInput(st->ID, chunk, false)) << i;
  (void)m.SendInput(st->ID, chunk, false);
  auto full = m.SendInput(st->ID, chunk, false);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "COMMAND_INPUT_QUEUE_FULL: command " + st->ID +
                                        " input queue is full; retry after the process consumes input");
  // A forced cancel with no wait. The status only has to have left running.
  EXPECT_NE(m.Cancel(st->ID, 0, true)->Status, "running");
}

TEST(SessionManagerTest, CancelGracefulThenForced) {
  Manager m;
  auto st = m.Start("sleep 30", "", 0);
  ASSERT_TRUE(st);
  auto c = m.Cancel(st->ID, 3000, false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Status, "cancelled");
  // A cancelled session reports exit code -1, and so does the killed one below.
  EXPECT_EQ(c->ExitCode, -1);
  auto again = m.Cancel(st->ID, 0, true);  // finished: unchanged
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, "cancelled");

  // A TERM-ignorer survives the graceful request and is then killed.
  auto stubborn = m.Start("trap '' TERM; echo ready; while :; do sleep 0.05; done", "", 0);
  ASSERT_TRUE(stubborn);
  // Waiting for ready means the trap is in place before TERM arrives.
  ASSERT_TRUE(Eventually([&] { return ReadAll(m, stubborn->ID) == "ready\n"; }));
  // Without force and with wait 0, Cancel returns at once while the process still runs.
  auto soft = m.Cancel(stubborn->ID, 0, false);
  ASSERT_TRUE(soft);
  EXPECT_EQ(soft->Status, "running");
  auto hard = m.Cancel(stubborn->ID, 200, true);
  ASSERT_TRUE(hard) << hard.error().message();
  // A session ended by force reports killed, not cancelled.
  EXPECT_EQ(hard->Status, "killed");
  EXPECT_EQ(hard->ExitCode, -1);
  m.Close();
}

TEST(SessionManagerTest, ExitedShellWithABackgroundChildIsStillCancellable) {
  // The shell exits at once; the sleep keeps the output open, so the
  // session runs on, and the cancel must still reach the sleep.
  Manager m;
  // A sleep length such as 31.012345, built from the pid, is unique to this run and still lasts
  // about 31 seconds.
  const std::string marker = "31.0" + std::to_string(::getpid());
  auto st = m.Start("sleep " + marker + " & echo started", "", 0);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return ReadAll(m, st->ID) == "started\n"; }));
  // The shell's own command line also holds the marker, so a count of one means the shell has
  // exited and only the sleep is left.
  ASSERT_TRUE(Eventually([&] { return CountProcesses(marker) == 1; }));
  EXPECT_EQ(m.Get(st->ID)->Status, "running");
  auto c = m.Cancel(st->ID, 3000, false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Status, "cancelled");
  // The cancel must end the sleep even though its parent shell is gone.
  EXPECT_TRUE(Eventually([&] { return CountProcesses(marker) == 0; }));
  m.Close();
}

TEST(SessionManagerTest, CloseRacingStartLeavesNoProcess) {
  const std::string marker = "32.0" + std::to_string(::getpid());
  // Close comes 0, 3, 6, 9 and then 12 ms after the starters are released, so it falls at
  // different points among the 24 starts.
  for (int round = 0; round < 5; ++round) {
    Manager m;
    std::atomic<bool> go{false};
    std::vector<std::thread> starters;
    std::vector<std::vector<std::string>> ids(4);
    for (int t = 0; t < 4; ++t) {
      starters.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 6; ++i) {
          auto st = m.Start("sleep " + marker, "", 0);
          if (st) {
            ids[t].push_back(st->ID);
          } else {
            // A Start that loses the race to Close must fail with the shutdown message and no
            // other error.
            EXPECT_EQ(st.error().message(), "session manager is shutting down");
          }
        }
      });
    }
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
    m.Close();
    for (auto& t : starters) t.join();
    for (const auto& list : ids) {
      // Every Start that succeeded must have been ended by Close.
      for (const auto& id : list) EXPECT_NE(m.Get(id)->Status, "running") << id;
    }
    // No process carrying the marker may be left, not even one started by a Start that ran
    // alongside Close.
    EXPECT_TRUE(Eventually([&] { return CountProcesses(marker) == 0; })) << round;
  }
}

TEST(SessionManagerTest, ReaperRemovesSessionsFinishedOverTwoHoursAgo) {
  std::mutex mu;
  auto now = std::chrono::system_clock::now();
  ManagerOptions opts;
  // The clock is read under its own mutex because advance changes it while the manager may be
  // reading it.
  opts.now = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return now;
  };
  Manager m(opts);
  auto advance = [&](std::chrono::minutes d) {
    std::lock_guard<std::mutex> lock(mu);
    now += d;
  };
  auto old = m.Start("true", "", 5000);
  ASSERT_TRUE(old);
  ASSERT_EQ(old->Status, "completed");
  // old finished at the starting time; newer finishes 60 minutes later.
  advance(60min);
  auto newer = m.Start("true", "", 5000);
  ASSERT_TRUE(newer);
  auto running = m.Start("sleep 30", "", 0);
  ASSERT_TRUE(running);
  advance(65min);  // old: 2 h 5 min; newer: 1 h 5 min
  EXPECT_TRUE(m.ReapOnce());
  EXPECT_EQ(m.Get(old->ID).error().message(),
            "COMMAND_NOT_ACCESSIBLE: command_id is unknown, expired, or belongs to another command-owner scope");
  EXPECT_TRUE(m.Get(newer->ID));
  // 600 more minutes put every finished session past the ttl, yet the running sleep is kept.
  advance(600min);
  EXPECT_TRUE(m.ReapOnce());
  EXPECT_TRUE(m.Get(running->ID));  // never while running
  m.Close();
  // Once the manager is closed, the pass returns false, which ends the reaper loop.
  EXPECT_FALSE(m.ReapOnce());
}

}  // namespace
}  // namespace nuvra::shellx
