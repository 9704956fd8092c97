/*
 * Tests Client against scripted fake language servers. Each test starts a client whose FakeServers
 * script sets the capabilities it advertises and what it does when a method arrives (reply, error,
 * send its own message, publish diagnostics, write raw bytes, sleep, exit). The test then checks
 * the client's results against the exact JSON the fake recorded as received. The tests cover the
 * initialize handshake, answering server requests, time limits and error answers, document
 * versions, diagnostic storage, will-rename, a reader that ends, Stop and failed starts.
 */
#include "lsp/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "lsp/test_support.h"

namespace nuvra::lsp {
namespace {

using testing::Eventually;
using testing::FakeServers;
using testing::Reaped;

// The background context, used wherever a test relies only on the per-call time limit or has no
// deadline at all.
base::Context bg() { return base::Context::Background(); }

// The result is unwrapped with value(), so every JSON literal a test passes here must parse.
bj::value J(std::string_view s) { return base::json::Parse(s).value(); }

// FakeServers::Config takes the script as an object, so the literal must be a JSON object at top
// level.
bj::object script(std::string_view json) { return J(json).as_object(); }

class ClientTest : public ::testing::Test {
 protected:
  // Starts a client named "fake" rooted at the fake workspace. On failure it records a non-fatal
  // expectation with the error text and returns null, so every caller follows with ASSERT_TRUE(c).
  std::shared_ptr<Client> Start(std::string_view json) {
    auto c = Client::StartClient(bg(), "fake", fake.ws(), fake.Config("fake", script(json)));
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? *c : nullptr;
  }
  // Per-test fakes. ws() is the workspace root, and the fake records the messages each named
  // server received and the pids it started.
  FakeServers fake;
};

// processId varies per run, so it is checked against getpid() and left out. The rest of the params
// are compared as one string, which also fixes key order. Id 1 shows initialize is the client's
// first request.
TEST_F(ClientTest, InitializeSendsExactlyTheClientCapabilities) {
  auto c = Start(R"({"capabilities":{"hoverProvider":{"workDoneProgress":false},"documentSymbolProvider":true,
                     "workspace":{"fileOperations":{"willRename":{"filters":[]}}}}})");
  ASSERT_TRUE(c);
  auto init = fake.ReceivedMethod("fake", "initialize");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].at("id"), bj::value(1));
  bj::object params;
  for (const auto& kv : init[0].at("params").as_object()) {
    if (kv.key() == "processId") {
      EXPECT_EQ(kv.value(), bj::value(static_cast<std::int64_t>(::getpid())));
    } else {
      params[kv.key()] = kv.value();
    }
  }
  std::string uri = PathToURI(fake.ws());
  EXPECT_EQ(base::json::Write(params),
            R"({"rootUri":")" + uri +
                R"(","capabilities":{"textDocument":{"synchronization":{"didSave":true,"dynamicRegistration":false},)"
                R"("publishDiagnostics":{"relatedInformation":true,"versionSupport":true},)"
                R"("hover":{"contentFormat":["markdown","plaintext"]}},)"
                R"("workspace":{"workspaceFolders":true,"configuration":true,"didChangeConfiguration":true}},)"
                R"("workspaceFolders":[{"uri":")" + uri + R"(","name":"ws"}]})");
  auto initialized = fake.ReceivedMethod("fake", "initialized");
  ASSERT_EQ(initialized.size(), 1u);
  EXPECT_EQ(base::json::Write(initialized[0]), R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
  // A capability the script omits reads false. willRename with an empty filter list still counts
  // as support.
  auto caps = c->Caps();
  EXPECT_TRUE(caps.hoverProvider);
  EXPECT_TRUE(caps.documentSymbolProvider);
  EXPECT_FALSE(caps.workspaceSymbolProvider);
  EXPECT_TRUE(caps.SupportsWillRename());
}

