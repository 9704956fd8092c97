/*
 * Runs a skill's entry script as a child process, but only after checking that the script stays
 * inside its skill folder and still matches the SHA-256 digest recorded when the skill was
 * registered. Verify does the path checks and the bounded read, so pinning (skillScriptDigest) and
 * running (runSkillScriptWithDigest) check the same bytes. A run copies those bytes to a private
 * snapshot file and picks an interpreter from its extension. It then starts the snapshot with a
 * filtered environment, capped stdout and stderr, and a time limit, and deletes the snapshot
 * afterwards. registerExecutableSkillTool exposes this as a tool whose handler re-reads SKILL.md
 * before every run.
 */
#include "tools/skillexec.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>

#include <boost/json.hpp>

#include "base/bounded_read.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/strings.h"
#include "config/manager.h"
#include "crash/crash.h"
#include "execution/executor.h"
#include "logging/logging.h"
#include "platform/paths.h"
#include "resources/frontmatter.h"
#include "tools/registration.h"
#include "tools/result.h"
#include "tools/shell_resolve.h"
#include "tools/workspace_listing.h"

// The server's own environment, copied before each run and then filtered by skillExecutionEnv.
extern char** environ;

namespace nuvra::tools {

namespace bj = boost::json;

namespace {

// Run time limit in milliseconds; 180000 is three minutes, which formatDuration prints as "3m0s".
// It is atomic because setSkillRunLimitForTest can change it while a run reads it.
std::atomic<std::int64_t> runLimitMs{180000};

// A relative path between two folders leaves the first one.
bool Escapes(const base::Result<std::string>& rel) {
  // A failed Rel counts as escaping. "." also counts, so an entry that names the skill folder
  // itself is rejected. A name such as "..foo" is not treated as escaping.
  if (!rel) return true;
  const std::string& r = *rel;
  if (r == "." || r == ".." || r.starts_with("../") || platform::IsAbs(r)) return true;
  return false;
}

base::Error EscapeError(const std::string& entry) {
  return base::Errorf("entry {} escapes the skill directory", base::Quote(entry));
}

// script is the path with all links resolved; bytes is that file's content, read within the size
// limit.
struct Verified {
  std::string script;  // links resolved
  std::string bytes;
};

// The containment checks and the read shared by pinning and running.
base::Result<Verified> Verify(const std::string& skillDir, const std::string& entry, const std::string& skillsRoot,
                              bool running) {
  // Backslashes become slashes first, so Windows-style entries get the same checks.
  const std::string slashed = base::ReplaceAll(entry, "\\", "/");
  if (platform::IsAbs(slashed)) return base::Fail(EscapeError(entry));
  auto absDir = platform::Abs(skillDir);
  if (!absDir) return base::Fail(base::Wrap(absDir.error(), "resolve skill directory"));
  // This first check is lexical and needs no filesystem access: "a/../b" cleans to "b" and passes,
  // "../x" fails.
  const std::string joined = platform::Join(*absDir, platform::Clean(slashed));
  if (Escapes(platform::Rel(*absDir, joined))) return base::Fail(EscapeError(entry));
  // Later checks compare real paths, so a link anywhere in the folder path cannot hide where the
  // folder really is.
  auto realDir = platform::EvalSymlinks(*absDir);
  if (!realDir) return base::Fail(base::Wrap(realDir.error(), "resolve skill directory"));
  if (!skillsRoot.empty()) {
    // Skills taken from a workspace: a skill folder linked in from elsewhere
    // must not bring its scripts along.
    auto realRoot = platform::EvalSymlinks(skillsRoot);
    // If the skills root cannot be resolved, the skill is rejected as well.
    if (!realRoot || Escapes(platform::Rel(*realRoot, *realDir)))
      return base::Failf("skill directory {} resolves outside the skills folder", base::Quote(skillDir));
  }
  auto realScript = platform::EvalSymlinks(joined);
  if (!realScript) {
    // When running, a missing script gets a short message; when pinning, the resolution error is
    // wrapped and kept.
    if (running) return base::Failf("entry script {} is missing", base::Quote(entry));
    return base::Fail(base::Wrap(realScript.error(), "resolve entry script"));
  }
  // This is checked again after resolving links, so a link inside the skill that points outside it
  // is rejected even though the lexical check passed.
  if (Escapes(platform::Rel(*realDir, *realScript))) return base::Fail(EscapeError(entry));
  auto bytes = readSkillScript(*realScript);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "read entry script"));
  return Verified{*realScript, std::move(*bytes)};
}

