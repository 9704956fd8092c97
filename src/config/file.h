// Reading and writing the configuration file.
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"

namespace nuvra::config {

// The data folder a configuration file at config_path names: an absolute
// dataDir as it is (cleaned), a relative one against the folder of the
// configuration file, so the program finds the same data whatever folder it
// is started from.
std::string ResolveDataDir(const std::string& config_path, const std::string& data_dir);

// Reads path over the default record, normalises it, resolves dataDir
// (ResolveDataDir), replaces workspaceRoot with a non-empty override and
// validates. Errors: "read config <path>:
// <cause>", "parse config <path>: <cause>", or Validate's own.
// When `as_file` is given it receives the file's own workspaceRoot and
// dataDir, as they stood before resolution and the override.
struct FileValues {
  std::string WorkspaceRoot;
  std::string DataDir;
};
base::Result<Config> loadFile(const std::string& path, const std::string& root_override,
                              FileValues* as_file = nullptr);

// Replaces path atomically with the record in the file's form: a private
// temporary ".config-*.tmp" beside it, flushed, then renamed over it, so a
// reader sees the old file or the new one and never a part. The file is
// created readable by its owner only: it holds protected secrets and paths.
// A plain tunnel token is written protected; `c` itself is not changed. On
// any failure the target is untouched and no temporary file is left.
base::Status SaveFile(const std::string& path, const Config& c);

}  // namespace nuvra::config
