/*
 * Runs a language server as a child process and talks JSON-RPC with it over its standard streams.
 * StartClient spawns the process, starts one thread that decodes framed messages and one that logs
 * the server's standard error, then performs the initialize handshake. The reader routes responses
 * to waiting calls by id, answers server requests and stores published diagnostics. Core holds the
 * shared state under separate mutexes for writes and ids, pending calls, diagnostics, open
 * documents and capabilities. Callers block on condition variables until a response arrives, the
 * reader ends or their context ends, and stop runs its shutdown sequence once.
 */
#include "lsp/client.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "crash/crash.h"
#include "logging/logging.h"
#include "lsp/framing.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace nuvra::lsp {

namespace {

using Clock = std::chrono::steady_clock;

// One message as read from the server. The id is an integer or a text: a
// server request with a text id is answered like a numbered one.
struct rpcMessage {
  // A null id counts as absent, so such a message is handled as a notification.
  std::optional<bj::value> id;
  std::string method;
  std::optional<bj::value> params;
  std::optional<bj::value> result;
  std::optional<rpcError> error;
};

// Returns nullopt for a non-object body or a wrongly typed id, method, error, code or message, and
// the reader then skips the message. Null values count as absent, while params and result are kept
// whatever their type.
std::optional<rpcMessage> decodeMessage(std::string_view body) {
  auto parsed = base::json::Parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const bj::object& o = parsed->as_object();
  rpcMessage m;
  if (const bj::value* id = base::json::FindKey(o, "id"); id && !id->is_null()) {
    if (!id->is_int64() && !id->is_uint64() && !id->is_string()) return std::nullopt;
    m.id = *id;
  }
  if (const bj::value* method = base::json::FindKey(o, "method"); method && !method->is_null()) {
    if (!method->is_string()) return std::nullopt;
    m.method = std::string(method->as_string());
  }
  if (const bj::value* p = base::json::FindKey(o, "params")) m.params = *p;
  // A present null result is kept as a value, so call returns the text "null"; Hover,
  // PositionRequest and readSymbols map that to empty.
  if (const bj::value* r = base::json::FindKey(o, "result")) m.result = *r;
  if (const bj::value* e = base::json::FindKey(o, "error"); e && !e->is_null()) {
    if (!e->is_object()) return std::nullopt;
    rpcError err;
    const bj::object& eo = e->as_object();
    if (const bj::value* c = base::json::FindKey(eo, "code"); c && !c->is_null()) {
      if (!c->is_int64()) return std::nullopt;
      err.code = c->as_int64();
    }
    if (const bj::value* t = base::json::FindKey(eo, "message"); t && !t->is_null()) {
      if (!t->is_string()) return std::nullopt;
      err.message = std::string(t->as_string());
    }
    m.error = err;
  }
  return m;
}

// AsRPCError parses this exact text back, so the two must change together.
base::Error rpcErrorValue(const rpcError& e) {
  return base::Errorf(kRPCError, "LSP error {}: {}", e.code, e.message);
}

// The answer to a request the server sent us.
bj::value serverRequestResult(std::string_view method) {
  // workspace/configuration always gets a one-element array holding null, two methods get an empty
  // array, and any other request gets a null result.
  if (method == "workspace/configuration") return bj::array{nullptr};
  if (method == "client/registerCapability" || method == "workspace/workspaceFolders") return bj::array{};
  return nullptr;
}

// Shared by the waiting call and the reader; msg is set only under pendingMu.
struct Slot {
  std::optional<rpcMessage> msg;
};

}  // namespace

struct Client::Core {
  std::string name;
  std::string root;
  std::unique_ptr<platform::Process> cmd;

  std::mutex writeMu;
  // It is pre-incremented, so the first request id is 1.
  std::int64_t nextID = 0;        // guarded by writeMu
  // Set by stop so later sends fail with "file already closed" instead of writing to a closed
  // descriptor.
  bool stdinClosed = false;       // guarded by writeMu