// Only names in this list pass, plus any name that starts with "LC_" and has at least one more
// character; "LC_" on its own is rejected.
bool Allowed(std::string_view name) {
  static const char* const kAllowed[] = {"PATH",    "HOME",    "TMPDIR",      "TMP",       "TEMP",     "LANG",
                                         "TERM",    "SYSTEMROOT", "WINDIR",   "COMSPEC",   "PATHEXT",  "USERPROFILE",
                                         "HOMEDRIVE", "HOMEPATH", "APPDATA", "LOCALAPPDATA"};
  for (const char* a : kAllowed)
    if (name == a) return true;
  return name.size() > 3 && name.starts_with("LC_");
}

// Looks only at the last path component, so a dot in a folder name is ignored: "a.d/run" gives "",
// "run.PY" gives ".PY" (the dot included, case kept).
std::string ExtensionOf(const std::string& path) {
  const std::string base = platform::Base(path);
  const auto dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

std::string Prefer(const char* first, const char* second) {
  return resolveShellPath(first) ? first : second;
}

}  // namespace

// Joins base with the folder part of relativePath: "tools/x/SKILL.md" gives base/tools/x, and a
// bare "SKILL.md" gives base/".".
std::string SkillInfo::Dir() const {
  const std::string rel = base::ReplaceAll(relativePath, "\\", "/");
  const auto slash = rel.rfind('/');
  return platform::Join(base, slash == std::string::npos ? "." : rel.substr(0, slash));
}

// Keeps the first cap bytes and drops the rest, but always reports the full length as written so
// the writer never sees a short write. Example: cap 10, 8 bytes held, a 5-byte write appends 2
// bytes and sets truncated.
std::size_t limitedBuilder::Write(std::string_view bytes) {
  if (truncated) return bytes.size();
  if (b.size() >= cap) {
    truncated = true;
    return bytes.size();
  }
  const std::size_t room = cap - b.size();
  if (bytes.size() > room) {
    b.append(bytes.substr(0, room));
    truncated = true;
  } else {
    b.append(bytes);
  }
  return bytes.size();
}

// A script that hit the size bound is rejected outright rather than returned in part, so a digest
// never covers a prefix.
base::Result<std::string> readSkillScript(const std::string& path) {
  auto read = base::files::ReadFileBounded(path, kMaxSkillScriptBytes);
  if (!read) return base::Fail(read.error());
  if (read->truncated || static_cast<std::size_t>(read->size) > kMaxSkillScriptBytes)
    return base::Failf("script exceeds maximum size of {} bytes", kMaxSkillScriptBytes);
  return std::move(read->bytes);
}

base::Result<std::string> skillScriptDigest(const std::string& skillDir, const std::string& entry,
                                            const std::string& skillsRoot) {
  auto v = Verify(skillDir, entry, skillsRoot, false);
  if (!v) return base::Fail(v.error());
  return base::Sha256Hex(v->bytes);
}

// The extension is compared case-insensitively. For .py and .ps1, the first interpreter is used if
// resolveShellPath finds it, else the second.
base::Result<SkillRunner> resolveSkillRunner(const std::string& path) {
  const std::string ext = ExtensionOf(path);
  const std::string lower = base::AsciiLower(ext);
  if (lower == ".js" || lower == ".mjs" || lower == ".cjs") return SkillRunner{"node", {}};
  if (lower == ".py") return SkillRunner{Prefer("python3", "python"), {}};
  if (lower == ".sh") return SkillRunner{"bash", {}};
  if (lower == ".ps1") return SkillRunner{Prefer("pwsh", "powershell"), {"-NoProfile", "-File"}};
  if (lower == ".bat" || lower == ".cmd") return SkillRunner{"cmd", {"/c"}};
  return base::Failf("unsupported script type {} (supported: .py .js .mjs .cjs .ps1 .cmd .bat .sh)",
                     base::Quote(ext));
}

