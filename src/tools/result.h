// The common shape of tool results: plain text, indented JSON text, and the
// error envelope {"status":"error","error_code":"tool_error","message":...}.
// Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "base/record.h"
#include "mcp/protocol.h"

namespace nuvra::tools {

struct ToolError {
  std::string status = "error";
  std::string error_code = "tool_error";
  std::string message;
};
BOOST_DESCRIBE_STRUCT(ToolError, (), (status, error_code, message))

// One text item; the error flag is not set.
mcp::CallToolResult TextResult(std::string text);
// One text item holding JSONText of the envelope; the error flag is set.
mcp::CallToolResult ErrorResult(std::string_view message);

// Two-space indented JSON, no final line break; record fields in declaration
// order, map keys sorted, < > & escaped. Non-finite numbers are written as
// null, so this never fails.
std::string JSONText(const boost::json::value& v);
template <class T>
  requires(!std::is_convertible_v<const T&, boost::json::value>)
std::string JSONText(const T& record) {
  return JSONText(base::json::Encode(record));
}

// The first non-blank text item, trimmed; "Tool returned an error result"
// when there is none.
std::string ExtractErrorText(const mcp::CallToolResult& r);

}  // namespace nuvra::tools
