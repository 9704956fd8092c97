// execute_environment_info: where one-shot commands run, for an agent that
// wants to tell a broken command from a broken environment.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "base/strings.h"
#include "execution/executor.h"
#include "tools/bash_tool.h"
#include "tools/registration.h"
#include "tools/result.h"
#include "tools/shell_resolve.h"

namespace nuvra::tools {

namespace bj = boost::json;

namespace {

// Builds a JSON report of the environment that one-shot commands run in: build architecture and
// compiler, working directory, PATH entries, shell candidates and the resolved shell, and the node
// and npm versions. programVersion runs a program found by resolveShellPath with "--version" under
// a five-second context and keeps at most 4096 bytes of its output. The npm version is computed
// once per process behind a once_flag, while node is asked afresh on each call.
// registerEnvironmentInfoTool exposes environmentInfoText as a tool that takes no input.
struct NoInput {};
BOOST_DESCRIBE_STRUCT(NoInput, (), ())

constexpr auto kVersionLimit = std::chrono::seconds(5);

std::string Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// Clang is tested first because it also defines __GNUC__; literal concatenation joins the name to
// the version macro.
std::string Runtime() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

// A missing ComSpec or workspace reads as JSON null, not as an empty string.
bj::value NullIfEmpty(const std::string& s) { return s.empty() ? bj::value(nullptr) : bj::value(s); }

bj::array Strings(const std::vector<std::string>& v) {
  bj::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

std::once_flag npmOnce;
std::string npmCached;  // written once under npmOnce

}  // namespace

// The trimmed standard output of `<program> --version`, or "unknown" when it
// cannot start, fails or outlives the limit.
std::string programVersion(const std::string& program) {
  auto path = resolveShellPath(program);
  if (!path) return "unknown";
  execution::LocalExecutor exec;
  auto out = std::make_shared<std::string>();
  execution::ProcessSpec spec;
  spec.Shell = *path;
  spec.Command = "--version";
  // Keeps at most 4096 bytes in all: with 4000 held, a new chunk adds only its first 96.
  spec.Stdout = [out](std::string_view b) {
    if (out->size() < 4096) out->append(b.substr(0, 4096 - out->size()));
  };
  spec.Stderr = [](std::string_view) {};
  base::Context ctx = base::Context::Background().WithTimeout(kVersionLimit);
  auto h = exec.Start(ctx, spec);
  if (!h) return "unknown";
  (*h)->CloseStdin();
  execution::ProcessResult r = (*h)->Wait();
  ctx.Cancel();
  if (r.Cancelled || r.ExitCode != 0) return "unknown";
  return std::string(base::TrimSpace(*out));
}

std::string nodeVersion() { return programVersion("node"); }

// Later calls return the first answer even after npm leaves PATH, and concurrent first callers
// wait for that one run.
std::string npmVersion() {
  std::call_once(npmOnce, [] {
    npmCached = "unknown";
    npmCached = programVersion("npm");
  });
  return npmCached;
}

std::string environmentInfoText(const Deps& deps) {
  const char* comspec = std::getenv("ComSpec");
  const std::string workspace = deps.WorkspaceRoot();
  const std::string node = nodeVersion();
  const std::string npm = npmVersion();
  std::string cwd;
  // With a null buffer getcwd allocates one, freed here; on failure cwd stays empty and is
  // reported as "" rather than null.
  if (char* wd = ::getcwd(nullptr, 0)) {
    cwd = wd;
    std::free(wd);
  }
  const std::vector<std::string> candidates = platformShellCandidates();
  const std::vector<std::string> available = detectAvailableShells();
  const std::string resolved = resolveShell("");
  const char* pathEnv = std::getenv("PATH");

  bj::object shell;
  shell["available"] = Strings(available);
  shell["candidates"] = Strings(candidates);
  shell["resolved"] = resolved;
  // boost::json::object keeps insertion order, so the keys are written alphabetically here in
  // order to come out sorted.
  bj::object o;  // keys in sorted order
  o["arch"] = Arch();
  o["comspec"] = NullIfEmpty(comspec ? comspec : "");
  o["cwd"] = cwd;
  o["nodeVersion"] = node;
  o["npmVersion"] = npm;
  // Splitting keeps empty entries: "a:" gives ["a", ""] and an unset PATH gives [""].
  o["path"] = Strings(base::Split(pathEnv ? pathEnv : "", ":"));
  o["platform"] = "linux";
  o["runtime"] = Runtime();
  o["shell"] = std::move(shell);
  o["workspaceCwd"] = NullIfEmpty(workspace);
  return JSONText(o);
}

void registerEnvironmentInfoTool(mcp::Server& server, Deps& deps) {
  mcp::Tool tool;
  tool.name = "execute_environment_info";
  tool.description =
      "Reports the runtime environment of the command executor: platform, working directory, resolved shell, PATH "
      "entries, and node/npm versions. Use this to diagnose shell-execution issues.";
  // The handler keeps only a pointer, so deps must outlive the server's calls to it.
  Deps* d = &deps;
  AddTool<NoInput>(server, tool,
                   [d](const base::Context&, const mcp::CallToolRequest&,
                       const NoInput&) -> base::Result<mcp::CallToolResult> {
                     return TextResult(environmentInfoText(*d));
                   });
}

}  // namespace nuvra::tools
