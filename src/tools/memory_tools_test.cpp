/*
 * Runs the eight memory tools end to end on a real MCP server, reached through an in-memory
 * client. Each test builds workspace configurations that share one configuration file and so one
 * data folder, then starts a ToolServer per workspace. The fixture installs FakeSink as the call
 * sink in SetUp and removes it in TearDown, so every server built inside a test body reports its
 * finished calls to it. Tests check listed schemas, exact output text, disabled memory, context
 * limits, summaries, missing configuration, isolation between workspaces, and redaction of
 * failures in logs and call records.
 */
#include "tools/memory_tools.h"

#include <dirent.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/test_util.h"
#include "config/manager.h"
#include "logging/logging.h"
#include "mcp/client.h"
#include "mcp/transport.h"
#include "tools/register_all.h"
#include "tools/registration.h"

namespace nuvra::tools {
namespace {

namespace bj = boost::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Result of one tool call: the error flag, and the text of the first content item, or empty when
// the result has no content.
struct Answer {
  bool is_error = false;
  std::string text;
};

// One workspace server's tool set (the whole RegisterAll) on the real MCP
// server, reached through the in-memory client. Calls carry call id 9.
class ToolServer {
 public:
  // cfg may be null: a server without configuration.
  explicit ToolServer(std::shared_ptr<config::Manager> cfg) {
    deps.Cfg = std::move(cfg);
    RegisterAll(server, deps);
    auto [server_side, client_side] = mcp::NewInMemoryTransports();
    // The context carries log id 9 and a cancel handle; the destructor cancels it to make Run
    // return.
    serve_ctx = WithLogID(base::Context::Background(), 9).WithCancel();
    // The server side of the transport pair is captured by copy; Run's result is dropped because
    // the tests only see the server through the client.
    runner = std::thread([this, t = server_side] { (void)server.Run(serve_ctx, t); });
    client = std::move(*mcp::Client::Connect(base::Context::Background(), client_side, {}));
  }
  // Close the client, then cancel the serving context so Run can return, and only then join the
  // thread.
  ~ToolServer() {
    client->Close();
    serve_ctx.Cancel();
    runner.join();
  }
  Answer Call(std::string_view tool, bj::object args = {}) {
    auto r = client->CallTool(base::Context::Background(), tool, std::move(args));
    // A transport failure becomes an error Answer with the prefix "transport: ", so tests check it
    // like any tool error.
    if (!r) return {true, "transport: " + r.error().message()};
    return {r->is_error, r->content.empty() ? "" : r->content[0].text};
  }
  // Expects a successful call and parses its text; when parsing fails it returns a null value, so
  // the test fails on its later checks.
  bj::value CallJSON(std::string_view tool, bj::object args = {}) {
    Answer a = Call(tool, std::move(args));
    EXPECT_FALSE(a.is_error) << tool << ": " << a.text;
    auto v = base::json::Parse(a.text);
    return v ? *v : bj::value();
  }

  // Declared before server, so deps is destroyed after it and outlives the server, as
  // RegisterMemoryTools requires.
  Deps deps;
  mcp::Server server{{}};
  base::Context serve_ctx = base::Context::Background();
  std::thread runner;
  std::unique_ptr<mcp::Client> client;
};

// Keeps every failure, completion and meta object as text, in arrival order; the mutex guards the
// vector because calls arrive from the server thread.
struct FakeSink : CallSink {
  std::mutex mu;
  std::vector<std::string> texts;
  void FailCall(std::int64_t, const std::string& e) override {
    std::lock_guard l(mu);
    texts.push_back(e);
  }
  void CompleteCall(std::int64_t, const std::string& r) override {
    std::lock_guard l(mu);
    texts.push_back(r);
  }
  void AttachMeta(std::int64_t, bj::object f) override {
    std::lock_guard l(mu);
    // Meta objects are stored as compact JSON, so the redaction test can search them for
    // substrings like any other text.
    texts.push_back(base::json::Write(f));
  }
};

class MemoryTools : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCallSink(&sink);
    // The configuration file sets only dataDir, so every workspace of one test shares the same
    // data folder.
    ASSERT_TRUE(base::files::WriteFile(config_path, base::json::Write(bj::object{{"dataDir", data}})));
  }
  void TearDown() override { SetCallSink(nullptr); }

