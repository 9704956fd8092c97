/*
 * Exercises the call monitor against a manual clock that serves as both its time source and its
 * scheduler, so held finishes and statistics writes run only when a test moves that clock. The
 * fixture builds a Monitor whose failed-call lines land in a guarded vector and whose file days
 * come from UTC. Each test starts, annotates and finishes calls, then reads back records,
 * per-tool, per-workspace and summary counters, the failed-call files and the statistics file.
 * File faults are injected through a scoped hook on file operations. Standalone tests cover the
 * record arena, text cutting, error trimming, the default logger route and the process monitor.
 */
#include "monitor/monitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/test_util.h"
#include "base/strings.h"
#include "logging/logging.h"
#include "monitor/redact.h"
#include "monitor/test_support.h"

namespace nuvra::monitor {
namespace {

namespace bj = boost::json;
namespace files = base::files;
using base::testing::TempDir;
using testing::ManualTime;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every fixture clock starts at kNoon, so record timestamps and the lastCallTime values in
// expected JSON equal it.
constexpr std::int64_t kNoon = 1772366400000;          // 2026-03-01 12:00:00 UTC
// Sits three seconds before the UTC day changes, so a finish held for 3.5 s after a start here is
// applied on the next day.
constexpr std::int64_t kBeforeMidnight = 1772409597000;  // 2026-03-01 23:59:57 UTC

// Names failed-call files by the UTC date rather than the local one, so expected file names do not
// depend on the machine's time zone.
std::string UtcDay(std::int64_t ms) {
  time_t s = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  // gmtime_r fills the caller's struct, so finishes applied concurrently on the clock thread
  // cannot overwrite each other's result.
  gmtime_r(&s, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// Each test gets a fresh clock at kNoon and a monitor built on it; tests that need another clock
// call Make again.
class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() : time(std::make_shared<ManualTime>(kNoon)) { Make(); }
  // The monitor goes first: its destructor may still write the statistics file and call the log
  // callback, which uses lines and log_mu.
  ~MonitorTest() override { mon.reset(); }

  // Destroys any previous monitor before building the new one, so two monitors never work on the
  // same sink folder at once.
  void Make() {
    mon.reset();
    Monitor::Options o;
    // Captures the shared clock by value, so a monitor keeps its own clock alive even after a test
    // points the fixture at a new one.
    o.now = [t = time] { return t->Now(); };
    o.day = UtcDay;
    o.scheduler = time;
    // Finishes can be applied on the clock thread in the concurrent test, so appending to the line
    // list takes the mutex.
    o.log = [this](const std::string& line) {
      std::lock_guard lock(log_mu);
      lines.push_back(line);
    };
    mon = std::make_unique<Monitor>(std::move(o));
  }

  // Every call carries the same name; a non-empty workspace adds the workspaceId member, which the
  // per-workspace counters are keyed on.
  static bj::object Params(std::string_view workspace = "") {
    bj::object p;
    p["name"] = "read";
    if (!workspace.empty()) p["workspaceId"] = workspace;
    return p;
  }

  // Searches a copy of the retained window; an id that has left it fails the test and yields an
  // empty record.
  CallLog Log(std::int64_t id) {
    for (auto& l : mon->GetLogs())
      if (l.ID == id) return l;
    ADD_FAILURE() << "no record " << id;
    return {};
  }

  // operator[] on the returned copy yields all-zero counters for a tool never counted, so
  // comparisons need no existence check.
  ToolStats Tool(const std::string& key) { return mon->GetToolCallStats().second[key]; }

  std::string Read(const std::string& path) { return files::ReadFile(path).value_or("<none>"); }

  TempDir dir;  // outlives the monitor, whose destructor may still write there
  std::shared_ptr<ManualTime> time;
  std::mutex log_mu;
  std::vector<std::string> lines;
  std::unique_ptr<Monitor> mon;
};

TEST_F(MonitorTest, EarlyFinishIsHeldUntilThreeAndAHalfSecondsAfterStart) {
  // A fresh monitor's first id is 1, and a call without a tool key still takes the next id.
  auto id = mon->StartCall("tools/call", Params(), "read");
  EXPECT_EQ(id, 1);
  EXPECT_EQ(mon->StartCall("tools/list", Params(), ""), 2);
  time->Advance(200);
  // Finished 200 ms in, so due at kNoon+3500; the record stays pending although its Duration
  // already reads 200.
  mon->CompleteCall(id, "success");

  auto rec = Log(id);
  EXPECT_EQ(rec.Status, kPending);
  EXPECT_EQ(rec.Duration, 200);
  // While the finish is held, the tool counts the call as pending: Total 1, Pending 1, no success
  // or error yet.
  EXPECT_EQ(Tool("read"), (ToolStats{1, 1, 0, 0, kNoon}));

  // One millisecond before the due time nothing changes; at exactly kNoon+3500 the held finish is
  // applied and moves the tool's count from Pending to Success.
  time->AdvanceTo(kNoon + 3499);
  EXPECT_EQ(Log(id).Status, kPending);
  time->AdvanceTo(kNoon + 3500);
  rec = Log(id);
  EXPECT_EQ(rec.Status, kSuccess);
  EXPECT_EQ(rec.Result, "success");
  EXPECT_EQ(rec.Duration, 200);
  EXPECT_EQ(Tool("read"), (ToolStats{1, 0, 1, 0, kNoon}));
  // Only one timer task was scheduled for the held finish, under the label "monitor-finish".
  EXPECT_EQ(time->labels_, std::vector<std::string>{"monitor-finish"});
}

TEST_F(MonitorTest, HeldFinishesRunByTheirOwnDueTimes) {
  auto a = mon->StartCall("a", Params(), "");
  time->Advance(1000);
  auto b = mon->StartCall("b", Params(), "");
  auto c = mon->StartCall("c", Params(), "");
  time->Advance(100);
  // b and c started at kNoon+1000, so both fall due at kNoon+4500 and queue in arrival order.
  mon->CompleteCall(b, "success");  // due at 4500
  mon->CompleteCall(c, "success");  // due at 4500 as well
  time->Advance(100);
  // a started at kNoon, so it falls due at kNoon+3500, before the two already queued; it arrives
  // out of order and must still run first.
  mon->CompleteCall(a, "success");  // due at 3500: earlier than the first
  time->AdvanceTo(kNoon + 3500);
  EXPECT_EQ(Log(a).Status, kSuccess);
  EXPECT_EQ(Log(b).Status, kPending);
  time->AdvanceTo(kNoon + 4499);
  EXPECT_EQ(Log(c).Status, kPending);
  time->AdvanceTo(kNoon + 4500);
  EXPECT_EQ(Log(b).Status, kSuccess);
  EXPECT_EQ(Log(c).Status, kSuccess);
  // Durations run from each start to its first finish: a 1200 ms, b 100 ms.
  EXPECT_EQ(Log(a).Duration, 1200);
  EXPECT_EQ(Log(b).Duration, 100);
  // Once every held finish has run, no timer task remains queued in the clock.
  EXPECT_EQ(time->Queued(), 0u);
}

// Held finishes are applied in the order of their due times, ties by id,
// whatever order they came in: the failed-call lines show that order. The
// clock steps back once, so later calls fall due earlier.
TEST_F(MonitorTest, HeldFinishesApplyInDueOrderWhateverOrderTheyCome) {
  mon->EnableErrorSink(dir.path());
  // Each call's start plus the hold, paired with its id, so sorting gives the (due, id) order the
  // lines must follow.
  std::vector<std::pair<std::int64_t, std::int64_t>> due_id;  // (due, id)
  auto start = [&] {
    const auto id = mon->StartCall("t", Params(), "t");
    due_id.emplace_back(time->Now() + kHoldMillis, id);
    return id;
  };
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(start());  // the same start time
  time->Advance(10);
  for (int i = 0; i < 3; ++i) ids.push_back(start());
  // The clock goes 500 ms back before noon, so the next three calls fall due at kNoon+3000, ahead
  // of the seven started earlier.
  time->AdvanceTo(kNoon - 500);  // the wall clock steps back
  for (int i = 0; i < 3; ++i) ids.push_back(start());
  time->AdvanceTo(kNoon + 20);
  for (int i = 0; i < 2; ++i) ids.push_back(start());
  // Finished in an order that is neither the ids' nor the due times'.
  for (std::size_t k : {1, 0, 3, 2, 6, 4, 5, 9, 7, 8, 10, 11}) mon->FailCall(ids[k], "no");
  // Twice the hold passes every due time, so all twelve lines have been written.
  time->Advance(2 * kHoldMillis);
  std::sort(due_id.begin(), due_id.end());
  std::vector<std::string> want;
  for (const auto& [due, id] : due_id) want.push_back(fmt::format("[call] #{} t failed in", id));
  std::vector<std::string> got;
  {
    std::lock_guard lock(log_mu);
    // Keeps each line only up to " failed in", dropping the duration, which differs between calls.
    for (const auto& l : lines) got.push_back(l.substr(0, l.find(" failed in") + 10));
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(Tool("t").Error, 12);
}

// Thousands of held finishes at a time, taken as they fall due while more
// come: the queue grows, wraps around and gives memory back, and still
// settles each once, in order, none early.
TEST_F(MonitorTest, ManyHeldFinishesSettleOnceInOrder) {
  mon->EnableErrorSink(dir.path());
  std::int64_t last = 0;
  auto call = [&] {
    last = mon->StartCall("t", Params(), "t");
    mon->FailCall(last, "no");
  };
  // 3000 calls over 1500 ms, each failed right away and held; the first falls due only 3500 ms
  // after its start.
  for (int i = 0; i < 3000; ++i) {  // two a millisecond: none due yet
    call();
    if (i % 2 == 1) time->Advance(1);
  }
  // New held finishes keep arriving while older ones fall due as the clock moves, so the queue
  // grows and drains at the same time.
  for (int i = 0; i < 6000; ++i) {  // one a millisecond, as many falling due
    call();
    time->Advance(1);
    if (i % 1000 == 0) {
      // The newest call is always within its hold, so its record must still read pending.
      ASSERT_EQ(Log(last).Status, kPending);
    }
  }
  // The last Advance left the clock one millisecond past the final start.
  const std::int64_t last_start = time->Now() - 1;
  // All but those started less than 3.5 s ago.
  EXPECT_EQ(Tool("t"), (ToolStats{9000, kHoldMillis - 1, 0, 9000 - (kHoldMillis - 1), last_start}));
  time->Advance(2 * kHoldMillis);
  EXPECT_EQ(Tool("t"), (ToolStats{9000, 0, 0, 9000, last_start}));
  // The summary's Total counts all 9000 starts, but its status counts cover only the 1000 retained
  // records, all failed.
  EXPECT_EQ(mon->GetSummary(), (Summary{9000, 0, 1000, 0}));
  // Only the retained records had lines, each once, in the order they fell due.
  std::vector<std::string> want;
  // Every call failed right after its start, hence "0ms"; calls whose records left the window
  // produced no line, so only the newest 1000 ids appear, each once.
  for (std::int64_t id = last - 999; id <= last; ++id) want.push_back(fmt::format("[call] #{} t failed in 0ms: no", id));
  std::lock_guard lock(log_mu);
  EXPECT_EQ(lines, want);
  EXPECT_EQ(time->Queued(), 0u);
}

TEST_F(MonitorTest, LateFinishAppliesAtOnce) {
  auto id = mon->StartCall("tools/call", Params(), "read");
  time->Advance(5000);
  // Finished 5000 ms after its start, past the hold, so the finish is applied on the spot and
  // nothing is queued.
  mon->CompleteCall(id, "HTTP 200");
  auto rec = Log(id);
  EXPECT_EQ(rec.Status, kSuccess);
  EXPECT_EQ(rec.Result, "HTTP 200");
  EXPECT_EQ(rec.Duration, 5000);
  EXPECT_EQ(time->Queued(), 0u);
}

TEST_F(MonitorTest, FirstFinishWinsWhileHeldAndAfterApplied) {
  // The wrapper fails at 1 s, the middleware completes at 1.1 s.
  auto a = mon->StartCall("tools/call", Params("ws"), "edit");
  time->Advance(1000);
  mon->FailCall(a, "boom");
  time->Advance(100);
  // The completion 100 ms later loses to the held failure: status error, no result text, Duration
  // 1000.
  mon->CompleteCall(a, "HTTP 200");
  time->AdvanceTo(kNoon + 4000);
  EXPECT_EQ(Log(a).Status, kError);
  EXPECT_EQ(Log(a).Error, "boom");
  EXPECT_EQ(Log(a).Result, "");
  EXPECT_EQ(Log(a).Duration, 1000);
  EXPECT_EQ(Tool("edit"), (ToolStats{1, 0, 0, 1, kNoon}));

  // Finished twice after the hold: the first status stays, counted once.
  auto b = mon->StartCall("tools/call", Params("ws"), "edit");
  time->Advance(4000);
  // Applied at once since the hold has passed; the failure and completion that follow change
  // neither the record nor the counters.
  mon->CompleteCall(b, "success");
  mon->FailCall(b, "late");
  mon->CompleteCall(b, "again");
  EXPECT_EQ(Log(b).Status, kSuccess);
  EXPECT_EQ(Log(b).Result, "success");
  EXPECT_EQ(Tool("edit").Success, 1);
  EXPECT_EQ(Tool("edit").Error, 1);
  // Both calls of workspace ws were counted, one failed and one succeeded.
  EXPECT_EQ(mon->WorkspaceCallStatsSnapshot()["ws"].Total, 2);

  // Unknown ids change nothing.
  mon->CompleteCall(999, "x");
  mon->FailCall(0, "x");
  // Two calls started, one success, one error, none pending; the unknown ids 999 and 0 added
  // nothing.
  EXPECT_EQ(mon->GetSummary(), (Summary{2, 1, 1, 0}));
}

TEST_F(MonitorTest, RecordPushedOutOfTheWindowSettlesOnlyItsTool) {
  mon->EnableErrorSink(dir.path());
  auto old = mon->StartCall("tools/call", Params("ws"), "read");
  auto held = mon->StartCall("tools/call", Params("ws"), "read");
  // The failure of the second call is held; its record then leaves the window, yet the held finish
  // still settles its tool.
  mon->FailCall(held, "boom");  // held, then its record leaves too
  // 1000 calls without a tool key push out ids 1 and 2, leaving ids 3 to 1002.
  for (std::size_t i = 0; i < kMaxLogs; ++i) mon->StartCall("tools/call", Params(), "");
  ASSERT_EQ(mon->GetLogs().front().ID, 3);

  time->Advance(3000);
  mon->FailCall(old, "gone");  // its record is gone: settled at once
  // The old call moves from pending to error straight away; the held call still counts as pending.
  EXPECT_EQ(Tool("read"), (ToolStats{2, 1, 0, 1, kNoon}));
  // Ignored: the held failure was this call's first finish.
  mon->CompleteCall(held, "HTTP 200");  // the held failure still stands
  EXPECT_EQ(Tool("read"), (ToolStats{2, 1, 0, 1, kNoon}));
  // At kNoon+4000 the failure held until kNoon+3500 settles the second call.
  time->Advance(1000);
  EXPECT_EQ(Tool("read"), (ToolStats{2, 0, 0, 2, kNoon}));
  mon->FailCall(old, "twice");
  EXPECT_EQ(Tool("read"), (ToolStats{2, 0, 0, 2, kNoon}));

  // Calls whose records left the window reach neither the workspace counters, the failed-call log
  // nor any file in the sink folder.
  EXPECT_TRUE(mon->WorkspaceCallStatsSnapshot().empty());
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(dir.List(), std::vector<std::string>{});
}

TEST_F(MonitorTest, SummaryCountsAllCallsAndRecentLogsTakeTheNewest) {
  for (int i = 0; i < 1005; ++i) {
    auto id = mon->StartCall("c", Params(), "");
    // Calls with i % 3 == 2 are never finished and stay pending; the rest split between success
    // and failure.
    if (i % 3 == 0) mon->CompleteCall(id, "success");
    if (i % 3 == 1) mon->FailCall(id, "e");
    time->Advance(1);
  }
  // Ten seconds pass every held finish's due time.
  time->Advance(10000);
  auto s = mon->GetSummary();
  EXPECT_EQ(s.Total, 1005);
  EXPECT_EQ(s.Success + s.Error + s.Pending, 1000);
  // Retained ids 6 to 1005 are calls 5 to 1004: 333 completed (i % 3 == 0), 333 failed and 334
  // still pending.
  EXPECT_EQ(s, (Summary{1005, 333, 333, 334}));

  EXPECT_EQ(mon->GetLogs().size(), kMaxLogs);
  // Zero, negative, exactly-the-size and oversized counts all return the whole window.
  for (int n : {0, -1, 1000, 2000}) EXPECT_EQ(mon->GetRecentLogs(n).size(), kMaxLogs) << n;
  auto three = mon->GetRecentLogs(3);
  ASSERT_EQ(three.size(), 3u);
  // The newest three, oldest first: ids 1003 to 1005.
  EXPECT_EQ(three[0].ID, 1003);
  EXPECT_EQ(three[2].ID, 1005);
}

TEST_F(MonitorTest, FailedCallIsAppendedAndLoggedWithItsErrorCut) {
  mon->EnableErrorSink(dir.Sub("logs"));
  bj::object p = Params("ws-1");
  p["arguments"] = bj::object{{"path", "<a&b>.txt"}};
  auto id = mon->StartCall("tools/call", std::move(p), "read");
  time->Advance(4000);
  std::string cjk;
  for (int i = 0; i < 301; ++i) cjk += "错";
  // 301 three-byte characters wrapped in spaces and a newline: the log line trims them and cuts to
  // 300 characters plus "…", while the file keeps the error text as given.
  mon->FailCall(id, "  " + cjk + "\n");

  std::string cut;
  for (int i = 0; i < 300; ++i) cut += "错";
  EXPECT_THAT(lines, ElementsAre("[call] #1 tools/call failed in 4000ms: " + cut + "…"));

  const std::string file = dir.Sub("logs/calls-20260301.jsonl");
  // Parameter keys appear sorted (arguments, name, workspaceId), and the empty result member is
  // left out.
  EXPECT_EQ(Read(file), R"({"id":1,"timestamp":1772366400000,"tool":"tools/call","params":{"arguments":)"
                        R"({"path":"\u003ca\u0026b\u003e.txt"},"name":"read","workspaceId":"ws-1"},)"
                        R"("status":"error","error":"  )" + cjk + R"(\n","duration":4000})" "\n");
  // The failed-call file is created readable and writable by its owner only.
  EXPECT_EQ(files::Stat(file)->mode & 0777, 0600u);

  // Exactly 300 characters are logged whole; a second failure appends.
  auto id2 = mon->StartCall("tools/call", Params(), "");
  // A finish exactly 3500 ms after the start is not held but applied at once.
  time->Advance(3500);
  mon->FailCall(id2, cut);
  EXPECT_EQ(lines.back(), "[call] #2 tools/call failed in 3500ms: " + cut);
  auto text = Read(file);
  // Two failures on the same day append two lines to one file.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

  // Successes are neither written nor logged.
  auto id3 = mon->StartCall("tools/call", Params(), "");
  time->Advance(3500);
  mon->CompleteCall(id3, "success");
  // A success writes no line and leaves the file as it was.
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(Read(file), text);
}

TEST_F(MonitorTest, NoSinkMeansNoFileAndNoLogLine) {
  auto id = mon->StartCall("tools/call", Params("ws"), "read");
  time->Advance(4000);
  mon->FailCall(id, "boom");
  time->Advance(2000);
  // With no sink folder, Flush has nothing to write; the workspace counters are still kept in
  // memory.
  mon->Flush();
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(dir.List(), std::vector<std::string>{});
  EXPECT_EQ(mon->WorkspaceCallStatsSnapshot()["ws"].Error, 1);
}

TEST_F(MonitorTest, FailureAppliedAfterMidnightGoesToTheNewDaysFile) {
  time->AdvanceTo(kBeforeMidnight - 10000);  // 23:59:47
  // The sink is set before any call, so the first failure creates the earlier day's file.
  mon->EnableErrorSink(dir.path());
  auto before = mon->StartCall("before", Params(), "");
  time->Advance(5000);
  mon->FailCall(before, "e1");  // 23:59:52, applied at once
  time->AdvanceTo(kBeforeMidnight);
  auto id = mon->StartCall("across", Params(), "");  // 23:59:57
  time->Advance(1000);
  mon->FailCall(id, "e2");  // 23:59:58, held until 00:00:00.500
  // The second failure is still held, so only the earlier day's file exists.
  EXPECT_THAT(dir.List(), ElementsAre("calls-20260301.jsonl"));
  // Passes the due time; the failure is applied after the day changed and goes to the file named
  // by the time it is applied, not by its call's start.
  time->Advance(3000);

  EXPECT_THAT(dir.List(), ElementsAre("calls-20260301.jsonl", "calls-20260302.jsonl"));
  EXPECT_THAT(Read(dir.Sub("calls-20260301.jsonl")), HasSubstr("\"error\":\"e1\""));
  EXPECT_THAT(Read(dir.Sub("calls-20260301.jsonl")), ::testing::Not(HasSubstr("e2")));
  EXPECT_THAT(Read(dir.Sub("calls-20260302.jsonl")), HasSubstr("\"error\":\"e2\""));
}

TEST_F(MonitorTest, UnwritableFailureFileStillLogsAndIsRetried) {
  mon->EnableErrorSink(dir.path());
  {
    files::ScopedFaultHook hook([](files::Op op, const std::string& p) {
      // While the hook is in scope, every open of a failed-call file fails with EACCES.
      return op == files::Op::Open && p.find("calls-") != std::string::npos ? EACCES : 0;
    });
    auto id = mon->StartCall("a", Params(), "");
    time->Advance(4000);
    mon->FailCall(id, "first");
  }
  // The append failed, yet the log line was still emitted.
  EXPECT_EQ(lines.size(), 1u);
  auto id = mon->StartCall("b", Params(), "");
  time->Advance(4000);
  // With the hook gone, the next failure opens the file anew and appends; the earlier record is
  // not written after the fact.
  mon->FailCall(id, "second");
  EXPECT_EQ(lines.size(), 2u);
  auto text = Read(dir.Sub("calls-20260301.jsonl"));
  EXPECT_THAT(text, HasSubstr("second"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("first")));
}

TEST_F(MonitorTest, WorkspaceCountersAreWrittenCoalescedAndAtFlush) {
  const std::string stats = dir.Sub("logs/workspace-call-stats.json");
  mon->EnableErrorSink(dir.Sub("logs"));
  int writes = 0;
  files::ScopedFaultHook hook([&](files::Op op, const std::string& p) {
    // Counts renames of the statistics file, one per completed atomic write.
    writes += op == files::Op::Rename && p.find("workspace-call-stats") != std::string::npos;
    return 0;
  });
  for (int i = 0; i < 5; ++i) {
    // Calls alternate between workspaces a (i = 0, 2, 4) and b (i = 1, 3); each finishes 3600 ms
    // after its start, so it is applied at once.
    auto id = mon->StartCall("tools/call", Params(i % 2 ? "b" : "a"), "");
    time->Advance(3600);
    if (i == 4) {
      mon->FailCall(id, "x");
    } else {
      mon->CompleteCall(id, "success");
    }
  }
  auto none = mon->StartCall("tools/call", Params(), "");  // no workspace: not counted
  time->Advance(3600);
  mon->CompleteCall(none, "success");
  // Five finishes in 18 s: one write per second at most.
  EXPECT_LE(writes, 5);
  // A second later the last coalesced write has run.
  time->Advance(1000);
  // a's latest call, i = 4, started four steps of 3600 ms after kNoon; b's latest, i = 3, started
  // three steps after.
  const std::int64_t last_a = kNoon + 4 * 3600;
  // a has three calls, two successes and the failure of i = 4; b has two successes. Keys come in
  // ascending order with lower-camel member names.
  EXPECT_EQ(Read(stats), R"({"a":{"total":3,"success":2,"error":1,"lastCallTime":)" + std::to_string(last_a) +
                             R"(},"b":{"total":2,"success":2,"error":0,"lastCallTime":)" +
                             std::to_string(kNoon + 3 * 3600) + "}}");
  // The statistics file is readable and writable by its owner only.
  EXPECT_EQ(files::Stat(stats)->mode & 0777, 0600u);

  // Many finishes within one second: a single write, due a second later.
  writes = 0;
  for (int i = 0; i < 20; ++i) {
    auto id = mon->StartCall("tools/call", Params("a"), "");
    // All twenty started and finished at one instant, so they fall due together and their counts
    // reach the file in one write a second after being applied.
    mon->CompleteCall(id, "success");  // held
  }
  time->Advance(3500);
  EXPECT_EQ(writes, 0);
  time->Advance(1000);
  EXPECT_EQ(writes, 1);
  // a's total: the earlier 3 plus these 20 make 23.
  EXPECT_THAT(Read(stats), HasSubstr(R"("a":{"total":23,)"));

  // Flush writes what is pending at once (shutdown), and nothing when clean.
  auto id = mon->StartCall("tools/call", Params("b"), "");
  time->Advance(4000);
  mon->CompleteCall(id, "success");
  // Flush writes the changed counters now instead of waiting for the coalesced write.
  mon->Flush();
  EXPECT_EQ(writes, 2);
  EXPECT_THAT(Read(stats), HasSubstr(R"("b":{"total":3,)"));
  // Nothing changed since, so neither this Flush nor the passing time adds a write.
  mon->Flush();
  time->Advance(2000);
  EXPECT_EQ(writes, 2);
}

TEST_F(MonitorTest, StatisticsFileIsTakenUpAndSurvivesFailedWrites) {
  const std::string stats = dir.Sub("workspace-call-stats.json");
  // Counts made before the sink is set are replaced by the file's.
  auto early = mon->StartCall("c", Params("x"), "");
  time->Advance(4000);
  // Counted for workspace x before any sink folder is set.
  mon->CompleteCall(early, "success");
  ASSERT_TRUE(files::WriteFile(stats, R"({"a":{"total":7,"success":5,"error":2,"lastCallTime":9}})"));
  // Taking up the file replaces the in-memory counters wholesale: x is gone and a comes from the
  // file.
  mon->EnableErrorSink(dir.path());
  EXPECT_EQ(mon->WorkspaceCallStatsSnapshot(),
            (std::map<std::string, WorkspaceCallStats>{{"a", WorkspaceCallStats{7, 5, 2, 9}}}));

  // A write that fails keeps the old file whole and is tried again later.
  {
    files::ScopedFaultHook hook([](files::Op op, const std::string& p) {
      // While the hook is in scope, every write to the statistics file fails with ENOSPC.
      return op == files::Op::Write && p.find("workspace-call-stats") != std::string::npos ? ENOSPC : 0;
    });
    auto id = mon->StartCall("c", Params("a"), "");
    time->Advance(4000);
    mon->CompleteCall(id, "success");
    time->Advance(1000);
    // A second after the finish the coalesced write has been tried and failed, and the file still
    // holds its previous content whole.
    EXPECT_EQ(Read(stats), R"({"a":{"total":7,"success":5,"error":2,"lastCallTime":9}})");
  }
  // The counters stayed marked as changed, so Flush writes them: a now has 8 calls, 6 of them
  // successes.
  mon->Flush();
  EXPECT_THAT(Read(stats), HasSubstr(R"("a":{"total":8,"success":6,)"));
  // Only the statistics file remains in the folder after the failed and the successful write.
  EXPECT_EQ(dir.List(), std::vector<std::string>{"workspace-call-stats.json"});

  // A corrupt file leaves the counters as they are; the next finish of a
  // workspace rewrites it with the counters.
  for (const char* bad : {"{\"a\":", "[1,2]", "null", "{\"a\":{\"total\":\"x\"}}"}) {
    ASSERT_TRUE(files::WriteFile(stats, bad));
    // A fresh clock at kNoon and a fresh monitor, so the counters come from the file alone and the
    // new lastCallTime reads kNoon.
    time = std::make_shared<ManualTime>(kNoon);
    Make();
    mon->EnableErrorSink(dir.path());
    // Truncated JSON, an array, null and a member of the wrong type all leave the counters empty.
    EXPECT_TRUE(mon->WorkspaceCallStatsSnapshot().empty()) << bad;
    auto id = mon->StartCall("c", Params("n"), "");
    time->Advance(4000);
    mon->CompleteCall(id, "success");
    time->Advance(1000);
    // The rewrite holds only n: nothing of the corrupt content survives.
    EXPECT_EQ(Read(stats), R"({"n":{"total":1,"success":1,"error":0,"lastCallTime":1772366400000}})") << bad;
  }
}

TEST_F(MonitorTest, AttachMetaMergesIntoRetainedRecordsAndCopiesAreIndependent) {
  auto id = mon->StartCall("tools/call", Params(), "");
  // The attached "name" replaces the "read" set by Params.
  mon->AttachMeta(id, bj::object{{"resolved", "/w/a.txt"}, {"name", "edit"}});
  time->Advance(4000);
  mon->CompleteCall(id, "success");
  mon->AttachMeta(id, bj::object{{"httpStatus", 200}});  // finished records too
  // An id never given out is ignored.
  mon->AttachMeta(42, bj::object{{"x", 1}});

  auto copy = mon->GetLogs();
  ASSERT_EQ(copy.size(), 1u);
  // The parameter keys come out sorted, with the attached status merged in.
  EXPECT_EQ(base::json::Write(ToJSON(copy[0])),
            R"({"id":1,"timestamp":1772366400000,"tool":"tools/call","params":)"
            R"({"httpStatus":200,"name":"edit","resolved":"/w/a.txt"},"status":"success","result":"success",)"
            R"("duration":4000})");
  // Editing the handed-out copy leaves the monitor's record untouched.
  copy[0].Params["name"] = "mine";
  EXPECT_EQ(mon->GetLogs()[0].Params.at("name"), "edit");
}

// The middleware's status and size end as the same record as the general
// table would leave: on open and finished records, over an existing value,
// for records cut to size, and not at all for ids that left the window.
TEST_F(MonitorTest, HttpStatusIsAttachedAsMetaWouldBe) {
  // Builds one record either through AttachHttpStatus or through AttachMeta, optionally with three
  // arguments at the per-text cap, a completion whose result is at the cap, and a second round
  // that overwrites both numbers; returns its JSON without id and timestamp, which differ between
  // the two records compared.
  const auto record = [&](bool fast, bool big, bool finish, bool again) {
    bj::object p = Params();
    // With the result at the cap too, these texts alone reach kMaxRecordBytes, so the record must
    // be fitted after the status is attached.
    if (big) p["arguments"] = bj::object{{"a", std::string(kMaxStoredString, 'a')},
                                         {"b", std::string(kMaxStoredString, 'b')},
                                         {"c", std::string(kMaxStoredString, 'c')}};
    auto id = mon->StartCall("tools/call", std::move(p), "t");
    if (finish) {
      time->Advance(4000);
      mon->CompleteCall(id, std::string(kMaxStoredString, 'r'));
    }
    for (int round = 0; round < (again ? 2 : 1); ++round) {
      if (fast)
        mon->AttachHttpStatus(id, 200 + round, 1234567 + round);
      else
        mon->AttachMeta(id, bj::object{{"httpStatus", 200 + round}, {"respBytes", 1234567 + round}});
    }
    auto logs = mon->GetRecentLogs(1);
    bj::value v = ToJSON(logs.at(0));
    v.get_object().erase("id");
    v.get_object().erase("timestamp");
    return base::json::Write(v);
  };
  for (bool big : {false, true})
    for (bool finish : {false, true})
      for (bool again : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "big " << big << " finished " << finish << " twice " << again);
        const std::string want = record(false, big, finish, again);
        // Both routes must leave identical JSON in all eight combinations.
        EXPECT_EQ(record(true, big, finish, again), want);
        // Fitting never drops the status: "httpStatus" of 200 or 201 is still present.
        EXPECT_NE(want.find("\"httpStatus\":20"), std::string::npos);
      }
  const auto before = mon->GetLogs();
  // One past the newest id and id 0 are not retained records, so attaching to them changes no
  // record's parameters.
  mon->AttachHttpStatus(before.back().ID + 1, 500, 1);
  mon->AttachHttpStatus(0, 500, 1);
  const auto after = mon->GetLogs();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].Params, before[i].Params);
}

TEST_F(MonitorTest, StoredArgumentsAreRedactedAndCut) {
  mon->EnableErrorSink(dir.path());
  bj::object args{{"api_key", "k-123"},
                  {"command", "curl -H 'Authorization: Bearer tok123' https://bob:pw@h/"},
                  {"content", std::string(10 * 1024 * 1024, 'x')}};
  bj::object p = Params();
  p["arguments"] = std::move(args);
  auto id = mon->StartCall("tools/call", std::move(p), "write");
  // Attached meta goes through the same redaction.
  mon->AttachMeta(id, bj::object{{"cookie", "sid=1"}});
  time->Advance(4000);
  mon->FailCall(id, "boom");

  const auto logs = mon->GetLogs();
  const auto& a = logs.at(0).Params.at("arguments").as_object();
  EXPECT_EQ(a.at("api_key"), "[REDACTED]");
  EXPECT_EQ(a.at("command"), "curl -H 'Authorization: Bearer [REDACTED]' https://bob:[REDACTED]@h/");
  EXPECT_EQ(a.at("content"), bj::value(std::string(kMaxStoredString, 'x') + "…[cut: 10485760 bytes]"));
  EXPECT_EQ(logs.at(0).Params.at("cookie"), "[REDACTED]");

  auto line = Read(dir.Sub("calls-20260301.jsonl"));
  EXPECT_THAT(line, ::testing::Not(HasSubstr("k-123")));
  EXPECT_THAT(line, ::testing::Not(HasSubstr("tok123")));
  EXPECT_THAT(line, ::testing::Not(HasSubstr(":pw@")));
  // The written line stays under twice the per-text cap, so the 10 MiB text never reached the
  // file.
  EXPECT_LT(line.size(), 2 * kMaxStoredString);
}

// A record whose parameters come built on an arena ends as the same record
// as one without, however much redaction and cutting change, and the copies
// handed out outlive the record and its arena.
TEST_F(MonitorTest, RecordsOnAnArenaEndAsRecordsWithout) {
  // n members of 40-byte texts; at 3000 their JSON is far past kMaxRecordBytes, so the record must
  // be fitted.
  auto keys = [](std::size_t n) {
    bj::object o;
    for (std::size_t i = 0; i < n; ++i) o["k" + std::to_string(i)] = std::string(40, 'v');
    return o;
  };
  const std::vector<std::pair<std::string, bj::object>> cases = {
      {"small", Params("ws-1")},
      {"secrets and a long text",
       bj::object{{"name", "write"},
                  {"arguments", bj::object{{"api_key", "k-123"}, {"content", std::string(1 << 20, 'x')}}}}},
      {"too many members", bj::object{{"name", "edit"}, {"arguments", keys(3000)}}},
      {"nested", bj::object{{"arguments", bj::object{{"list", bj::array{1, "two", bj::object{{"token", "t"}}}}}}}},
  };
  // Clears the id, the only member that differs between the two records, before serializing.
  const auto normal = [](CallLog log) {
    log.ID = 0;
    return base::json::Write(ToJSON(log));
  };
  for (const auto& [label, params] : cases) {
    SCOPED_TRACE(label);
    auto arena = std::make_unique<RecordArena>();
    // Copies the case's parameters onto the arena, as the arena form of StartCall expects.
    bj::object on_arena(params, bj::storage_ptr(arena.get()));
    const auto plain_id = mon->StartCall("tools/call", params, "t");
    // The arena goes along with its parameters; the plain record got the same content on the
    // default storage.
    const auto arena_id = mon->StartCall("tools/call", std::move(on_arena), "t", std::move(arena));
    for (auto id : {plain_id, arena_id}) {
      // Each record gets a cookie to redact, a text three times the cap, then the middleware's end
      // of the request.
      mon->AttachMeta(id, bj::object{{"cookie", "sid=1"}, {"note", std::string(3 * kMaxStoredString, 'n')}});
      mon->FinishHttp(id, 200, 1234);
    }
    std::vector<CallLog> copies = mon->GetRecentLogs(2);
    ASSERT_EQ(copies.size(), 2u);
    // copies[1] is the arena record; its handed-out copy lives on the default storage, not on the
    // arena.
    EXPECT_EQ(copies[1].Params.storage().get(), bj::storage_ptr().get());
    const std::string want = normal(copies[0]);
    EXPECT_EQ(normal(copies[1]), want);
    // Both leave the window; the copies stay readable.
    for (std::size_t i = 0; i < kMaxLogs; ++i) mon->StartCall("tools/call", Params(), "");
    // The newest record's id shows the window moved on by exactly kMaxLogs.
    EXPECT_EQ(Log(arena_id + static_cast<std::int64_t>(kMaxLogs)).ID, arena_id + static_cast<std::int64_t>(kMaxLogs));
    // The copy reads the same after its record and arena are gone.
    EXPECT_EQ(normal(copies[1]), want);
  }
}

TEST(RecordArena, HandsOutAlignedDisjointBlocksAcrossGrowth) {
  RecordArena arena;
  bj::memory_resource& r = arena;
  std::vector<std::pair<unsigned char*, std::size_t>> got;
  std::size_t total = 0;
  // Sizes from 1 byte to 100000 at three alignments; the largest cannot fit the inline block and
  // forces the arena to grow.
  for (std::size_t n : {1, 7, 16, 3, 900, 200, 5000, 1, 64, 100000, 9}) {
    for (std::size_t align : {1, 8, 16}) {
      auto* p = static_cast<unsigned char*>(r.allocate(n, align));
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u) << n << " " << align;
      std::memset(p, 0xab, n);
      got.emplace_back(p, n);
      total += n;
    }
  }
  // used() counts exactly the bytes requested, without alignment padding.
  EXPECT_EQ(arena.used(), total);
  // After growth the arena no longer reports that it holds everything inline.
  EXPECT_FALSE(arena.inlineOnly());
  std::sort(got.begin(), got.end());
  // Sorted by address, each block ends at or before the next begins, so no two overlap.
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LE(got[i - 1].first + got[i - 1].second, got[i].first);
}

