/*
 * Exercises both registries end to end: each fixture test writes resource files under a scratch
 * folder, registers the registries on a real server, serves it on a thread over in-memory
 * transports and inspects tools, prompts and resources through a connected client. LogCapture
 * redirects the console log to a file so log lines can be asserted, and Refresh after an edit
 * reruns both registries so tests can see what changes and what stays.
 */
#include "tools/skill_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/test_util.h"
#include "config/manager.h"
#include "logging/logging.h"
#include "mcp/client.h"
#include "resources/manager.h"
#include "tools/resource_texts.h"
#include "tools/resourcegate.h"

namespace nuvra::tools {
namespace {

namespace bj = boost::json;
namespace files = base::files;
using ::testing::HasSubstr;
using ::testing::Not;

// The console log, captured into a file for the duration of a test.
class LogCapture {
 public:
  // The previous console descriptor is kept for the destructor, and grouping is reset so state
  // from earlier output does not carry into this test.
  LogCapture() {
    path_ = dir_.Sub("log");
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    old_ = logging::TEST_SetConsole(fd_, false);
    logging::TEST_ResetGrouping();
  }
  ~LogCapture() {
    logging::TEST_SetConsole(old_, false);
    ::close(fd_);
  }
  // The message as logged; consecutive lines of one component share one
  // "[component]" heading, so only the text after it is looked for.
  bool Has(std::string_view message) const {
    // E.g. "[registerSkillTools] Skipping x" is searched for as "Skipping x".
    if (message.starts_with("[")) message.remove_prefix(message.find("] ") + 2);
    return Text().find(message) != std::string::npos;
  }
  std::string Text() const {
    auto t = files::ReadFile(path_);
    // An unreadable log file reads as empty, so Has then returns false instead of throwing.
    return t ? *t : "";
  }

