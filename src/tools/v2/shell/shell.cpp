/*
 * Defines the second-generation shell tool. Its handler passes the loose argument object and the
 * server's Deps straight to V2BashWorkspace, then turns the bash service's answer into a plain
 * JSON value. Schema documents the accepted keys, built with prop, and is stored on the
 * definition.
 */
#include "tools/v2/shell/shell.h"

#include <initializer_list>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "tools/bash_tool.h"

namespace nuvra::tools::v2::shell {

namespace bj = boost::json;

const char* const kDescription =
    "Execute shell commands and manage long-running command sessions.\n"
    "operation: exec (one-shot), start, output, input, cancel, or wait. Command approval/policy applies to exec "
    "and start.";

namespace {

// Builds one property object with keys in the order type, enum, description; enum is added only
// when values are given.
bj::object prop(std::string_view type, std::string_view description,
                std::initializer_list<std::string_view> values = {}) {
  bj::object p{{"type", type}};
  if (values.size() != 0) {
    bj::array e;
    for (auto v : values) e.emplace_back(v);
    p["enum"] = std::move(e);
  }
  p["description"] = description;
  return p;
}

// An exec record is encoded as JSON, and an object is moved out as is. Anything else is read as
// the string alternative of BashValue.
bj::value plain(BashValue v) {
  if (auto* r = std::get_if<bashExecResult>(&v)) return base::json::Encode(*r);
  if (auto* o = std::get_if<bj::object>(&v)) return bj::value(std::move(*o));
  return bj::value(std::get<std::string>(v));
}

}  // namespace

bj::object Schema() {
  bj::object props;
  props["operation"] = prop("string", "exec (default), start, output, input, cancel, or wait",
                            {"exec", "start", "output", "input", "cancel", "wait"});
  props["command"] = prop("string", "Shell command for exec or start");
  props["cwd"] = prop("string", "Working directory within the workspace");
  props["timeout"] = prop("integer", "exec: one-shot timeout in milliseconds (default 60000, max 300000)");
  props["env"] = bj::object{{"type", "object"},
                            {"additionalProperties", bj::object{{"type", "string"}}},
                            {"description", "exec: environment variables"}};
  props["shell"] = prop("string", "exec: shell executable");
  props["background"] = prop("boolean", "start: return immediately and keep the session running");
  props["timeout_ms"] = prop("integer", "start: foreground wait, 1000-120000 ms");
  props["command_id"] = prop("string", "Session ID returned by start");
  props["offset"] = prop("integer", "output: byte offset");
  props["max_bytes"] = prop("integer", "output: page size, max 131072 bytes");
  props["input"] = prop("string", "input: stdin text");
  props["append_newline"] = prop("boolean", "input: append newline after stdin input");
  props["grace_ms"] = prop("integer", "cancel: grace period before forced termination");
  props["force"] = prop("boolean", "cancel: force-kill the process tree");
  props["ms"] = prop("integer", "wait: duration in milliseconds");
  return bj::object{{"type", "object"}, {"properties", std::move(props)}};
}

registry::Definition Tool(Deps& deps) {
  registry::Definition d;
  d.name = "shell";
  d.description = kDescription;
  d.schema = Schema();
  // Deps is captured by reference, so every call uses the server's one BashOps, its sessions and
  // its command policy.
  d.handler = [&deps](const base::Context& ctx, const bj::object& args) -> base::Result<bj::value> {
    auto v = V2BashWorkspace(ctx, deps, args);
    // The bash service's error is passed on unchanged, so refusals such as COMMAND_DENIED keep
    // their own text.
    if (!v) return base::Fail(v.error());
    return plain(std::move(*v));
  };
  d.version = "2";
  d.category = "workspace";
  d.enabled = true;
  return d;
}

}  // namespace nuvra::tools::v2::shell
