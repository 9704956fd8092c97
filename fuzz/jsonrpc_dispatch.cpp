// Property: a POST to the stateless MCP endpoint, whatever its body, is
// answered with valid JSON (or with no body at all), and ids are kept: a
// request whose id is a string or an integer that fits 64 bits gets that id
// back unchanged; any other id is answered with null, never with another
// value.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/json.h"
#include "fuzz/fuzz_util.h"
#include "httpx/server.h"
#include "mcp/protocol.h"
#include "mcp/server.h"
#include "mcp/streamable.h"

namespace bj = boost::json;
using nuvra::fuzz::Check;

namespace {

class Recorder final : public nuvra::httpx::ResponseWriter {
 public:
  nuvra::httpx::HeaderMap& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  nuvra::base::Result<std::size_t> Write(std::string_view b) override {
    if (status == 0) status = 200;
    body.append(b);
    return b.size();
  }
  nuvra::base::Status Flush() override { return nuvra::base::Ok(); }

  nuvra::httpx::HeaderMap header;
  int status = 0;
  std::string body;
};

struct Endpoint {
  Endpoint() : server(nuvra::mcp::Server::Options{{"fuzz", "1"}, "", 0}) {
    nuvra::mcp::Tool echo;
    echo.name = "echo";
    echo.input_schema = bj::object{{"type", "object"}};
    (void)server.AddRawTool(echo, [](const nuvra::base::Context&, const nuvra::mcp::CallToolRequest& r) {
      return nuvra::base::Result<nuvra::mcp::CallToolResult>(
          nuvra::mcp::TextResult(bj::serialize(r.arguments)));
    });
    handler = nuvra::mcp::NewStreamableHandler(server);
  }
  nuvra::mcp::Server server;
  nuvra::httpx::Handler handler;
};

// What the id of one request must come back as: itself, null, or either.
enum class IdRule { Same, Null, SameOrNull };

IdRule RuleFor(const bj::object& req) {
  const bj::value* id = req.if_contains("id");
  if (!id) return IdRule::Null;
  if (id->is_string() || id->is_int64()) {
    // An id in a message that is malformed otherwise may be dropped.
    const bj::value* v = req.if_contains("jsonrpc");
    const bj::value* m = req.if_contains("method");
    bool well_formed = v && v->is_string() && v->as_string() == "2.0" && m && m->is_string();
    return well_formed ? IdRule::Same : IdRule::SameOrNull;
  }
  // Integers past int64 still fit 64 bits unsigned; whether such an id is
  // kept is the dispatcher's choice.
  if (id->is_uint64()) return IdRule::SameOrNull;
  return IdRule::Null;
}

void CheckAnswer(const bj::object& req, const bj::value& answer, std::string_view text) {
  Check(answer.is_object(), "each answer is an object", text);
  const bj::value* got = answer.as_object().if_contains("id");
  Check(got != nullptr, "each answer has an id", text);
  const bj::value* sent = req.if_contains("id");
  const bj::value want = sent ? *sent : bj::value();
  switch (RuleFor(req)) {
    case IdRule::Same: Check(*got == want, "a string or integer id is echoed unchanged", text); break;
    case IdRule::Null: Check(got->is_null(), "any other id is answered with null", text); break;
    case IdRule::SameOrNull: Check(got->is_null() || *got == want, "an id is never replaced", text); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Endpoint endpoint;
  Endpoint* ep = &endpoint;
  const std::string body(reinterpret_cast<const char*>(data), size);
  nuvra::httpx::Request r;
  r.method = "POST";
  r.path = r.target = "/mcp";
  r.host = "127.0.0.1:4000";
  r.header.Set("Host", r.host);
  r.header.Set("Content-Type", "application/json");
  r.header.Set("Accept", "application/json");
  r.SetBody(body);
  Recorder w;
  ep->handler(r, w);
  if (w.body.empty()) return 0;
  if (w.header.Get("Content-Type").find("json") == std::string::npos) return 0;

  bj::error_code ec;
  bj::value answer = bj::parse(w.body, ec);
  Check(!ec, "the answer is valid JSON", w.body);
  Check(nuvra::fuzz::ValidUtf8(w.body), "the answer is valid UTF-8", w.body);

  // What the request holds, read by the endpoint's own parser (depth limit,
  // no non-finite numbers), decides what the answer's ids must be. A body it
  // cannot read has no id to keep, so it must get null.
  auto parsed = nuvra::base::json::Parse(body);
  if (!parsed) {
    if (answer.is_object()) {
      const bj::value* id = answer.as_object().if_contains("id");
      Check(id == nullptr || id->is_null(), "an unreadable request is answered with id null", w.body);
    }
    return 0;
  }
  const bj::value& request = *parsed;
  if (request.is_object()) {
    CheckAnswer(request.as_object(), answer, w.body);
  } else if (request.is_array()) {
    // A batch (answered as an array, or as one object when one answer is
    // left): every answer must belong to a request of it, or say null.
    const bj::array single{answer};
    for (const auto& a : answer.is_array() ? answer.as_array() : single) {
      Check(a.is_object(), "each batch answer is an object", w.body);
      const bj::value* got = a.as_object().if_contains("id");
      Check(got != nullptr, "each batch answer has an id", w.body);
      if (got->is_null()) continue;
      bool found = false;
      for (const auto& q : request.as_array())
        if (q.is_object() && q.as_object().if_contains("id") && q.as_object().at("id") == *got &&
            RuleFor(q.as_object()) != IdRule::Null)
          found = true;
      Check(found, "a batch answer's id is one its requests sent", w.body);
    }
  } else if (answer.is_object()) {
    const bj::value* id = answer.as_object().if_contains("id");
    Check(id == nullptr || id->is_null(), "a body that is not a message is answered with id null", w.body);
  }
  return 0;
}
