// Protected values: secrets kept in the configuration file as "dpapi:" and
// the standard base64 of the value sealed for the current user, resolved just
// before use. A value without that prefix is plain and used unchanged.
// Sealing is AES-256-GCM under the user's key (user_key.h); the prefix keeps
// its historical name so stored files stay readable everywhere.
// Thread-safe: no state is kept between calls.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nuvra::secrets {

inline constexpr std::string_view kProtectedPrefix = "dpapi:";

// The text begins with "dpapi:" (case-sensitive).
bool IsProtected(std::string_view value);

// "" gives "". Errors: "dpapi protect: <cause>".
base::Result<std::string> ProtectString(std::string_view plain);

// A plain value comes back unchanged; "dpapi:" alone gives "". Errors:
// "dpapi value is not valid base64: <cause>" and "dpapi unprotect: <cause>
// (value was encrypted by a different user or machine?)".
base::Result<std::string> UnprotectString(std::string_view stored);

struct ProtectedValues {
  std::map<std::string, std::string> values;
  std::vector<std::string> failed;  // keys whose values stayed plain
};
// Protects every plain, non-empty value; empty and already protected values
// are copied as they are. A value that cannot be protected is copied plain
// and its key listed in `failed`: the caller decides what that means.
ProtectedValues ProtectValues(const std::map<std::string, std::string>& values);

// Resolves every value, or fails as a whole with "secret <key>: <cause>" so
// no caller ever runs with part of its secrets.
base::Result<std::map<std::string, std::string>> ResolveValues(
    const std::map<std::string, std::string>& values);

}  // namespace nuvra::secrets
