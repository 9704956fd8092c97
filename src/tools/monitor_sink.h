// The call sink of the program: finishes of the tool wrappers go to the
// process monitor.
#pragma once

#include "tools/registration.h"

namespace nuvra::tools {

class MonitorCallSink final : public CallSink {
 public:
  void FailCall(std::int64_t id, const std::string& error) override;
  void CompleteCall(std::int64_t id, const std::string& result) override;
  void AttachMeta(std::int64_t id, boost::json::object facts) override;
};

// Installs a MonitorCallSink over monitor::Default() with SetCallSink; only
// the first call of the process does anything.
void InstallMonitorCallSink();

}  // namespace nuvra::tools