  // A workspace server's configuration: its own root and identifier, the
  // shared configuration file (and so the shared data folder).
  std::shared_ptr<config::Manager> Workspace(const std::string& name, const std::string& id) {
    std::string root = dir.Sub(name);
    EXPECT_TRUE(base::files::MkdirAll(root));
    auto m = config::NewManagerWithWorkspace(config_path, root);
    m->SetWorkspaceID(id);
    auto loaded = m->Load();
    // EXPECT rather than ASSERT, because the function returns a value; a failed load still hands
    // back the manager.
    EXPECT_TRUE(loaded) << loaded.error().message();
    return m;
  }

  base::testing::TempDir dir;
  std::string data = dir.Sub("data");
  std::string config_path = dir.Sub("c.json");
  FakeSink sink;
};

TEST_F(MemoryTools, ListedWithExactDescriptionsAndSchemas) {
  ToolServer s(Workspace("a", "A"));
  auto tools = s.client->ListTools(base::Context::Background());
  ASSERT_TRUE(tools);
  struct Want {
    const char* name;
    const char* description;
    const char* properties;  // compact JSON of the schema's properties
    const char* required;    // compact JSON, or "" for none
  } want[] = {
      {"memory_status", "Show memory status and entry count for the current workspace only.", "{}", ""},
      {"memory_context",
       "At the start of a task, retrieve recent project memories and optionally search for memories relevant to the "
       "current task in one call. Current workspace only; returns no history while disabled.",
       R"({"query":{"type":"string","description":"Current task or topic to find relevant project memories for."},)"
       R"("limit":{"type":"integer","description":"Maximum recent and matching entries to return (1-20, default 5)."}})",
       ""},
      {"memory_set_enabled",
       "Enable or disable memory for the current workspace. Disabled memory is not searched, injected, or recorded.",
       R"({"enabled":{"type":"boolean","description":"Whether memory is enabled for the current workspace."}})",
       R"(["enabled"])"},
      {"memory_record",
       "Save a reusable project decision, bug fix, task result, or note in the current workspace memory.",
       R"({"type":{"type":"string","description":"Memory category such as decision, bugfix, task, or note."},)"
       R"("title":{"type":"string","description":"Short title for this memory."},)"
       R"("content":{"type":"string","description":"Reusable project knowledge or task outcome."}})",
       R"(["title","content"])"},
      {"memory_record_summary",
       "At the end of a meaningful task, save a concise structured summary of reusable outcomes, decisions, changes, "
       "verification, and follow-ups to the current workspace memory. Call only when memory is enabled and there is "
       "durable knowledge worth keeping; exact duplicates are not stored twice.",
       R"({"title":{"type":"string","description":"Short task or investigation title."},)"
       R"("outcome":{"type":"string","description":"Concise reusable outcome or final conclusion."},)"
       R"("decisions":{"type":"string","description":"Important decisions and rationale, if any."},)"
       R"("changes":{"type":"string","description":"Important code or configuration changes, if any."},)"
       R"("verification":{"type":"string","description":"Tests or checks run and their outcomes, if any."},)"
       R"("openQuestions":{"type":"string","description":"Unresolved questions or follow-up work, if any."}})",
       R"(["title","outcome"])"},
      {"memory_search", "Search memory in the current workspace only. Returns concise matching entries.",
       R"({"query":{"type":"string","description":"Text to search for in current workspace memories."},)"
       R"("limit":{"type":"integer","description":"Maximum results (1-100, default 20)."}})",
       R"(["query"])"},
      {"memory_get", "Retrieve one full memory entry by ID from the current workspace only.",
       R"({"id":{"type":"string","description":"ID returned by memory_search or memory_record."}})", R"(["id"])"},
      {"memory_clear", "Permanently clear memory history for the current workspace. Requires confirm=true.",
       R"({"confirm":{"type":"boolean","description":"Must be true to permanently clear current workspace memory history."}})",
       R"(["confirm"])"},
  };
  // The listing is sorted by name; the table is in registration order.
  std::map<std::string, const mcp::Tool*> memory_tools;
  // RegisterAll also registers tools of other names; only the memory_ ones are kept, keyed by
  // name.
  for (const auto& t : *tools)
    if (t.name.starts_with("memory_")) memory_tools[t.name] = &t;
  // Equal sizes plus the lookups below show that exactly these eight memory tools are listed.
  ASSERT_EQ(memory_tools.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    ASSERT_TRUE(memory_tools.count(want[i].name)) << want[i].name;
    const mcp::Tool& t = *memory_tools[want[i].name];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(t.name, want[i].name);
    EXPECT_EQ(t.description, want[i].description);
    EXPECT_EQ(base::json::Write(t.input_schema.at("properties")), want[i].properties);
    const bj::value* req = t.input_schema.if_contains("required");
    EXPECT_EQ(req ? base::json::Write(*req) : "", want[i].required);
    // Every memory schema refuses keys it does not list.
    EXPECT_EQ(t.input_schema.at("additionalProperties"), bj::value(false));
  }
  // Required fields and unknown keys are refused before any handler runs.
  EXPECT_TRUE(s.Call("memory_record", {{"title", "t"}}).is_error);
  EXPECT_TRUE(s.Call("memory_status", {{"extra", 1}}).is_error);
  // No memory folder exists afterwards, so neither refused call opened a store.
  EXPECT_FALSE(base::files::Exists(data + "/memory"));
}

