// The second-generation tools: plain definitions (name, description, a schema
// kept for reference, a handler over a loose argument object) collected in a
// registry and bound onto one workspace server through the monitored
// registration every tool uses.
// Thread-safe: Register and List may run concurrently; calls to bound tools
// do not touch the registry.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "mcp/server.h"

namespace nuvra::tools::v2::registry {

// Serves one call: any JSON value, or an error whose text the caller sees.
using Handler = std::function<base::Result<boost::json::value>(const base::Context&, const boost::json::object&)>;

struct Definition {
  std::string name;         // the MCP tool name and the registry key
  std::string description;  // the MCP tool description
  boost::json::object schema;  // documents the accepted keys; never advertised
  Handler handler;
  std::string version;   // a label, unused here
  std::string category;  // a label, unused here
  bool enabled = false;  // only enabled definitions are bound
};

// A former tool name mapped onto a current one. Kept for the definitions'
// shape; nothing reads or fills the alias table yet.
struct Alias {
  std::string legacy;
  std::string target;
  std::function<boost::json::object(const boost::json::object&)> transform;
};

class Registry {
 public:
  // Stores def under its name, replacing an earlier definition of that name.
  void Register(Definition def);
  // A copy of every stored definition, in no particular order.
  std::vector<Definition> List() const;
  // Registers every enabled definition on server. Each tool advertises
  // {"type":"object"} in and out, refuses non-object arguments as a typed
  // tool would, answers {"result": value} as structured content and as its
  // one text item, and answers a handler's error as an error result.
  void Bind(mcp::Server& server) const;

 private:
  mutable std::shared_mutex mu;
  std::map<std::string, Definition> tools;  // guarded by mu
  std::map<std::string, Alias> aliases;     // guarded by mu; unused
};

std::unique_ptr<Registry> New();

}  // namespace nuvra::tools::v2::registry
