/*
 * Exercises the executable-skill runner end to end with real scripts in a temporary folder. The
 * fixture makes skills/s, writes scripts into it, and its Run helper pins a digest with
 * skillScriptDigest and immediately runs with runSkillScriptWithDigest. Tests cover containment,
 * the size limit, changed, missing and unsupported scripts, the report format, environment
 * filtering, the time limit, cancellation and overlapping runs, plus the small text helpers. Most
 * tests end by checking through Snapshots that no ".skill-entry-" snapshot is left behind, whether
 * the run succeeded, failed to start or was killed.
 */
#include "tools/skillexec.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/test_util.h"

namespace nuvra::tools {
namespace {

namespace files = base::files;
using ::testing::HasSubstr;

class SkillExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    skills = dir.Sub("skills");
    skill = skills + "/s";
    ASSERT_TRUE(files::MkdirAll(skill));
  }
  // The run limit is global state that some tests shorten, so each test puts the 180 s default
  // back before the next one starts.
  void TearDown() override { setSkillRunLimitForTest(std::chrono::seconds(180)); }
  // Parent folders are made first so an entry such as "sub/x.sh" works; writing the same name
  // again overwrites the script, which the changed-content test relies on.
  void Script(const std::string& name, const std::string& text) {
    ASSERT_TRUE(files::MkdirAll(std::filesystem::path(skill + "/" + name).parent_path().string()));
    ASSERT_TRUE(files::WriteFile(skill + "/" + name, text));
  }
  // The digest is taken just before the run, so it always matches the current bytes; a test that
  // needs a stale digest calls runSkillScriptWithDigest itself.
  base::Result<std::string> Run(const std::string& entry, const std::string& input = "",
                                base::Context ctx = base::Context::Background()) {
    auto digest = skillScriptDigest(skill, entry);
    if (!digest) return base::Fail(digest.error());
    return runSkillScriptWithDigest(ctx, skill, entry, input, *digest, {});
  }
  // The walk covers the whole temporary tree, not just the skill folder, so a snapshot left
  // anywhere under it is found.
  std::vector<std::string> Snapshots() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with(".skill-entry-")) out.push_back(e.path());
    return out;
  }

  base::testing::TempDir dir;
  std::string skills, skill;
};

// Each row either pins, giving a 64-character hex SHA-256 digest, or fails with the given message;
// each failing row is also run, and the run must refuse on containment alone, whatever digest it
// is handed.
TEST_F(SkillExecTest, ContainmentAtPinningAndAtEveryRun) {
  Script("ok.sh", "echo ok");
  // The name starts with two dots but is an ordinary file inside the folder, and it pins and runs,
  // so containment judges path parts and not a ".." prefix.
  Script("..config.sh", "echo dots");
  ASSERT_TRUE(files::WriteFile(dir.Sub("outside.sh"), "echo out"));
  // link.sh sits inside the skill folder but points outside it; its refusal shows that containment
  // is judged after links are resolved.
  std::filesystem::create_symlink(dir.Sub("outside.sh"), skill + "/link.sh");
  struct Row {
    std::string entry;
    std::string error;  // empty: pinned
  } rows[] = {
      {"ok.sh", ""},
      {"..config.sh", ""},
      {"../x.sh", "entry \"../x.sh\" escapes the skill directory"},
      {"..\\x.sh", "entry \"..\\\\x.sh\" escapes the skill directory"},
      {dir.Sub("outside.sh"), "escapes the skill directory"},
      {".", "entry \".\" escapes the skill directory"},
      {"link.sh", "entry \"link.sh\" escapes the skill directory"},
      {"missing.sh", "resolve entry script: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.entry);
    auto d = skillScriptDigest(skill, r.entry);
    if (r.error.empty()) {
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(d->size(), 64u);
    } else {
      ASSERT_FALSE(d);
      EXPECT_THAT(d.error().message(), HasSubstr(r.error));
      // The run refuses the same before anything starts.
      auto run = runSkillScriptWithDigest(base::Context::Background(), skill, r.entry, "", std::string(64, '0'), {});
      ASSERT_FALSE(run);
    }
  }
  // echo writes "dots\n", yet the report ends in "dots": the report drops the output's trailing
  // newline after the "exit=" and "--- stdout ---" lines.
  auto dots = Run("..config.sh");
  ASSERT_TRUE(dots) << dots.error().message();
  EXPECT_EQ(*dots, "exit=0\n--- stdout ---\ndots");
}

TEST_F(SkillExecTest, LinkedSkillFolderRunsOnlyUnderTheUsersOwnRoot) {
  const std::string elsewhere = dir.Sub("elsewhere");
  ASSERT_TRUE(files::MkdirAll(elsewhere));
  ASSERT_TRUE(files::WriteFile(elsewhere + "/run.sh", "echo linked"));
  std::filesystem::create_symlink(elsewhere, skills + "/linked");
  const std::string linked = skills + "/linked";
  // A workspace's skills folder (relative root): refused.
  auto refused = skillScriptDigest(linked, "run.sh", skills);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "skill directory \"" + linked + "\" resolves outside the skills folder");
  // Pinning without a root succeeds here, so the refusal that follows comes from the root check
  // the run itself makes.
  auto digest = skillScriptDigest(linked, "run.sh");
  ASSERT_TRUE(digest);
  auto run = runSkillScriptWithDigest(base::Context::Background(), linked, "run.sh", "", *digest, {}, skills);
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().message(), HasSubstr("resolves outside the skills folder"));
  // The user's own absolute root: runs.
  run = runSkillScriptWithDigest(base::Context::Background(), linked, "run.sh", "", *digest, {});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(*run, "exit=0\n--- stdout ---\nlinked");
}

