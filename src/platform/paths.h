// The one module that owns path rules on this platform. On Linux '/' is the
// separator and a '\' in a tool path is read as '/' as well; comparisons are
// exact (case-sensitive); a path that starts with a drive letter and a
// separator ("C:/x", "C:\x") counts as absolute. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nuvra::platform {

inline constexpr char kSeparator = '/';

// Reads every '\' as '/'.
std::string ToSlash(std::string_view p);
// Lexical clean (filepath.Clean): collapses separators, removes "." and
// resolves ".." lexically; "" becomes ".". Applies ToSlash first.
std::string Clean(std::string_view p);
bool IsAbs(std::string_view p);
// Joins and cleans; empty elements are skipped.
std::string Join(std::string_view a, std::string_view b);
std::string Join(const std::vector<std::string_view>& parts);
// Dir/Base/Ext with the semantics of filepath.Dir/Base/Ext.
std::string Dir(std::string_view p);
std::string Base(std::string_view p);
std::string Ext(std::string_view p);
// Absolute and cleaned, against the working directory when relative.
base::Result<std::string> Abs(std::string_view p);
// The relative path from base to target (filepath.Rel); an error when none.
base::Result<std::string> Rel(std::string_view base, std::string_view target);
// Two cleaned paths name the same place (exact comparison here).
bool SamePath(std::string_view a, std::string_view b);
// child equals root or lies below it (lexically, after cleaning both).
bool IsWithin(std::string_view root, std::string_view child);
// Resolves symbolic links of an existing path (filepath.EvalSymlinks).
base::Result<std::string> EvalSymlinks(std::string_view p);

// The system temporary folder: $TMPDIR, else /tmp.
std::string TempDir();
// The user's home folder: $HOME, else the password database.
std::string HomeDir();
// The user's local data folder: $XDG_DATA_HOME, else ~/.local/share.
std::string LocalDataDir();
// The user's configuration folder: $XDG_CONFIG_HOME, else ~/.config.
std::string ConfigDir();
// Path of the running executable (/proc/self/exe, resolved).
base::Result<std::string> ExecutablePath();

}  // namespace nuvra::platform
