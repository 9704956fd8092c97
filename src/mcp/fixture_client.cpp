// Test-only: drives this layer's client against another MCP server for the
// end-to-end tests. Connects, lists the tools, makes the calls asked for and
// prints one JSON line per step on standard output.
//   nuvra_mcp_fixture_client http URL CALL...
//   nuvra_mcp_fixture_client stdio CALL... -- COMMAND ARGS...
// A CALL is NAME=JSON_ARGUMENTS, optionally followed by @DEADLINE_MS.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/json.h"
#include "mcp/client.h"
#include "mcp/streamable.h"

// Each step prints one flushed JSON line. Exit status is 2 for bad usage and 1 when starting,
// initialize or tools/list fails. A failed call is printed and the loop moves on, so the program
// still returns 0 after call errors.
int main(int argc, char** argv) {
  using namespace nuvra;
  namespace bj = boost::json;
  if (argc < 2) {
    std::fprintf(stderr, "usage: nuvra_mcp_fixture_client http URL CALL... | stdio CALL... -- COMMAND...\n");
    return 2;
  }
  std::string mode = argv[1];
  std::vector<std::string> calls;
  std::shared_ptr<mcp::Transport> transport;
  int i = 2;
  // In http mode argv[2] is the URL and every later argument is a call. Any other mode is treated
  // as stdio: calls run up to "--", and the rest is the command line that the transport spawns.
  if (mode == "http") {
    if (argc < 3) return 2;
    transport = mcp::NewStreamableClientTransport(argv[2]);
    for (i = 3; i < argc; ++i) calls.push_back(argv[i]);
  } else {
    platform::SpawnOptions opts;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) calls.push_back(argv[i]);
    // The ++i steps over the "--" itself. When there is no "--", i already equals argc and
    // opts.argv stays empty.
    for (++i; i < argc; ++i) opts.argv.push_back(argv[i]);
    auto t = mcp::NewCommandTransport(opts);
    if (!t) {
      std::printf("%s\n", base::json::Write(bj::object{{"step", "start"}, {"error", t.error().message()}}).c_str());
      return 1;
    }
    transport = *t;
  }
  auto print = [](const bj::object& o) {
    std::printf("%s\n", base::json::Write(o).c_str());
    std::fflush(stdout);
  };
  auto bg = base::Context::Background();
  auto client = mcp::Client::Connect(bg.WithTimeout(std::chrono::seconds(20)), transport, {});
  if (!client) {
    print(bj::object{{"step", "initialize"}, {"error", client.error().message()}});
    return 1;
  }
  print(bj::object{{"step", "initialize"},
                   {"server", (*client)->server_info().name},
                   {"protocolVersion", (*client)->protocol_version()}});
  auto tools = (*client)->ListTools(bg.WithTimeout(std::chrono::seconds(20)));
  if (!tools) {
    print(bj::object{{"step", "tools/list"}, {"error", tools.error().message()}});
    return 1;
  }
  bj::array names;
  for (const auto& t : *tools) names.push_back(bj::string(t.name));
  print(bj::object{{"step", "tools/list"}, {"tools", names}});
  for (const auto& c : calls) {
    auto eq = c.find('=');
    std::string name = c.substr(0, eq);
    // A call with no '=' is just a tool name, and it gets empty-object arguments.
    std::string rest = eq == std::string::npos ? "{}" : c.substr(eq + 1);
    int deadline_ms = 20000;
    // The suffix is taken only when no '}' follows the last '@', so an '@' inside the JSON is left
    // alone. For add={"a":1,"b":2}@500 the deadline is 500 ms and rest is {"a":1,"b":2}. For
    // x={"s":"a@b"} a '}' follows the '@', so the 20000 ms default stays.
    if (auto at = rest.rfind('@'); at != std::string::npos && rest.find('}', at) == std::string::npos) {
      deadline_ms = std::stoi(rest.substr(at + 1));
      rest = rest.substr(0, at);
    }
    auto args = base::json::Parse(rest);
    if (!args) {
      print(bj::object{{"step", "call"}, {"name", name}, {"error", args.error().message()}});
      continue;
    }
    auto r = (*client)->CallTool(bg.WithTimeout(std::chrono::milliseconds(deadline_ms)), name, *args);
    if (!r)
      print(bj::object{{"step", "call"}, {"name", name}, {"error", r.error().message()}});
    else
      print(bj::object{{"step", "call"}, {"name", name}, {"result", mcp::EncodeCallToolResult(*r)}});
  }
  (*client)->Close();
  return 0;
}