TEST_F(MemoryTools, OutputsAreTheJSONTextOfTheStore) {
  ToolServer s(Workspace("a", "A"));
  // The comparison is on exact text, newlines and two-space indentation included.
  EXPECT_EQ(s.Call("memory_status").text,
            "{\n  \"enabled\": true,\n  \"entries\": 0,\n  \"scope\": \"current workspace only\"\n}");
  EXPECT_EQ(s.Call("memory_search", {{"query", "nothing"}}).text, "[]");
  // The title "  Ports " is stored trimmed as "Ports", and the omitted type becomes "task".
  Answer rec = s.Call("memory_record", {{"title", "  Ports "}, {"content", "Use port 0 in tests"}});
  ASSERT_FALSE(rec.is_error) << rec.text;
  auto entry = base::json::Parse(rec.text);
  ASSERT_TRUE(entry);
  const std::string id(entry->at("id").as_string());
  std::vector<std::string> keys;
  for (const auto& kv : entry->as_object()) keys.push_back(std::string(kv.key()));
  // The key order of an entry is fixed in the output.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "title", "content", "createdAt", "updatedAt"}));
  EXPECT_EQ(entry->at("type"), "task");
  EXPECT_EQ(entry->at("title"), "Ports");
  EXPECT_THAT(rec.text, ::testing::StartsWith("{\n  \"id\": \""));
  // memory_get returns the same text as memory_record, byte for byte.
  EXPECT_EQ(s.Call("memory_get", {{"id", id}}).text, rec.text);
  // "PORT" finds the entry whose title is "Ports" and whose content holds "port", so the match
  // ignores case. The expected array puts the entry text inside "[\n  ...\n]" with two spaces
  // added after each of its newlines, so "{\n  \"id\"" becomes "{\n    \"id\"".
  EXPECT_EQ(s.Call("memory_search", {{"query", "PORT"}}).text, "[\n  " + [&] {
              std::string t = rec.text;
              std::string out;
              for (char c : t) {
                out += c;
                if (c == '\n') out += "  ";
              }
              return out;
            }() + "\n]");
  EXPECT_EQ(s.Call("memory_set_enabled", {{"enabled", false}}).text, "Memory disabled for the current workspace.");
  EXPECT_EQ(s.Call("memory_set_enabled", {{"enabled", true}}).text, "Memory enabled for the current workspace.");
  EXPECT_EQ(s.Call("memory_clear", {{"confirm", true}}).text, "Cleared 1 memory entries from the current workspace.");
  Answer missing = s.Call("memory_get", {{"id", id}});
  EXPECT_TRUE(missing.is_error);
  // Once cleared, the id is gone and the error quotes it.
  EXPECT_EQ(missing.text, "memory entry not found: \"" + id + "\"");
}

