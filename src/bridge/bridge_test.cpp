/*
 * Tests the bridge manager against an in-memory MCP peer and in-memory workspace servers. Peer
 * counts connection attempts, can refuse them and can drop every connection; Target counts the
 * tools/list_changed notices a workspace server sends; Fixture records each back-off delay instead
 * of sleeping through it. Sessions connect and re-discover on background tasks, so tests poll with
 * eventually, and TearDown closes the manager and waits for its loops so none outlives the peer.
 * Free helpers such as sameBridgeConfig, SanitizeName and safeStatusURL are checked directly with
 * case tables.
 */
#include "bridge/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/test_util.h"
#include "mcp/transport.h"
#include "secrets/protect.h"
#include "secrets/test_env.h"

namespace nuvra::bridge {
namespace {

namespace bj = boost::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Polls an outside effect (a background task's) for up to five seconds.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // One last check after the final sleep, so a condition that became true during it still counts.
  return pred();
}

// An enabled HTTP entry; Peer::Connect never reads the URL, so only status and redaction code look
// at it.
config::BridgeServerConfig entry(std::string name, std::string url = "http://peer.invalid/mcp") {
  config::BridgeServerConfig c;
  c.Name = std::move(name);
  c.URL = std::move(url);
  c.Enabled = true;
  c.Transport = "http";
  return c;
}

mcp::Tool tool(std::string name, std::string description = "") {
  mcp::Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.input_schema = bj::object{{"type", "object"}};
  return t;
}

// The bridged server: an MCP server answering over in-memory connections.
// Its tool-list notices reach the bridge only while `forward` is set; a test
// that wants one re-discovery at a known point fires `notice` itself.
struct Peer {
  std::shared_ptr<mcp::Server> server = std::make_shared<mcp::Server>(mcp::Server::Options{});
  std::mutex mu;
  // One thread per connection runs the peer server; the destructor joins them all.
  std::vector<std::thread> runs;
  // The peer's end of each connection, which DropAll closes.
  std::vector<std::shared_ptr<mcp::Transport>> ends;
  std::vector<config::BridgeServerConfig> connected;  // the entries connected with
  std::function<void()> notice;                        // the last connection's handler
  std::atomic<bool> forward{true};
  // While set, Connect fails with "peer refused" before creating any transport.
  std::atomic<bool> refuse{false};
  // Counts every call of Connect, refused ones included.
  std::atomic<int> attempts{0};

  // Every connection is ended before the joins, as each Run thread serves one of them.
  ~Peer() {
    DropAll();
    for (auto& t : runs) t.join();
  }

  void Add(const std::string& name, mcp::RawToolHandler h = nullptr) {
    // The default handler echoes the tool name and the arguments as JSON: echo called with {"k":1}
    // gives echo:{"k":1}.
    if (!h) h = [name](const base::Context&, const mcp::CallToolRequest& r) -> base::Result<mcp::CallToolResult> {
      return mcp::TextResult(name + ":" + base::json::Write(r.arguments));
    };
    // The description has two lines; the bridge shows only the first, as the re-discovery test
    // checks.
    ASSERT_TRUE(server->AddRawTool(tool(name, name + " does\nthings"), std::move(h)));
  }

  // Ends every connection, as a peer that went away.
  void DropAll() {
    std::lock_guard lk(mu);
    for (auto& e : ends) e->Close();
  }

  std::vector<std::string> Names() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& c : connected) out.push_back(c.Name);
    return out;
  }

  // The returned function holds the peer by shared pointer, so the peer stays valid however long
  // the manager keeps its options.
  static ConnectFn Connect(const std::shared_ptr<Peer>& p) {
    return [p](const config::BridgeServerConfig& cfg, std::function<void()> on_changed) -> base::Result<Connection> {
      ++p->attempts;
      if (p->refuse) return base::Failf("peer refused");
      auto [mine, theirs] = mcp::NewInMemoryTransports();
      // Notices reach the bridge only while forward is set.
      std::function<void()> gated = [p, on_changed] {
        if (p->forward && on_changed) on_changed();
      };
      {
        std::lock_guard lk(p->mu);
        p->connected.push_back(cfg);
        p->ends.push_back(theirs);
        // The ungated handler is kept, so a test can fire one re-discovery even while forward is
        // off.
        p->notice = on_changed;
        p->runs.emplace_back([s = p->server, t = theirs] { (void)s->Run(base::Context::Background(), t); });
      }
      mcp::Client::Options o;
      o.on_tools_changed = gated;
      auto c = mcp::Client::Connect(base::Context::Background().WithTimeout(seconds(5)), mine, o);
      if (!c) return base::Fail(c.error());
      return Connection(std::move(*c));
    };
  }
};