// The limit is inclusive: exactly 1048576 bytes pins, and 1048577 bytes fails with the size in the
// message.
TEST_F(SkillExecTest, ScriptSizeLimit) {
  Script("limit.sh", std::string(kMaxSkillScriptBytes, '#'));
  Script("over.sh", std::string(kMaxSkillScriptBytes + 1, '#'));
  EXPECT_TRUE(skillScriptDigest(skill, "limit.sh"));
  auto over = skillScriptDigest(skill, "over.sh");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "read entry script: script exceeds maximum size of 1048576 bytes");
}

TEST_F(SkillExecTest, ChangedMissingAndUnsupportedScripts) {
  Script("run.sh", "echo one");
  auto digest = skillScriptDigest(skill, "run.sh");
  ASSERT_TRUE(digest);
  // Rewriting the script after pinning makes the stored digest stale, so the next run refuses
  // instead of running new content.
  Script("run.sh", "echo two");
  auto changed = runSkillScriptWithDigest(base::Context::Background(), skill, "run.sh", "", *digest, {});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            "executable script content changed since registration; refresh the skill registry");
  std::filesystem::remove(skill + "/run.sh");
  auto missing = runSkillScriptWithDigest(base::Context::Background(), skill, "run.sh", "", *digest, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "entry script \"run.sh\" is missing");

  // The extension is shown as written, ".TXT"; the RUN.PY case in the last test shows that
  // supported extensions match regardless of case.
  Script("run.TXT", "text");
  auto txt = Run("run.TXT");
  ASSERT_FALSE(txt);
  EXPECT_EQ(txt.error().message(), "unsupported script type \".TXT\" (supported: .py .js .mjs .cjs .ps1 .cmd .bat .sh)");
  // The ".cmd" runner cannot be started here, so the run fails with a "start cmd: " message; the
  // Snapshots check afterwards shows a failed start still removes its snapshot.
  Script("run.cmd", "echo");
  auto cmd = Run("run.cmd");
  ASSERT_FALSE(cmd);
  EXPECT_THAT(cmd.error().message(), HasSubstr("start cmd: "));
  EXPECT_TRUE(Snapshots().empty());
}