TEST_F(MemoryTools, DisabledMemoryAcrossTheEightTools) {
  ToolServer s(Workspace("a", "A"));
  // One entry is recorded before memory is switched off, so counts and memory_get can be checked
  // while it is off.
  std::string id(s.CallJSON("memory_record", {{"title", "t"}, {"content", "kept"}}).at("id").as_string());
  s.Call("memory_set_enabled", {{"enabled", false}});
  const std::string off = "memory is disabled for this workspace";
  struct Case {
    const char* tool;
    bj::object args;
    bool is_error;
    std::string text;
  } cases[] = {
      {"memory_status", {}, false,
       "{\n  \"enabled\": false,\n  \"entries\": 1,\n  \"scope\": \"current workspace only\"\n}"},
      {"memory_context", {{"query", "kept"}}, false,
       "{\n  \"enabled\": false,\n  \"recent\": [],\n  \"relevant\": [],\n  \"totalEntries\": 1\n}"},
      {"memory_search", {{"query", "kept"}}, false, "[]"},
      {"memory_search", {{"query", "  "}}, false, "[]"},
      {"memory_record", {{"title", "x"}, {"content", "y"}}, true, off},
      {"memory_record_summary", {{"title", "x"}, {"outcome", "y"}}, true, off},
      {"memory_get", {{"id", id}}, true, off},
      {"memory_clear", {{"confirm", true}}, false, "Cleared 1 memory entries from the current workspace."},
      {"memory_status", {}, false,
       "{\n  \"enabled\": false,\n  \"entries\": 0,\n  \"scope\": \"current workspace only\"\n}"},
      {"memory_set_enabled", {{"enabled", true}}, false, "Memory enabled for the current workspace."},
      {"memory_search", {{"query", "  "}}, true, "query is required"},
  };
  // The cases run in order on one server. While memory is off, status still counts the kept entry,
  // context and search return nothing even for a blank query, record, summary and get fail, and
  // clear still deletes. Once memory is back on, a blank query is an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + base::json::Write(c.args));
    Answer a = s.Call(c.tool, c.args);
    EXPECT_EQ(a.is_error, c.is_error);
    EXPECT_EQ(a.text, c.text);
  }
}

TEST_F(MemoryTools, ContextLimitsAndRelevantLeavesOutRecent) {
  ToolServer s(Workspace("a", "A"));
  // Eight entries share the content "shared"; their titles run from "note 0" to "note 7".
  for (int i = 0; i < 8; ++i)
    ASSERT_FALSE(s.Call("memory_record", {{"title", "note " + std::to_string(i)}, {"content", "shared"}}).is_error);
  ASSERT_FALSE(s.Call("memory_record", {{"title", "old unique"}, {"content", "x"}}).is_error);
  // Nine entries; the last recorded is the most recent.
  for (std::int64_t limit : {0, 21, -4}) {
    auto v = s.CallJSON("memory_context", {{"limit", limit}});
    EXPECT_EQ(v.at("recent").as_array().size(), 5u) << limit;
    EXPECT_EQ(v.at("totalEntries"), 9);
  }
  // With limit 2, recent holds the two latest entries, "old unique" and "note 7". Query "note"
  // matches "note 0" to "note 7"; "note 7" is already in recent, so relevant takes the next
  // latest, "note 6" and "note 5".
  auto two = s.CallJSON("memory_context", {{"limit", 2}, {"query", "note"}});
  ASSERT_EQ(two.at("recent").as_array().size(), 2u);
  EXPECT_EQ(two.at("recent").as_array()[0].at("title"), "old unique");
  EXPECT_EQ(two.at("recent").as_array()[1].at("title"), "note 7");
  // Matches in ranked order (ties: latest first), without those in recent.
  const auto& rel = two.at("relevant").as_array();
  ASSERT_EQ(rel.size(), 2u);
  EXPECT_EQ(rel[0].at("title"), "note 6");
  EXPECT_EQ(rel[1].at("title"), "note 5");
  // Limit 1 puts "old unique" in recent; it is the only match for "unique", so relevant is empty.
  auto only_recent = s.CallJSON("memory_context", {{"limit", 1}, {"query", "unique"}});
  EXPECT_EQ(base::json::Write(only_recent.at("relevant")), "[]");
  // A limit of 500 is above the range 1 to 100, yet all eight "note" entries come back; "old
  // unique" does not match.
  EXPECT_EQ(s.CallJSON("memory_search", {{"query", "note"}, {"limit", 500}}).as_array().size(), 8u);
}

