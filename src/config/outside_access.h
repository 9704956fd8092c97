// The outside-access mode of a workspace: what its tools may do with paths
// that lie outside every root.
#pragma once

#include <string>
#include <string_view>

namespace nuvra::config {

// "deny" and "write" are kept; anything else, including other letter case,
// surrounding white space and the empty text, is "read".
std::string NormalizeOutsideAccess(std::string_view mode);

}  // namespace nuvra::config