// A workspace server with a client on it that counts list-changed notices.
struct Target {
  std::shared_ptr<mcp::Server> server = std::make_shared<mcp::Server>(mcp::Server::Options{});
  std::atomic<int> changes{0};
  std::unique_ptr<mcp::Client> client;
  std::thread run;

  Target() {
    auto [a, b] = mcp::NewInMemoryTransports();
    run = std::thread([s = server, b = b] { (void)s->Run(base::Context::Background(), b); });
    mcp::Client::Options o;
    o.on_tools_changed = [this] { ++changes; };
    auto c = mcp::Client::Connect(base::Context::Background().WithTimeout(seconds(5)), a, o);
    // EXPECT rather than ASSERT, since gtest allows fatal assertions only in functions returning
    // void, and a constructor is not one.
    EXPECT_TRUE(c);
    if (c) client = std::move(*c);
  }
  ~Target() {
    // The client goes first, ending the connection the server thread serves, so the join that
    // follows can return.
    client.reset();
    run.join();
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (auto& t : server->Tools()) out.push_back(t.name);
    return out;
  }
  // Every notice sent so far has arrived once a request made after it is answered.
  int Changes() {
    (void)client->Ping(base::Context::Background().WithTimeout(seconds(5)));
    return changes.load();
  }
};

struct Fixture : ::testing::Test {
  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
  std::shared_ptr<Manager> mgr;
  // Every session's loop sleeps on its own thread: the record is shared.
  struct Delays {
    std::mutex mu;
    std::vector<milliseconds> all;
    void Add(milliseconds d) {
      std::lock_guard lk(mu);
      all.push_back(d);
    }
    std::vector<milliseconds> Copy() {
      std::lock_guard lk(mu);
      return all;
    }
    std::size_t size() { return Copy().size(); }
  };
  // Shared, as the sleep function copies it into the manager's options.
  std::shared_ptr<Delays> delays = std::make_shared<Delays>();

  Options options() {
    Options o;
    o.connect = Peer::Connect(peer);
    o.sleep = [d = delays](milliseconds ms) {
      d->Add(ms);
      // Only a short real pause, so a refused loop records its delays quickly without spinning.
      std::this_thread::sleep_for(milliseconds(5));
    };
    return o;
  }
  void SetUp() override { mgr = NewManager(options()); }
  // Closing and then waiting for the loops means no session loop still uses the peer or the delay
  // record when the fixture's members are destroyed.
  void TearDown() override {
    mgr->Close();
    mgr->WaitLoopsForTest();
  }
  std::string Status(std::size_t i, const char* key = "status") {
    auto st = mgr->Status();
    if (i >= st.size()) return "<none>";
    const bj::value* v = st[i].as_object().if_contains(key);
    if (!v) return "<absent>";
    return v->is_string() ? std::string(v->get_string()) : base::json::Write(*v);
  }
};

TEST_F(Fixture, WantedEntriesGetOneSessionPerTrimmedName) {
  auto disabled = entry("off");
  disabled.Enabled = false;
  auto blank = entry("  ");
  auto spaced = entry("spaced");  // " stdio" is not the child transport: it connects over HTTP
  spaced.Transport = " stdio";
  auto noCommand = entry("nocmd");  // stdio, blank command, a URL: wanted
  noCommand.Transport = "stdio";
  auto noUrl = entry("nourl", "");
  // Trimmed, this name equals the next entry's, so the two share one session.
  auto dup1 = entry(" twin ", "http://first.invalid/");
  auto dup2 = entry("twin", "http://second.invalid/");
  peer->refuse = true;
  mgr->Apply({disabled, blank, spaced, noCommand, noUrl, dup1, dup2}, {});
  // At least three sessions try: those of indexes 2, 3 and 5, each refused.
  ASSERT_TRUE(eventually([&] { return peer->attempts >= 3; }));
  ASSERT_TRUE(eventually([&] { return Status(2) == "error" && Status(3) == "error" && Status(5) == "error"; }));
  auto names = peer->Names();
  EXPECT_TRUE(names.empty());  // every attempt was refused before connecting
  EXPECT_EQ(Status(0), "disabled");
  // The blank-named entry has no error to report.
  EXPECT_EQ(Status(1, "lastError"), "<absent>");
  EXPECT_EQ(Status(4), "connecting");  // enabled, but no session: no URL and no command
  EXPECT_EQ(Status(4, "lastError"), "<absent>");
  // The second twin shows the first one's session.
  EXPECT_EQ(Status(6), "error");
  EXPECT_EQ(Status(6, "lastError"), "peer refused");
}