  std::mutex pendingMu;
  std::condition_variable pendingCv;  // responses, done, context ends
  // Maps request id to slot. An entry is removed by whoever completes or abandons it: the reader,
  // failAllPending, or call on a send failure or timeout.
  std::map<std::int64_t, std::shared_ptr<Slot>> pending;  // guarded by pendingMu
  bool done = false;                  // guarded by pendingMu
  // An atomic copy of done, so Exited can read it without pendingMu.
  std::atomic<bool> doneFlag{false};

  mutable std::mutex diagMu;
  std::map<std::string, std::vector<Diagnostic>> diagnostics;  // guarded by diagMu
  // Counts publications per key; waiters compare it with a count taken before they sent text.
  std::map<std::string, int> published;                        // guarded by diagMu
  // The version the last publication carried (nullopt: none).
  std::map<std::string, std::optional<std::int64_t>> publishedVersion;  // guarded by diagMu
  mutable std::condition_variable diagCv;                               // publications

  mutable std::mutex openMu;
  struct OpenDoc {
    std::int64_t version = 0;
    std::string text;
  };
  std::map<std::string, OpenDoc> openDocs;  // guarded by openMu
  // One counter serves all documents, so versions increase per client: opening a, then b, then
  // changing a sends versions 1, 2, 3.
  std::int64_t openVersion = 0;             // guarded by openMu

  mutable std::mutex capsMu;
  ServerCapabilities caps;  // guarded by capsMu
  bool initialized = false; // guarded by capsMu

  std::once_flag stopOnce;

  std::int64_t nextRequestID() {
    std::lock_guard lk(writeMu);
    return ++nextID;
  }

