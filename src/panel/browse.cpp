// The folder dialog's two routes: list the sub-folders of a folder, and
// create one. They reach the whole file system with this user's rights, not
// only the registered workspaces: the dialog is how the user picks one.
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <boost/describe.hpp>

#include "base/files.h"
#include "base/record.h"
#include "base/strings.h"
#include "panel/frame.h"
#include "panel/routes.h"
#include "platform/paths.h"

namespace nuvra::panel {

// One file-system root here: "/".
browseResult listRoots() {
  browseResult out;
  if (base::files::Exists("/")) out.dirs.push_back({"/", "/"});
  return out;
}

base::Result<browseResult> listDirectories(std::string_view path) {
  const std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return listRoots();
  std::string target(path);
  if (trimmed == "~") {
    target = platform::HomeDir();
    if (target.empty())
      return base::Failf("cannot locate user home directory: $HOME is not defined");
  }
  auto abs = platform::Abs(target);
  if (!abs) return base::Fail(abs.error());
  auto info = base::files::Stat(*abs);
  if (!info) return base::Failf("cannot browse {}: {}", base::Quote(*abs), info.error().message());
  if (!info->is_dir()) return base::Failf("{} is not a directory", base::Quote(*abs));

  DIR* d = ::opendir(abs->c_str());
  if (!d) return base::Fail(base::FromErrno(errno, "open", *abs));
  browseResult out;
  out.path = *abs;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name.front() == '.' || name.front() == '$') continue;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      // A link counts as a link, not as the folder it may point at.
      auto st = base::files::Lstat(platform::Join(*abs, name));
      dir = st && st->is_dir();
    }
    if (dir) out.dirs.push_back({name, platform::Join(*abs, name)});
  }
  const int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return base::Fail(base::FromErrno(read_err, "readdirent", *abs));
  std::sort(out.dirs.begin(), out.dirs.end(), [](const browseEntry& a, const browseEntry& b) {
    return base::ToLower(a.name) < base::ToLower(b.name);
  });
  const std::string parent = platform::Dir(*abs);
  if (parent != *abs) out.parent = parent;
  return out;
}

namespace {

struct mkdirRequest {
  std::string path;
};
BOOST_DESCRIBE_STRUCT(mkdirRequest, (), (path))

}  // namespace

void serveBrowse(Env&, httpx::Request& r, httpx::ResponseWriter& w, std::string_view) {
  auto listed = listDirectories(queryValue(r.raw_query, "path"));
  if (!listed) return writeError(w, 400, listed.error().message());
  writeJSON(w, base::json::Encode(*listed));
}

void serveMkdir(Env&, httpx::Request& r, httpx::ResponseWriter& w, std::string_view) {
  mkdirRequest req;
  if (auto st = decodeRequestJSON(r, req); !st)
    return writeDecodeError(w, st.error(), "path is required");
  if (req.path.empty()) return writeError(w, 400, "path is required");
  auto abs = platform::Abs(req.path);
  if (!abs) return writeError(w, 400, abs.error().message());
  if (auto made = base::files::MkdirAll(*abs, 0755); !made)
    return writeError(w, 400, made.error().message());
  writeJSON(w, bj::object{{"ok", true}, {"path", *abs}});
}

}  // namespace nuvra::panel