 private:
  base::testing::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  int old_ = 2;
};

// One workspace server's registries over a resource folder, with an
// in-memory client.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = dir.Sub("ws");
    res = dir.Sub("res");
    ASSERT_TRUE(files::MkdirAll(ws));
    ASSERT_TRUE(files::MkdirAll(res + "/skills"));
    ASSERT_TRUE(files::MkdirAll(res + "/agents"));
    Configure(res);
  }
  // The client is closed and the serve context cancelled before the join, so Run returns and the
  // join does not wait forever.
  void TearDown() override {
    if (client) client->Close();
    serve_ctx.Cancel();
    if (runner.joinable()) runner.join();
  }
  // Writes a config naming the data folder and resource root; only with withWorkspace is a config
  // manager loaded with ws as its workspace. The gate is stored under the data folder, and a test
  // may call Configure again to change the root.
  void Configure(const std::string& root, bool withWorkspace = true) {
    bj::object file{{"dataDir", dir.Sub("data")}, {"resourceRoot", root}};
    ASSERT_TRUE(files::WriteFile(dir.Sub("c.json"), base::json::Write(file)));
    if (withWorkspace) {
      deps.Cfg = config::NewManagerWithWorkspace(dir.Sub("c.json"), ws);
      ASSERT_TRUE(deps.Cfg->Load());
    }
    deps.OutsideAccess = "deny";
    deps.ResourceManager = std::make_shared<resources::Manager>(root);
    deps.ResourceGate = SharedResourceGate(dir.Sub("data"));
  }
  // Both registries refresh once before serving starts, so the first listing already holds every
  // registration.
  void Start() {
    skills = RegisterSkillTools(server, deps);
    agents = RegisterAgentTools(server, deps);
    auto [server_side, client_side] = mcp::NewInMemoryTransports();
    serve_ctx = base::Context::Background().WithCancel();
    // serve_ctx is replaced before the thread starts, so TearDown cancels the context Run was
    // given.
    runner = std::thread([this, t = server_side] { (void)server.Run(serve_ctx, t); });
    client = std::move(*mcp::Client::Connect(base::Context::Background(), client_side, {}));
  }
  void Refresh() {
    skills->Refresh();
    agents->Refresh();
  }
  void Put(const std::string& rel, const std::string& text) {
    const std::string p = res + "/" + rel;
    ASSERT_TRUE(files::MkdirAll(std::filesystem::path(p).parent_path().string()));
    ASSERT_TRUE(files::WriteFile(p, text));
  }
  static std::string Doc(const std::string& name, const std::string& description, const std::string& body = "body",
                         const std::string& extra = "") {
    // Example: Doc("x", "d") is "---\nname: x\ndescription: d\n---\nbody\n"; extra lines such as
    // "entry: run.sh\n" go before the closing rule.
    return "---\nname: " + name + "\ndescription: " + description + "\n" + extra + "---\n" + body + "\n";
  }
  std::vector<std::string> ToolNames() {
    std::vector<std::string> out;
    for (const auto& t : server.Tools()) out.push_back(t.name);
    return out;
  }
  std::string ToolDescription(const std::string& name) {
    for (const auto& t : server.Tools())
      if (t.name == name) return t.description;
    return "";
  }
  bj::value Rpc(const std::string& method, bj::object params = {}) {
    auto r = client->Request(base::Context::Background(), method, params);
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().message());
    // After a failed request the fallback has empty prompt and resource lists, so the list helpers
    // see nothing instead of throwing.
    if (!r || !r->is_object()) return bj::object{{"prompts", bj::array()}, {"resources", bj::array()}};
    return *r;
  }
  std::vector<std::string> PromptNames() {
    std::vector<std::string> out;
    const bj::value list = Rpc("prompts/list");
    for (const auto& p : list.at("prompts").as_array()) out.emplace_back(p.at("name").as_string());
    return out;
  }
  std::vector<std::string> ResourceURIs() {
    std::vector<std::string> out;
    const bj::value list = Rpc("resources/list");
    for (const auto& p : list.at("resources").as_array()) out.emplace_back(p.at("uri").as_string());
    return out;
  }
  std::string PromptText(const std::string& name) {
    auto r = Rpc("prompts/get", {{"name", name}});
    return std::string(r.at("messages").at(0).at("content").at("text").as_string());
  }
  mcp::CallToolResult Call(const std::string& name, bj::value args = bj::object()) {
    auto r = client->CallTool(base::Context::Background(), name, args);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : mcp::CallToolResult{};
  }
  static std::string Text(const mcp::CallToolResult& r) { return r.content.empty() ? "" : r.content[0].text; }

  base::testing::TempDir dir;
  std::string ws, res;
  Deps deps;
  mcp::Server server{{}};
  std::shared_ptr<SkillRegistry> skills;
  std::shared_ptr<AgentRegistry> agents;
  base::Context serve_ctx = base::Context::Background();
  std::thread runner;
  std::unique_ptr<mcp::Client> client;
};