  // The caller holds writeMu, so each frame is written whole without frames from other threads
  // interleaving. Short writes are continued and EINTR is retried.
  base::Status sendLocked(std::string_view json) {
    if (stdinClosed || !cmd) return base::Failf("write to language server {}: file already closed", base::Quote(name));
    std::string frame = writeMessage(json);
    int fd = cmd->stdin_fd();
    std::size_t off = 0;
    while (off < frame.size()) {
      ssize_t n = ::write(fd, frame.data() + off, frame.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::FromErrno(errno, "write", "language server input"));
      }
      off += static_cast<std::size_t>(n);
    }
    return base::Ok();
  }

  base::Status send(std::string_view json) {
    std::lock_guard lk(writeMu);
    return sendLocked(json);
  }

  // The caller must hold pendingMu.
  std::shared_ptr<Slot> takePending(std::int64_t id) {
    auto it = pending.find(id);
    if (it == pending.end()) return nullptr;
    auto slot = it->second;
    pending.erase(it);
    return slot;
  }

  // Runs when the reader ends. Each waiting slot gets code -1 and the reader's end text, so its
  // call returns "LSP error -1: ..." rather than "exited". done then makes every later wait
  // return.
  void failAllPending(const std::string& text) {
    std::lock_guard lk(pendingMu);
    for (auto& [id, slot] : pending) {
      rpcMessage m;
      m.id = id;
      m.error = rpcError{-1, text};
      slot->msg = std::move(m);
    }
    pending.clear();
    done = true;
    doneFlag = true;
    pendingCv.notify_all();
  }

  // Only publishDiagnostics is used. A missing uri gives the empty key, a non-integer version is
  // stored as none, and an undecodable list drops the whole notification. A missing list replaces
  // earlier diagnostics with an empty one.
  void handleNotification(const rpcMessage& m) {
    if (m.method != "textDocument/publishDiagnostics" || !m.params || !m.params->is_object()) return;
    const bj::object& p = m.params->as_object();
    std::string uri;
    if (const bj::value* u = base::json::FindKey(p, "uri"); u && !u->is_null()) {
      if (!u->is_string()) return;
      uri = std::string(u->as_string());
    }
    std::optional<std::int64_t> version;
    if (const bj::value* v = base::json::FindKey(p, "version"); v && v->is_int64()) version = v->as_int64();
    std::vector<Diagnostic> list;
    if (const bj::value* d = base::json::FindKey(p, "diagnostics")) {
      auto decoded = DecodeDiagnostics(*d);
      if (!decoded) return;
      list = std::move(*decoded);
    }
    // Lookups by path or URI pass through canonicalKey too, so both forms reach this entry.
    std::string key = canonicalKey(uri);
    std::lock_guard lk(diagMu);
    diagnostics[key] = std::move(list);
    published[key]++;
    publishedVersion[key] = version;
    diagCv.notify_all();
  }

  // Runs until reader.next fails, and skips bodies that do not decode. No id means a notification,
  // an id without a method means a response, and an id with a method means a server request to
  // answer.
  void readerLoop() {
    frameReader reader(FdSource(cmd->stdout_fd()));
    std::string endText;
    for (;;) {
      auto body = reader.next();
      if (!body) {
        endText = body.error().message();
        break;
      }
      auto msg = decodeMessage(*body);
      if (!msg) continue;
      if (!msg->method.empty()) logging::Debug("[lsp] <- {}", msg->method);
      if (!msg->id) {
        handleNotification(*msg);
      } else if (msg->method.empty()) {
        // Our request ids are integers, so responses with other ids are ignored; a response whose
        // slot was already abandoned is dropped.
        if (!msg->id->is_int64()) continue;
        std::lock_guard lk(pendingMu);
        if (auto slot = takePending(msg->id->as_int64())) {
          slot->msg = std::move(*msg);
          pendingCv.notify_all();
        }
      } else {
        // The answer echoes the server's id, text or integer, and send takes only writeMu, so the
        // reader holds no other lock while writing.
        bj::object resp;
        resp["jsonrpc"] = "2.0";
        resp["id"] = *msg->id;
        resp["result"] = serverRequestResult(msg->method);
        std::string json = base::json::Write(resp);
        logging::Debug("[lsp] -> {}", json);
        (void)send(json);
      }
    }
    failAllPending(endText);
  }

  // Logs each read chunk as one debug message with its trailing CR and LF removed. Chunk borders
  // fall anywhere, so a line may be split across messages or several lines may share one. The loop
  // ends on end of file or a read error.
  void stderrLoop() {
    int fd = cmd->stderr_fd();
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::string_view chunk(buf, static_cast<std::size_t>(n));
      while (!chunk.empty() && (chunk.back() == '\n' || chunk.back() == '\r')) chunk.remove_suffix(1);
      logging::Debug("[lsp-server] {}", chunk);
    }
  }

  // Returns whether the reader finished within the limit.
  bool waitDone(std::chrono::milliseconds limit) {
    std::unique_lock lk(pendingMu);
    return pendingCv.wait_for(lk, limit, [&] { return done; });
  }

  // The slot is registered before sending so that a fast response finds it. An error reply becomes
  // a kRPCError error, a reply without a result gives an empty string, and otherwise the result is
  // returned as JSON text.
  base::Result<std::string> call(const base::Context& ctx, const std::string& method, const bj::value& params,
                                 std::chrono::milliseconds timeout) {
    base::Context cctx = ctx.WithTimeout(timeout);
    std::int64_t id = nextRequestID();
    bj::object req;
    req["jsonrpc"] = "2.0";
    req["id"] = id;
    req["method"] = method;
    req["params"] = params;
    std::string json = base::json::Write(req);
    auto slot = std::make_shared<Slot>();
    {
      std::lock_guard lk(pendingMu);
      pending[id] = slot;
    }
    if (auto s = send(json); !s) {
      std::lock_guard lk(pendingMu);
      pending.erase(id);
      return base::Fail(s.error());
    }
    // Wake the waiter when the context ends. Declared before the lock so the
    // lock is released before the callback is unregistered (it takes the lock).
    base::Context::Callback wake = cctx.OnDone([this] {
      std::lock_guard lk(pendingMu);
      pendingCv.notify_all();
    });
    std::unique_lock lk(pendingMu);
    // The OnDone callback only notifies, so the predicate itself checks cctx.Done to stop on
    // timeout or cancellation.
    pendingCv.wait(lk, [&] { return slot->msg.has_value() || done || cctx.Done(); });
    if (!slot->msg) {
      // Removing the entry makes the reader drop a late response for this id.
      pending.erase(id);
      if (done) return base::Failf("language server {} exited", base::Quote(name));
      return base::Fail(*cctx.Err());
    }
    rpcMessage m = std::move(*slot->msg);
    // The lock is released before serialising, so the reader is not blocked meanwhile.
    lk.unlock();
    if (m.error) return base::Fail(rpcErrorValue(*m.error));
    if (!m.result) return std::string();
    return base::json::Write(*m.result);
  }

  // A notification has no id, so no response is awaited.
  base::Status notify(const std::string& method, const bj::value& params) {
    bj::object n;
    n["jsonrpc"] = "2.0";
    n["method"] = method;
    n["params"] = params;
    return send(base::json::Write(n));
  }

  // The shutdown request and exit notice are sent only once StartClient has set initialized, so a
  // failed start just terminates the process. Stdin is closed under writeMu, so concurrent sends
  // see stdinClosed. The final wait for the reader is bounded by kReaderStopWait.
  void stop() {
    std::call_once(stopOnce, [this] {
      bool init;
      {
        std::lock_guard lk(capsMu);
        init = initialized;
      }
      if (init) {
        (void)call(base::Context::Background(), "shutdown", bj::object{},
                   std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownTimeout));
        (void)notify("exit", nullptr);
      }
      if (cmd) cmd->Terminate();
      {
        std::lock_guard lk(writeMu);
        stdinClosed = true;
        if (cmd) cmd->CloseStdin();
      }
      waitDone(std::chrono::duration_cast<std::chrono::milliseconds>(kReaderStopWait));
    });
  }
};