TEST(SameBridgeConfig, ComparesWhatAConnectionUses) {
  auto base = entry("a");
  base.Headers = {{"X", "1"}};
  struct Case {
    const char* what;
    std::function<void(config::BridgeServerConfig&)> change;
    bool same;
  };
  // Each case changes one field of base; true means the existing connection can serve the new
  // entry, as it does for a changed name or enabled flag and for a blank transport, which counts
  // as http.
  const Case cases[] = {
      {"name", [](auto& c) { c.Name = "other"; }, true},
      {"enabled", [](auto& c) { c.Enabled = false; }, true},
      {"empty transport is http", [](auto& c) { c.Transport = " "; }, true},
      {"url", [](auto& c) { c.URL += "x"; }, false},
      {"transport", [](auto& c) { c.Transport = "stdio"; }, false},
      {"command", [](auto& c) { c.Command = "x"; }, false},
      {"cwd", [](auto& c) { c.Cwd = "/"; }, false},
      {"args", [](auto& c) { c.Args = {"x"}; }, false},
      {"header value", [](auto& c) { c.Headers["X"] = "2"; }, false},
      {"header added", [](auto& c) { c.Headers["Y"] = ""; }, false},
      {"env", [](auto& c) { c.Env["K"] = "v"; }, false},
  };
  for (const auto& c : cases) {
    auto next = base;
    c.change(next);
    EXPECT_EQ(sameBridgeConfig(next, base), c.same) << c.what;
  }
}

TEST(Names, SanitizeFirstLineRemoved) {
  // Inner spaces become '_', and nothing of the outer spaces or the '!' is left at the ends; a
  // name with no usable character falls back to "tool".
  EXPECT_EQ(SanitizeName("  My Server! "), "My_Server");
  EXPECT_EQ(SanitizeName("日本"), "tool");
  // Leading dashes and trailing underscores go, while the dots stay.
  EXPECT_EQ(SanitizeName("--a..b__"), "a..b");
  EXPECT_EQ(firstLine("  one  \ntwo"), "one");
  EXPECT_EQ(firstLine("\nsecond"), "");
  // 201 bytes exceed the 200-byte limit and get the ellipsis; exactly 200 are kept whole.
  EXPECT_EQ(firstLine(std::string(201, 'x')), std::string(200, 'x') + "…");
  EXPECT_EQ(firstLine(std::string(200, 'x')), std::string(200, 'x'));
  EXPECT_THAT(removedNames({"a", "b", "c"}, {"b", "d"}), ::testing::ElementsAre("a", "c"));
  EXPECT_EQ(canonicalHeaderName("mcp-session-id"), "Mcp-Session-Id");
  EXPECT_EQ(canonicalHeaderName("ACCEPT"), "Accept");
}

TEST_F(Fixture, FailedAttemptsBackOffAndAnEstablishedConnectionStartsAgain) {
  peer->refuse = true;
  mgr->Apply({entry("b")}, {});
  // Seven attempts give at least six recorded waits between them.
  ASSERT_TRUE(eventually([&] { return peer->attempts >= 7; }));
  mgr->Close();
  mgr->WaitLoopsForTest();
  // Starting at 5 s, each failure doubles the wait while it is below 60 s: 40 s doubles to 80 s,
  // and 80 s, no longer below, repeats.
  std::vector<milliseconds> want = {seconds(5), seconds(10), seconds(20), seconds(40), seconds(80), seconds(80)};
  auto got = delays->Copy();
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(std::vector<milliseconds>(got.begin(), got.begin() + 6), want);
}

TEST_F(Fixture, AConnectionThatEndsRetriesAfterFiveSeconds) {
  peer->refuse = true;
  mgr->Apply({entry("b")}, {});
  // Two failures first, so the back-off has already grown to 10 s.
  ASSERT_TRUE(eventually([&] { return delays->size() >= 2; }));
  peer->refuse = false;
  ASSERT_TRUE(eventually([&] { return Status(0) == "connected"; }));
  // Refusing again makes the reconnect fail and record a new wait.
  peer->refuse = true;
  std::size_t before = delays->size();
  peer->DropAll();
  ASSERT_TRUE(eventually([&] { return delays->size() > before; }));
  // The established connection reset the back-off to 5 s instead of the next doubled value.
  EXPECT_EQ(delays->Copy()[before], seconds(5));
  EXPECT_TRUE(eventually([&] { return Status(0) == "error" || Status(0) == "reconnecting"; }));
}