TEST_F(MonitorTest, RecordsStayWithinTheirBoundHoweverTheyAreBuilt) {
  mon->EnableErrorSink(dir.path());
  auto many = [](std::size_t n, std::size_t each) {
    bj::array a;
    // 3000 texts of 1000 bytes make 3 MB, each text under the per-text cap.
    for (std::size_t i = 0; i < n; ++i) a.push_back(bj::string(std::string(each, 'e')));
    return a;
  };
  auto keys = [](std::size_t n) {
    bj::object o;
    // 20000 small members overflow the bound even if each value were replaced by a marker.
    for (std::size_t i = 0; i < n; ++i) o["k" + std::to_string(i)] = i;
    return o;
  };
  struct Case {
    std::string name;
    std::string label;
    bj::object params;
    std::string error;
    bj::object meta;  // attached after the failure
    std::function<void(const CallLog&)> check;
  };
  std::vector<Case> cases;
  // Many texts each under the per-text cap: 3 MB in all, as a refused flood
  // once stored whole.
  cases.push_back({"many small texts", "tools/call: write",
                   bj::object{{"name", "write"}, {"workspaceId", "ws-1"},
                              {"arguments", bj::object{{"path", "a.txt"}, {"edits", many(3000, 1000)}}}},
                   "boom", {}, [](const CallLog& r) {
                     const auto& a = r.Params.at("arguments").as_object();
                     EXPECT_EQ(a.at("path"), "a.txt");
                     // The edits array was replaced whole by a marker string, while the small path
                     // and the workspace survive.
                     EXPECT_TRUE(a.at("edits").as_string().starts_with("…[cut: ")) << a.at("edits");
                     EXPECT_EQ(r.Params.at("workspaceId"), "ws-1");
                   }});
  // Control characters take six bytes each once escaped.
  cases.push_back({"escapes", std::string(100000, '\x01'),
                   bj::object{{"userAgent", std::string(kMaxStoredString, '\x01')},
                              {"arguments", bj::object{{"a", std::string(kMaxStoredString, '\x02')},
                                                       {"b", std::string(kMaxStoredString, '\x03')}}}},
                   std::string(1 << 20, '\x04'), {}, [](const CallLog& r) {
                     // The markers name the original byte counts of the label and the error.
                     EXPECT_TRUE(r.Tool.ends_with("…[cut: 100000 bytes]"));
                     EXPECT_TRUE(r.Error.ends_with("…[cut: 1048576 bytes]"));
                   }});
  cases.push_back({"arguments not an object", "x", bj::object{{"arguments", many(100, 1000)}}, "e", {},
                   [](const CallLog& r) { EXPECT_TRUE(r.Params.at("arguments").is_string()); }});
  cases.push_back({"too many keys even as markers", "x", keys(20000), "e", {},
                   [](const CallLog& r) { EXPECT_TRUE(r.Params.contains("cut")); }});
  cases.push_back({"attached later", "x", bj::object{{"name", "read"}}, "e",
                   bj::object{{"resolved", "/w/a"}, {"lines", many(100, 1000)}}, [](const CallLog& r) {
                     EXPECT_EQ(r.Params.at("resolved"), "/w/a");
                     EXPECT_EQ(r.Params.at("name"), "read");
                   }});
  std::size_t line_count = 0;
  // One 1 MiB tool key shared by every case, so the tool's counters must keep a key cut to
  // kMaxToolKeyBytes.
  const std::string long_key(1 << 20, 'n');
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = mon->StartCall(c.label, std::move(c.params), long_key);
    // The record already fits its bound when it is opened, before any finish.
    EXPECT_LE(base::json::Write(ToJSON(Log(id))).size(), kMaxRecordBytes);
    time->Advance(4000);
    mon->FailCall(id, c.error);
    // Meta attached after the failure, on a finished record, is fitted too while keeping the small
    // facts.
    if (!c.meta.empty()) mon->AttachMeta(id, std::move(c.meta));
    const CallLog rec = Log(id);
    EXPECT_EQ(rec.Status, kError);
    EXPECT_LE(base::json::Write(ToJSON(rec)).size(), kMaxRecordBytes);
    c.check(rec);
    ++line_count;
  }
  // The file's lines are bounded too.
  const std::string text = Read(dir.Sub("calls-20260301.jsonl"));
  std::size_t lines_seen = 0;
  for (const auto& line : base::Split(text, "\n")) {
    if (line.empty()) continue;
    ++lines_seen;
    EXPECT_LE(line.size(), kMaxRecordBytes);
    // Each line still parses as JSON, so cutting never splits an escape or a character.
    EXPECT_TRUE(base::json::Parse(line));
  }
  EXPECT_EQ(lines_seen, line_count);
  // The per-tool counters keep a cut key too.
  const auto stats = mon->GetToolCallStats().second;
  // All cases share the one cut key, so exactly one tool entry exists, holding five errors.
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_LE(base::json::QuoteString(stats.begin()->first).size(), kMaxToolKeyBytes);
  EXPECT_EQ(stats.begin()->second.Error, static_cast<std::int64_t>(line_count));
}