// The server sends requests with integer, string and object ids. Each answer must echo the id in
// its own kind, and the one with an object id gets no answer.
TEST_F(ClientTest, ServerRequestsAreAnsweredWhateverTheirIdKind) {
  auto c = Start(R"({"on":{"initialized":[
      {"send":{"jsonrpc":"2.0","id":7,"method":"workspace/configuration","params":{"items":[{},{},{}]}}},
      {"send":{"jsonrpc":"2.0","id":"reg-1","method":"client/registerCapability","params":{}}},
      {"send":{"jsonrpc":"2.0","id":8,"method":"workspace/workspaceFolders"}},
      {"send":{"jsonrpc":"2.0","id":"p","method":"window/workDoneProgress/create","params":{}}},
      {"send":{"jsonrpc":"2.0","id":{"bad":1},"method":"workspace/configuration"}},
      {"send":{"jsonrpc":"2.0","id":9,"method":"workspace/workspaceFolders"}}]}})");
  ASSERT_TRUE(c);
  // Requests are answered in order, so once the last one is answered an
  // answer to the id that is an object would show before it.
  std::vector<std::string> answers;
  const std::string last = R"({"jsonrpc":"2.0","id":9,"result":[]})";
  ASSERT_TRUE(Eventually([&] {
    answers.clear();
    for (auto& m : fake.Received("fake")) {
      // An answer is a message with an id but no method. The client's own requests and
      // notifications always carry a method.
      if (!m.contains("method") && m.contains("id")) answers.push_back(base::json::Write(m));
    }
    return std::find(answers.begin(), answers.end(), last) != answers.end();
  }));
  // Here registerCapability and workspaceFolders get empty arrays, and workDoneProgress/create
  // gets a null result.
  EXPECT_EQ(answers, (std::vector<std::string>{
                         R"({"jsonrpc":"2.0","id":7,"result":[null]})",
                         R"({"jsonrpc":"2.0","id":"reg-1","result":[]})",
                         R"({"jsonrpc":"2.0","id":8,"result":[]})",
                         R"({"jsonrpc":"2.0","id":"p","result":null})",
                         last,
                     }));
}

// "custom/never" has no actions, so the fake never answers it. Only a deadline can end that call.
TEST_F(ClientTest, RequestsTimeOutAndLateOrUnknownResponsesAreDropped) {
  auto c = Start(R"({"on":{
      "custom/never":[],
      "custom/late":[{"send":{"jsonrpc":"2.0","id":999,"result":"stray"}},{"reply":{"ok":5}}],
      "custom/null":[{"reply":null}],
      "custom/absent":[{"replyAbsent":true}],
      "custom/fail":[{"error":{"code":-32000,"message":"boom","data":{"x":1}}}]}})");
  ASSERT_TRUE(c);
  // The 200 ms context deadline fires long before the 20 s per-call limit. The error kind is still
  // kDeadlineExceeded.
  auto never = c->call(bg().WithTimeout(std::chrono::milliseconds(200)), "custom/never", bj::object{},
                       std::chrono::seconds(20));
  ASSERT_FALSE(never.has_value());
  EXPECT_TRUE(never.error().Is(base::kDeadlineExceeded));
  // The request's own limit applies too.
  auto own = c->call(bg(), "custom/never", bj::object{}, std::chrono::milliseconds(150));
  ASSERT_FALSE(own.has_value());
  EXPECT_TRUE(own.error().Is(base::kDeadlineExceeded));

  // The fake first sends a response with id 999, which matches no pending request. The call still
  // returns the real reply, so the stray answer was dropped.
  EXPECT_EQ(c->call(bg(), "custom/late", bj::object{}, std::chrono::seconds(5)).value(), R"({"ok":5})");
  // A null result comes back as the text "null", but an absent result comes back as an empty
  // string. Callers can tell the two apart.
  EXPECT_EQ(c->call(bg(), "custom/null", bj::object{}, std::chrono::seconds(5)).value(), "null");
  EXPECT_EQ(c->call(bg(), "custom/absent", bj::object{}, std::chrono::seconds(5)).value(), "");
  auto fail = c->call(bg(), "custom/fail", bj::object{}, std::chrono::seconds(5));
  ASSERT_FALSE(fail.has_value());
  // The error's data field is not part of the message text. The numeric code stays recoverable
  // through AsRPCError.
  EXPECT_EQ(fail.error().message(), "LSP error -32000: boom");
  EXPECT_EQ(AsRPCError(fail.error())->code, -32000);
}

