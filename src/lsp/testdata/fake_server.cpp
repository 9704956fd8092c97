// A scripted language server for the client's tests. It reads frames from
// standard input, appends every message it receives as one JSON line to the
// script's log (after a first line {"start": <pid>}), and answers from the
// script:
//   {"log": path, "capabilities": {...}, "ignoreSigterm": bool,
//    "on": {"<method>": [action, ...]}}
// Actions: {"reply": value}, {"replyAbsent": true}, {"error": {"code", "message"}}, {"send": message}
// (the text "$URI" in it becomes the incoming textDocument.uri), {"raw": text},
// {"publish": [diagnostics]} for the incoming document, {"sleep": ms},
// {"exit": status}. A method without actions is answered with null
// (initialize with the capabilities); the exit notification ends the program.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "lsp/framing.h"

namespace bj = boost::json;
using namespace nuvra;

namespace {

std::string g_log;

void logLine(const std::string& line) {
  if (g_log.empty()) return;
  (void)base::files::AppendFile(g_log, line + "\n");
}

void writeAll(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(1, s.data(), s.size());
    if (n <= 0) _exit(4);
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sendValue(const bj::value& v) { writeAll(lsp::writeMessage(base::json::Write(v))); }

void substitute(bj::value& v, const std::string& uri) {
  if (v.is_string() && v.as_string() == "$URI") {
    v = bj::string(uri);
  } else if (v.is_object()) {
    for (auto& kv : v.as_object()) substitute(kv.value(), uri);
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) substitute(e, uri);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fake_server script.json\n");
    return 2;
  }
  auto text = base::files::ReadFile(argv[1]);
  if (!text) return 2;
  auto parsed = base::json::Parse(*text);
  if (!parsed || !parsed->is_object()) return 2;
  const bj::object script = parsed->as_object();
  if (auto* l = script.if_contains("log"); l && l->is_string()) g_log = std::string(l->as_string());
  if (auto* i = script.if_contains("ignoreSigterm"); i && i->is_bool() && i->as_bool()) ::signal(SIGTERM, SIG_IGN);
  bj::value caps = bj::object{};
  if (auto* c = script.if_contains("capabilities")) caps = *c;
  bj::object on;
  if (auto* o = script.if_contains("on"); o && o->is_object()) on = o->as_object();

  logLine(base::json::Write(bj::object{{"start", static_cast<std::int64_t>(::getpid())}}));
  std::fprintf(stderr, "fake server ready\r\n");

  lsp::frameReader reader(lsp::FdSource(0));
  for (;;) {
    auto body = reader.next();
    if (!body) return 0;
    logLine(*body);
    auto msg = base::json::Parse(*body);
    if (!msg || !msg->is_object()) continue;
    const bj::object& m = msg->as_object();
    const bj::value* id = m.if_contains("id");
    std::string method = m.contains("method") && m.at("method").is_string() ? std::string(m.at("method").as_string()) : "";
    if (method.empty()) continue;  // a response to one of our requests: logged only
    std::string uri;
    if (auto* p = m.if_contains("params"); p && p->is_object()) {
      if (auto* td = p->as_object().if_contains("textDocument"); td && td->is_object()) {
        if (auto* u = td->as_object().if_contains("uri"); u && u->is_string()) uri = std::string(u->as_string());
      }
    }
    auto it = on.find(method);
    if (it == on.end()) {
      if (method == "exit") return 0;
      if (id != nullptr) {
        bj::value result = method == "initialize" ? bj::value(bj::object{{"capabilities", caps}}) : bj::value(nullptr);
        sendValue(bj::object{{"jsonrpc", "2.0"}, {"id", *id}, {"result", result}});
      }
      continue;
    }
    if (!it->value().is_array()) continue;
    for (const bj::value& a : it->value().as_array()) {
      if (!a.is_object()) continue;
      const bj::object& act = a.as_object();
      if (auto* r = act.if_contains("reply"); r && id) {
        sendValue(bj::object{{"jsonrpc", "2.0"}, {"id", *id}, {"result", *r}});
      } else if (act.contains("replyAbsent") && id) {
        sendValue(bj::object{{"jsonrpc", "2.0"}, {"id", *id}});
      } else if (auto* e = act.if_contains("error"); e && id) {
        sendValue(bj::object{{"jsonrpc", "2.0"}, {"id", *id}, {"error", *e}});
      } else if (auto* s = act.if_contains("send")) {
        bj::value v = *s;
        substitute(v, uri);
        sendValue(v);
      } else if (auto* raw = act.if_contains("raw"); raw && raw->is_string()) {
        writeAll(raw->as_string());
      } else if (auto* pub = act.if_contains("publish")) {
        sendValue(bj::object{{"jsonrpc", "2.0"},
                             {"method", "textDocument/publishDiagnostics"},
                             {"params", bj::object{{"uri", uri}, {"diagnostics", *pub}}}});
      } else if (auto* sl = act.if_contains("sleep"); sl && sl->is_int64()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(sl->as_int64()));
      } else if (auto* ex = act.if_contains("exit"); ex && ex->is_int64()) {
        _exit(static_cast<int>(ex->as_int64()));
      }
    }
  }
}
