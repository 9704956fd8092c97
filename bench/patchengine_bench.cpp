// Parse, apply and commit 20 files x 10 hunks over files of 1,000 to 10,000
// lines, beside `git apply` of the same change written as one unified diff,
// each run on a fresh copy of the same tree. A patch holds at most 50 hunks,
// so ours is four patches of five files each; git apply gets the whole diff
// in one process. Ours flushes every file to disk before its rename; git
// apply does not. The binary prints the ratio of the two mean times at the
// end (goal: at most 1.5).
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "patchengine/apply.h"
#include "patchengine/fs_detail.h"

extern char** environ;

namespace {

using namespace nuvra;
namespace files = base::files;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 20;
constexpr int kHunks = 10;
constexpr int kFilesPerPatch = 5;  // 50 hunks, the most one patch may hold

struct Fixture {
  std::vector<std::pair<std::string, std::string>> tree;  // name, bytes
  std::vector<std::string> patches;                      // our format
  std::string diff;                                      // unified diff
};

std::string Line(int file, int i) {
  return fmt::format("    value_{}_{} = compute(\"item {}\", {}); // file {}", file, i, i, i * 7 % 13, file);
}

Fixture Make() {
  Fixture fx;
  for (int f = 0; f < kFiles; ++f) {
    const int n = 1000 + f * 9000 / (kFiles - 1);
    const std::string name = fmt::format("src/mod{:02}/file{:02}.cc", f % 4, f);
    std::string bytes;
    for (int i = 0; i < n; ++i) bytes += Line(f, i) + "\n";
    fx.tree.emplace_back(name, bytes);
    if (f % kFilesPerPatch == 0) fx.patches.emplace_back();
    std::string& patch = fx.patches.back();
    patch += "*** Update File: " + name + "\n";
    fx.diff += "--- a/" + name + "\n+++ b/" + name + "\n";
    for (int h = 0; h < kHunks; ++h) {
      const int p = (h + 1) * n / (kHunks + 1);
      patch += "@@\n";
      fx.diff += fmt::format("@@ -{},7 +{},7 @@\n", p - 3 + 1, p - 3 + 1);
      for (int i = p - 3; i < p; ++i) {
        patch += " " + Line(f, i) + "\n";
        fx.diff += " " + Line(f, i) + "\n";
      }
      patch += "-" + Line(f, p) + "\n+    changed(" + std::to_string(p) + ");\n";
      fx.diff += "-" + Line(f, p) + "\n+    changed(" + std::to_string(p) + ");\n";
      for (int i = p + 1; i <= p + 3; ++i) {
        patch += " " + Line(f, i) + "\n";
        fx.diff += " " + Line(f, i) + "\n";
      }
    }
  }
  for (auto& p : fx.patches) p = "*** Begin Patch\n" + p + "*** End Patch\n";
  return fx;
}

const Fixture& Fx() {
  static const Fixture fx = Make();
  return fx;
}

std::string Scratch() {
  const char* t = getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/nuvra-bench-patch-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

void WriteTree(const std::string& root) {
  for (const auto& [name, bytes] : Fx().tree) {
    const std::string p = root + "/" + name;
    (void)files::MkdirAll(patchengine::detail::DirOf(p));
    if (!files::WriteFile(p, bytes)) std::abort();
  }
}

double g_ours = 0, g_git = 0, g_git_start = 0;  // mean seconds per run

void BM_PatchEngine(benchmark::State& state) {
  const std::string root = Scratch();
  patchengine::Resolver resolve = [&](const std::string& p) -> base::Result<std::string> {
    return root + "/" + p;
  };
  double total = 0;
  for (auto _ : state) {
    (void)files::RemoveAll(root + "/src");
    WriteTree(root);
    auto start = Clock::now();
    std::string failed;
    for (const auto& patch : Fx().patches) {
      auto r = patchengine::Apply(base::Context::Background(), patch, {}, false, resolve, {});
      if (!r) {
        failed = r.error().text();
        break;
      }
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
    state.SetIterationTime(secs);
    total += secs;
  }
  g_ours = total / static_cast<double>(state.iterations());
  (void)files::RemoveAll(root);
}

// Runs `git -C root apply [--allow-empty] diffPath`, timing the process.
void RunGit(benchmark::State& state, bool empty, double* mean) {
  const std::string root = Scratch();
  const std::string diffPath = root + ".diff";
  if (!files::WriteFile(diffPath, empty ? std::string() : Fx().diff)) std::abort();
  double total = 0;
  for (auto _ : state) {
    (void)files::RemoveAll(root + "/src");
    WriteTree(root);
    std::vector<std::string> args = {"git", "-C", root, "apply", diffPath};
    if (empty) args.insert(args.begin() + 4, "--allow-empty");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto start = Clock::now();
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "git", nullptr, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("git apply failed");
      break;
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(secs);
    total += secs;
  }
  *mean = total / static_cast<double>(state.iterations());
  (void)files::RemoveAll(root);
  (void)files::Remove(diffPath);
}

void BM_GitApply(benchmark::State& state) { RunGit(state, false, &g_git); }
// The floor of every git apply: starting git on an empty diff.
void BM_GitStart(benchmark::State& state) { RunGit(state, true, &g_git_start); }

BENCHMARK(BM_PatchEngine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_GitApply)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_GitStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ours > 0 && g_git > 0)
    std::printf("patch engine %.2f ms, git apply %.2f ms, ratio %.2f (goal <= 1.5)\n", g_ours * 1e3,
                g_git * 1e3, g_ours / g_git);
  if (g_ours > 0 && g_git > g_git_start && g_git_start > 0)
    std::printf("git start-up %.2f ms; ratio against git apply less its start-up %.2f\n", g_git_start * 1e3,
                g_ours / (g_git - g_git_start));
  return 0;
}
