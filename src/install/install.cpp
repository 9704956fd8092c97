/*
 * Resolves the per-user program, configuration and bin folders from the platform's folder lookups,
 * rejecting any that come out relative, and builds the install on them. Install creates both
 * folders, copies the executable in through an atomic write unless it already is the installed
 * file, and only then makes the ~/.local/bin link. UserPath, addUserPath and Uninstall all inspect
 * that link with Lstat and readLink, so a dangling link is still recognised. They make its target
 * absolute with linkTarget before samePath compares it.
 */
#include "install/install.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "platform/paths.h"

namespace nuvra::install {

namespace files = base::files;

namespace {

// The platform falls back to ~/.config and ~/.local/share; without a home
// folder those come out relative, which is no folder at all.
base::Result<std::string> userConfigDir() {
  std::string d = platform::ConfigDir();
  if (!platform::IsAbs(d))
    return base::Fail(base::Errorf("resolve user config directory: neither $XDG_CONFIG_HOME nor "
                                   "$HOME is defined"));
  return d;
}

base::Result<std::string> readLink(const std::string& path) {
  // A nonzero value from the fault check is reported exactly as if readlink itself had failed with
  // that errno.
  if (int e = files::CheckFault(files::Op::Read, path)) return base::Fail(base::FromErrno(e, "readlink", path));
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return base::Fail(base::FromErrno(errno, "readlink", path));
    // readlink truncates silently and adds no terminator, so a result that fills the buffer may be
    // cut off; the buffer then doubles (4096 to 8192) and the read is retried.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

bool sameFile(const std::string& a, const std::string& b) {
  auto ia = files::IdentityOf(a);
  auto ib = files::IdentityOf(b);
  // Both lookups must succeed; if either path is missing, the answer is false rather than an
  // error.
  return ia && ib && *ia == *ib;
}

// The link's target as an absolute path (a relative target is read against
// the link's folder).
std::string linkTarget(const std::string& link, const std::string& target) {
  if (platform::IsAbs(target)) return platform::Clean(target);
  return platform::Join(platform::Dir(link), target);
}

}  // namespace

base::Result<std::string> Directory() {
  // The configuration folder is resolved only so that its failure is reported first; its value is
  // not used here.
  auto cfg = userConfigDir();
  if (!cfg) return base::Fail(cfg.error());
  std::string data = platform::LocalDataDir();
  if (!platform::IsAbs(data))
    return base::Fail(base::Errorf("resolve user data directory: neither $XDG_DATA_HOME nor "
                                   "$HOME is defined"));
  return platform::Join(data, kFolderName);
}

base::Result<std::string> ConfigDirectory() {
  auto cfg = userConfigDir();
  if (!cfg) return base::Fail(cfg.error());
  return platform::Join(*cfg, kFolderName);
}

std::string ConfigDirectorySafe() {
  auto d = ConfigDirectory();
  return d ? *d : std::string();
}

bool samePath(std::string_view a, std::string_view b) {
  return platform::Clean(a) == platform::Clean(b);
}

bool IsInstalledExecutable(const std::string& exe) {
  auto dir = Directory();
  if (!dir) return false;
  auto abs = platform::Abs(exe);
  // The expected path keeps exe's own base name, so any file lying directly in the program folder
  // qualifies, not only riverave.
  auto want = platform::Abs(platform::Join(*dir, platform::Base(exe)));
  if (!abs || !want) return false;
  // The path comparison is lexical; the identity comparison catches a data folder reached through
  // a symbolic link.
  return samePath(*abs, *want) || sameFile(*abs, *want);
}

base::Status copyFile(const std::string& src, const std::string& dst) {
  auto data = files::ReadFile(src);
  if (!data) return base::Fail(base::Wrap(data.error(), "read {}", src));
  files::AtomicWriteOptions opts;
  opts.mode = 0755;
  opts.temp_prefix = "." + std::string(kExecutableName) + ".install-";
  if (auto w = files::WriteAtomic(dst, *data, opts); !w)
    return base::Fail(base::Wrap(w.error(), "write {}", dst));
  return base::Ok();
}

base::Result<std::string> UserBinDirectory() {
  std::string home = platform::HomeDir();
  if (!platform::IsAbs(home))
    return base::Fail(base::Errorf("resolve user home directory: $HOME is not defined"));
  return platform::Join(home, ".local/bin");
}

base::Result<std::string> UserPathLink() {
  auto bin = UserBinDirectory();
  if (!bin) return base::Fail(bin.error());
  return platform::Join(*bin, kExecutableName);
}

base::Result<std::string> UserPath() {
  auto link = UserPathLink();
  if (!link) return base::Fail(link.error());
  // Lstat rather than a following stat, so a link whose target is gone still counts as present.
  auto st = files::Lstat(*link);
  if (!st) {
    if (st.error().Is(base::kNotExist)) return std::string();
    return base::Fail(st.error());
  }
  // A regular file in the link's place is not an error here; it simply means there is no link.
  if (!st->is_symlink()) return std::string();
  auto target = readLink(*link);
  if (!target) return base::Fail(target.error());
  return linkTarget(*link, *target);
}

base::Result<bool> addUserPath(const std::string& dir) {
  auto link = UserPathLink();
  if (!link) return base::Fail(link.error());
  const std::string target = platform::Join(dir, kExecutableName);
  // Lstat again, so a dangling link to our target is accepted as already in place.
  auto st = files::Lstat(*link);
  if (st) {
    if (st->is_symlink()) {
      auto current = readLink(*link);
      if (!current) return base::Fail(current.error());
      if (samePath(linkTarget(*link, *current), target)) return false;
    }
    // Reached both for a non-link and for a link to anywhere else; neither is touched.
    return base::Fail(base::Errorf("{} exists and is not a link to {}", *link, target));
  }
  if (!st.error().Is(base::kNotExist)) return base::Fail(st.error());
  if (auto mk = files::MkdirAll(platform::Dir(*link), 0755); !mk) return base::Fail(mk.error());
  int e = files::CheckFault(files::Op::Link, *link);
  // symlink runs only when the fault check allows it; either failure ends up in e.
  if (e == 0 && ::symlink(target.c_str(), link->c_str()) != 0) e = errno;
  if (e != 0) return base::Fail(base::FromErrno(e, "symlink", *link));
  return true;
}

base::Result<Installed> Install(const std::string& exe) {
  auto dir = Directory();
  if (!dir) return base::Fail(dir.error());
  auto cfg = ConfigDirectory();
  if (!cfg) return base::Fail(cfg.error());
  if (auto mk = files::MkdirAll(*dir, 0755); !mk)
    return base::Fail(base::Wrap(mk.error(), "create install directory"));
  if (auto mk = files::MkdirAll(*cfg, 0755); !mk)
    return base::Fail(base::Wrap(mk.error(), "create config directory"));
  Installed out;
  out.directory = *dir;
  out.config_directory = *cfg;
  out.executable = platform::Join(*dir, kExecutableName);
  std::string src = exe;
  if (auto abs = platform::Abs(exe)) src = *abs;
  // Skipping the copy when the source is the installed file avoids a pointless rewrite when the
  // installed program installs itself.
  if (!samePath(src, out.executable) && !sameFile(src, out.executable)) {
    if (auto c = copyFile(src, out.executable); !c) return base::Fail(c.error());
  }
  auto link = UserPathLink();
  if (!link) return base::Fail(link.error());
  out.link = *link;
  // The link is made only after the copy succeeded. A foreign file at the link's place therefore
  // fails the install with the program already copied.
  auto added = addUserPath(*dir);
  if (!added) return base::Fail(added.error());
  out.path_changed = *added;
  return out;
}

base::Result<bool> Uninstall() {
  auto dir = Directory();
  if (!dir) return base::Fail(dir.error());
  auto link = UserPathLink();
  if (!link) return base::Fail(link.error());
  auto st = files::Lstat(*link);
  if (!st) {
    if (st.error().Is(base::kNotExist)) return false;
    return base::Fail(st.error());
  }
  if (!st->is_symlink()) return false;
  auto current = readLink(*link);
  if (!current) return base::Fail(current.error());
  // Only a link naming our program path is removed, whether or not that file still exists.
  if (!samePath(linkTarget(*link, *current), platform::Join(*dir, kExecutableName))) return false;
  if (auto rm = files::Remove(*link); !rm) return base::Fail(rm.error());
  return true;
}

bool PathHasEntry(std::string_view path_value, std::string_view dir) {
  for (const auto& entry : base::Split(path_value, ":")) {
    // Empty entries from "::" or a leading or trailing ":" are skipped. "/root/.local/bin/"
    // matches "/root/.local/bin" after cleaning.
    if (!entry.empty() && samePath(entry, dir)) return true;
  }
  return false;
}

}  // namespace nuvra::install