TEST_F(RegistryTest, SkillsFollowTheFoldersAndTheGate) {
  LogCapture log;
  Put("skills/a/SKILL.md", Doc("review", "Reviews code"));
  Put("skills/b/SKILL.md", Doc("review", "the duplicate"));
  Put("skills/long/SKILL.md", Doc("long", std::string(70, 'x')));
  Put("skills/日本/SKILL.md", Doc("jp", "non-ASCII folder"));
  Put("skills/off/SKILL.md", Doc("off", "switched off"));
  Put("skills/broken/SKILL.md", "---\nname: x\n");
  ASSERT_TRUE(deps.ResourceGate->Set(kSkillKind, "off", false));
  Start();

  // Folder a takes the name "review" before b by path order, "off" is gated away and "broken"
  // skipped, while the non-ASCII folder is expected to give "skill__tool".
  EXPECT_THAT(ToolNames(), ::testing::UnorderedElementsAre("skill__a", "skill__long", "skill__tool"));
  EXPECT_EQ(ToolDescription("skill__a"), "[skill] Reviews code");
  // A 70-character description is expected to keep 55 characters plus an ellipsis after the
  // prefix.
  EXPECT_EQ(ToolDescription("skill__long"), "[skill] " + std::string(55, 'x') + "…");
  EXPECT_THAT(PromptNames(), ::testing::UnorderedElementsAre("review", "long", "jp"));
  EXPECT_THAT(ResourceURIs(), ::testing::UnorderedElementsAre("skill://review", "skill://long", "skill://jp"));
  auto meta = skills->SkillMeta();
  EXPECT_EQ(meta.count("b"), 0u);  // the duplicate gets no metadata
  // Metadata keys are folder names, and gated-off skills keep theirs.
  EXPECT_EQ(meta.at("off").Description, "switched off");
  EXPECT_EQ(meta.at("日本").Description, "non-ASCII folder");
  const std::string text = log.Text();
  EXPECT_TRUE(log.Has("[registerSkillTools] Duplicate skill name \"review\" at b/SKILL.md; keeping the earlier registration"));
  EXPECT_TRUE(log.Has("[registerSkillTools] Skipping broken/SKILL.md: missing or invalid frontmatter (need name + description)"));

  // The tool reads the file afresh and appends the trimmed task.
  EXPECT_EQ(Text(Call("skill__a", bj::object{{"input", "  fix the tests \n"}})),
            buildSkillInstructionText("review", "Reviews code", "body") + "\n\n## 本次任务\n\nfix the tests");
  // Input of only spaces adds no task heading.
  EXPECT_EQ(Text(Call("skill__a", bj::object{{"input", "   "}})),
            buildSkillInstructionText("review", "Reviews code", "body"));

  // A body-only edit: the prompt keeps its text, the resource and the tool
  // show the new one.
  Put("skills/a/SKILL.md", Doc("review", "Reviews code", "new body"));
  Refresh();
  EXPECT_THAT(PromptText("review"), HasSubstr("---\n\nbody"));
  EXPECT_THAT(Text(Call("skill__a")), HasSubstr("---\n\nnew body"));
  auto read = Rpc("resources/read", {{"uri", "skill://review"}});
  EXPECT_THAT(std::string(read.at("contents").at(0).at("text").as_string()), HasSubstr("new body"));

  // Disable, rename, delete.
  ASSERT_TRUE(deps.ResourceGate->Set(kSkillKind, "long", false));
  // Renaming a to a2 keeps the skill "review" but changes its tool, deleting the jp folder is
  // logged as no longer matching, and b's removal leaves nothing to replace review.
  std::filesystem::rename(res + "/skills/a", res + "/skills/a2");
  std::filesystem::remove_all(res + "/skills/日本");
  std::filesystem::remove_all(res + "/skills/b");
  Refresh();
  EXPECT_THAT(ToolNames(), ::testing::UnorderedElementsAre("skill__a2"));
  EXPECT_THAT(PromptNames(), ::testing::UnorderedElementsAre("review"));
  EXPECT_THAT(ResourceURIs(), ::testing::UnorderedElementsAre("skill://review"));
  EXPECT_TRUE(log.Has("[registerSkillTools] Skill \"long\" disabled by operator; unregistered"));
  EXPECT_TRUE(log.Has("[registerSkillTools] Unregistered skill \"jp\" (日本/SKILL.md no longer matches configured skill roots)"));

  // Moving a registered skill into a folder that is switched off takes it
  // away: the gate is asked about the folder found now.
  std::filesystem::rename(res + "/skills/a2", res + "/skills/off2");
  ASSERT_TRUE(deps.ResourceGate->Set(kSkillKind, "off2", false));
  Refresh();
  EXPECT_THAT(ToolNames(), Not(::testing::Contains("skill__off2")));
  EXPECT_THAT(PromptNames(), Not(::testing::Contains("review")));
}