// Finds the first error of kind kRPCError in the cause chain and parses the text from
// rpcErrorValue. For example, "LSP error 5: bad: x" gives code 5 and message "bad: x", because
// only the first ": " splits.
std::optional<rpcError> AsRPCError(const base::Error& e) {
  for (const base::Error* cur = &e; cur != nullptr; cur = cur->cause()) {
    if (cur->kind() != &kRPCError) continue;
    // The text is "LSP error <code>: <message>".
    std::string_view t = cur->message();
    t.remove_prefix(std::string_view("LSP error ").size());
    std::size_t colon = t.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    rpcError out;
    out.code = std::stoll(std::string(t.substr(0, colon)));
    out.message = std::string(t.substr(colon + 2));
    return out;
  }
  return std::nullopt;
}

// Each diagnostic becomes line:character:severity:length:message, joined by '|'; the length keeps
// message borders unambiguous. One diagnostic at 3:7 with severity 1 and text "bad" gives
// "3:7:1:3:bad". An empty list gives "", the same as no entry.
std::string diagnosticsFingerprint(const std::vector<Diagnostic>& diags) {
  std::string out;
  for (std::size_t i = 0; i < diags.size(); ++i) {
    const Diagnostic& d = diags[i];
    if (i > 0) out += '|';
    out += fmt::format("{}:{}:{}:{}:{}", d.range.start.line, d.range.start.character, d.severity,
                       d.message.size(), d.message);
  }
  return out;
}

