// Test-only: an MCP server on this layer for the end-to-end tests and the
// conformance run. Serves stateless streamable HTTP at /mcp on 127.0.0.1,
// prints the bound port on its own line, and runs until SIGTERM or SIGINT.
//   nuvra_mcp_fixture_server [--port N]
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <boost/json.hpp>

#include "httpx/server.h"
#include "mcp/server.h"
#include "mcp/streamable.h"

namespace nuvra::mcp {
namespace {

// 1x1 red pixel.
constexpr const char* kPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
// A WAV header with no samples.
constexpr const char* kWAV = "UklGRiQAAABXQVZFZm10IBAAAAABAAEAQB8AAIA+AAACABAAZGF0YQAAAAA=";

// An argument type with no described members, for tools that read nothing from their arguments.
struct NoArgs {};
BOOST_DESCRIBE_STRUCT(NoArgs, (), ())

struct AddArgs {
  std::int64_t a = 0;
  std::int64_t b = 0;
  // Gives the description for a member by its name; any other name gets an empty string.
  static std::string_view json_description(std::string_view m) {
    return m == "a" ? "First addend" : m == "b" ? "Second addend" : "";
  }
};
BOOST_DESCRIBE_STRUCT(AddArgs, (), (a, b))

Tool Named(std::string name, std::string description) {
  Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  return t;
}

using Fn = std::function<base::Result<CallToolResult>(const base::Context&, const CallToolRequest&)>;

// Adapts an argument-free callback to AddTool<NoArgs>. fn is moved into the wrapping lambda, so
// each registered tool owns its callback.
void Simple(Server& s, std::string name, std::string description, Fn fn) {
  s.AddTool<NoArgs>(Named(std::move(name), std::move(description)),
                    [fn = std::move(fn)](const base::Context& ctx, const CallToolRequest& req, const NoArgs&) {
                      return fn(ctx, req);
                    });
}

// Waits up to ms milliseconds through ctx. WaitFor's result is discarded here, although
// wait_for_cancel counts its true result as a cancellation. The logging and progress tools
// therefore carry on to their final step either way.
void Sleep(const base::Context& ctx, int ms) { ctx.WaitFor(std::chrono::milliseconds(ms)); }

// Counters shared by every request the process serves. They are atomic because handlers may run
// concurrently, and they are never reset.
std::atomic<int> g_cancelled{0};
std::atomic<int> g_waits_started{0};

void RegisterTools(Server& s) {
  Simple(s, "test_simple_text", "Returns simple text", [](auto&, auto&) {
    return TextResult("This is a simple text response for testing.");
  });
  Simple(s, "test_image_content", "Returns an image", [](auto&, auto&) {
    CallToolResult r;
    r.content.push_back(ImageContent(kPNG, "image/png"));
    return r;
  });
  Simple(s, "test_audio_content", "Returns audio", [](auto&, auto&) {
    CallToolResult r;
    r.content.push_back(AudioContent(kWAV, "audio/wav"));
    return r;
  });
  Simple(s, "test_embedded_resource", "Returns an embedded resource", [](auto&, auto&) {
    CallToolResult r;
    r.content.push_back(EmbeddedResource(bj::object{{"uri", "test://embedded-resource"},
                                                    {"mimeType", "text/plain"},
                                                    {"text", "This is an embedded resource content."}}));
    return r;
  });
  Simple(s, "test_multiple_content_types", "Returns text, image and resource", [](auto&, auto&) {
    CallToolResult r;
    r.content.push_back(TextContent("Multiple content types test:"));
    r.content.push_back(ImageContent(kPNG, "image/png"));
    r.content.push_back(EmbeddedResource(bj::object{{"uri", "test://mixed-content-resource"},
                                                    {"mimeType", "application/json"},
                                                    {"text", R"({"test":"data","value":123})"}}));
    return r;
  });
  // Three log messages go out through req with two 50 ms pauses between them. The client therefore
  // sees notifications spread over about 100 ms before the result arrives.
  Simple(s, "test_tool_with_logging", "Logs while it runs", [](const base::Context& ctx, const CallToolRequest& req) {
    req.Log("info", "Tool execution started");
    Sleep(ctx, 50);
    req.Log("info", "Tool processing data");
    Sleep(ctx, 50);
    req.Log("info", "Tool execution completed");
    return TextResult("Tool with logging executed successfully");
  });
  // Reports progress 0, 50 and 100 out of 100, pausing between reports, then answers with text.
  Simple(s, "test_tool_with_progress", "Reports progress", [](const base::Context& ctx, const CallToolRequest& req) {
    req.NotifyProgress(0, 100);
    Sleep(ctx, 50);
    req.NotifyProgress(50, 100);
    Sleep(ctx, 50);
    req.NotifyProgress(100, 100);
    return TextResult("Tool with progress executed successfully");
  });
  // Returns a failed Result rather than an error-text CallToolResult. How that reaches the client
  // is decided by Server.
  Simple(s, "test_error_handling", "Always fails", [](auto&, auto&) -> base::Result<CallToolResult> {
    return base::Failf("This tool intentionally returns an error for testing");
  });
  // This tool gets a schema parsed from a literal instead of one derived from a described struct.
  // It is registered through AddRawTool, whose returned status is ignored.
  Tool schema_tool = Named("json_schema_2020_12_tool", "Tool with JSON Schema 2020-12 features");
  schema_tool.input_schema = boost::json::parse(
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)"
      R"("$defs":{"address":{"type":"object","properties":{"street":{"type":"string"},"city":{"type":"string"}}}},)"
      R"("properties":{"name":{"type":"string"},"address":{"$ref":"#/$defs/address"}},"additionalProperties":false})")
                                 .as_object();
  (void)s.AddRawTool(schema_tool, [](const base::Context&, const CallToolRequest&) { return TextResult("ok"); });

  // For the end-to-end tests.
  s.AddTool<AddArgs>(Named("add", "Adds two integers"),
                     [](const base::Context&, const CallToolRequest&, const AddArgs& in) -> base::Result<CallToolResult> {
                       // Answers the sum as text: a=2, b=3 gives "5".
                       return TextResult(std::to_string(in.a + in.b));
                     });
  s.AddTool<AddArgs>(Named("add_structured", "Adds two integers, answering structured content"),
                     [](const base::Context&, const CallToolRequest&, const AddArgs& in) -> base::Result<CallToolResult> {
                       // The same sum as structured content: a=2, b=3 gives {"sum":5}.
                       return StructuredResult(bj::object{{"sum", in.a + in.b}});
                     });
  Simple(s, "wait_for_cancel", "Waits until the call is cancelled (at most 30 s)",
         [](const base::Context& ctx, const CallToolRequest&) {
           // Counted before the wait begins, so a test can poll waits_started_count and cancel
           // only once the wait is under way.
           ++g_waits_started;
           // g_cancelled grows only when WaitFor returns true. Both paths answer "finished".
           if (ctx.WaitFor(std::chrono::seconds(30))) ++g_cancelled;
           return TextResult("finished");
         });
  Simple(s, "cancelled_count", "How many wait_for_cancel calls were cancelled", [](auto&, auto&) {
    return TextResult(std::to_string(g_cancelled.load()));
  });
  // Lets a test cancel a call only once the server is running it.
  Simple(s, "waits_started_count", "How many wait_for_cancel calls have started", [](auto&, auto&) {
    return TextResult(std::to_string(g_waits_started.load()));
  });
}

void RegisterPrompts(Server& s) {
  auto prompt = [](std::string name, std::string description, std::vector<PromptArgument> args) {
    Prompt p;
    p.name = std::move(name);
    p.description = std::move(description);
    p.arguments = std::move(args);
    return p;
  };
  // Each prompt answer has an empty first field and a list of (role, content) messages.
  s.AddPrompt(prompt("test_simple_prompt", "A simple prompt", {}), [](auto&, auto&) -> base::Result<GetPromptResult> {
    return GetPromptResult{"", {{"user", TextContent("This is a simple prompt for testing.")}}};
  });
  s.AddPrompt(prompt("test_prompt_with_arguments", "A prompt with arguments",
                     {{"arg1", "First test argument", true}, {"arg2", "Second test argument", true}}),
              [](auto&, const std::map<std::string, std::string>& a) -> base::Result<GetPromptResult> {
                // Reads arguments with at(), relying on both arguments being present; both are
                // declared required above.
                return GetPromptResult{"", {{"user", TextContent("Prompt with arguments: arg1='" + a.at("arg1") +
                                                                 "', arg2='" + a.at("arg2") + "'")}}};
              });
  s.AddPrompt(prompt("test_prompt_with_embedded_resource", "A prompt with a resource",
                     {{"resourceUri", "URI of the resource to embed", true}}),
              [](auto&, const std::map<std::string, std::string>& a) -> base::Result<GetPromptResult> {
                return GetPromptResult{
                    "",
                    {{"user", EmbeddedResource(bj::object{{"uri", a.at("resourceUri")},
                                                          {"mimeType", "text/plain"},
                                                          {"text", "Embedded resource content for testing."}})},
                     {"user", TextContent("Please process the embedded resource above.")}}};
              });
  s.AddPrompt(prompt("test_prompt_with_image", "A prompt with an image", {}), [](auto&, auto&) -> base::Result<GetPromptResult> {
    return GetPromptResult{"", {{"user", ImageContent(kPNG, "image/png")}, {"user", TextContent("Please analyze the image above.")}}};
  });
}

void RegisterResources(Server& s) {
  auto resource = [](std::string uri, std::string name, std::string description, std::string mime) {
    Resource r;
    r.uri = std::move(uri);
    r.name = std::move(name);
    r.description = std::move(description);
    r.mime_type = std::move(mime);
    return r;
  };
  s.AddResource(resource("test://static-text", "static-text", "A static text resource", "text/plain"),
                [](auto&, const std::string& uri) -> base::Result<ReadResourceResult> {
                  // A text resource gives its text in the third field and std::nullopt in the
                  // fourth. The binary one below leaves the text empty and puts kPNG in the
                  // fourth.
                  return ReadResourceResult{{{uri, "text/plain", "This is the content of the static text resource.", std::nullopt}}};
                });
  s.AddResource(resource("test://static-binary", "static-binary", "A static binary resource", "image/png"),
                [](auto&, const std::string& uri) -> base::Result<ReadResourceResult> {
                  return ReadResourceResult{{{uri, "image/png", "", std::string(kPNG)}}};
                });
  s.AddResource(resource("test://watched-resource", "watched-resource", "A resource to watch", "text/plain"),
                [](auto&, const std::string& uri) -> base::Result<ReadResourceResult> {
                  return ReadResourceResult{{{uri, "text/plain", "Watched resource content.", std::nullopt}}};
                });
  ResourceTemplate t;
  t.uri_template = "test://template/{id}/data";
  t.name = "template";
  t.description = "Data by id";
  t.mime_type = "application/json";
  s.AddResourceTemplate(t, [](auto&, const std::string& uri) -> base::Result<ReadResourceResult> {
    std::string id = uri.substr(std::strlen("test://template/"));
    id = id.substr(0, id.find('/'));
    bj::object o{{"id", id}, {"templateTest", true}, {"data", "Data for ID: " + id}};
    return ReadResourceResult{{{uri, "application/json", boost::json::serialize(o), std::nullopt}}};
  });
}

}  // namespace
}  // namespace nuvra::mcp