TEST_F(RegistryTest, HostileFilesAreLoggedAndPassedOver) {
  LogCapture log;
  Put("skills/good/SKILL.md", Doc("good", "fine"));
  ASSERT_TRUE(files::MkdirAll(res + "/skills/fifo"));
  ASSERT_EQ(mkfifo((res + "/skills/fifo/SKILL.md").c_str(), 0644), 0);
  // Two mebibytes of body put the file over the 1048576-byte limit named in the log line below.
  Put("skills/big/SKILL.md", Doc("big", "big", std::string(2 * 1024 * 1024, 'b')));
  // A lone 0xE9 byte makes the description invalid UTF-8.
  Put("skills/latin/SKILL.md", Doc("latin", "caf\xE9"));
  // The explicit length keeps the embedded NUL where the C-string constructor would stop.
  Put("agents/nul.md", std::string("---\nname: n\ndescription: d\n---\n\0", 33));
  Start();  // a FIFO would hang here if it were opened blocking
  EXPECT_THAT(ToolNames(), ::testing::ElementsAre("skill__good"));
  const std::string text = log.Text();
  EXPECT_TRUE(log.Has("[registerSkillTools] Skipping fifo/SKILL.md: "));
  EXPECT_TRUE(log.Has("not a regular file"));
  EXPECT_TRUE(log.Has("[registerSkillTools] Skipping big/SKILL.md: file exceeds maximum size of 1048576 bytes"));
  EXPECT_TRUE(log.Has("[registerSkillTools] Skipping latin/SKILL.md: not UTF-8 text"));
  EXPECT_TRUE(log.Has("[registerAgentTools] Skipping nul.md: not UTF-8 text"));
}

TEST_F(RegistryTest, RelativeRootWithoutWorkspaceChangesNothing) {
  LogCapture log;
  // Without a config manager the relative root has no workspace to sit under, so both registries
  // log and register nothing.
  deps.Cfg = nullptr;
  deps.ResourceManager = std::make_shared<resources::Manager>("res");
  Start();
  EXPECT_TRUE(ToolNames().empty());
  EXPECT_TRUE(log.Has("[registerSkillTools] No scan base available (no workspace folder open); skipping skill registration"));
  EXPECT_TRUE(log.Has("[registerAgentTools] No scan base available (no workspace folder open); skipping agent registration"));
}

TEST_F(RegistryTest, RelativeRootIsTakenLiterallyBelowEachWorkspace) {
  // A folder name with glob characters is no pattern.
  const std::string root = "r*s";
  Configure(root);
  ASSERT_TRUE(files::MkdirAll(ws + "/r*s/skills/x"));
  ASSERT_TRUE(files::WriteFile(ws + "/r*s/skills/x/SKILL.md", Doc("x", "d")));
  // A sibling that the glob r*s would match; it must not be scanned.
  ASSERT_TRUE(files::MkdirAll(ws + "/rXs/skills/y"));
  ASSERT_TRUE(files::WriteFile(ws + "/rXs/skills/y/SKILL.md", Doc("y", "d")));
  ASSERT_TRUE(files::MkdirAll(ws + "/r*s/agents/qa"));
  ASSERT_TRUE(files::WriteFile(ws + "/r*s/agents/qa/tester.md", Doc("tester", "d")));
  Start();
  EXPECT_THAT(ToolNames(), ::testing::UnorderedElementsAre("skill__x", "agent__qa_tester"));
  // The agent's basis is the one the panel's scan names.
  EXPECT_EQ(agents->AgentMeta().count("qa/tester"), 1u);
}