TEST_F(ClientTest, MethodNotFoundIsAnErrorForHoverOnlyAndSymbolFormsAreRead) {
  auto c = Start(R"({"on":{
      "textDocument/hover":[{"error":{"code":-32601,"message":"no hover"}}],
      "textDocument/definition":[{"error":{"code":-32601,"message":"no definition"}}],
      "textDocument/references":[{"error":{"code":-32602,"message":"bad params"}}],
      "textDocument/documentSymbol":[{"reply":[
        {"name":"f","kind":12,"location":{"uri":"file:///w/a.ts","range":{"start":{"line":3,"character":1},"end":{"line":4,"character":0}}},"containerName":"m"}]}],
      "workspace/symbol":[{"reply":"not a list"}]}})");
  ASSERT_TRUE(c);
  // Hover reports method-not-found (-32601) as an error.
  auto hover = c->Hover(bg(), "/w/a.ts", 0, 0);
  ASSERT_FALSE(hover.has_value());
  EXPECT_EQ(hover.error().message(), "LSP error -32601: no hover");
  // For this definition request the same -32601 gives an empty result. Any other code, such as
  // -32602 for references, stays an error.
  EXPECT_EQ(c->PositionRequest(bg(), "textDocument/definition", "/w/a.ts", 0, 0).value(), "");
  EXPECT_FALSE(c->PositionRequest(bg(), "textDocument/references", "/w/a.ts", 0, 0,
                                  bj::object{{"context", bj::object{{"includeDeclaration", true}}}})
                   .has_value());
  auto refs = fake.ReceivedMethod("fake", "textDocument/references");
  ASSERT_EQ(refs.size(), 1u);
  // The extra object's keys follow textDocument and position in the sent params.
  EXPECT_EQ(base::json::Write(refs[0].at("params")),
            R"({"textDocument":{"uri":"file:///w/a.ts"},"position":{"line":0,"character":0},"context":{"includeDeclaration":true}})");

  // The reply uses the flat form with a location. Its range and containerName are read into a
  // DocumentSymbol.
  auto syms = c->DocumentSymbols(bg(), "/w/a.ts");
  ASSERT_TRUE(syms.has_value());
  ASSERT_EQ(syms->size(), 1u);
  EXPECT_EQ((*syms)[0].range, (Range{{3, 1}, {4, 0}}));
  EXPECT_EQ((*syms)[0].containerName, "m");
  // A workspace/symbol result that is not a list gives an empty vector, not an error.
  EXPECT_TRUE(c->WorkspaceSymbols(bg(), "f").value().empty());
}

// One version counter is shared by all documents. Here a gets 1, b gets 2, and reopening a sends
// didChange with version 3 and the full new text.
TEST_F(ClientTest, DocumentVersionsRiseAcrossDocuments) {
  auto c = Start("{}");
  ASSERT_TRUE(c);
  std::string a = fake.ws() + "/a.ts", b = fake.ws() + "/b.py";
  ASSERT_TRUE(c->OpenDocument(a, "one"));
  ASSERT_TRUE(c->OpenDocument(b, "two"));
  ASSERT_TRUE(c->OpenDocument(a, "three"));
  c->CloseDocument(a);
  c->CloseDocument(a);  // no longer open: nothing is sent
  std::vector<std::string> got;
  ASSERT_TRUE(Eventually([&] {
    got.clear();
    for (auto& m : fake.Received("fake")) {
      std::string method = m.contains("method") ? std::string(m.at("method").as_string()) : "";
      if (base::StartsWith(method, "textDocument/")) got.push_back(base::json::Write(m.at("params")));
    }
    // Waits for four textDocument messages. The second CloseDocument adds none, so more would
    // never come.
    return got.size() >= 4;
  }));
  std::string ua = PathToURI(a), ub = PathToURI(b);
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"textDocument":{"uri":")" + ua + R"(","languageId":"typescript","version":1,"text":"one"}})",
                     R"({"textDocument":{"uri":")" + ub + R"(","languageId":"python","version":2,"text":"two"}})",
                     R"({"textDocument":{"uri":")" + ua + R"(","version":3},"contentChanges":[{"text":"three"}]})",
                     R"({"textDocument":{"uri":")" + ua + R"("}})",
                 }));
  // Only b is still open after a was closed.
  EXPECT_EQ(c->OpenURIs(), std::vector<std::string>{ub});
}

