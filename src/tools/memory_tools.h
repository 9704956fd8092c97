// The memory tools: the workspace memory of the server's own workspace
// (status, start-of-task context, on/off, record, task summary, search, get,
// clear). Every call opens the store anew from the server's configuration;
// nothing a client sends selects a store or becomes part of a path.
// Thread-safe: the tools keep no state; the store serialises its operations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "base/error.h"
#include "mcp/server.h"
#include "memory/store.h"
#include "tools/deps.h"

namespace nuvra::tools {

struct memoryStatusArgs {};
BOOST_DESCRIBE_STRUCT(memoryStatusArgs, (), ())

struct memoryContextArgs {
  std::string query;
  std::int64_t limit = 0;
  static bool json_omitempty(std::string_view) { return true; }
  static std::string_view json_description(std::string_view m);
};
BOOST_DESCRIBE_STRUCT(memoryContextArgs, (), (query, limit))

struct memoryEnabledArgs {
  bool enabled = false;
  static std::string_view json_description(std::string_view m);
};
BOOST_DESCRIBE_STRUCT(memoryEnabledArgs, (), (enabled))

struct memoryRecordArgs {
  std::string type;
  std::string title;
  std::string content;
  static bool json_omitempty(std::string_view m) { return m == "type"; }
  static std::string_view json_description(std::string_view m);
};
BOOST_DESCRIBE_STRUCT(memoryRecordArgs, (), (type, title, content))

struct memoryRecordSummaryArgs {
  std::string title;
  std::string outcome;
  std::string decisions;
  std::string changes;
  std::string verification;
  std::string openQuestions;
  static bool json_omitempty(std::string_view m) { return m != "title" && m != "outcome"; }
  static std::string_view json_description(std::string_view m);
};
BOOST_DESCRIBE_STRUCT(memoryRecordSummaryArgs, (),
                      (title, outcome, decisions, changes, verification, openQuestions))

struct memorySearchArgs {
  std::string query;
  std::int64_t limit = 0;
  static bool json_omitempty(std::string_view m) { return m == "limit"; }
  static std::string_view json_description(std::string_view m);
};
BOOST_DESCRIBE_STRUCT(memorySearchArgs, (), (query, limit))

struct memoryGetArgs {
  std::string id;
  static std::string_view json_description(std::string_view m);
};
BOOST_DESCRIBE_STRUCT(memoryGetArgs, (), (id))

struct memoryClearArgs {
  bool confirm = false;
  static std::string_view json_description(std::string_view m);
};
BOOST_DESCRIBE_STRUCT(memoryClearArgs, (), (confirm))

// The store of the serving workspace, from the current configuration's
// DataDir, WorkspaceID and WorkspaceRoot. Errors: "workspace configuration is
// unavailable" (no deps, manager or loaded configuration), "memory requires
// an active workspace" (blank root), or the store's own.
base::Result<memory::Store> memoryStore(const Deps* deps);

// Registers memory_status, memory_context, memory_set_enabled, memory_record,
// memory_record_summary, memory_search, memory_get and memory_clear, in that
// order. deps outlives the server.
void RegisterMemoryTools(mcp::Server& server, Deps& deps);

}  // namespace nuvra::tools
