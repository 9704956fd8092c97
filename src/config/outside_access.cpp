/*
 * Picks one of three modes by exact, case-sensitive comparison, defaulting to "read".
 */
#include "config/outside_access.h"

namespace nuvra::config {

std::string NormalizeOutsideAccess(std::string_view mode) {
  if (mode == "deny") return "deny";
  if (mode == "write") return "write";
  return "read";
}

}  // namespace nuvra::config