// The HTTP status and size are attached to every record, fitted from the
// bound kept since the record was opened: records of every size around the
// limit, with more attached between, stay within it and keep both numbers.
TEST_F(MonitorTest, AttachedHttpStatusKeepsRecordsWithinTheirBound) {
  struct Case {
    std::string name;
    bj::object meta;  // attached between the two statuses
  } cases[] = {
      {"status only", {}},
      {"small facts between", bj::object{{"resolved", "/w/a"}}},
      {"large facts between", bj::object{{"lines", std::string(3000, '\x01')}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Escaped six bytes to one, the text's size steps across the limit.
    for (std::size_t n = 1800; n < 2100; n += 9) {
      SCOPED_TRACE(n);
      auto id = mon->StartCall("tools/call: x",
                               bj::object{{"name", "x"}, {"arguments", bj::object{{"t", std::string(n, '\x01')}}}}, "x");
      // Attached before and after the optional facts; the second status and size overwrite the
      // first.
      mon->AttachHttpStatus(id, 200, 17);
      if (!c.meta.empty()) mon->AttachMeta(id, c.meta);
      mon->AttachHttpStatus(id, 500, 12345);
      // Failed straight away, so the finish is held; its 65536 control characters must be cut.
      mon->FailCall(id, std::string(1 << 16, '\x02'));
      time->Advance(4000);
      const CallLog rec = Log(id);
      EXPECT_EQ(rec.Status, kError);
      EXPECT_LE(base::json::Write(ToJSON(rec)).size(), kMaxRecordBytes);
      // Whatever fitting cut, the last status and size survive.
      EXPECT_EQ(rec.Params.at("httpStatus"), 500);
      EXPECT_EQ(rec.Params.at("respBytes"), 12345);
    }
  }
}

TEST(CutText, FitsTheJSONFormWithItsMarker) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"short", 7, "short"},
      {"short!", 7, ""},  // not even the marker fits
      {std::string(22, 's'), 20, "…[cut: 22 bytes]"},  // the marker alone
      {std::string(22, 's'), 23, "sss…[cut: 22 bytes]"},
      {std::string(40, 'a'), 30, std::string(10, 'a') + "…[cut: 40 bytes]"},
      {std::string(40, '\n'), 30, std::string(5, '\n') + "…[cut: 40 bytes]"},
      {"错错错错错错错错错错错错错错", 30, "错错错…[cut: 42 bytes]"},  // never half a character
      {"abc", 2, ""},
  };
  // max bounds the quoted JSON size: "short" quotes to exactly 7 bytes; the marker for 22 bytes
  // quotes to 20 bytes, so max 23 leaves three characters, and the 40-byte marker leaves 10 of 30
  // for ten letters, five newlines (two bytes each escaped) or three three-byte characters, since
  // a fourth would pass the budget.
  for (const auto& c : cases) {
    const std::string got = CutText(c.in, c.max);
    EXPECT_EQ(got, c.want) << c.in;
    // An empty result still quotes to 2 bytes, hence the floor when max is below 2.
    EXPECT_LE(base::json::QuoteString(got).size(), std::max<std::size_t>(c.max, 2)) << c.in;
  }
}

