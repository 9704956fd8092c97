/*
 * Forwards every tool-wrapper finish, failure, completion or metadata, by call id to
 * monitor::Default(), and installs one process-wide sink at most once.
 */
#include "tools/monitor_sink.h"

#include <mutex>

#include "monitor/monitor.h"

namespace nuvra::tools {

void MonitorCallSink::FailCall(std::int64_t id, const std::string& error) { monitor::Default().FailCall(id, error); }

void MonitorCallSink::CompleteCall(std::int64_t id, const std::string& result) {
  monitor::Default().CompleteCall(id, result);
}

void MonitorCallSink::AttachMeta(std::int64_t id, boost::json::object facts) {
  monitor::Default().AttachMeta(id, std::move(facts));
}

void InstallMonitorCallSink() {
  static std::once_flag once;
  // call_once lets only one of several first calls install the sink.
  std::call_once(once, [] {
    static MonitorCallSink sink;  // lives to the end of the process, like the monitor
    SetCallSink(&sink);
  });
}

}  // namespace nuvra::tools
