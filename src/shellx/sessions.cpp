#include "shellx/sessions.h"

namespace nuvra::shellx {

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