// Sixteen threads start, annotate and finish calls while the panel reads and
// another thread moves the clock (so some finishes are held and run from that
// thread); every call is counted exactly once. Each round stays within the
// window of retained records, so every finish reaches its record.
TEST_F(MonitorTest, ConcurrentCallsAreCountedOnce) {
  // 16 threads of 60 calls make 960 calls per round, under the 1000-record window.
  constexpr int kThreads = 16;
  constexpr int kEach = 60;
  constexpr int kRounds = 5;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      (void)mon->GetRecentLogs(200);
      (void)mon->GetSummary();
      (void)mon->GetToolCallStats();
      (void)mon->WorkspaceCallStatsSnapshot();
    }
  });
  for (int round = 1; round <= kRounds; ++round) {
    std::atomic<bool> working{true};
    // Moves the clock 150 ms per turn while workers run, so held finishes fall due and run on this
    // thread as workers keep calling.
    std::thread clock([&] {
      while (working) {
        time->Advance(150);
        std::this_thread::yield();
      }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Odd and even threads use different workspaces, and the threads spread over four tool
          // keys.
          auto id = mon->StartCall("tools/call", Params(t % 2 ? "odd" : "even"), "tool" + std::to_string(t % 4));
          mon->AttachMeta(id, bj::object{{"i", i}});
          if (i % 2) {
            mon->FailCall(id, "e");
          } else {
            mon->CompleteCall(id, "success");
          }
          // Always ignored: the worker's own finish came first.
          mon->CompleteCall(id, "HTTP 200");  // the middleware's late completion
        }
      });
    }
    for (auto& w : workers) w.join();
    working = false;
    clock.join();
    // Passes every remaining due time before anything is counted.
    time->Advance(4000);

    // Counts are cumulative over rounds: 960 more each round.
    const std::int64_t n = std::int64_t{kThreads} * kEach * round;
    auto [total, tools] = mon->GetToolCallStats();
    EXPECT_EQ(total, n);
    std::int64_t success = 0, error = 0, pending = 0;
    for (const auto& [_, st] : tools) {
      success += st.Success;
      error += st.Error;
      pending += st.Pending;
    }
    EXPECT_EQ(success, n / 2);
    EXPECT_EQ(error, n / 2);
    EXPECT_EQ(pending, 0);
    auto ws = mon->WorkspaceCallStatsSnapshot();
    EXPECT_EQ(ws["odd"].Total, n / 2);
    EXPECT_EQ(ws["even"].Total, n / 2);
    EXPECT_EQ(ws["odd"].Error + ws["even"].Error, n / 2);
    auto s = mon->GetSummary();
    EXPECT_EQ(s.Total, n);
    EXPECT_EQ(s.Pending, 0);
    auto logs = mon->GetLogs();
    // Ids stay contiguous in the window despite concurrent starts.
    for (std::size_t i = 1; i < logs.size(); ++i) ASSERT_EQ(logs[i].ID, logs[i - 1].ID + 1);
    // The newest id equals the number of calls started so far.
    EXPECT_EQ(logs.back().ID, n);
  }
  stop = true;
  reader.join();
}

