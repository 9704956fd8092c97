/*
 * Checks that only the exact texts "deny" and "write" pass through NormalizeOutsideAccess.
 * Near-misses in case, spacing or spelling, and the empty text, must all become "read".
 */
#include "config/outside_access.h"

#include <gtest/gtest.h>

namespace nuvra::config {
namespace {

TEST(NormalizeOutsideAccess, OnlyExactDenyAndWriteSurvive) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"deny", "deny"},  {"write", "write"},  {"read", "read"},
      {"", "read"},      {"Write", "read"},   {"DENY", "read"},
      {" deny", "read"}, {"write\n", "read"}, {"bogus", "read"},
  };
  for (const auto& c : cases) {
    // The input is printed with a failure so that it names the failing case.
    EXPECT_EQ(NormalizeOutsideAccess(c.in), c.want) << "input " << c.in;
  }
}

}  // namespace
}  // namespace nuvra::config