Client::Client(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Client::~Client() { Stop(); }

base::Result<std::shared_ptr<Client>> Client::StartClient(const base::Context& ctx, const std::string& name,
                                                          const std::string& root, const LSPServerConfig& config) {
  // A server that exits while we write must give us EPIPE, not end the process.
  platform::IgnoreSigpipe();
  platform::SpawnOptions opts;
  opts.argv.push_back(config.command);
  opts.argv.insert(opts.argv.end(), config.args.begin(), config.args.end());
  opts.dir = root;
  opts.stdin_mode = platform::Stdio::Pipe;
  opts.stdout_mode = platform::Stdio::Pipe;
  opts.stderr_mode = platform::Stdio::Pipe;
  auto proc = platform::Process::Start(opts);
  if (!proc) return base::Fail(base::Wrap(proc.error(), "launch language server {}", base::Quote(name)));

  auto core = std::make_shared<Core>();
  core->name = name;
  core->root = root;
  core->cmd = std::move(*proc);
  // Both threads hold the Core shared pointer, so Core outlives the Client while they run.
  crash::SpawnGuarded("lsp-reader", [core] { core->readerLoop(); });
  crash::SpawnGuarded("lsp-stderr", [core] { core->stderrLoop(); });
  std::shared_ptr<Client> client(new Client(core));

  std::string rootURI = pathToURI(root);
  bj::object params;
  params["processId"] = static_cast<std::int64_t>(::getpid());
  params["rootUri"] = rootURI;
  params["capabilities"] = bj::object{
      {"textDocument",
       bj::object{{"synchronization", bj::object{{"didSave", true}, {"dynamicRegistration", false}}},
                  {"publishDiagnostics", bj::object{{"relatedInformation", true}, {"versionSupport", true}}},
                  {"hover", bj::object{{"contentFormat", bj::array{"markdown", "plaintext"}}}}}},
      {"workspace", bj::object{{"workspaceFolders", true}, {"configuration", true}, {"didChangeConfiguration", true}}}};
  params["workspaceFolders"] = bj::array{bj::object{{"uri", rootURI}, {"name", platform::Base(root)}}};

  // The caller's context also bounds the handshake, together with kInitializeTimeout.
  auto raw = core->call(ctx, "initialize", params, std::chrono::duration_cast<std::chrono::milliseconds>(kInitializeTimeout));
  ServerCapabilities caps;
  std::optional<base::Error> initErr;
  if (!raw) {
    initErr = raw.error();
  } else if (!raw->empty()) {
    auto v = base::json::Parse(*raw);
    // The result must be an object or null. No result or null leaves the capabilities at their
    // defaults.
    if (!v || !(v->is_object() || v->is_null())) {
      initErr = base::Errorf("decode initialize result: json: cannot decode result into InitializeResult");
    } else if (v->is_object()) {
      if (const bj::value* c = base::json::FindKey(v->as_object(), "capabilities")) caps = DecodeCapabilities(*c);
    }
  }
  // initialized is still false here, so Stop skips the shutdown request and just terminates the
  // server.
  if (initErr) {
    client->Stop();
    return base::Fail(base::Wrap(*initErr, "initialize language server {}", base::Quote(name)));
  }
  if (auto s = core->notify("initialized", bj::object{}); !s) {
    client->Stop();
    return base::Fail(s.error());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  {
    // Setting initialized here is what lets stop send shutdown and exit later.
    std::lock_guard lk(core->capsMu);
    core->caps = caps;
    core->initialized = true;
  }
  logging::Info("[lsp] language server {} initialized (hover={} docSymbols={} workspaceSymbols={} willRename={})",
                base::Quote(name), caps.hoverProvider, caps.documentSymbolProvider, caps.workspaceSymbolProvider,
                caps.SupportsWillRename());
  return client;
}

const std::string& Client::name() const { return core_->name; }
const std::string& Client::root() const { return core_->root; }
// Gives 0 when there is no process.
int Client::pid() const { return core_->cmd ? core_->cmd->pid() : 0; }
// True once the reader has ended and failed all pending calls.
bool Client::Exited() const { return core_->doneFlag.load(); }
void Client::Stop() { core_->stop(); }

ServerCapabilities Client::Caps() const {
  std::lock_guard lk(core_->capsMu);
  return core_->caps;
}

base::Status Client::OpenDocument(const std::string& path, const std::string& text) {
  return OpenDocument(path, text, nullptr);
}

// The first open of a URI sends didOpen with its language id, and later opens send didChange with
// the full text. openMu is held across the send, so versions reach the server in order. A version
// is used up even when the send fails, but the document is recorded only on success.
base::Status Client::OpenDocument(const std::string& path, const std::string& text, std::int64_t* sentVersion) {
  std::string uri = pathToURI(path);
  std::lock_guard lk(core_->openMu);
  std::int64_t version = ++core_->openVersion;
  base::Status sent;
  if (core_->openDocs.contains(uri)) {
    sent = core_->notify("textDocument/didChange",
                         bj::object{{"textDocument", bj::object{{"uri", uri}, {"version", version}}},
                                    {"contentChanges", bj::array{bj::object{{"text", text}}}}});
  } else {
    sent = core_->notify("textDocument/didOpen",
                         bj::object{{"textDocument", bj::object{{"uri", uri},
                                                                {"languageId", languageIDFor(path)},
                                                                {"version", version},
                                                                {"text", text}}}});
  }
  if (!sent) return sent;
  core_->openDocs[uri] = Core::OpenDoc{version, text};
  if (sentVersion != nullptr) *sentVersion = version;
  return base::Ok();
}

// A path that was never opened is ignored. If didClose fails, the document stays recorded and a
// warning is logged.
void Client::CloseDocument(const std::string& path) {
  std::string uri = pathToURI(path);
  std::lock_guard lk(core_->openMu);
  auto it = core_->openDocs.find(uri);
  if (it == core_->openDocs.end()) return;
  auto s = core_->notify("textDocument/didClose", bj::object{{"textDocument", bj::object{{"uri", uri}}}});
  if (!s) {
    logging::Warn("[lsp:{}] didClose failed for {}: {}", core_->name, path, s.error().message());
    return;
  }
  core_->openDocs.erase(it);
}

std::vector<std::string> Client::OpenURIs() const {
  std::lock_guard lk(core_->openMu);
  std::vector<std::string> out;
  for (const auto& [uri, doc] : core_->openDocs) out.push_back(uri);
  return out;
}

// Keyed by the URI from pathToURI, not by the plain path.
std::optional<std::string> Client::OpenText(const std::string& uri) const {
  std::lock_guard lk(core_->openMu);
  auto it = core_->openDocs.find(uri);
  if (it == core_->openDocs.end()) return std::nullopt;
  return it->second.text;
}

std::vector<Diagnostic> Client::DiagnosticsFor(const std::string& pathOrURI) const {
  std::lock_guard lk(core_->diagMu);
  auto it = core_->diagnostics.find(canonicalKey(pathOrURI));
  return it == core_->diagnostics.end() ? std::vector<Diagnostic>{} : it->second;
}

std::map<std::string, std::vector<Diagnostic>> Client::AllDiagnostics() const {
  std::lock_guard lk(core_->diagMu);
  return core_->diagnostics;
}

std::optional<std::int64_t> Client::OpenVersion(const std::string& uri) const {
  std::lock_guard lk(core_->openMu);
  auto it = core_->openDocs.find(uri);
  if (it == core_->openDocs.end()) return std::nullopt;
  return it->second.version;
}

std::optional<std::int64_t> Client::PublishedVersion(const std::string& pathOrURI) const {
  std::lock_guard lk(core_->diagMu);
  auto it = core_->publishedVersion.find(canonicalKey(pathOrURI));
  return it == core_->publishedVersion.end() ? std::nullopt : it->second;
}

// countBefore should come from PublishedCount before the text is sent. Returns true when a later
// publication carries a version at least this high, or when an unversioned one is followed by
// quiet time with no further publication. It returns false at timeout. For example, with
// countBefore 2 and version 5, a third publication at version 4 keeps waiting; an unversioned
// fourth at time t returns true at t+quiet.
bool Client::AwaitPublicationSince(const std::string& pathOrURI, int countBefore, std::int64_t version,
                                   std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) const {
  const std::string key = canonicalKey(pathOrURI);
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lk(core_->diagMu);
  int seen = countBefore;
  std::optional<Clock::time_point> quietFrom;  // set by an unversioned publication
  for (;;) {
    auto it = core_->published.find(key);
    const int count = it == core_->published.end() ? 0 : it->second;
    if (count != seen) {
      seen = count;
      quietFrom.reset();
      auto v = core_->publishedVersion[key];
      if (v && *v >= version) return true;
      // Without a version the server may still be working on the text just
      // sent: take it once nothing follows for the quiet period.
      if (!v) quietFrom = Clock::now();
    }
    auto now = Clock::now();
    if (quietFrom && now - *quietFrom >= quiet) return true;
    if (now >= deadline) return false;
    auto until = quietFrom ? std::min(deadline, *quietFrom + quiet) : deadline;
    // Wakes on each publication, at the end of the quiet period, or at the deadline.
    core_->diagCv.wait_until(lk, until);
  }
}

int Client::PublishedCount(const std::string& pathOrURI) const {
  std::lock_guard lk(core_->diagMu);
  auto it = core_->published.find(canonicalKey(pathOrURI));
  return it == core_->published.end() ? 0 : it->second;
}

// Polls the fingerprint every 100 ms, or 50 ms after a change. It returns once the fingerprint has
// been unchanged for quiet and at least one publication exists, and otherwise returns silently at
// timeout.
void Client::AwaitDiagnosticsStable(const std::string& pathOrURI, std::chrono::milliseconds quiet,
                                    std::chrono::milliseconds timeout) const {
  std::string key = canonicalKey(pathOrURI);
  auto fingerprint = [&] {
    std::lock_guard lk(core_->diagMu);
    auto it = core_->diagnostics.find(key);
    return it == core_->diagnostics.end() ? std::string() : diagnosticsFingerprint(it->second);
  };
  auto deadline = Clock::now() + timeout;
  std::string last = fingerprint();
  auto lastChange = Clock::now();
  while (Clock::now() < deadline) {
    std::string fp = fingerprint();
    if (fp != last) {
      last = fp;
      lastChange = Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (Clock::now() - lastChange >= quiet && PublishedCount(key) > 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Waits until every key has at least one publication, then compares fingerprints across a settle
// sleep and returns when they match. The deadline is checked only before each round, and at
// timeout it returns without any signal.
void Client::AwaitAllDiagnostics(const std::vector<std::string>& pathsOrURIs, std::chrono::milliseconds settle,
                                 std::chrono::milliseconds timeout) const {
  std::vector<std::string> keys;
  for (const auto& p : pathsOrURIs) keys.push_back(canonicalKey(p));
  auto fingerprints = [&] {
    std::vector<std::string> out;
    std::lock_guard lk(core_->diagMu);
    for (const auto& k : keys) {
      auto it = core_->diagnostics.find(k);
      out.push_back(it == core_->diagnostics.end() ? std::string() : diagnosticsFingerprint(it->second));
    }
    return out;
  };
  auto allPublished = [&] {
    std::lock_guard lk(core_->diagMu);
    for (const auto& k : keys) {
      auto it = core_->published.find(k);
      if (it == core_->published.end() || it->second == 0) return false;
    }
    return true;
  };
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (!allPublished()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    auto before = fingerprints();
    std::this_thread::sleep_for(settle);
    if (fingerprints() == before) return;
  }
}

namespace {

// Symbol results: the hierarchical form is kept as it is; in the flat form
// each symbol takes the range of its location.
std::vector<DocumentSymbol> readSymbols(const std::string& raw, bool keepHierarchy) {
  // Empty, null, unparseable or undecodable results all give an empty list rather than an error.
  if (raw.empty() || raw == "null") return {};
  auto v = base::json::Parse(raw);
  if (!v) return {};
  auto syms = DecodeDocumentSymbols(*v);
  if (!syms) return {};
  // The hierarchical form is recognised by its first symbol having no location.
  if (keepHierarchy && !syms->empty() && !syms->front().location) return std::move(*syms);
  for (auto& s : *syms) {
    if (s.location) s.range = s.location->range;
  }
  return std::move(*syms);
}

template <class D>
std::chrono::milliseconds ms(D d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

base::Result<std::vector<DocumentSymbol>> Client::DocumentSymbols(const base::Context& ctx, const std::string& path) {
  auto raw = core_->call(ctx, "textDocument/documentSymbol",
                         bj::object{{"textDocument", bj::object{{"uri", pathToURI(path)}}}}, ms(kDocumentSymbolTimeout));
  if (!raw) return base::Fail(raw.error());
  return readSymbols(*raw, true);
}

base::Result<std::vector<DocumentSymbol>> Client::WorkspaceSymbols(const base::Context& ctx, const std::string& query) {
  auto raw = core_->call(ctx, "workspace/symbol", bj::object{{"query", query}}, ms(kWorkspaceSymbolTimeout));
  if (!raw) return base::Fail(raw.error());
  return readSymbols(*raw, false);
}

base::Result<std::string> Client::Hover(const base::Context& ctx, const std::string& path, std::int64_t line,
                                        std::int64_t character) {
  auto raw = core_->call(ctx, "textDocument/hover",
                         bj::object{{"textDocument", bj::object{{"uri", pathToURI(path)}}},
                                    {"position", bj::object{{"line", line}, {"character", character}}}},
                         ms(kPositionTimeout));
  if (!raw) return base::Fail(raw.error());
  if (*raw == "null") return std::string();
  return *raw;
}

base::Result<std::string> Client::PositionRequest(const base::Context& ctx, const std::string& method,
                                                  const std::string& path, std::int64_t line, std::int64_t character,
                                                  const bj::object& extra) {
  bj::object params{{"textDocument", bj::object{{"uri", pathToURI(path)}}},
                    {"position", bj::object{{"line", line}, {"character", character}}}};
  // Extra keys are assigned last, so they override textDocument and position.
  for (const auto& kv : extra) params[kv.key()] = kv.value();
  auto raw = core_->call(ctx, method, params, ms(kPositionTimeout));
  if (!raw) {
    // A method-not-found error is treated as an empty success.
    if (auto e = AsRPCError(raw.error()); e && e->code == kMethodNotFound) return std::string();
    return base::Fail(raw.error());
  }
  if (*raw == "null") return std::string();
  return *raw;
}

base::Result<std::optional<WorkspaceEdit>> Client::WillRename(const base::Context& ctx, const std::string& oldPath,
                                                              const std::string& newPath) {
  // When the server does not advertise the capability, no request is sent. Method not found, no
  // result and null all give nullopt, while parse and decode failures are returned as errors.
  if (!Caps().SupportsWillRename()) return std::optional<WorkspaceEdit>();
  auto raw = core_->call(
      ctx, "workspace/willRenameFiles",
      bj::object{{"files", bj::array{bj::object{{"oldUri", pathToURI(oldPath)}, {"newUri", pathToURI(newPath)}}}}},
      ms(kWillRenameTimeout));
  if (!raw) {
    if (auto e = AsRPCError(raw.error()); e && e->code == kMethodNotFound) return std::optional<WorkspaceEdit>();
    return base::Fail(raw.error());
  }
  if (raw->empty() || *raw == "null") {
    logging::Debug("[lsp:{}] willRename returned no edits", core_->name);
    return std::optional<WorkspaceEdit>();
  }
  auto v = base::json::Parse(*raw);
  if (!v) return base::Fail(v.error());
  auto edit = DecodeWorkspaceEdit(*v);
  if (!edit) return base::Fail(edit.error());
  logging::Debug("[lsp:{}] willRename edits: changes={} documentChanges={}", core_->name, edit->changes.size(),
                 edit->documentChanges.size());
  return std::optional<WorkspaceEdit>(std::move(*edit));
}

// Passes straight through to Core, with the same result rules as the typed requests above.
base::Result<std::string> Client::call(const base::Context& ctx, const std::string& method, const bj::value& params,
                                       std::chrono::milliseconds timeout) {
  return core_->call(ctx, method, params, timeout);
}

base::Status Client::notify(const std::string& method, const bj::value& params) {
  return core_->notify(method, params);
}

}  // namespace nuvra::lsp