TEST_F(ClientTest, PublishedDiagnosticsAreStoredByCanonicalKey) {
  auto c = Start(R"({"on":{"textDocument/didOpen":[{"publish":[
      {"range":{"start":{"line":1,"character":2},"end":{"line":1,"character":5}},"severity":1,"message":"bad","source":"fake","code":"E1"},
      {"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}},"message":"meh"}]}]}})");
  ASSERT_TRUE(c);
  // The path has an uppercase directory and a space, so it exercises URI encoding and case.
  std::string a = fake.ws() + "/Dir/A B.ts";
  ASSERT_TRUE(c->OpenDocument(a, "text"));
  c->AwaitDiagnosticsStable(a, std::chrono::milliseconds(100), std::chrono::seconds(5));
  // Looking up a URI with a "./" segment and a percent-encoded space finds the entry stored for
  // the plain path. Both forms reduce to one canonical key.
  auto d = c->DiagnosticsFor("file://" + fake.ws() + "/Dir/./A%20B.ts");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].message, "bad");
  EXPECT_EQ(d[0].severity, 1);
  EXPECT_EQ(d[0].source, "fake");
  // A diagnostic without a severity reads as 0.
  EXPECT_EQ(d[1].severity, 0);
  // Both diagnostics came in a single publication.
  EXPECT_EQ(c->PublishedCount(a), 1);
  EXPECT_TRUE(c->DiagnosticsFor(fake.ws() + "/Dir/a b.ts").empty());  // another file here
  // Entries appear in publication order, joined by "|", and each ends with its message.
  EXPECT_EQ(diagnosticsFingerprint(d), "1:2:1:3:bad|0:0:0:3:meh");
  EXPECT_EQ(c->AllDiagnostics().size(), 1u);

  // A file the server never publishes: the wait ends at its timeout.
  std::string quiet = fake.ws() + "/never.txt";
  // Nothing is ever published for this file, so both waits run to their 300 ms limits and return
  // without error.
  c->AwaitDiagnosticsStable(quiet, std::chrono::milliseconds(50), std::chrono::milliseconds(300));
  c->AwaitAllDiagnostics({a, quiet}, std::chrono::milliseconds(50), std::chrono::milliseconds(300));
  EXPECT_EQ(c->PublishedCount(quiet), 0);
}