// A nonzero exit adds a stderr section and, after a blank line, a "script exited with error" line;
// a script with no output reports only its exit line.
TEST_F(SkillExecTest, Reports) {
  Script("hello.py", "print('hello')\n");
  Script("boom.py", "import sys\nsys.stderr.write('boom\\n')\nsys.exit(2)\n");
  // The script writes 600000 bytes, more than the 524288-byte stdout cap, so the report keeps
  // exactly 524288 'a's and then the truncation line.
  Script("big.sh", "head -c 600000 /dev/zero | tr '\\0' a\n");
  Script("quiet.sh", "exit 0\n");
  struct Row {
    const char* entry;
    std::string report;
  } rows[] = {
      {"hello.py", "exit=0\n--- stdout ---\nhello"},
      {"boom.py", "exit=2\n--- stderr ---\nboom\n\nscript exited with error: exit status 2"},
      {"big.sh", "exit=0\n--- stdout ---\n" + std::string(kSkillStdoutCap, 'a') + "\n(output truncated at cap)"},
      {"quiet.sh", "exit=0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.entry);
    auto got = Run(r.entry);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, r.report);
  }
  EXPECT_TRUE(Snapshots().empty());
}

// SECRET is set in the test process but must not reach the script, while LC_ALL does, and
// SKILL_ENTRY, SKILL_DIR and SKILL_INPUT are set for it.
TEST_F(SkillExecTest, EnvironmentAndInputAreFilteredAndLiteral) {
  setenv("SECRET", "hunter2", 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  Script("env.sh",
         "input=$(cat); [ \"$input\" = \"$SKILL_INPUT\" ] && echo same; echo \"secret=${SECRET-unset}\"; "
         "echo \"lc=$LC_ALL\"; echo \"entry=$SKILL_ENTRY\"; echo \"dir=$SKILL_DIR\"; printf '[%s]' \"$SKILL_INPUT\"\n");
  // The input looks like a shell command substitution with spaces around it; it must reach the
  // script byte for byte on standard input and in SKILL_INPUT, and the absent X file shows it was
  // never run.
  const std::string input = "  $(touch " + dir.Sub("X") + ")  ";
  auto got = Run("env.sh", input);
  unsetenv("SECRET");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "exit=0\n--- stdout ---\nsame\nsecret=unset\nlc=C.UTF-8\nentry=env.sh\ndir=" + skill + "\n[" + input + "]");
  EXPECT_FALSE(files::Exists(dir.Sub("X")));

  // On linux, "Path" does not match PATH, "LC_" with nothing after the prefix is dropped, "NOEQ"
  // with no '=' is dropped, and of the two PATH entries only "PATH=/usr/bin" remains; on windows
  // "Path" is kept.
  auto env = skillExecutionEnv({"PATH=/bin", "Path=/x", "LC_=no", "LC_X=y", "NOEQ", "PATH=/usr/bin", "SECRET=s"}, "linux");
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/usr/bin", "LC_X=y"}));
  EXPECT_EQ(skillExecutionEnv({"Path=/x"}, "windows"), (std::vector<std::string>{"Path=/x"}));
}

TEST_F(SkillExecTest, InputBeyondOneEnvironmentEntryFailsToStart) {
  Script("in.sh", "wc -c\n");
  // The entry "SKILL_INPUT=" is 12 bytes and the NUL is 1, so with a 131072-byte limit the largest
  // input that fits is 131072 - 12 - 1 = 131059 bytes.
  const std::size_t fits = kMaxEnvEntryBytes - std::string("SKILL_INPUT=").size() - 1;
  auto ok = Run("in.sh", std::string(fits, 'i'));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_THAT(*ok, HasSubstr(std::to_string(fits)));
  // One byte more makes the environment entry too long, so starting bash fails and nothing runs.
  auto over = Run("in.sh", std::string(fits + 1, 'i'));
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().message(), HasSubstr("start bash: "));
  EXPECT_TRUE(Snapshots().empty());
}