TEST_F(RegistryTest, AgentsFollowTheFoldersAndTheGate) {
  LogCapture log;
  Put("agents/reviewer.md", Doc("reviewer", "Reviews"));
  Put("agents/qa/tester.md", Doc("tester", "Tests " + std::string(70, 'y')));
  Put("agents/qa/triage/SKILL.md", Doc("triage", "Triage"));
  // README.md matches the top-level *.md pattern and keeps its letter case in the tool name.
  Put("agents/README.md", Doc("readme", "a readme agent"));
  // Neither a .txt file nor an .md file three levels down matches any agent pattern.
  Put("agents/notes.txt", Doc("notes", "no"));
  Put("agents/qa/deep/other.md", Doc("deep", "no"));
  // z/dup.md sorts after reviewer.md, so the earlier reviewer keeps the name and this one is
  // logged as a duplicate.
  Put("agents/z/dup.md", Doc("reviewer", "dup"));
  Start();
  EXPECT_THAT(ToolNames(), ::testing::UnorderedElementsAre("agent__reviewer", "agent__qa_tester", "agent__qa_triage",
                                                          "agent__README"));
  auto meta = agents->AgentMeta();
  EXPECT_EQ(meta.size(), 4u);
  EXPECT_EQ(meta.at("qa/triage").Description, "Triage");
  // "Tests " plus 49 y's is 55 characters, the same cut as for skills.
  EXPECT_EQ(ToolDescription("agent__qa_tester"), std::string("[agent] Tests ") + std::string(49, 'y') + "…");
  EXPECT_TRUE(log.Has("[registerAgentTools] Duplicate agent name \"reviewer\" at z/dup.md; keeping the earlier registration"));

  const std::string role = std::string(texts::kAgentPreamble) + "body";
  EXPECT_EQ(PromptText("reviewer"), role);
  // The input is trimmed and appended after the task heading, as for skills.
  EXPECT_EQ(Text(Call("agent__reviewer", bj::object{{"input", "  review the diff  "}})),
            role + "\n\n## 本次任务\n\nreview the diff");
  EXPECT_EQ(Text(Call("agent__reviewer")), role);

  // Body-only edit keeps the role; a description edit takes the new body.
  Put("agents/reviewer.md", Doc("reviewer", "Reviews", "new"));
  // Only path, description and tool name are compared, so the old body stays registered.
  Refresh();
  EXPECT_EQ(Text(Call("agent__reviewer")), role);
  Put("agents/reviewer.md", Doc("reviewer", "Reviews more", "new"));
  // The description change re-registers the entry, and the tool now serves the new body.
  Refresh();
  EXPECT_EQ(Text(Call("agent__reviewer")), std::string(texts::kAgentPreamble) + "new");

  // A move to another group, and switching one off.
  std::filesystem::create_directories(res + "/agents/ops");
  std::filesystem::rename(res + "/agents/qa/tester.md", res + "/agents/ops/tester.md");
  ASSERT_TRUE(deps.ResourceGate->Set(kAgentKind, "qa/triage", false));
  // The moved tester gets a new basis and tool name; triage is gated off but keeps its metadata.
  Refresh();
  EXPECT_THAT(ToolNames(), ::testing::UnorderedElementsAre("agent__reviewer", "agent__ops_tester", "agent__README"));
  EXPECT_TRUE(log.Has("[registerAgentTools] Agent \"triage\" disabled by operator; unregistered"));
  EXPECT_EQ(agents->AgentMeta().at("qa/triage").Description, "Triage");
}

TEST_F(RegistryTest, NamesOfTheFixedPromptsRegisterNoPrompt) {
  LogCapture log;
  server.AddPrompt({"verify", "", "fixed", {}}, [](const base::Context&, const std::map<std::string, std::string>&)
                                                    -> base::Result<mcp::GetPromptResult> { return mcp::GetPromptResult{"fixed", {}}; });
  Put("skills/v/SKILL.md", Doc("verify", "clash"));
  // The skill named verify still gets its tool, but prompts/get keeps answering with the fixed
  // prompt, and deleting the skill leaves that prompt in place.
  Start();
  EXPECT_THAT(ToolNames(), ::testing::Contains("skill__v"));
  EXPECT_EQ(Rpc("prompts/get", {{"name", "verify"}}).at("description").as_string(), "fixed");
  std::filesystem::remove_all(res + "/skills/v");
  Refresh();
  EXPECT_THAT(PromptNames(), ::testing::Contains("verify"));  // the fixed prompt stays
  EXPECT_TRUE(log.Has("registers no prompt"));
}

TEST_F(RegistryTest, CollidingToolNamesGoToTheFirstSkill) {
  LogCapture log;
  // A space sorts before '_', so "a b" comes first in path order and its skill "one" takes the
  // shared tool name.
  Put("skills/a b/SKILL.md", Doc("one", "first"));
  Put("skills/a_b/SKILL.md", Doc("two", "second"));
  Start();
  EXPECT_THAT(ToolNames(), ::testing::ElementsAre("skill__a_b"));
  EXPECT_THAT(Text(Call("skill__a_b")), HasSubstr("「one」"));
  EXPECT_TRUE(log.Has("Skipping skill \"two\": tool skill__a_b already belongs to skill \"one\""));
  std::filesystem::remove_all(res + "/skills/a b");
  // Once "a b" is gone, "two" wins the same tool name and the tool serves its instructions.
  Refresh();
  EXPECT_THAT(ToolNames(), ::testing::ElementsAre("skill__a_b"));
  EXPECT_THAT(Text(Call("skill__a_b")), HasSubstr("「two」"));
}

