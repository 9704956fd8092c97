// The monitor's orderly shutdown on its real timer thread: held finishes are
// applied and written at Stop, and nothing is scheduled or written after it.
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/test_util.h"
#include "monitor/monitor.h"

namespace nuvra::monitor {
namespace {

namespace bj = boost::json;
namespace files = base::files;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class MonitorStopTest : public ::testing::Test {
 protected:
  MonitorStopTest() {
    Monitor::Options o;  // the real clock and the monitor's own timer thread
    o.log = [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
    mon = std::make_unique<Monitor>(std::move(o));
    mon->EnableErrorSink(dir.path());
  }

  static bj::object Params() { return bj::object{{"workspaceId", "ws"}}; }
  std::string Status(std::int64_t id) {
    for (const auto& l : mon->GetLogs())
      if (l.ID == id) return l.Status;
    return "<none>";
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::string Stats() { return files::ReadFile(dir.Sub("workspace-call-stats.json")).value_or("<none>"); }

  base::testing::TempDir dir;
  std::mutex mu;
  std::vector<std::string> lines;
  std::unique_ptr<Monitor> mon;
};

TEST_F(MonitorStopTest, HeldFinishesAreAppliedAndWrittenAtStop) {
  const auto ok = mon->StartCall("tools/call", Params(), "read");
  const auto bad = mon->StartCall("tools/call", Params(), "read");
  mon->CompleteCall(ok, "success");
  mon->FailCall(bad, "boom");
  ASSERT_EQ(Status(ok), kPending);  // held for 3.5 s
  ASSERT_EQ(Status(bad), kPending);

  mon->Stop();
  EXPECT_EQ(Status(ok), kSuccess);
  EXPECT_EQ(Status(bad), kError);
  const auto [total, tools] = mon->GetToolCallStats();
  EXPECT_EQ(tools.at("read"), (ToolStats{2, 0, 1, 1, tools.at("read").LastCallTime}));
  auto stats = base::json::Parse(Stats());
  ASSERT_TRUE(stats) << Stats();
  EXPECT_EQ(stats->at("ws").at("total"), bj::value(2));
  EXPECT_EQ(stats->at("ws").at("success"), bj::value(1));
  EXPECT_EQ(stats->at("ws").at("error"), bj::value(1));
  ASSERT_THAT(Lines(), ElementsAre(HasSubstr("tools/call failed in ")));
  EXPECT_THAT(files::ReadFile(dir.path() + "/" + dir.List().front()).value_or(""), HasSubstr("\"error\":\"boom\""));
}

TEST_F(MonitorStopTest, FinishesAfterStopAreAppliedAtOnceInMemoryOnly) {
  const auto first = mon->StartCall("tools/call", Params(), "");
  mon->CompleteCall(first, "success");
  mon->Stop();
  const std::string written = Stats();
  const auto files_then = dir.List();

  const auto late = mon->StartCall("tools/call", Params(), "");
  const auto failed = mon->StartCall("tools/call", Params(), "");
  mon->CompleteCall(late, "success");
  mon->FailCall(failed, "late boom");
  mon->Stop();  // a second Stop changes nothing
  EXPECT_EQ(Status(late), kSuccess);  // no timer left to hold it for
  EXPECT_EQ(Status(failed), kError);
  EXPECT_EQ(mon->WorkspaceCallStatsSnapshot().at("ws").Total, 3);
  mon->Flush();
  EXPECT_EQ(Stats(), written);
  EXPECT_EQ(dir.List(), files_then);
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
}  // namespace nuvra::monitor