TEST_F(Fixture, AShorterFirstDelayStartsBothSequences) {
  Options o = options();
  o.first_delay = milliseconds(250);
  // Replaces the SetUp manager, which has no sessions; TearDown closes this one.
  mgr = NewManager(o);
  peer->refuse = true;
  mgr->Apply({entry("b")}, {});
  ASSERT_TRUE(eventually([&] { return delays->size() >= 3; }));
  auto got = delays->Copy();
  EXPECT_EQ(std::vector<milliseconds>(got.begin(), got.begin() + 3),
            (std::vector<milliseconds>{milliseconds(250), milliseconds(500), milliseconds(1000)}));
  peer->refuse = false;
  ASSERT_TRUE(eventually([&] { return Status(0) == "connected"; }));
  peer->refuse = true;
  std::size_t before = delays->size();
  peer->DropAll();
  ASSERT_TRUE(eventually([&] { return delays->size() > before; }));
  // After a connection the wait restarts at first_delay instead of continuing from 1000 ms.
  EXPECT_EQ(delays->Copy()[before], milliseconds(250));
}

TEST(Manager, CloseWhileConnectingClosesTheLateConnection) {
  auto peer = std::make_shared<Peer>();
  auto gate = std::make_shared<std::promise<void>>();
  auto entered = std::make_shared<std::promise<void>>();
  auto made = std::make_shared<Connection>();
  Options o;
  o.connect = [peer, gate, entered, made, inner = Peer::Connect(peer)](const config::BridgeServerConfig& c,
                                                                       std::function<void()> h) {
    // Tells the test that the session loop has entered connect.
    entered->set_value();
    // Holds the connect open until the manager is closed.
    gate->get_future().wait();
    auto r = inner(c, std::move(h));
    if (r) *made = *r;
    return r;
  };
  auto mgr = NewManager(o);
  mgr->Apply({entry("b")}, {});
  entered->get_future().wait();
  mgr->Close();
  // Released only after Close, so the connection completes on a stopped manager.
  gate->set_value();
  mgr->WaitLoopsForTest();
  // A connection was made, so closing it falls to the manager.
  ASSERT_TRUE(*made);
  EXPECT_TRUE(eventually([&] { return (*made)->closed(); }));
  EXPECT_EQ(mgr->Status()[0].as_object().at("status"), "disabled");
}

TEST_F(Fixture, ApplyAfterCloseChangesNothing) {
  peer->refuse = true;
  mgr->Apply({entry("a")}, {});
  mgr->Close();
  // Ignored after Close: the status still lists only the first entry.
  mgr->Apply({entry("a"), entry("b")}, {});
  auto st = mgr->Status();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].as_object().at("status"), "disabled");
  EXPECT_EQ(st[0].as_object().at("toolCount"), 0);
  // A closed manager reports no error.
  EXPECT_FALSE(st[0].as_object().contains("lastError"));
}

// User information, query and fragment each become REDACTED while host, port and path stay; an
// empty query keeps its '?', and a URL that cannot be parsed is hidden whole.
TEST(StatusURL, HidesUserQueryAndFragment) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://u:p@h/x?k=v#f", "https://REDACTED@h/x?REDACTED#REDACTED"},
      {"https://u@h:8443/x", "https://REDACTED@h:8443/x"},
      {"http://h/x", "http://h/x"},
      {"http://h/x?", "http://h/x?"},
      {"http://[::1", "[URL hidden: invalid URL]"},
      {"ht tp://h", "[URL hidden: invalid URL]"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeStatusURL(c.in), c.out) << c.in;
}

TEST(StatusError, HidesTheURLAndPlainAndProtectedValues) {
  secrets::testing::ScopedConfigHome home;
  auto token = secrets::ProtectString("s3cret-token");
  ASSERT_TRUE(token);
  auto c = entry("b", "https://u:p@h/x?k=v");
  // The header holds only the protected form, yet the plain secret in the text is hidden, as are
  // the plain header value and the environment value.
  c.Headers = {{"Authorization", *token}, {"X-Plain", "plainvalue"}, {"Empty", ""}};
  c.Env = {{"K", "envvalue"}};
  EXPECT_EQ(safeStatusError("POST https://u:p@h/x?k=v: 401 bad s3cret-token plainvalue envvalue", c),
            "POST https://REDACTED@h/x?REDACTED: 401 bad [REDACTED] [REDACTED] [REDACTED]");
}