TEST_F(MemoryTools, SummaryContentAndType) {
  ToolServer s(Workspace("a", "A"));
  // The outcome "  done \n" is trimmed, so the content is just "Outcome: done".
  auto short_one = s.CallJSON("memory_record_summary", {{"title", "Fix"}, {"outcome", "  done \n"}});
  EXPECT_EQ(short_one.at("type"), "task_summary");
  EXPECT_EQ(short_one.at("content"), "Outcome: done");
  auto full = s.CallJSON("memory_record_summary", {{"title", "Fix"},
                                                   {"outcome", "done"},
                                                   {"decisions", " d "},
                                                   {"changes", "c"},
                                                   {"verification", "   "},
                                                   {"openQuestions", "q"}});
  // Sections are joined by blank lines in a fixed order; "verification" is only spaces and is left
  // out, and " d " is trimmed.
  EXPECT_EQ(full.at("content"), "Outcome: done\n\nDecisions: d\n\nChanges: c\n\nOpen questions / follow-ups: q");
  // The same title and outcome give the same content as short_one, and the existing id comes back,
  // so no second entry is stored; full differs in content and was a separate entry.
  auto again = s.CallJSON("memory_record_summary", {{"title", "Fix"}, {"outcome", "done"}});
  EXPECT_EQ(again.at("id"), short_one.at("id"));
  // An outcome of spaces counts as missing.
  Answer blank = s.Call("memory_record_summary", {{"title", "Fix"}, {"outcome", " "}});
  EXPECT_TRUE(blank.is_error);
  EXPECT_EQ(blank.text, "title and outcome are required");
}

TEST_F(MemoryTools, MissingConfigurationOrRoot) {
  // Three servers without a usable workspace: no manager, a manager that was never loaded, and a
  // loaded manager whose root is blank.
  std::shared_ptr<config::Manager> unloaded = config::NewManagerWithWorkspace(config_path, dir.Sub("a"));
  auto no_root = std::make_shared<config::Manager>(config_path, "", nullptr);
  ASSERT_TRUE(no_root->Load());
  ASSERT_EQ(no_root->Get()->WorkspaceRoot, "");
  struct Server {
    std::shared_ptr<config::Manager> cfg;
    std::string error;
  } servers[] = {{nullptr, "workspace configuration is unavailable"},
                 {unloaded, "workspace configuration is unavailable"},
                 {no_root, "memory requires an active workspace"}};
  for (auto& srv : servers) {
    SCOPED_TRACE(srv.error);
    ToolServer s(srv.cfg);
    const std::pair<const char*, bj::object> calls[] = {
        {"memory_status", {}},
        {"memory_context", {}},
        {"memory_set_enabled", {{"enabled", true}}},
        {"memory_record", {{"title", "t"}, {"content", "c"}}},
        {"memory_record_summary", {{"title", "t"}, {"outcome", "c"}}},
        {"memory_search", {{"query", "q"}}},
        {"memory_get", {{"id", "x"}}},
        {"memory_clear", {{"confirm", true}}},
    };
    // Every tool, even with valid arguments, returns the same configuration error text.
    for (const auto& [tool, args] : calls) {
      Answer a = s.Call(tool, args);
      EXPECT_TRUE(a.is_error) << tool;
      EXPECT_EQ(a.text, srv.error) << tool;
    }
    // The confirmation is asked for before the configuration is looked at.
    Answer clear = s.Call("memory_clear", {{"confirm", false}});
    EXPECT_EQ(clear.text, "set confirm=true to permanently clear current workspace memory history");
  }
  // No failed call created the data folder at all.
  EXPECT_FALSE(base::files::Exists(data));
}