TEST(TruncateErr, TrimsAndCutsByCharacters) {
  EXPECT_EQ(truncateErr("  \t boom \n"), "boom");
  // 300 characters pass whole; 301 keep the first 300 and gain "…".
  EXPECT_EQ(truncateErr(std::string(300, 'a')), std::string(300, 'a'));
  EXPECT_EQ(truncateErr(std::string(301, 'a')), std::string(300, 'a') + "…");
  // Ideographic spaces (U+3000) count as white space and are trimmed as well.
  EXPECT_EQ(truncateErr("\u3000x\u3000"), "x");
}

// Without a log option the failed-call line goes through the process logger.
TEST(MonitorLogger, FailedCallLineReachesTheLogger) {
  TempDir dir;
  const std::string console = dir.Sub("console.txt");
  int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Points the process console at the file, keeping the previous target to restore afterwards.
  int previous = logging::TEST_SetConsole(fd, false);
  {
    auto time = std::make_shared<ManualTime>(kNoon);
    Monitor::Options o;
    // No log option is set, so the failed-call line takes the default route through the process
    // logger.
    o.now = [time] { return time->Now(); };
    o.scheduler = time;
    Monitor mon(std::move(o));
    mon.EnableErrorSink(dir.Sub("logs"));
    auto id = mon.StartCall("tools/call", bj::object{}, "");
    time->Advance(4000);
    // Past the hold, so the failure is applied at once and logged before the monitor is destroyed.
    mon.FailCall(id, "boom");
  }
  // The monitor is destroyed before the console is restored, so anything it logs on the way out
  // still lands in the file.
  logging::TEST_SetConsole(previous, false);
  ::close(fd);
  EXPECT_THAT(files::ReadFile(console).value_or(""), HasSubstr("#1 tools/call failed in 4000ms: boom"));
}

TEST(MonitorDefault, IsOneMonitorWithARealTimer) {
  Monitor& m = Default();
  // Every call returns the same instance.
  EXPECT_EQ(&m, &Default());
  auto id = m.StartCall("tools/call", bj::object{}, "");
  m.CompleteCall(id, "success");
  // With the real timer the completion right after the start is held for 3.5 s, so the newest
  // record still reads pending.
  EXPECT_EQ(m.GetRecentLogs(1).at(0).Status, kPending);
}

}  // namespace
}  // namespace nuvra::monitor