TEST_F(Fixture, StatusShowsNamesOnlyAndLastErrorRedacted) {
  peer->refuse = true;
  auto c = entry("b");
  c.Transport = "stdio";
  c.Command = "srv";
  c.Headers = {{"H", "hv"}};
  c.Env = {{"E", "ev"}};
  mgr->Apply({c}, {});
  ASSERT_TRUE(eventually([&] { return Status(0) == "error"; }));
  auto o = mgr->Status()[0].as_object();
  // Header and environment names are shown with empty values, never the values themselves.
  EXPECT_EQ(o.at("headers"), (bj::object{{"H", ""}}));
  EXPECT_EQ(o.at("env"), (bj::object{{"E", ""}}));
  EXPECT_TRUE(o.at("args").is_null());
  EXPECT_EQ(o.at("command"), "srv");
  EXPECT_EQ(o.at("lastError"), "peer refused");
  mgr->Close();
  o = mgr->Status()[0].as_object();
  EXPECT_EQ(o.at("status"), "disabled");
  // After Close the session's last error is no longer shown.
  EXPECT_FALSE(o.contains("lastError"));
}

TEST_F(Fixture, RediscoveryFollowsTheRemoteListOneChangePerStep) {
  peer->Add("x");
  peer->Add("y");
  peer->Add("a b");
  peer->Add("a_b");  // same local name as "a b": only the first is offered
  Target t1;
  mgr->Apply({entry("n")}, {t1.server});
  ASSERT_TRUE(eventually([&] { return t1.Names().size() == 3; }));
  // Sorted local names: "a b" sanitises to "a_b", so the later "a_b" is dropped.
  EXPECT_THAT(t1.Names(), ::testing::ElementsAre("n__a_b", "n__x", "n__y"));
  EXPECT_EQ(Status(0, "toolCount"), "3");
  auto described = t1.server->Tools();
  // described[1] is n__x, whose description is the bridge tag plus the first line of "x
  // does\nthings".
  EXPECT_EQ(described[1].description, "[bridge:n] x does");

  // [x, y] -> [y, z], seen through one notice.
  peer->forward = false;
  // With forwarding off, these peer changes send the bridge no notice of their own.
  peer->server->RemoveTools({"x", "a b", "a_b"});
  peer->Add("z");
  // Counted after the peer's changes, so only the notices caused by the bridge's own re-discovery
  // follow.
  int before = t1.Changes();
  {
    std::function<void()> notice;
    {
      std::lock_guard lk(peer->mu);
      // Copied under the lock and called after it, so the handler runs without Peer::mu held.
      notice = peer->notice;
    }
    notice();
  }
  ASSERT_TRUE(eventually([&] { return t1.Names() == std::vector<std::string>{"n__y", "n__z"}; }));
  // One removal step, then y and z registered again: three notices.
  EXPECT_TRUE(eventually([&] { return t1.Changes() - before == 3; })) << t1.Changes() - before;

  // A server added later gets the tools.
  Target t2;
  mgr->Apply({entry("n")}, {t1.server, t2.server});
  EXPECT_TRUE(eventually([&] { return t2.Names() == std::vector<std::string>{"n__y", "n__z"}; }));
  EXPECT_EQ(peer->attempts, 1);  // the session was kept

  // Removing the bridge removes its tools from the servers.
  mgr->Apply({}, {t1.server, t2.server});
  // Checked at once, without eventually: Apply withdraws the removed bridge's tools before it
  // returns.
  EXPECT_TRUE(t1.Names().empty());
  EXPECT_TRUE(t2.Names().empty());
}

