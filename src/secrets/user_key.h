// The per-user key that protected values are sealed with. It stands in for
// the operating system's per-user data protection: 32 random bytes in a file
// that only the user can read, under the user's configuration folder
// ($XDG_CONFIG_HOME, else ~/.config) in riverave/protect.key. A value sealed
// under one user's key cannot be opened with another's. Thread-safe; keeps no
// state between calls but the path for the current environment, so a key
// file replaced on disk is picked up at once.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace nuvra::secrets {

inline constexpr std::size_t kUserKeySize = 32;

// The key file of the current user.
std::string UserKeyPath();

// Reads the key file and checks that it is a regular file owned by the
// current user, readable and writable by nobody else, of exactly 32 bytes.
base::Result<std::string> ReadUserKey(const std::string& path);

// ReadUserKey, creating the key first when there is none. The folder is
// created with mode 0700 and the key written whole to a private temporary
// file that is then renamed into place without replacing, so processes that
// start together all end up with the one key that landed first.
base::Result<std::string> LoadOrCreateUserKey(const std::string& path);

}  // namespace nuvra::secrets
