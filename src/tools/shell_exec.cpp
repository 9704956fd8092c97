/*
 * Runs one shell command to completion and reads its output for signs of a missing command.
 * executeShellCommandUnchecked resolves the folder through resolveCwd and gets the shell and its
 * arguments from resolveShellFor and buildShellArgs. It sends each output stream into its own
 * cappedBuffer, then starts the local executor and waits. detectCommandNotFound tries the
 * notFoundPatterns in order on a copy in which invalid bytes are replaced. flagNotFound also
 * requires a nonzero exit code, and buildNotFoundHint chooses a PowerShell hint or an npm hint
 * from the name.
 */
#include "tools/shell_exec.h"

#include <unistd.h>

#include <memory>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "execution/executor.h"
#include "platform/paths.h"
#include "tools/shell_resolve.h"

namespace nuvra::tools {
namespace {

// Appended once, after exactly limit_ bytes, so a truncated capture is limit_ plus the length of
// this marker.
constexpr std::string_view kTruncatedMarker = "\n... (output truncated at 2MB)";

base::Result<std::string> WorkingFolder() {
  // getcwd fails when the path and its terminator need more than these 4096 bytes; the result is
  // then an errno error, never a cut-off path.
  std::string buf(4096, '\0');
  if (!getcwd(buf.data(), buf.size())) return base::Fail(base::FromErrno(errno, "getwd"));
  // getcwd writes a NUL-terminated path into the oversized buffer; cutting at the terminator
  // removes the padding NULs.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

// The patterns read a copy in which every byte that is not part of a valid
// UTF-8 sequence is U+FFFD: that is how a message written in another code
// page still shows where the name ends.
std::string WithReplacementPerByte(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size = 1;
    const char32_t r = base::DecodeRune(s, i, &size);
    // Only a one-byte decode that reports U+FFFD is an invalid byte; a real U+FFFD in the input
    // decodes with size 3 and is copied as it is, so both end up as the same three bytes.
    if (r == 0xFFFD && size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

const std::vector<std::unique_ptr<RE2>>& notFoundPatterns() {
  // Built once, on first use, by a function-local static, whose initialization C++ makes
  // thread-safe.
  static const auto patterns = [] {
    std::vector<std::unique_ptr<RE2>> p;
    // Order matters: detectCommandNotFound returns the capture of the first pattern that matches.
    // The specific messages come first, ahead of the two generic ones, which only look for a
    // replacement character after a quoted name or after a leading word and colon.
    for (const char* re : {
             "'([^']+)'[^\\r\\n]*不是内部或外部命令",
             "\"([^\"]+)\"[^\\r\\n]*不是内部或外部命令",
             "'([^']+)' is not recognized as (?:an internal or external command|(?:the|a) name of a cmdlet)",
             "(?:^|\\s)([^\\s:]+): command not found",
             // dash: "sh: 1: foo: not found"
             "(?:^|\\n)[^\\s:]+: \\d+: ([^\\s:]+): not found",
             "'([^']+)'\\s+[^\\r\\n]*\\x{FFFD}",
             "(?:^|\\r?\\n)([A-Za-z0-9_@][\\w./-]*)\\s*:\\s*\\x{FFFD}",
         }) {
      p.push_back(std::make_unique<RE2>(re));
    }
    return p;
  }();
  return patterns;
}

std::string JoinLines(const std::vector<std::string>& lines) { return base::Join(lines, "\n"); }

}  // namespace

void cappedBuffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (truncated_) return;
  // data_ never grows past limit_ before truncated_ is set, so this cannot underflow. With limit 4
  // after "abcd", room is 0: an empty write still fits and adds nothing, while "e" takes the
  // truncation path and appends only the marker.
  const std::size_t room = limit_ - data_.size();
  if (bytes.size() <= room) {
    data_.append(bytes);
    return;
  }
  data_.append(bytes.substr(0, room));
  data_.append(kTruncatedMarker);
  truncated_ = true;
}

std::string cappedBuffer::String() const {
  std::lock_guard lock(mu_);
  return data_;
}

base::Result<std::string> resolveCwd(const Deps& deps, std::string_view cwd) {
  const std::string root = deps.WorkspaceRoot();
  // "", "." and "./" mean the workspace root, or the process working folder when there is no root.
  if (cwd.empty() || cwd == "." || cwd == "./") {
    if (!root.empty()) return root;
    return WorkingFolder();
  }
  // When roots are configured, every other path goes through deps.Resolve, which may refuse it;
  // absolute paths get no separate handling here.
  if (!deps.Roots().empty()) return deps.Resolve(cwd);
  if (platform::IsAbs(cwd)) return platform::Clean(cwd);
  auto wd = WorkingFolder();
  if (!wd) return wd;
  // A relative path with no roots is joined to the process working folder.
  return platform::Join(*wd, cwd);
}

std::string joinShellOutput(std::string_view out, std::string_view err) {
  // When there is no standard error, the output comes back untouched, trailing line breaks
  // included.
  if (err.empty()) return std::string(out);
  std::string joined = std::string(out) + "\n" + std::string(err);
  // Trims only trailing spaces, tabs, CR and LF: "out\n" and "err\n" become "out\n\nerr".
  while (!joined.empty() && std::string_view(" \t\r\n").find(joined.back()) != std::string_view::npos) {
    joined.pop_back();
  }
  return joined;
}

base::Result<shellExecResult> executeShellCommandUnchecked(const base::Context& ctx, const Deps& deps,
                                                           std::string_view command, std::string_view cwd,
                                                           std::chrono::milliseconds timeout,
                                                           const std::map<std::string, std::string>& env,
                                                           std::string_view shell) {
  auto dir = resolveCwd(deps, cwd);
  if (!dir) return base::Fail(dir.error());

  execution::ProcessSpec spec;
  spec.Command = std::string(command);
  spec.Shell = resolveShellFor(shell, command);
  spec.Args = buildShellArgs(spec.Shell, command);
  // buildShellArgs always ends with the command itself, so dropping it leaves only the shell
  // flags; the command travels in spec.Command.
  spec.Args.pop_back();  // the executor puts the command last itself
  spec.Dir = *dir;
  // Env is engaged even when env is empty, and it holds only the NAME=value overrides.
  spec.Env.emplace();
  for (const auto& [name, value] : env) {
    // A name holding "=" would move the split and set another variable.
    if (name.empty() || name.find('=') != std::string::npos) {
      return base::Failf(base::kInvalidArgument, "execution: invalid environment variable name {}",
                         base::Quote(name));
    }
    spec.Env->push_back(name + "=" + value);
  }
  // Shared ownership lets the callbacks copied into spec keep the buffers alive independently of
  // this frame.
  auto out = std::make_shared<cappedBuffer>();
  auto err = std::make_shared<cappedBuffer>();
  spec.Stdout = [out](std::string_view b) { out->Write(b); };
  spec.Stderr = [err](std::string_view b) { err->Write(b); };

  const base::Context runCtx = ctx.WithTimeout(timeout);
  auto started = execution::LocalExecutor().Start(runCtx, spec);
  if (!started) return base::Fail(started.error());
  // Nothing feeds standard input: end of input at once, so a command that
  // reads it (cat, a prompt) returns instead of waiting for the time-out.
  (*started)->CloseStdin();
  const execution::ProcessResult result = (*started)->Wait();

  const auto runErr = runCtx.Err();
  // A deadline counts as a time-out only while the caller's own context is still live; if ctx
  // itself ended, the cancellation branch below wins.
  const bool timedOut = runErr && runErr->Is(base::kDeadlineExceeded) && !ctx.Done();
  shellExecResult r;
  // Read after Wait returns, so it holds everything the process wrote up to its end, within each
  // cap.
  r.Output = joinShellOutput(out->String(), err->String());
  if (ctx.Done()) {
    // Falls back to a kCanceled error if ctx reports done without an error.
    return base::Fail(ctx.Err().value_or(base::Error(base::kCanceled, "context canceled")));
  }
  if (timedOut) {
    r.TimedOut = true;
    // -1 marks a time-out and replaces whatever status the killed process had.
    r.ExitCode = -1;
    return r;
  }
  r.ExitCode = result.ExitCode;
  return r;
}

std::string detectCommandNotFound(std::string_view output) {
  const std::string text = WithReplacementPerByte(output);
  for (const auto& re : notFoundPatterns()) {
    std::string name;
    // Capture group 1 of each pattern is the command name.
    if (RE2::PartialMatch(text, *re, &name)) return name;
  }
  return "";
}

bool flagNotFound(int exitCode, std::string_view output) {
  // A zero exit never counts, even when the text contains a not-found message.
  return exitCode != 0 && !detectCommandNotFound(output).empty();
}

std::string buildNotFoundHint(std::string_view name, std::string_view command) {
  static const RE2 cmdletNamePattern("^[A-Z][A-Za-z]*(?:-[A-Z][A-Za-z0-9]*)+$");
  // Only a capitalized Verb-Noun shape such as "Get-Content" counts as a cmdlet; "get-content"
  // falls through to the npm hint.
  if (RE2::FullMatch(re2::StringPiece(name.data(), name.size()), cmdletNamePattern)) {
    return JoinLines({
        "",
        fmt::format("💡 \"{}\" 是 PowerShell cmdlet；本工具默认 shell 是 bash，不内置 PowerShell 命令。", name),
        "   1. 改用 POSIX 等价命令：Select-String→grep、Select-Object→head/sed、Where-Object→grep、ForEach-Object→awk/xargs",
        "   2. 或用 bash 的 shell 参数指定 \"pwsh\"重跑原命令；",
        "   3. 或整条改写为 bash 语法后重跑（不要混用 PowerShell 管道语法）。",
    });
  }
  // name is not used on this path; the npm hint derives its own name from the first word of the
  // command.
  return buildCommandNotFoundHint(command);
}

std::string buildCommandNotFoundHint(std::string_view command) {
  const auto words = base::Fields(base::TrimSpace(command));
  std::string name = words.empty() ? "" : std::string(words.front());
  // .cmd is stripped before .exe, so "eslint.cmd" gives "eslint" and "vsce.exe" gives "vsce".
  if (name.ends_with(".cmd")) name.resize(name.size() - 4);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  // Two command names map to the npm package that provides them; any other name is used as its own
  // package.
  std::string package = name == "vsce" ? "@vscode/vsce" : name == "tsc" ? "typescript" : name;
  std::vector<std::string> rest;
  for (std::size_t i = 1; i < words.size(); ++i) rest.emplace_back(words[i]);
  // With no further words this ends in a space, which the loop below strips: "eslint.cmd" yields "
  // 1. npx --yes eslint".
  std::string npx = fmt::format("   1. npx --yes {} {}", package, base::Join(rest, " "));
  while (!npx.empty() && (npx.back() == ' ' || npx.back() == '\t')) npx.pop_back();
  // The empty first element makes the joined hint start with a line feed.
  return JoinLines({
      "",
      fmt::format("💡 命令 \"{}\" 未安装（not installed in this environment）。可选恢复方式：", name),
      npx,
      fmt::format("   2. npm i -D {}，然后重跑（npm script 会自动找到本地 node_modules/.bin）", package),
  });
}

void killProcessTree(pid_t pid) {
  // Zero and negative pids return without any termination call.
  if (pid < 1) return;
  (void)execution::terminateProcessTree(pid, execution::kForced);
}

}  // namespace nuvra::tools
