// Test-only helpers shared by the tests: a scratch folder removed at the end
// of the test, and skips that CI does not accept.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"

namespace nuvra::base::testing {

class TempDir {
 public:
  TempDir() {
    const char* t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/nuvra-test-XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { (void)files::RemoveAll(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

  // Names in the folder, sorted.
  std::vector<std::string> List() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(path_.c_str())) {
      while (auto* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

// Whether the tests run in CI (CI=true), where a skipped test would let the
// run pass having tested nothing.
inline bool InCI() {
  const char* v = getenv("CI");
  return v && std::string_view(v) == "true";
}

}  // namespace nuvra::base::testing

// Skips the current test for `reason`; in CI (CI=true) fails it instead.
// For tests that need something the machine may lack: CI must have it.
#define NUVRA_SKIP_OR_FAIL_IN_CI(reason)                                               \
  do {                                                                                  \
    if (::nuvra::base::testing::InCI()) {                                               \
      GTEST_FAIL() << "CI=true, so this test may not skip: " << (reason);               \
    }                                                                                   \
    GTEST_SKIP() << (reason);                                                           \
  } while (0)
