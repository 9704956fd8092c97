// Test-only: points $XDG_CONFIG_HOME at a fresh folder for one test, so the
// user key lives there, and restores the previous value afterwards.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "base/test_util.h"

namespace nuvra::secrets::testing {

class ScopedConfigHome {
 public:
  ScopedConfigHome() { Use(dir_.path()); }
  ~ScopedConfigHome() {
    if (previous_)
      setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
  }
  ScopedConfigHome(const ScopedConfigHome&) = delete;
  ScopedConfigHome& operator=(const ScopedConfigHome&) = delete;

  // Switches to another folder, as if another user were running.
  void Use(const std::string& dir) { setenv("XDG_CONFIG_HOME", dir.c_str(), 1); }
  const std::string& path() const { return dir_.path(); }

 private:
  std::optional<std::string> previous_ = [] {
    const char* v = getenv("XDG_CONFIG_HOME");
    return v ? std::optional<std::string>(v) : std::nullopt;
  }();
  base::testing::TempDir dir_;
};

}  // namespace nuvra::secrets::testing