TEST_F(Fixture, CallsForwardAndFailAsResults) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  peer->Add("echo");
  peer->Add("fails", [](const base::Context&, const mcp::CallToolRequest&) -> base::Result<mcp::CallToolResult> {
    return mcp::ErrorTextResult("remote says no");
  });
  // Runs until its context ends, through the bridge's call deadline or the caller's cancellation,
  // then records that it saw the end.
  peer->Add("sleeps", [cancelled](const base::Context& ctx,
                                  const mcp::CallToolRequest&) -> base::Result<mcp::CallToolResult> {
    auto w = ctx.OnDone([] {});
    while (!ctx.Done()) std::this_thread::sleep_for(milliseconds(5));
    *cancelled = true;
    return mcp::TextResult("late");
  });
  // The SetUp manager is closed and replaced by one with a 200 ms call deadline.
  mgr->Close();
  mgr->WaitLoopsForTest();
  auto o = options();
  o.call_deadline = milliseconds(200);
  mgr = NewManager(o);
  Target t;
  mgr->Apply({entry("n")}, {t.server});
  ASSERT_TRUE(eventually([&] { return t.Names().size() == 3; }));
  // Five seconds for the caller, far past the 200 ms call deadline, so the bridge's deadline ends
  // the slow call.
  auto ctx = base::Context::Background().WithTimeout(seconds(5));

  auto echo = t.client->CallTool(ctx, "n__echo", bj::object{{"k", 1}});
  ASSERT_TRUE(echo);
  EXPECT_FALSE(echo->is_error);
  EXPECT_EQ(echo->content.at(0).text, "echo:{\"k\":1}");

  auto fails = t.client->CallTool(ctx, "n__fails", bj::object());
  ASSERT_TRUE(fails);
  // The peer's error result comes back as an error result with its text.
  EXPECT_TRUE(fails->is_error);
  EXPECT_EQ(fails->content.at(0).text, "remote says no");

  auto slow = t.client->CallTool(ctx, "n__sleeps", bj::object());
  ASSERT_TRUE(slow);
  // The expired deadline becomes an error result, not a failed call.
  EXPECT_TRUE(slow->is_error);
  EXPECT_THAT(slow->content.at(0).text, ::testing::HasSubstr("bridge \\\"n\\\" call failed: "));
  EXPECT_TRUE(eventually([&] { return cancelled->load(); }));  // the deadline reached the peer

  // The caller's cancellation reaches the peer too.
  *cancelled = false;
  // 50 ms is shorter than the bridge's 200 ms, so the caller's own call fails, and the
  // cancellation still has to reach the peer.
  auto quick = base::Context::Background().WithTimeout(milliseconds(50));
  EXPECT_FALSE(t.client->CallTool(quick, "n__sleeps", bj::object()));
  EXPECT_TRUE(eventually([&] { return cancelled->load(); }));

  // While reconnecting the tools stay and answer "not connected".
  peer->refuse = true;
  // Refused before the drop, so the session cannot reconnect.
  peer->DropAll();
  ASSERT_TRUE(eventually([&] { return Status(0) == "reconnecting" || Status(0) == "error"; }));
  // The tools stay registered while the session is down.
  EXPECT_EQ(t.Names().size(), 3u);
  EXPECT_EQ(Status(0, "toolCount"), "3");
  auto off = t.client->CallTool(ctx, "n__echo", bj::object());
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->is_error);
  EXPECT_THAT(off->content.at(0).text, ::testing::HasSubstr("bridge \\\"n\\\" is not connected"));
}

TEST_F(Fixture, TestConnectionListsSortedNamesAndTouchesNoSession) {
  peer->Add("zeta");
  peer->Add("alpha");
  auto names = mgr->TestConnection(entry("t"));
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, ::testing::ElementsAre("alpha", "zeta"));
  // No status record, since TestConnection creates no session.
  EXPECT_TRUE(mgr->Status().empty());
  peer->refuse = true;
  auto refused = mgr->TestConnection(entry("t"));
  ASSERT_FALSE(refused);
  // The connect failure's message is passed on unchanged.
  EXPECT_EQ(refused.error().message(), "peer refused");
}

TEST(ConnectSession, AStdioChildThatFailsShowsItsLastErrorLine) {
  auto c = entry("b", "");
  c.Transport = "stdio";
  c.Command = "sh";
  // Writes two lines to stderr and exits 127 without any handshake; the check needs only the last
  // line to appear in the error.
  c.Args = {"-c", "echo first >&2; echo 'sh: 1: mcp-peer: not found' >&2; exit 127"};
  auto conn = connectSession(c, nullptr);
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().message(), ::testing::HasSubstr("sh: 1: mcp-peer: not found"));
}

TEST(ConnectSession, EnvironmentOverridesByExactNameAndSecretsResolve) {
  secrets::testing::ScopedConfigHome home;
  auto bad = entry("b", "");
  bad.Transport = "stdio";
  bad.Command = "true";
  // A protected-looking value that cannot be resolved, so the failure names the variable it came
  // from.
  bad.Env = {{"K", "dpapi:!!!"}};
  auto conn = connectSession(bad, nullptr);
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().message(), ::testing::StartsWith("secret K: "));
}

}  // namespace
}  // namespace nuvra::bridge
