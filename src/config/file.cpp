/*
 * Loads the configuration by decoding the file over the default record, normalising it, resolving
 * the data folder, applying a root override and validating. Saves by writing a private temporary
 * file beside the target and renaming it over the target. A plain tunnel token is protected on a
 * copy of the record, so the caller's record stays plain. The steps up to the rename consult the
 * file layer's fault check, so tests can inject an errno at each one.
 */
#include "config/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>

#include "base/files.h"
#include "base/hash.h"
#include "platform/paths.h"
#include "secrets/protect.h"

namespace nuvra::config {

namespace files = base::files;

// An absolute dataDir is only cleaned. Otherwise, e.g. config "/etc/app/c.json" with dataDir
// "data" gives "/etc/app/data". A relative config folder is made absolute first and is kept as
// given if Abs fails.
std::string ResolveDataDir(const std::string& config_path, const std::string& data_dir) {
  if (platform::IsAbs(data_dir)) return platform::Clean(data_dir);
  std::string folder = platform::Dir(config_path);
  if (auto abs = platform::Abs(folder)) folder = *abs;
  return platform::Join(folder, data_dir);
}

base::Result<Config> loadFile(const std::string& path, const std::string& root_override,
                              FileValues* as_file) {
  auto text = files::ReadFile(path);
  if (!text) return base::Fail(base::Wrap(text.error(), "read config {}", path));
  // Decoding over Default() means absent keys, and a top-level null, keep their default values.
  Config c = Default();
  if (auto st = DecodeOver(*text, c); !st)
    return base::Fail(base::Wrap(st.error(), "parse config {}", path));
  c.normalize();
  // Captured after normalize but before resolution and the override, so an empty dataDir is
  // reported as "data".
  if (as_file) *as_file = {c.WorkspaceRoot, c.DataDir};
  c.DataDir = ResolveDataDir(path, c.DataDir);
  // The override is applied before Validate, so a missing stored root is never checked.
  if (!root_override.empty()) c.WorkspaceRoot = root_override;
  if (auto st = c.Validate(); !st) return base::Fail(st.error());
  return c;
}

namespace {

constexpr mode_t kConfigMode = 0600;

// 8 random bytes, hex-encoded to 16 characters.
std::string RandomPart() { return base::HexEncode(base::RandomBytes(8)); }

// errno of the call, or the one the file layer's fault seam injects.
int Errno(files::Op op, const std::string& path, const std::function<int()>& call) {
  // A nonzero injected errno is returned without running `call`, so an injected create opens no
  // descriptor.
  if (int injected = files::CheckFault(op, path); injected != 0) return injected;
  return call() == 0 ? 0 : errno;
}

}  // namespace

base::Status SaveFile(const std::string& path, const Config& c) {
  std::optional<Config> copy;
  // A copy is made only when a token needs protecting. Empty or already protected tokens are
  // written as they are.
  if (!c.FRP.Token.empty() && !secrets::IsProtected(c.FRP.Token)) {
    auto token = secrets::ProtectString(c.FRP.Token);
    if (!token) return base::Fail(token.error());
    copy = c;
    copy->FRP.Token = std::move(*token);
  }
  if (!c.FRP.AccessToken.empty() && !secrets::IsProtected(c.FRP.AccessToken)) {
    auto token = secrets::ProtectString(c.FRP.AccessToken);
    if (!token) return base::Fail(token.error());
    if (!copy) copy = c;
    copy->FRP.AccessToken = std::move(*token);
  }
  const std::string data = EncodeIndented(copy ? *copy : c);

  const std::string dir = platform::Dir(path);
  std::string tmp;
  int fd = -1;
  // O_EXCL makes a name clash fail with EEXIST. The loop retries with a new random name until
  // attempt 100, after which the clash is returned as an error.
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = platform::Join(dir, ".config-" + RandomPart() + ".tmp");
    int err = Errno(files::Op::Create, tmp, [&] {
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kConfigMode);
      return fd < 0 ? -1 : 0;
    });
    if (err == EEXIST && attempt < 100) continue;
    if (err != 0) {
      return base::Fail(
          base::Wrap(base::FromErrno(err, "open", tmp), "create temporary config file"));
    }
  }
  // From here on the temporary file goes away on every way out.
  auto fail = [&](base::Error e, const char* context) -> base::Status {
    // fd is set to -1 after the close below, so a later failure does not close the descriptor
    // twice.
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(base::Wrap(e, "{}", context));
  };
  if (int err = Errno(files::Op::Chmod, tmp, [&] { return ::fchmod(fd, kConfigMode); }))
    return fail(base::FromErrno(err, "chmod", tmp), "set temporary config permissions");
  // Write needs its own fault check because the loop below calls write directly.
  if (int err = files::CheckFault(files::Op::Write, tmp))
    return fail(base::FromErrno(err, "write", tmp), "write temporary config file");
  for (std::size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    // An interrupted write is retried, and a short write continues from `off`.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::FromErrno(errno, "write", tmp), "write temporary config file");
    off += static_cast<std::size_t>(n);
  }
  if (int err = Errno(files::Op::Sync, tmp, [&] { return ::fsync(fd); }))
    return fail(base::FromErrno(err, "sync", tmp), "sync temporary config file");
  int injected = files::CheckFault(files::Op::Close, tmp);
  int closed = ::close(fd);
  fd = -1;
  // An injected close error takes precedence. An EINTR from close is treated as success.
  if (int err = injected != 0 ? injected : (closed != 0 && errno != EINTR ? errno : 0))
    return fail(base::FromErrno(err, "close", tmp), "close temporary config file");
  if (auto st = files::Rename(tmp, path); !st) return fail(st.error(), "replace config file");
  // The rename is durable only once the folder is flushed; the new file is
  // in place either way, so a failure here is not a failed save.
  (void)files::SyncDir(dir);
  return base::Ok();
}

}  // namespace nuvra::config