TEST(SkillURITest, PercentEncodesOutsideUnreserved) {
  EXPECT_EQ(skillURI("code-review_1.x~"), "skill://code-review_1.x~");
  // Each byte outside the unreserved set is encoded, '/' and every byte of the UTF-8 character
  // included.
  EXPECT_EQ(skillURI("a b/日"), "skill://a%20b%2F%E6%97%A5");
}

TEST(AgentBasisTest, Examples) {
  EXPECT_EQ(agentToolBasis("reviewer.md"), "reviewer");
  EXPECT_EQ(agentToolBasis("qa/tester.md"), "qa/tester");
  EXPECT_EQ(agentToolBasis("qa/triage/SKILL.md"), "qa/triage");
  // Backslashes are turned into '/'.
  EXPECT_EQ(agentToolBasis("qa\\x.md"), "qa/x");
}

TEST(AgentPreambleTest, LineStructure) {
  // Three blocks separated by blank lines, then one more blank line.
  const std::string p(texts::kAgentPreamble);
  EXPECT_TRUE(p.starts_with("你现在扮演下面定义的 agent 角色。\n\n重要限制："));
  EXPECT_TRUE(p.ends_with("\n\n---\n\n"));
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 6);
}

}  // namespace
}  // namespace nuvra::tools

namespace nuvra::tools {
namespace {

TEST_F(RegistryTest, ExecutableSkillToolChecksBeforeItRuns) {
  LogCapture log;
  // The entry line makes the skill executable; the script prints the input and workspace it gets
  // through the environment.
  Put("skills/x/SKILL.md", Doc("x", "runs", "body", "entry: run.sh\n"));
  Put("skills/x/run.sh", "echo \"in=$SKILL_INPUT ws=$SKILL_WORKSPACE\"\n");
  Put("skills/big/SKILL.md", Doc("big", "too big", "body", "entry: run.sh\n"));
  // One byte over kMaxSkillScriptBytes, so pinning fails at registration, yet the skill is still
  // marked executable and its tool registered.
  Put("skills/big/run.sh", std::string(kMaxSkillScriptBytes + 1, '#'));
  Start();
  EXPECT_EQ(ToolDescription("skill__x"), "[skill-exec] runs");
  EXPECT_TRUE(skills->SkillMeta().at("big").Executable);
  EXPECT_TRUE(log.Has("[registerSkillTools] Cannot pin executable skill \"big\" integrity: read entry script: script "
                      "exceeds maximum size of 1048576 bytes"));
  // The input reaches the script untrimmed, so " a " leaves two spaces before "ws=", and the
  // workspace is the fixture's ws folder.
  EXPECT_EQ(Text(Call("skill__x", bj::object{{"input", " a "}})), "exit=0\n--- stdout ---\nin= a  ws=" + ws);
  EXPECT_THAT(Text(Call("skill__big")),
              HasSubstr("Skill \\\"big\\\" failed: registered script integrity is unavailable; refresh the skill registry"));

  // Editing the script after registration makes calls fail until a refresh pins the new digest.
  Put("skills/x/run.sh", "echo changed\n");
  auto changed = Call("skill__x");
  EXPECT_TRUE(changed.is_error);
  EXPECT_THAT(Text(changed), HasSubstr("executable script content changed since registration; refresh the skill registry"));
  Refresh();  // pins the new content
  EXPECT_EQ(Text(Call("skill__x")), "exit=0\n--- stdout ---\nchanged");

  // A changed entry line is caught on the next call too, with the old and new entries named.
  Put("skills/x/SKILL.md", Doc("x", "runs", "body", "entry: other.sh\n"));
  EXPECT_THAT(Text(Call("skill__x")),
              HasSubstr("executable entry changed from \\\"run.sh\\\" to \\\"other.sh\\\"; refresh the skill registry "
                        "before execution"));
}

}  // namespace
}  // namespace nuvra::tools
