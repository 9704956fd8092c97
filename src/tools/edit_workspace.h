// The edit service behind the `edit` tool and the second-generation edit
// action: `lines` (a safe line-range replacement) or `patch` (a multi-file
// patch applied all or nothing, with language-server rename edits for moves
// journalled and undone with it). Every call holds workspaceMutationMu and
// the path locks of its targets. Keeps no state; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/object.hpp>

#include "base/context.h"
#include "base/error.h"
#include "editengine/report.h"
#include "mcp/protocol.h"
#include "patchengine/patch.h"
#include "tools/deps.h"

namespace nuvra::tools {

// Safe-edit validation refused the change; the report says whether the old
// bytes came back. Its text is Message.
struct editRejectedError {
  std::string Message;
  editengine::EditReport Report;
};

// A patch failed. Code is a patch engine code, or "UNEXPECTED" for a failure
// that did not come from the engine.
struct patchFailedError {
  std::string Code;
  std::string Message;
  std::string text() const { return Code + ": " + Message; }
};

// The one error of an unknown operation, compared by its kind.
inline constexpr base::ErrorKind kUnknownEditOperation{"unknown edit operation"};
const base::Error& errUnknownEditOperation();

using EditError = std::variant<editRejectedError, patchFailedError, base::Error>;
using EditResult = std::expected<boost::json::object, EditError>;

// The error's text as the agent would read it.
std::string EditErrorText(const EditError& e);

// The fields of one edit call.
struct EditInput {
  std::string operation;  // "lines", "patch", or empty to infer
  std::string path;
  std::int64_t startLine = 0;
  std::int64_t endLine = 0;
  std::string content;
  std::string originalCode;
  bool fuzzyMatch = false;
  std::string patch;
  std::optional<std::map<std::string, std::string>> expected_versions;
  bool fuzzy = false;
};

EditResult runEditWorkspace(const base::Context& ctx, const Deps& deps, const EditInput& in);

// Maps the loose arguments of the second-generation tool onto runEditWorkspace:
// an operation other than "lines" or "patch" is dropped and inferred.
EditResult V2EditWorkspace(const base::Context& ctx, const Deps& deps, const boost::json::object& args);

// The error result holding the APPLY_PATCH block; an error that is not a
// patch engine error is reported as "UNEXPECTED" with its text.
mcp::CallToolResult patchErrorResult(const patchengine::Error& err);
mcp::CallToolResult patchErrorResult(const base::Error& err);

// The `edit` handler's answer for an outcome of runEditWorkspace: the JSON
// text of a result (attaching "%d file(s) patched" for a patch), or the
// routed error. A plain error comes back as the call's error.
base::Result<mcp::CallToolResult> editToolAnswer(const base::Context& ctx, EditResult outcome);

}  // namespace nuvra::tools
