// The read tool's own work for one whole-file read, in process and without
// the HTTP and MCP layers: the sandbox's answer for the path (the file, the
// data folder, the program's own files), the check after opening and the
// read itself, timed over many calls, and the files operation's reading of
// the same file; then the JSON quoting of the text that the reply pays.
// Prints microseconds per call (the best of 15 rounds).
//   nuvra_bench_read_tool <workspace> <file> [calls]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "platform/paths.h"
#include "secrets/user_key.h"
#include "tools/read_file.h"
#include "tools/read_tool.h"
#include "tools/sandbox.h"

namespace tools = nuvra::tools;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <workspace> <file> [calls]\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1], file = argv[2];
  const int calls = argc > 3 ? std::atoi(argv[3]) : 20000;
  const auto view_of = [&] {
    tools::SandboxView v;
    v.has_config = true;
    v.workspace_root = root;
    v.outside_access = "read";
    v.private_dirs = {nuvra::platform::Dir(root) + "/data"};
    v.private_files = {nuvra::platform::Dir(root) + "/c.json", nuvra::secrets::UserKeyPath()};
    return v;
  };
  std::string text;
  // As the tool reads (the walk opens the judged file), or with the file
  // opened again after the judgement as before.
  const auto read_one = [&](bool walk_opens) {
    const tools::SandboxView view = view_of();
    tools::PathLookups look;
    if (walk_opens) look.ExpectRead(view);
    auto resolved = tools::Resolve(view, file, look);
    if (!resolved) {
      std::fprintf(stderr, "read: %s\n", resolved.error().message().c_str());
      std::exit(1);
    }
    const auto check = tools::OpenedInsideCheck(view, file, *resolved, look);
    auto read = tools::readWorkspaceFile(*resolved, "utf-8", 2000000, 0, 0, check,
                                         tools::KnownPathFor(*resolved, bool(check), look));
    if (!read) {
      std::fprintf(stderr, "read: %s\n", read.error().message().c_str());
      std::exit(1);
    }
    text = std::move(read->text);
  };
  const auto best = [&](auto&& f) {
    double most = 1e300;
    for (int round = 0; round < 15; ++round) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < calls; ++i) f();
      const std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - t0;
      most = std::min(most, d.count() / calls);
    }
    return most;
  };
  const double tool = best([&] { read_one(true); });
  const double reopened = best([&] { read_one(false); });
  // The files operation's reading of the same file (with its version).
  const double batch = best([&] {
    const tools::SandboxView view = view_of();
    tools::PathLookups look;
    auto resolved = tools::Resolve(view, file, look);
    const auto check = tools::OpenedInsideCheck(view, file, *resolved, look);
    auto r = tools::readOneFileForBatch(*resolved, file, 0, 0, 2000000, check,
                                        tools::KnownPathFor(*resolved, bool(check), look));
    if (!r.error.empty()) {
      std::fprintf(stderr, "files: %s\n", r.error.c_str());
      std::exit(1);
    }
  });
  std::string out;
  const double quote = best([&] {
    out.clear();
    nuvra::base::json::AppendQuoted(out, text);
  });
  std::printf(
      "read tool %.2f us per call (%zu bytes of text; opened again after judging %.2f us; files operation "
      "%.2f us); JSON quoting of the text %.2f us\n",
      tool, text.size(), reopened, batch, quote);
  return 0;
}
