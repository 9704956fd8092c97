/*
 * Builds the "filesystem" tool: its description, its JSON schema, and a handler that works out
 * which action an argument object asks for and routes it to the workspace list, read, glob,
 * search, stat, edit or write helpers. resolveAction infers the action from the action, operation,
 * patch or content fields, and editArguments turns a "lines" or "patch" action into an edit with
 * that operation. Dispatch treats an unresolved action as read and turns each helper's result into
 * a JSON value or a failure. Tool packs all of this into a registry definition whose handler holds
 * deps by reference.
 */
#include "tools/v2/filesystem/filesystem.h"

#include <initializer_list>
#include <string_view>

#include "base/json.h"
#include "tools/edit_workspace.h"
#include "tools/search_tools.h"
#include "tools/v2_read.h"
#include "tools/workspace_listing.h"
#include "tools/write_core.h"

namespace nuvra::tools::v2::filesystem {

namespace bj = boost::json;

const char* const kDescription =
    "Workspace filesystem operations.\n"
    "Choose the action with action: list | read | glob | search | stat | edit | write. \"lines\" and "
    "\"patch\" also select edit with that sub-mode, and \"operation\" is accepted as an alias of "
    "\"action\". Without an action field, a non-empty patch is an edit and a bare {\"path\",\"content\"} "
    "is a write.\n"
    "edit performs all workspace modifications with operation=lines (Safe Edit line replacement) or "
    "operation=patch (multi-file Codex-style patch). write creates or replaces a whole file "
    "(overwrite=true replaces, parent directories are created automatically). Outside-the-roots writes "
    "require outsideAccess=write; the operating system's temporary folder stays writable for scratch "
    "files unless outsideAccess=deny.";

namespace {

// Gives an empty view when the key is missing or not a string. Callers treat empty as absent, so
// an empty string value counts as absent too. The view borrows from o and must not outlive it.
std::string_view stringAt(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// Only a real JSON true gives true. A missing key, a string "true" or a number all read as false.
bool boolAt(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto x : set)
    if (s == x) return true;
  return false;
}

// The enum key is added only when values are given. A description is left out when empty, as it is
// for "path".
bj::object prop(std::string_view type, std::string_view description,
                std::initializer_list<std::string_view> values = {}) {
  bj::object p{{"type", type}};
  if (values.size() != 0) {
    bj::array e;
    for (auto v : values) e.emplace_back(v);
    p["enum"] = std::move(e);
  }
  if (!description.empty()) p["description"] = description;
  return p;
}

bj::object stringArray(std::string_view description) {
  return bj::object{{"type", "array"}, {"items", bj::object{{"type", "string"}}}, {"description", description}};
}

}  // namespace

// Only "action" is required here, although Dispatch also accepts objects without it.
bj::object Schema() {
  bj::object props;
  props["action"] = prop("string",
                         "\"lines\"/\"patch\" also select the edit action with that sub-mode; a non-empty patch "
                         "field infers edit when action is omitted",
                         {"list", "read", "search", "glob", "stat", "edit", "write", "lines", "patch"});
  props["path"] = prop("string", "");
  props["query"] = prop("string", "search: text to search for; glob also accepts it as a pattern alias");
  props["pattern"] = prop("string", "glob: single glob pattern (alternative to patterns)");
  props["patterns"] = stringArray("glob: glob patterns to match, e.g. **/*.ts");
  props["exclude"] = stringArray("glob: glob patterns to exclude from the results");
  props["maxResults"] = prop("integer", "glob/search: maximum number of results (default 100, max 500)");
  props["operation"] = prop("string",
                            "edit sub-mode: lines (Safe Edit line replacement) or patch (multi-file Codex-style "
                            "patch); inferred from patch when omitted. Also accepted as an alias of \"action\" "
                            "(list|read|glob|search|stat|edit)",
                            {"lines", "patch"});
  props["startLine"] = prop("integer", "edit operation=lines: 1-based inclusive start line");
  props["endLine"] = prop("integer", "edit operation=lines: 1-based inclusive end line");
  props["content"] = prop("string",
                          "edit operation=lines: replacement content; write: full file content (a bare "
                          "{\"path\",\"content\"} payload infers the write action)");
  props["overwrite"] =
      prop("boolean", "write: replace an existing file (default false; without it an existing file is an error)");
  props["ignoreIfExists"] = prop("boolean", "write: succeed without writing when the file already exists");
  props["createParentDirs"] = prop("boolean", "write: create missing parent directories (default true)");
  props["originalCode"] =
      prop("string", "edit operation=lines: exact original content required by Safe Edit unless fuzzyMatch=true");
  props["fuzzyMatch"] = prop("boolean", "edit operation=lines: allow non-exact line matching");
  props["patch"] = prop("string", "edit operation=patch: Codex-style multi-file patch");
  props["expected_versions"] = bj::object{{"type", "object"},
                                          {"additionalProperties", bj::object{{"type", "string"}}},
                                          {"description", "edit operation=patch: optional SHA256 versions returned by read"}};
  props["fuzzy"] = prop("boolean", "edit operation=patch: allow indentation-tolerant context matching");
  return bj::object{{"type", "object"}, {"properties", std::move(props)}, {"required", bj::array{"action"}}};
}

// The fields are tried in order: action, then operation, then a non-empty patch, then content. Any
// action string other than lines or patch is returned as it stands, even an unknown one, so
// Dispatch's last branch reports it.
std::string resolveAction(const bj::object& args) {
  const std::string_view action = stringAt(args, "action");
  if (!action.empty()) return oneOf(action, {"lines", "patch"}) ? "edit" : std::string(action);
  const std::string_view op = stringAt(args, "operation");
  if (oneOf(op, {"list", "read", "glob", "search", "stat", "edit", "write"})) return std::string(op);
  if (oneOf(op, {"lines", "patch"})) return "edit";
  if (!stringAt(args, "patch").empty()) return "edit";
  // Content counts as a write only when no line-edit field is present. For example,
  // {"path":"a","content":"x"} gives "write", while adding "startLine":1 gives "" and so a read.
  if (!stringAt(args, "content").empty() && !args.contains("startLine") && !args.contains("endLine") &&
      !args.contains("originalCode"))
    return "write";
  return "";
}

// When action is "lines" or "patch", the edit helper still needs the sub-mode in operation, so it
// is copied there. An operation that already names lines or patch is kept. For example,
// {"action":"patch","patch":"…"} gains "operation":"patch".
bj::object editArguments(const bj::object& args) {
  const std::string_view action = stringAt(args, "action");
  if (!oneOf(action, {"lines", "patch"}) || oneOf(stringAt(args, "operation"), {"lines", "patch"})) return args;
  bj::object out = args;
  out["operation"] = action;
  return out;
}

// The result is a failure carrying the helper's error, or that helper's output as JSON.
base::Result<bj::value> Dispatch(const base::Context& ctx, const Deps& deps, const bj::object& args) {
  std::string action = resolveAction(args);
  // An object such as {"path":"x"}, with nothing that names an action, is read.
  if (action.empty()) action = "read";
  if (action == "list") {
    auto entries = listWorkspaceFiles(deps, stringAt(args, "path"), boolAt(args, "recursive"));
    if (!entries) return base::Fail(entries.error());
    // An empty listing is returned as JSON null, not an empty array.
    if (entries->empty()) return bj::value(nullptr);
    bj::array out;
    for (const auto& e : *entries) out.push_back(toJson(e));
    return bj::value(std::move(out));
  }
  if (action == "read") {
    auto r = V2ReadWorkspaceInput(deps, args);
    if (!r) return base::Fail(r.error());
    return bj::value(std::move(*r));
  }
  if (action == "glob") {
    auto r = V2GlobWorkspaceFiles(deps, args);
    if (!r) return base::Fail(r.error());
    return toJson(*r);
  }
  if (action == "search") {
    auto r = V2SearchWorkspace(deps, args);
    if (!r) return base::Fail(r.error());
    return base::json::Encode(*r);
  }
  if (action == "stat") {
    auto r = V2StatWorkspaceFile(deps, stringAt(args, "path"));
    if (!r) return base::Fail(r.error());
    return toJson(*r);
  }
  if (action == "edit") {
    auto r = V2EditWorkspace(ctx, deps, editArguments(args));
    if (!r) {
      // The edit error is a variant. A base::Error passes through unchanged, and any other
      // alternative is rendered as text by EditErrorText.
      if (const auto* e = std::get_if<base::Error>(&r.error())) return base::Fail(*e);
      return base::Failf("{}", EditErrorText(r.error()));
    }
    return bj::value(std::move(*r));
  }
  // The write helper's result is returned as it stands, with no conversion.
  if (action == "write") return V2WriteWorkspace(deps, args);
  // Reached by an explicit action or action string outside the handled set, such as "move".
  return base::Failf("filesystem v2 handler not wired: action={}", action);
}

registry::Definition Tool(const Deps& deps) {
  registry::Definition d;
  d.name = "filesystem";
  d.description = kDescription;
  d.schema = Schema();
  // The lambda keeps a reference to deps, so the Deps object must outlive every call of this
  // handler.
  d.handler = [&deps](const base::Context& ctx, const bj::object& args) { return Dispatch(ctx, deps, args); };
  d.version = "2";
  d.category = "workspace";
  d.enabled = true;
  return d;
}

}  // namespace nuvra::tools::v2::filesystem
