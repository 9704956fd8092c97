/*
 * Registers the memory tools, which read and write project memory scoped to the current workspace.
 * Each handler opens a store through memoryStore, which reads the configuration of that moment,
 * then makes one or two store calls and returns JSON or a short text. Any store error is passed on
 * as a failed Result. Argument descriptions come from the json_description functions, which answer
 * by member name.
 */
#include "tools/memory_tools.h"

#include <algorithm>
#include <set>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "config/manager.h"
#include "tools/registration.h"
#include "tools/result.h"

namespace nuvra::tools {

namespace bj = boost::json;

// A name that does not match falls through to the last text, so anything other than query gets the
// limit description.
std::string_view memoryContextArgs::json_description(std::string_view m) {
  if (m == "query") return "Current task or topic to find relevant project memories for.";
  return "Maximum recent and matching entries to return (1-20, default 5).";
}

// The name is not checked; every member gets this text.
std::string_view memoryEnabledArgs::json_description(std::string_view) {
  return "Whether memory is enabled for the current workspace.";
}

// Any member other than type and title gets the content description.
std::string_view memoryRecordArgs::json_description(std::string_view m) {
  if (m == "type") return "Memory category such as decision, bugfix, task, or note.";
  if (m == "title") return "Short title for this memory.";
  return "Reusable project knowledge or task outcome.";
}

// The final return covers the open-questions member and any other name.
std::string_view memoryRecordSummaryArgs::json_description(std::string_view m) {
  if (m == "title") return "Short task or investigation title.";
  if (m == "outcome") return "Concise reusable outcome or final conclusion.";
  if (m == "decisions") return "Important decisions and rationale, if any.";
  if (m == "changes") return "Important code or configuration changes, if any.";
  if (m == "verification") return "Tests or checks run and their outcomes, if any.";
  return "Unresolved questions or follow-up work, if any.";
}

std::string_view memorySearchArgs::json_description(std::string_view m) {
  if (m == "query") return "Text to search for in current workspace memories.";
  return "Maximum results (1-100, default 20).";
}

std::string_view memoryGetArgs::json_description(std::string_view) {
  return "ID returned by memory_search or memory_record.";
}

std::string_view memoryClearArgs::json_description(std::string_view) {
  return "Must be true to permanently clear current workspace memory history.";
}

base::Result<memory::Store> memoryStore(const Deps* deps) {
  // Either deps or its Cfg may be null, and both give the unavailable-configuration error. The
  // store is built on each call from the current config, so the next tool call sees a workspace
  // switch.
  config::ConfigPtr cfg = deps && deps->Cfg ? deps->Cfg->Get() : nullptr;
  if (!cfg) return base::Failf("workspace configuration is unavailable");
  if (base::IsBlank(cfg->WorkspaceRoot)) return base::Failf("memory requires an active workspace");
  return memory::NewScoped(cfg->DataDir, cfg->WorkspaceID, cfg->WorkspaceRoot);
}

namespace {

using Outcome = base::Result<mcp::CallToolResult>;

mcp::Tool Named(std::string name, std::string description) {
  mcp::Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  return t;
}

mcp::CallToolResult JSONResult(const bj::value& v) { return TextResult(JSONText(v)); }

// The summary's content: the non-blank sections, each "Label: value",
// separated by one empty line.
std::string summaryContent(const memoryRecordSummaryArgs& in) {
  // Values are trimmed before the blank test, so a field of only spaces is left out. For example,
  // outcome "done" and changes "x" give "Outcome: done\n\nChanges: x".
  const std::pair<std::string_view, const std::string*> sections[] = {
      {"Outcome", &in.outcome},
      {"Decisions", &in.decisions},
      {"Changes", &in.changes},
      {"Verification", &in.verification},
      {"Open questions / follow-ups", &in.openQuestions},
  };
  std::vector<std::string> parts;
  for (const auto& [label, value] : sections) {
    std::string_view v = base::TrimSpace(*value);
    if (!v.empty()) parts.push_back(fmt::format("{}: {}", label, v));
  }
  return base::Join(parts, "\n\n");
}

}  // namespace

void RegisterMemoryTools(mcp::Server& server, Deps& deps) {
  // Each lambda captures this pointer, so deps must outlive the server's handlers.
  Deps* d = &deps;

  AddTool<memoryStatusArgs>(
      server, Named("memory_status", "Show memory status and entry count for the current workspace only."),
      [d](const base::Context&, const mcp::CallToolRequest&, const memoryStatusArgs&) -> Outcome {
        auto store = memoryStore(d);
        if (!store) return base::Fail(store.error());
        auto st = store->Status();
        if (!st) return base::Fail(st.error());
        bj::object o;
        o["enabled"] = st->Enabled;
        o["entries"] = st->Entries;
        o["scope"] = "current workspace only";
        return JSONResult(o);
      });

  AddTool<memoryContextArgs>(
      server,
      Named("memory_context",
            "At the start of a task, retrieve recent project memories and optionally search for memories relevant "
            "to the current task in one call. Current workspace only; returns no history while disabled."),
      [d](const base::Context&, const mcp::CallToolRequest&, const memoryContextArgs& in) -> Outcome {
        auto store = memoryStore(d);
        if (!store) return base::Fail(store.error());
        auto st = store->Status();
        if (!st) return base::Fail(st.error());
        std::vector<memory::Entry> recent, relevant;
        // While memory is disabled, both lists stay empty, but enabled and totalEntries are still
        // reported.
        if (st->Enabled) {
          // A limit outside 1–20, for example 0 or 50, falls back to 5. n caps both the recent
          // list and the relevant list.
          const long long n = in.limit >= 1 && in.limit <= 20 ? in.limit : 5;
          auto listed = store->List(n);
          if (!listed) return base::Fail(listed.error());
          recent = std::move(*listed);
          if (!base::IsBlank(in.query)) {
            // Asks for up to 100 matches so that up to n can remain after the ones already in
            // recent are dropped.
            auto found = store->Search(in.query, 100);
            if (!found) return base::Fail(found.error());
            // IDs already in recent are skipped, so an entry never appears in both lists, while
            // relevant keeps the search's order.
            std::set<std::string> seen;
            for (const auto& e : recent) seen.insert(e.ID);
            for (auto& e : *found) {
              if (relevant.size() >= static_cast<std::size_t>(n)) break;
              if (!seen.count(e.ID)) relevant.push_back(std::move(e));
            }
          }
        }
        bj::object o;
        o["enabled"] = st->Enabled;
        o["recent"] = memory::EntriesJSON(recent);
        o["relevant"] = memory::EntriesJSON(relevant);
        o["totalEntries"] = st->Entries;
        return JSONResult(o);
      });

  AddTool<memoryEnabledArgs>(
      server,
      Named("memory_set_enabled",
            "Enable or disable memory for the current workspace. Disabled memory is not searched, injected, or "
            "recorded."),
      [d](const base::Context&, const mcp::CallToolRequest&, const memoryEnabledArgs& in) -> Outcome {
        auto store = memoryStore(d);
        if (!store) return base::Fail(store.error());
        // No entry data is returned; on success the reply is a fixed sentence naming the new
        // state.
        if (auto st = store->SetEnabled(in.enabled); !st) return base::Fail(st.error());
        return TextResult(
            fmt::format("Memory {} for the current workspace.", in.enabled ? "enabled" : "disabled"));
      });

  AddTool<memoryRecordArgs>(
      server,
      Named("memory_record",
            "Save a reusable project decision, bug fix, task result, or note in the current workspace memory."),
      [d](const base::Context&, const mcp::CallToolRequest&, const memoryRecordArgs& in) -> Outcome {
        auto store = memoryStore(d);
        if (!store) return base::Fail(store.error());
        // Type, title and content pass to the store as given, with no checks in this handler.
        auto e = store->Record(in.type, in.title, in.content);
        if (!e) return base::Fail(e.error());
        return JSONResult(memory::EntryJSON(*e));
      });

  AddTool<memoryRecordSummaryArgs>(
      server,
      Named("memory_record_summary",
            "At the end of a meaningful task, save a concise structured summary of reusable outcomes, decisions, "
            "changes, verification, and follow-ups to the current workspace memory. Call only when memory is "
            "enabled and there is durable knowledge worth keeping; exact duplicates are not stored twice."),
      [d](const base::Context&, const mcp::CallToolRequest&, const memoryRecordSummaryArgs& in) -> Outcome {
        auto store = memoryStore(d);
        if (!store) return base::Fail(store.error());
        // Checked after the store opens, so a missing workspace is reported before missing fields.
        if (base::IsBlank(in.title) || base::IsBlank(in.outcome))
          return base::Failf("title and outcome are required");
        // Stored under the fixed type task_summary, with the title passed alone and the joined
        // sections as content.
        auto e = store->Record("task_summary", in.title, summaryContent(in));
        if (!e) return base::Fail(e.error());
        return JSONResult(memory::EntryJSON(*e));
      });

  AddTool<memorySearchArgs>(
      server,
      Named("memory_search", "Search memory in the current workspace only. Returns concise matching entries."),
      [d](const base::Context&, const mcp::CallToolRequest&, const memorySearchArgs& in) -> Outcome {
        auto store = memoryStore(d);
        if (!store) return base::Fail(store.error());
        // in.limit goes to the store unchanged; this handler does no range check.
        auto found = store->Search(in.query, in.limit);
        if (!found) return base::Fail(found.error());
        return JSONResult(memory::EntriesJSON(*found));
      });

  AddTool<memoryGetArgs>(
      server, Named("memory_get", "Retrieve one full memory entry by ID from the current workspace only."),
      [d](const base::Context&, const mcp::CallToolRequest&, const memoryGetArgs& in) -> Outcome {
        auto store = memoryStore(d);
        if (!store) return base::Fail(store.error());
        // A missing ID comes back as the store's error, passed on unchanged.
        auto e = store->Get(in.id);
        if (!e) return base::Fail(e.error());
        return JSONResult(memory::EntryJSON(*e));
      });

  AddTool<memoryClearArgs>(
      server,
      Named("memory_clear", "Permanently clear memory history for the current workspace. Requires confirm=true."),
      [d](const base::Context&, const mcp::CallToolRequest&, const memoryClearArgs& in) -> Outcome {
        // Refused before the store is opened: a clear must be asked for.
        if (!in.confirm) return base::Failf("set confirm=true to permanently clear current workspace memory history");
        auto store = memoryStore(d);
        if (!store) return base::Fail(store.error());
        // Clear yields the number of entries removed, which goes into the message.
        auto n = store->Clear();
        if (!n) return base::Fail(n.error());
        return TextResult(fmt::format("Cleared {} memory entries from the current workspace.", *n));
      });
}

}  // namespace nuvra::tools