int main(int argc, char** argv) {
  using namespace nuvra;
  int port = 0;
  // Only "--port N" is read, and a later one overrides an earlier one. A trailing "--port" with no
  // value is skipped because the loop needs i + 1 < argc. The port that gets printed is the one
  // Listen returns.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);

  // Block the stop signals before any thread starts, so sigwait gets them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // The blocked signals are consumed by sigwait below instead of taking their default action.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  mcp::Server server(mcp::Server::Options{{"nuvra-fixture", "1.0.0"}, "Fixture server for tests.", 0});
  // All tools, prompts and resources are registered before the HTTP server starts serving.
  mcp::RegisterTools(server);
  mcp::RegisterPrompts(server);
  mcp::RegisterResources(server);

  httpx::ServeMux mux;
  mux.Handle("/mcp", mcp::NewStreamableHandler(server));
  auto http = httpx::Server::New(mux.AsHandler());
  auto bound = http->Listen("127.0.0.1", port);
  if (!bound) {
    std::fprintf(stderr, "listen: %s\n", bound.error().message().c_str());
    return 1;
  }
  http->Start();
  // Printed only after Start and flushed at once. A parent process reading stdout through a pipe
  // can then connect as soon as it sees the port.
  std::printf("%d\n", *bound);
  std::fflush(stdout);
  int sig = 0;
  // Main blocks here until SIGTERM or SIGINT arrives. Shutdown then gets up to 1000 ms, its status
  // is ignored, and the exit status is 0.
  sigwait(&stop, &sig);
  (void)http->Shutdown(std::chrono::milliseconds(1000));
  return 0;
}
