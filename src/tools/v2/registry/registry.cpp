#include "tools/v2/registry/registry.h"

#include <mutex>
#include <utility>

#include "mcp/schema.h"
#include "tools/registration.h"

namespace nuvra::tools::v2::registry {

namespace bj = boost::json;

std::unique_ptr<Registry> New() { return std::make_unique<Registry>(); }

void Registry::Register(Definition def) {
  std::unique_lock lock(mu);
  std::string key = def.name;
  tools.insert_or_assign(std::move(key), std::move(def));
}

std::vector<Definition> Registry::List() const {
  std::shared_lock lock(mu);
  std::vector<Definition> out;
  out.reserve(tools.size());
  for (const auto& [name, def] : tools) out.push_back(def);
  return out;
}

void Registry::Bind(mcp::Server& server) const {
  for (auto& def : List()) {
    if (!def.enabled) continue;
    const bj::object loose{{"type", "object"}};
    mcp::Tool tool;
    tool.name = def.name;
    tool.description = def.description;
    tool.input_schema = loose;
    tool.output_schema = loose;
    auto status = registerMonitoredTool(
        server, std::move(tool),
        [loose, h = std::move(def.handler)](const base::Context& ctx,
                                            const mcp::CallToolRequest& req) -> base::Result<mcp::CallToolResult> {
          const bj::value args = req.arguments.is_null() ? bj::value(bj::object()) : req.arguments;
          // The raw registration passes anything on; refuse what the
          // advertised schema refuses, with a typed tool's answer.
          if (auto violation = mcp::Validate(loose, args))
            return mcp::ErrorTextResult(std::string(mcp::kValidationPrefix) + *violation);
          auto value = h(ctx, args.get_object());
          // An error value would reach the client as a protocol failure; the
          // caller should read it as the tool's answer.
          if (!value) return mcp::ErrorTextResult(value.error().message());
          return mcp::StructuredResult(bj::object{{"result", std::move(*value)}});
        });
    (void)status;  // the input schema is an object schema
  }
}

}  // namespace nuvra::tools::v2::registry
