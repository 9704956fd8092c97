#include "shellx/sessions.h"

namespace nuvra::shellx {

namespace {
base::Error NotYet() { return base::Errorf("shell sessions are not available in this build"); }
}  // namespace

base::Result<Status> Manager::Cancel(std::string_view, int, bool) { return std::unexpected(NotYet()); }
base::Result<Status> Manager::Get(std::string_view) { return std::unexpected(NotYet()); }
base::Result<OutputPage> Manager::Output(std::string_view, int64_t, int) { return std::unexpected(NotYet()); }
base::Status Manager::SendInput(std::string_view, std::string_view, bool) { return std::unexpected(NotYet()); }
base::Result<Status> Manager::Start(std::string_view, std::string_view, int) { return std::unexpected(NotYet()); }

void Manager::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
}

bool Manager::Closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

std::shared_ptr<Manager> Default() {
  static const std::shared_ptr<Manager> manager = std::make_shared<Manager>();
  return manager;
}

}  // namespace nuvra::shellx