TEST_F(MemoryTools, WorkspacesOverOneDataFolderNeverSeeEachOther) {
  // Two workspaces with their own roots and identifiers over one data folder.
  ToolServer a(Workspace("a", "A"));
  ToolServer b(Workspace("b", "B"));
  auto note = a.CallJSON("memory_record", {{"type", "decision"}, {"title", "Only A"}, {"content", "secret plan"}});
  const std::string id(note.at("id").as_string());
  EXPECT_EQ(a.CallJSON("memory_search", {{"query", "secret"}}).as_array().size(), 1u);
  EXPECT_EQ(b.CallJSON("memory_status").at("entries"), 0);
  EXPECT_EQ(b.Call("memory_search", {{"query", "secret"}}).text, "[]");
  EXPECT_EQ(b.CallJSON("memory_context", {{"query", "secret"}}).at("totalEntries"), 0);
  Answer got = b.Call("memory_get", {{"id", id}});
  EXPECT_TRUE(got.is_error);
  EXPECT_EQ(got.text, "memory entry not found: \"" + id + "\"");
  // B clears nothing, and A's entry survives, as the status check below shows.
  EXPECT_EQ(b.Call("memory_clear", {{"confirm", true}}).text, "Cleared 0 memory entries from the current workspace.");
  b.Call("memory_set_enabled", {{"enabled", false}});
  // Turning B off leaves A on.
  EXPECT_EQ(a.CallJSON("memory_status").at("enabled"), true);
  // Nothing a client sends reaches a path: ids and queries are only compared.
  for (const std::string& hostile : std::vector<std::string>{"../../x", "/abs", "..", std::string("a\0b", 3)}) {
    EXPECT_EQ(a.Call("memory_get", {{"id", hostile}}).text, "memory entry not found: " + base::Quote(hostile));
    EXPECT_EQ(a.Call("memory_search", {{"query", hostile}}).text, "[]");
  }
  // A still holds its single entry after the hostile calls.
  EXPECT_EQ(a.CallJSON("memory_status").at("entries"), 1);
  // One folder per workspace under the data folder's memory folder.
  auto kids = [&] {
    std::vector<std::string> names;
    if (DIR* d = opendir((data + "/memory").c_str())) {
      while (auto* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }();
  // Four folders are expected: one per identifier and one per workspace root.
  std::vector<std::string> want{memory::identifierKey("A"), memory::identifierKey("B"),
                                memory::rootKey(dir.Sub("a")), memory::rootKey(dir.Sub("b"))};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(kids, want);  // the identifier stores and the two claimed root folders
}

TEST_F(MemoryTools, FailedRecordLeavesNoTitleOrContentInLogsOrCallRecords) {
  const std::string log = dir.Sub("logs/server.log");
  // Info level, so ordinary log lines from the calls below are written to the file.
  ASSERT_TRUE(logging::Setup(log, logging::Level::Info));
  {
    ToolServer s(Workspace("a", "A"));
    // A content of 8001 characters is rejected for exceeding the field limits.
    Answer a = s.Call("memory_record", {{"title", "TOP-SECRET-TITLE"}, {"content", std::string(8001, 'Q')}});
    EXPECT_TRUE(a.is_error);
    EXPECT_THAT(a.text, HasSubstr("memory fields exceed limits"));  // the caller gets the full text
    Answer get = s.Call("memory_get", {{"id", "SECRET-ID"}});
    EXPECT_TRUE(get.is_error);
  }
  // The server is destroyed at the end of the block; the log is then closed and read back.
  logging::Close();
  auto text = base::files::ReadFile(log);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("memory tool failed; details redacted"));
  // Neither the log nor any call record holds the title, the content, the requested id, or even a
  // word of the error message.
  for (const char* secret : {"TOP-SECRET-TITLE", "QQQQ", "SECRET-ID", "exceed"}) {
    EXPECT_THAT(*text, Not(HasSubstr(secret)));
    for (const auto& t : sink.texts) EXPECT_THAT(t, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(sink.texts, ::testing::Contains("memory tool failed; details redacted"));
}

}  // namespace
}  // namespace nuvra::tools