TEST_F(ClientTest, WillRenameOnlyWhenOffered) {
  auto without = Start("{}");
  ASSERT_TRUE(without);
  // Without the willRename capability, the method returns an empty optional and sends no request.
  EXPECT_FALSE(without->WillRename(bg(), "/w/a.ts", "/w/b.ts").value().has_value());
  EXPECT_TRUE(fake.ReceivedMethod("fake", "workspace/willRenameFiles").empty());

  // A separate FakeServers instance, so the server "ts" and its recordings don't mix with "fake".
  FakeServers other;
  auto c = Client::StartClient(bg(), "ts", other.ws(),
                               other.Config("ts", script(R"({
      "capabilities":{"workspace":{"fileOperations":{"willRename":{"filters":[]}}}},
      "on":{"workspace/willRenameFiles":[{"reply":{"changes":{"file:///w/c.ts":[
        {"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}},"newText":"x"}]}}}]}})")));
  ASSERT_TRUE(c.has_value());
  auto edit = (*c)->WillRename(bg(), "/w/a b.ts", "/w/b.ts");
  ASSERT_TRUE(edit.has_value()) << edit.error().message();
  ASSERT_TRUE(edit->has_value());
  EXPECT_EQ((*edit)->changes.at("file:///w/c.ts").at(0).newText, "x");
  auto sent = other.ReceivedMethod("ts", "workspace/willRenameFiles");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(base::json::Write(sent[0].at("params")),
            R"({"files":[{"oldUri":"file:///w/a%20b.ts","newUri":"file:///w/b.ts"}]})");
}

// One way the reader task can end. The actions run when the fake receives "custom/end".
struct EndCase {
  const char* name;
  const char* actions;
  const char* ending;  // text of the code -1 error that fails the waiting calls
};

// "custom/wait" has no actions, so its call only returns when the reader ends. The 200 ms sleep
// lets the second call be sent before the ending happens.
TEST_F(ClientTest, ReaderEndFailsWaitingCallsAndLaterOnes) {
  const EndCase cases[] = {
      {"server exits", R"([{"sleep":200},{"exit":3}])", "EOF"},
      {"huge length", R"([{"sleep":200},{"raw":"Content-Length: 99999999999\r\n\r\n"}])",
       "LSP message too large: 99999999999 bytes"},
      {"short body", R"([{"sleep":200},{"raw":"Content-Length: 50\r\n\r\n{}"},{"exit":0}])", "unexpected EOF"},
      {"header without length", R"([{"sleep":200},{"raw":"X: 1\r\n\r\n"}])", "missing Content-Length header"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeServers f;
    auto started = Client::StartClient(
        bg(), "fake", f.ws(), f.Config("fake", script(std::string(R"({"on":{"custom/wait":[],"custom/end":)") + k.actions + "}}")));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    auto c = *started;
    // call blocks until an answer or failure, so each call runs in its own async task.
    auto waiting = std::async(std::launch::async, [&] {
      return c->call(bg(), "custom/wait", bj::object{}, std::chrono::seconds(20));
    });
    // The server has the first call before the second one ends it.
    ASSERT_TRUE(Eventually([&] { return !f.ReceivedMethod("fake", "custom/wait").empty(); }));
    auto other = std::async(std::launch::async, [&] {
      return c->call(bg(), "custom/end", bj::object{}, std::chrono::seconds(20));
    });
    for (auto* fut : {&waiting, &other}) {
      auto r = fut->get();
      ASSERT_FALSE(r.has_value());
      const std::string& text = r.error().message();
      // Either form is accepted: the code -1 error naming how the reader ended, or the message
      // that the server exited.
      EXPECT_TRUE(text == std::string("LSP error -1: ") + k.ending || text == "language server \"fake\" exited") << text;
    }
    EXPECT_TRUE(Eventually([&] { return c->Exited(); }));
    // A call made after the reader has ended fails instead of waiting for its 5 s limit.
    auto later = c->call(bg(), "custom/after", bj::object{}, std::chrono::seconds(5));
    ASSERT_FALSE(later.has_value());
    // Stop is still called on a client whose reader has already ended.
    c->Stop();
  }
}

// The client's request and the server's own request both use id 2. The client must not take the
// server's request as the answer to its call.
TEST_F(ClientTest, WaitingIsNotSatisfiedByServerRequestsWithTheSameId) {
  // "custom/wait" gets id 2; the server sends its own request with id 2
  // first, then answers.
  auto c = Start(R"({"on":{"custom/wait":[
      {"send":{"jsonrpc":"2.0","id":2,"method":"workspace/configuration","params":{"items":[{}]}}},
      {"reply":"mine"}]}})");
  ASSERT_TRUE(c);
  // The raw result keeps the JSON quotes of a string reply.
  EXPECT_EQ(c->call(bg(), "custom/wait", bj::object{}, std::chrono::seconds(5)).value(), "\"mine\"");
}

TEST_F(ClientTest, StopEndsAServerThatIgnoresShutdownWithoutAZombie) {
  // The fake ignores SIGTERM and answers neither shutdown nor exit. Stop cannot end it politely
  // and must fall back to killing the process group.
  auto c = Start(R"({"ignoreSigterm":true,"on":{"shutdown":[],"exit":[]}})");
  ASSERT_TRUE(c);
  auto pid = fake.Starts("fake").at(0);
  auto t0 = std::chrono::steady_clock::now();
  c->Stop();
  auto took = std::chrono::steady_clock::now() - t0;
  // Stop runs once, so this second call sends nothing and returns.
  c->Stop();  // once only
  EXPECT_TRUE(Reaped(pid));
  EXPECT_TRUE(c->Exited());
  // Bounded by the shutdown limit and the reader wait, not hanging.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(fake.ReceivedMethod("fake", "shutdown").size(), 1u);
  // "exit" is sent right before the kill, so a slow server may die before
  // it has read (and logged) it; when it did, it came once and in this form.
  auto exits = fake.ReceivedMethod("fake", "exit");
  // At most one exit notification may be recorded.
  ASSERT_LE(exits.size(), 1u);
  if (!exits.empty()) {
    // The exit notification carries params null, unlike initialized, whose params are an empty
    // object.
    EXPECT_EQ(base::json::Write(exits[0]), R"({"jsonrpc":"2.0","method":"exit","params":null})");
  }
  // After the stop nothing can be sent.
  EXPECT_FALSE(c->OpenDocument(fake.ws() + "/a.ts", "x").has_value());
}

TEST_F(ClientTest, FailedStartsLeaveNoProcess) {
  auto failing = Client::StartClient(bg(), "fake", fake.ws(), fake.Config("fake", script(R"({"on":{"initialize":[
      {"error":{"code":-32000,"message":"cannot start"}}]}})")));
  ASSERT_FALSE(failing.has_value());
  // An error answer to initialize is wrapped with the server's name. The fake's process must still
  // be reaped.
  EXPECT_EQ(failing.error().message(), "initialize language server \"fake\": LSP error -32000: cannot start");
  ASSERT_EQ(fake.Starts("fake").size(), 1u);
  EXPECT_TRUE(Eventually([&] { return Reaped(fake.Starts("fake")[0]); }));

  // A server that exits during initialize also fails the start, with the same "initialize" prefix.
  auto dies = Client::StartClient(bg(), "dies", fake.ws(), fake.Config("dies", script(R"({"on":{"initialize":[
      {"exit":1}]}})")));
  ASSERT_FALSE(dies.has_value());
  EXPECT_TRUE(base::StartsWith(dies.error().message(), "initialize language server \"dies\": ")) << dies.error().message();

  // A command that cannot be launched fails with a "launch" prefix instead, so the two failures
  // stay distinguishable.
  auto missing = Client::StartClient(bg(), "nope", fake.ws(), LSPServerConfig{"no-such-language-server-here", {}, {}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::StartsWith(missing.error().message(), "launch language server \"nope\": "))
      << missing.error().message();
}

}  // namespace
}  // namespace nuvra::lsp