// Drops entries without '=' and names not on the allow list. On "windows", names are uppercased
// for the check and for spotting duplicates, but each entry is kept as written. A later duplicate
// replaces the earlier one in its slot: "Path=a","PATH=b" gives just "PATH=b".
std::vector<std::string> skillExecutionEnv(const std::vector<std::string>& env, std::string_view platform) {
  std::vector<std::string> out;
  std::map<std::string, std::size_t> at;
  for (const auto& e : env) {
    const auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string name = e.substr(0, eq);
    if (platform == "windows") {
      for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (!Allowed(name)) continue;
    if (auto it = at.find(name); it != at.end()) {
      out[it->second] = e;
    } else {
      at[name] = out.size();
      out.push_back(e);
    }
  }
  return out;
}

// Examples: 0 gives "0s", 250 gives "250ms", 1500 gives "1.5s". For 3723040 the parts are h=1,
// m=2, s=3, frac=40 → "040" → "04", giving "1h2m3.04s". Minutes are shown whenever hours are.
std::string formatDuration(std::chrono::milliseconds d) {
  std::int64_t ms = d.count();
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string out;
  const std::int64_t h = ms / 3600000, m = (ms / 60000) % 60, s = (ms / 1000) % 60, frac = ms % 1000;
  if (h) out += fmt::format("{}h", h);
  if (h || m) out += fmt::format("{}m", m);
  std::string sec = std::to_string(s);
  if (frac) {
    std::string f = fmt::format("{:03}", frac);
    while (f.back() == '0') f.pop_back();
    sec += "." + f;
  }
  return out + sec + "s";
}

void setSkillRunLimitForTest(std::chrono::milliseconds limit) { runLimitMs = limit.count(); }

// The order is: verify with running=true, compare the digest, snapshot, run, then remove the
// snapshot on every path that created it.
base::Result<std::string> runSkillScriptWithDigest(const base::Context& ctx, const std::string& skillDir,
                                                   const std::string& entry, const std::string& input,
                                                   const std::string& pinnedDigest,
                                                   const std::vector<std::string>& extra,
                                                   const std::string& skillsRoot) {
  auto v = Verify(skillDir, entry, skillsRoot, true);
  if (!v) return base::Fail(v.error());
  // A mismatch means the file's bytes differ from what was hashed at registration.
  if (base::Sha256Hex(v->bytes) != pinnedDigest)
    return base::Failf("executable script content changed since registration; refresh the skill registry");

  // The verified bytes are the bytes that run: a snapshot of them, created
  // exclusively (never through a planted link) and readable by us only.
  const std::string snapshot = platform::Join(
      platform::Dir(v->script), ".skill-entry-" + base::HexEncode(base::RandomBytes(8)) + ExtensionOf(v->script));
  // O_EXCL with O_NOFOLLOW fails if the random name already exists, link or not. Mode 0600 keeps
  // the copy private.
  const int fd = ::open(snapshot.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Wrap(base::FromErrno(errno, "open", snapshot), "create verified script snapshot"));

  // A lambda, so that every return inside it still reaches the snapshot removal below.
  auto run = [&]() -> base::Result<std::string> {
    std::size_t off = 0;
    while (off < v->bytes.size()) {
      ssize_t n = ::write(fd, v->bytes.data() + off, v->bytes.size() - off);
      if (n < 0 && errno == EINTR) continue;
      // A write of zero bytes is treated as an error. fd is closed here or at the close below, so
      // it is closed exactly once on either path.
      if (n <= 0) {
        const int err = errno;
        ::close(fd);
        return base::Fail(base::Wrap(base::FromErrno(err, "write", snapshot), "write verified script snapshot"));
      }
      off += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
      return base::Fail(base::Wrap(base::FromErrno(errno, "close", snapshot), "close verified script snapshot"));

    // The snapshot keeps the script's extension, so the runner chosen here matches the entry.
    auto runner = resolveSkillRunner(snapshot);
    if (!runner) return base::Fail(runner.error());

    std::vector<std::string> server;
    for (char** e = environ; e && *e; ++e) server.emplace_back(*e);
    // "linux" keeps the name matching case-sensitive. The SKILL_ variables and extra are appended
    // after filtering, so the allow list never removes them.
    std::vector<std::string> env = skillExecutionEnv(server, "linux");
    env.push_back("SKILL_INPUT=" + input);
    env.push_back("SKILL_DIR=" + skillDir);
    env.push_back("SKILL_ENTRY=" + entry);
    env.insert(env.end(), extra.begin(), extra.end());

    // The callbacks share ownership of the builders, so the builders stay valid for as long as the
    // callbacks exist.
    auto out = std::make_shared<limitedBuilder>();
    out->cap = kSkillStdoutCap;
    auto err = std::make_shared<limitedBuilder>();
    err->cap = kSkillStderrCap;
    execution::ProcessSpec spec;
    spec.Shell = runner->program;
    spec.Args = runner->args;
    spec.Command = snapshot;
    spec.Dir = skillDir;
    spec.Env = env;
    spec.EnvOnly = true;
    spec.Stdout = [out](std::string_view b) { out->Write(b); };
    spec.Stderr = [err](std::string_view b) { err->Write(b); };

    // The limit is read once, so the timeout and the message reporting it use the same value.
    const auto limit = std::chrono::milliseconds(runLimitMs.load());
    base::Context limited = ctx.WithTimeout(limit);
    execution::LocalExecutor exec;
    auto started = exec.Start(limited, spec);
    if (!started) {
      limited.Cancel();
      return base::Failf("start {}: {}", runner->program, started.error().message());
    }
    std::shared_ptr<execution::ProcessHandle> h = *started;
    // Fed from a thread of its own: a script that never reads its input
    // must not stall the wait.
    crash::SpawnGuarded("skill-stdin", [h, input] {
      // Stdin is closed even when input is empty, so a script reading it sees end of input.
      if (!input.empty()) (void)h->WriteStdin(input);
      h->CloseStdin();
    });
    execution::ProcessResult r = h->Wait();
    // A timeout is inferred when the limited context ended, the caller's did not, and the process
    // was killed (exit code -1).
    const bool cancelled = r.Cancelled || (limited.Done() && !ctx.Done() && r.ExitCode == -1);
    limited.Cancel();
    if (r.Cancelled || cancelled) {
      // A cancelled caller context is reported as cancellation, anything else as a timeout.
      if (ctx.Done()) return base::Failf("skill execution cancelled");
      return base::Failf("skill execution timed out after {}", formatDuration(limit));
    }
    // Example: exit 2 with stdout "hi" gives "exit=2\n--- stdout ---\nhi\nscript exited with
    // error: exit status 2", with trailing newlines trimmed below.
    std::string report = fmt::format("exit={}\n", r.ExitCode == -1 ? -1 : r.ExitCode);
    if (!out->b.empty()) report += "--- stdout ---\n" + out->b + "\n";
    if (!err->b.empty()) report += "--- stderr ---\n" + err->b + "\n";
    if (out->truncated || err->truncated) report += "(output truncated at cap)\n";
    if (r.ExitCode != 0) {
      report += r.ExitCode == -1 ? std::string("script exited with error: signal: killed")
                                 : fmt::format("script exited with error: exit status {}", r.ExitCode);
    }
    while (!report.empty() && (report.back() == '\n' || report.back() == '\r')) report.pop_back();
    return report;
  };

  auto result = run();
  // A snapshot that is already gone is ignored. If removal fails after a failed run, both messages
  // are joined. If removal fails after a successful run, the report is dropped and the removal
  // error is returned.
  if (::unlink(snapshot.c_str()) != 0 && errno != ENOENT) {
    base::Error rm = base::FromErrno(errno, "remove", snapshot);
    if (!result) return base::Failf("{} (also failed to remove script snapshot: {})", result.error().message(), rm.message());
    return base::Fail(base::Wrap(rm, "remove script snapshot"));
  }
  return result;
}

// Uses only the first line of the description. Past 64 runes the text is cut to 63 runes plus an
// ellipsis, so the result is still 64 runes.
std::string resourceToolDescription(std::string_view prefix, std::string_view description) {
  std::string text = std::string(prefix) + firstLineOf(description);
  if (base::RuneCount(text) > 64) return std::string(base::CutRunes(text, 63)) + "…";
  return text;
}

namespace {

// The "input" text of the call's arguments; "" when absent or not a text.
std::string InputOf(const mcp::CallToolRequest& req) {
  if (!req.arguments.is_object()) return "";
  const auto* v = req.arguments.as_object().if_contains("input");
  if (!v || !v->is_string()) return "";
  return std::string(v->as_string());
}

// Declares one optional string property, "input"; its description is left out when empty.
bj::object InputSchema(std::string_view description) {
  bj::object input{{"type", "string"}};
  if (!description.empty()) input["description"] = description;
  return bj::object{{"type", "object"}, {"properties", bj::object{{"input", std::move(input)}}}};
}

}  // namespace

// Every call re-reads SKILL.md and checks that its frontmatter still parses, that its entry still
// matches the registered one, and that a digest was recorded. Only then does it run the script.
// Failures come back as error tool results, not as a failed call.
void registerExecutableSkillTool(mcp::Server& server, Deps& deps, const std::string& toolName,
                                 std::shared_ptr<const SkillInfo> info) {
  mcp::Tool tool;
  tool.name = toolName;
  tool.description = resourceToolDescription("[skill-exec] ", info->description);
  tool.input_schema = InputSchema("Task input passed to the skill script via stdin and SKILL_INPUT");
  // The handler keeps deps by address, so deps must outlive the registered tool.
  Deps* d = &deps;
  (void)registerMonitoredTool(
      server, tool, [d, info](const base::Context& ctx, const mcp::CallToolRequest& req) -> base::Result<mcp::CallToolResult> {
        const std::string& name = info->name;
        const std::string input = InputOf(req);
        auto file = resources::ReadResourceFile(platform::Join(info->base, info->relativePath),
                                                resources::kMaxResourceFileBytes, true);
        if (!file)
          return ErrorResult(fmt::format("Skill {} failed: cannot read registered SKILL.md: {}", base::Quote(name),
                                         file.error().message()));
        auto fm = resources::ParseFrontmatter(*file);
        if (!fm)
          return ErrorResult(fmt::format(
              "Skill {} failed: SKILL.md frontmatter is no longer valid; refresh the skill registry", base::Quote(name)));
        if (fm->Entry != info->entry)
          return ErrorResult(fmt::format(
              "Skill {} failed: executable entry changed from {} to {}; refresh the skill registry before execution",
              base::Quote(name), base::Quote(info->entry), base::Quote(fm->Entry)));
        if (info->scriptDigest.empty())
          return ErrorResult(fmt::format(
              "Skill {} failed: registered script integrity is unavailable; refresh the skill registry",
              base::Quote(name)));
        std::vector<std::string> extra;
        // SKILL_WORKSPACE is set only when a workspace root exists.
        if (const std::string root = d->WorkspaceRoot(); !root.empty()) extra.push_back("SKILL_WORKSPACE=" + root);
        auto report =
            runSkillScriptWithDigest(ctx, info->Dir(), info->entry, input, info->scriptDigest, extra, info->skillsRoot);
        if (!report) {
          // Failures are logged with the skill name and also returned to the caller.
          logging::Warn("[skill-exec:{}] {}", name, report.error().message());
          return ErrorResult(fmt::format("Skill {} failed: {}", base::Quote(name), report.error().message()));
        }
        return TextResult(std::move(*report));
      });
}

}  // namespace nuvra::tools