// The timeout message formats 500 ms as "500ms"; the backgrounded sleep must die as well, which
// shows the whole process tree is killed.
TEST_F(SkillExecTest, LimitKillsTheScriptAndItsChildren) {
  setSkillRunLimitForTest(std::chrono::milliseconds(500));
  const std::string pidFile = dir.Sub("child.pid");
  Script("slow.sh", "sleep 60 & echo $! > " + pidFile + "; wait\n");
  auto got = Run("slow.sh");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "skill execution timed out after 500ms");
  auto pid = files::ReadFile(pidFile);
  ASSERT_TRUE(pid);
  const pid_t child = std::stoi(*pid);
  bool gone = false;
  // kill with signal 0 only probes whether the process exists; the poll waits at most 200 × 10 ms
  // = 2 s.
  for (int i = 0; i < 200 && !gone; ++i) {  // bounded poll for the kill's effect
    gone = ::kill(child, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(Snapshots().empty());

  // The limit is raised to 30 s so that only the cancelled context can end this second run early.
  base::Context ctx = base::Context::Background().WithCancel();
  setSkillRunLimitForTest(std::chrono::seconds(30));
  auto fut = std::async(std::launch::async, [&] { return Run("slow.sh", "", ctx); });
  // The old pid file is removed so that the wait below waits for the new run's script, not for the
  // file the first run left behind.
  std::filesystem::remove(pidFile);
  // Cancel once the script runs (it has written its child's pid).
  for (int i = 0; i < 500 && !files::Exists(pidFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ctx.Cancel();
  auto cancelled = fut.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "skill execution cancelled");
}

// Each shell touches gate.<its pid> and loops until two gate files exist, so if the two runs did
// not overlap, the first would loop until the run limit stopped it.
TEST_F(SkillExecTest, TwoRunsOfOneSkillAtOnce) {
  const std::string gate = dir.Sub("gate");
  // Each run waits until both have started, so they truly overlap.
  Script("pair.sh", "touch " + gate + ".$$; while [ $(ls " + dir.path() + " | grep -c '^gate\\.') -lt 2 ]; do sleep 0.01; done; echo done\n");
  auto a = std::async(std::launch::async, [&] { return Run("pair.sh"); });
  auto b = std::async(std::launch::async, [&] { return Run("pair.sh"); });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra) << ra.error().message();
  ASSERT_TRUE(rb) << rb.error().message();
  EXPECT_EQ(*ra, "exit=0\n--- stdout ---\ndone");
  EXPECT_EQ(*rb, *ra);
  EXPECT_TRUE(Snapshots().empty());
}

TEST(SkillExecTextTest, DurationsDescriptionsAndSink) {
  // 180 s prints as minutes and seconds, 1500 ms as fractional seconds, and anything under a
  // second in milliseconds.
  EXPECT_EQ(formatDuration(std::chrono::seconds(180)), "3m0s");
  EXPECT_EQ(formatDuration(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(formatDuration(std::chrono::milliseconds(250)), "250ms");
  // The 64-character cut counts the 8-character prefix and the ellipsis as one character each: 8 +
  // 55 + 1 = 64.
  EXPECT_EQ(resourceToolDescription("[skill] ", std::string(70, 'x')), "[skill] " + std::string(55, 'x') + "…");
  // Only the first line is used, and it is trimmed of surrounding spaces.
  EXPECT_EQ(resourceToolDescription("[skill] ", " short \nmore"), "[skill] short");
  limitedBuilder b;
  b.cap = 4;
  // Write reports the full length as taken even when it keeps fewer bytes: the second call keeps
  // only "d" of "def" but returns 3 and sets truncated.
  EXPECT_EQ(b.Write("abc"), 3u);
  EXPECT_EQ(b.Write("def"), 3u);
  EXPECT_EQ(b.b, "abcd");
  EXPECT_TRUE(b.truncated);
  auto py = resolveSkillRunner("/x/RUN.PY");
  ASSERT_TRUE(py);
  // Either interpreter name is accepted for a Python script.
  EXPECT_TRUE(py->program == "python3" || py->program == "python");
  auto ps = resolveSkillRunner("a.ps1");
  ASSERT_TRUE(ps);
  EXPECT_EQ(ps->args, (std::vector<std::string>{"-NoProfile", "-File"}));
  // A path with no extension has no runner and fails.
  EXPECT_FALSE(resolveSkillRunner("noext"));
}

}  // namespace
}  // namespace nuvra::tools
