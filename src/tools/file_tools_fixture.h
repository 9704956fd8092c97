// Test support for the file tools: a workspace server over an in-memory
// transport with root <tmp>/w/proj and, beside it, w/out, w/proj-evil and
// w/PROJ; the same layout driven through Deps directly; and snapshots of a
// tree to show that a refusal changed nothing.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/test_util.h"
#include "config/manager.h"
#include "mcp/client.h"
#include "mcp/transport.h"
#include "tools/deps.h"
#include "tools/file_tools.h"

namespace nuvra::tools::testing {

namespace files = base::files;
namespace bj = boost::json;

// Everything under dir by path: the type, a file's digest (a large one by its
// size), a link's target.
inline std::map<std::string, std::string> TreeState(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::vector<std::string> todo{""};
  while (!todo.empty()) {
    const std::string rel = todo.back();
    todo.pop_back();
    const std::string abs = rel.empty() ? dir : dir + "/" + rel;
    auto st = files::Lstat(abs);
    if (!st) continue;
    std::string& v = out[rel];
    if (st->is_dir()) {
      v = "dir";
      if (DIR* d = ::opendir(abs.c_str())) {
        while (auto* e = ::readdir(d)) {
          const std::string n = e->d_name;
          if (n != "." && n != "..") todo.push_back(rel.empty() ? n : rel + "/" + n);
        }
        ::closedir(d);
      }
    } else if (st->is_symlink()) {
      char buf[4096];
      const ssize_t n = ::readlink(abs.c_str(), buf, sizeof buf);
      v = "link " + std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    } else if (st->is_regular() && st->size < (1 << 20)) {
      v = base::ContentVersion(*files::ReadFile(abs));
    } else {
      v = "other " + std::to_string(st->mode) + " " + std::to_string(st->size);
    }
  }
  return out;
}

namespace detail {
inline std::string& TreeLines() {
  static std::string lines;
  return lines;
}
inline std::size_t& TreePrefix() {
  static std::size_t prefix = 0;
  return prefix;
}
inline int AddTreeEntry(const char* path, const struct stat* st, int, struct FTW*) {
  std::string line = std::string(path).substr(TreePrefix()) + " " + std::to_string(st->st_mode);
  if (S_ISREG(st->st_mode)) {
    auto body = files::ReadFile(path);
    line += " " + (body ? base::Sha256Hex(*body) : std::string("?"));
  } else if (S_ISLNK(st->st_mode)) {
    char buf[4096];
    const ssize_t n = ::readlink(path, buf, sizeof buf);
    line += " -> " + std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  TreeLines() += line + "\n";
  return 0;
}
}  // namespace detail

// Every entry below dir with its kind and bits, and a file's SHA-256 or a
// link's target, one sorted line each: two equal snapshots mean nothing was
// written, created, replaced or left behind. Not thread-safe.
inline std::string TreeOf(const std::string& dir) {
  detail::TreeLines().clear();
  detail::TreePrefix() = dir.size();
  ::nftw(dir.c_str(), detail::AddTreeEntry, 16, FTW_PHYS);
  // nftw's order is the folder's; sorted for a stable snapshot.
  auto lines = base::Split(detail::TreeLines(), "\n");
  std::sort(lines.begin(), lines.end());
  return base::Join(lines, "\n");
}

// The layout of FileToolsTest for tests that call the tools' functions with
// Deps of their own: w/proj with sub/ and the data folder data/, beside w/out
// (outside), w/proj-evil and w/PROJ. A test's own set-up calls MakeFolders,
// puts its files and sets config_path before MakeDeps.
class WorkspaceTest : public ::testing::Test {
 protected:
  // Makes w afresh, so that each case of a table can start from it.
  void MakeFolders() {
    w = dir.Sub("w");
    ASSERT_TRUE(files::RemoveAll(w));
    proj = w + "/proj";
    out = w + "/out";
    for (const auto& d : {proj + "/sub", out, w + "/proj-evil", w + "/PROJ", proj + "/data"})
      ASSERT_TRUE(files::MkdirAll(d));
  }
  std::unique_ptr<Deps> MakeDeps(const std::string& mode) {
    auto deps = std::make_unique<Deps>();
    deps->Cfg = config::NewManagerWithWorkspace(config_path, proj);
    auto loaded = deps->Cfg->Load();
    EXPECT_TRUE(loaded) << loaded.error().message();
    deps->OutsideAccess = mode;
    return deps;
  }
  std::string Read(const std::string& p) {
    auto r = files::ReadFile(p);
    return r ? *r : "<" + r.error().message() + ">";
  }
  mode_t Mode(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  base::testing::TempDir dir;
  std::string w, proj, out, config_path;
};

class FileToolsTest : public ::testing::Test {
 protected:
  // Tools registered besides RegisterFileTools (e.g. read for the batch).
  virtual void RegisterMore(mcp::Server&, Deps&) {}
  virtual std::string Mode() { return "deny"; }

  void SetUp() override {
    w = dir.Sub("w");
    root = w + "/proj";
    for (const auto& d : {root + "/sub", w + "/out", w + "/proj-evil", w + "/PROJ", dir.Sub("data")})
      ASSERT_TRUE(files::MkdirAll(d));
    Put(w + "/out/secret.txt", "secret\n");
    Put(w + "/proj-evil/x", "evil\n");
    Put(w + "/PROJ/x", "upper\n");
    bj::object cfg{{"dataDir", dir.Sub("data")}};
    ASSERT_TRUE(files::WriteFile(dir.Sub("c.json"), base::json::Write(cfg)));
    deps.Cfg = config::NewManagerWithWorkspace(dir.Sub("c.json"), root);
    ASSERT_TRUE(deps.Cfg->Load());
    deps.OutsideAccess = Mode();
    RegisterFileTools(server, deps);
    RegisterMore(server, deps);
    auto [server_side, client_side] = mcp::NewInMemoryTransports();
    serve_ctx = base::Context::Background().WithCancel();
    runner = std::thread([this, t = server_side] { (void)server.Run(serve_ctx, t); });
    client = std::move(*mcp::Client::Connect(base::Context::Background(), client_side, {}));
  }
  void TearDown() override {
    client->Close();
    serve_ctx.Cancel();
    runner.join();
  }
  void Put(const std::string& p, const std::string& data) { ASSERT_TRUE(files::WriteFile(p, data)); }
  void Link(const std::string& target, const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); }
  std::string Get(const std::string& p) {
    auto r = files::ReadFile(p);
    return r ? *r : "<missing>";
  }

  mcp::CallToolResult CallRaw(const std::string& tool, bj::object args) {
    auto r = client->CallTool(base::Context::Background(), tool, std::move(args));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : mcp::ErrorTextResult("<no answer>");
  }
  struct Answer {
    bool is_error = false;
    std::string text;
  };
  Answer Call(const std::string& tool, bj::object args) {
    auto r = CallRaw(tool, std::move(args));
    if (r.content.empty()) return {true, "<no content>"};
    return {r.is_error, r.content.back().text};
  }

  base::testing::TempDir dir;
  std::string w, root;
  Deps deps;
  mcp::Server server{{}};
  base::Context serve_ctx = base::Context::Background();
  std::thread runner;
  std::unique_ptr<mcp::Client> client;
};

}  // namespace nuvra::tools::testing
