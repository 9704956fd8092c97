// The process-wide record of MCP calls: one call record per monitored request
// (CallLog, the newest 1000 kept), counters per tool (ToolStats) and per
// workspace (WorkspaceCallStats), and a Summary. The middleware opens records,
// the tool wrappers finish them, the control panel reads them.
//
// Every finish is applied no earlier than 3.5 s after the call's start, and
// the first finish of a call wins: a record reads "pending" for at least that
// long, and the middleware's own completion never overrides the wrapper's.
//
// With a sink folder set, failed calls are appended to calls-YYYYMMDD.jsonl
// (0600) and logged, and the per-workspace counters are kept in
// workspace-call-stats.json (written atomically, at most about once a second,
// and on Flush).
//
// Thread contract: thread-safe. One mutex guards all state and is held while
// the files and the failed-call log line are written, so those follow the
// order in which finishes are applied; the logger's lock is taken inside it,
// never the other way round. Everything handed out is a copy.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "monitor/record_arena.h"
#include "monitor/scheduler.h"

namespace nuvra::monitor {

// Values of CallLog::Status.
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kError = "error";

// How long every finish is held back after the call's start.
inline constexpr std::int64_t kHoldMillis = 3500;
// Records retained.
inline constexpr std::size_t kMaxLogs = 1000;
// Longest text kept inside stored parameters; longer ones are cut and marked.
inline constexpr std::size_t kMaxStoredString = 4096;
// Longest record, as its compact JSON line: many small values (or a flood of
// refused requests) must not add up to megabytes per record, in memory or in
// the failed-call file. The label and the result or error text are cut to
// kMaxStoredString (as JSON); the largest parameters give way to a marker
// "…[cut: N bytes]" until the record fits, members of the arguments first.
inline constexpr std::size_t kMaxRecordBytes = 16384;
// Longest tool key (as JSON) the per-tool counters keep: the key is a name
// from the request body, refused requests included.
inline constexpr std::size_t kMaxToolKeyBytes = 256;

struct CallLog {
  std::int64_t ID = 0;         // 1 for the first call of the process, then 2, 3, ...
  std::int64_t Timestamp = 0;  // start, Unix milliseconds
  std::string Tool;            // the call's label
  boost::json::object Params;  // request parameters and details attached later
  std::string Status;          // kPending, kSuccess or kError
  std::string Result;          // result text of a completed call
  std::string Error;           // error text of a failed call
  std::int64_t Duration = 0;   // milliseconds from the start to the first finish

  static std::string_view json_name(std::string_view member);
  static bool json_omitempty(std::string_view member);
};
BOOST_DESCRIBE_STRUCT(CallLog, (), (ID, Timestamp, Tool, Params, Status, Result, Error, Duration))

struct ToolStats {
  std::int64_t Total = 0;
  std::int64_t Pending = 0;
  std::int64_t Success = 0;
  std::int64_t Error = 0;
  std::int64_t LastCallTime = 0;  // Unix milliseconds of the latest call start
  bool operator==(const ToolStats&) const = default;
  static std::string_view json_name(std::string_view member);
};
BOOST_DESCRIBE_STRUCT(ToolStats, (), (Total, Pending, Success, Error, LastCallTime))

struct WorkspaceCallStats {
  std::int64_t Total = 0;
  std::int64_t Success = 0;
  std::int64_t Error = 0;
  std::int64_t LastCallTime = 0;  // Unix milliseconds: start of the latest call finished
  bool operator==(const WorkspaceCallStats&) const = default;
  static std::string_view json_name(std::string_view member);
};
BOOST_DESCRIBE_STRUCT(WorkspaceCallStats, (), (Total, Success, Error, LastCallTime))

struct Summary {
  std::int64_t Total = 0;    // calls started since program start
  std::int64_t Success = 0;  // among the retained records
  std::int64_t Error = 0;
  std::int64_t Pending = 0;
  bool operator==(const Summary&) const = default;
  static std::string_view json_name(std::string_view member);
};
BOOST_DESCRIBE_STRUCT(Summary, (), (Total, Success, Error, Pending))

// JSON forms as the files and the panel write them: record members in field
// order, keys of tables (the parameters included) in ascending byte order.
boost::json::value ToJSON(const CallLog& log);

class Monitor {
 public:
  struct Options {
    // Unix time in milliseconds. Default: the system clock.
    std::function<std::int64_t()> now;
    // The local date "YYYYMMDD" of a Unix-millisecond time, naming the
    // failed-call file. Default: the local time zone.
    std::function<std::string(std::int64_t)> day;
    // Runs held finishes and statistics writes. Default: a timer thread owned
    // by the monitor.
    std::shared_ptr<Scheduler> scheduler;
    // Receives the failed-call log line. Default: the process logger at error
    // level.
    std::function<void(const std::string&)> log;
  };

  Monitor();
  explicit Monitor(Options opts);
  // Stops the monitor's own timer thread (held finishes not yet run are
  // lost) and writes pending statistics.
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Opens a pending record and returns its id. The parameters become the
  // monitor's; secrets in them are redacted, long texts cut and the record
  // kept within kMaxRecordBytes. A non-empty tool key counts the call for
  // that tool.
  std::int64_t StartCall(std::string label, boost::json::object params, std::string tool_key);
  // The same for parameters built on `arena` (through a storage_ptr of it):
  // the record keeps the arena, and lets go of it in one piece. Parameters
  // on any other storage are taken as above, the arena dropped.
  std::int64_t StartCall(std::string label, boost::json::object params, std::string tool_key,
                         std::unique_ptr<RecordArena> arena);
  // Finishes the call as "success" with `result` / as "error" with `error`.
  // Unknown ids and second finishes are ignored.
  void CompleteCall(std::int64_t id, std::string result);
  void FailCall(std::int64_t id, std::string error);
  // Copies every key of `meta` into the record's parameters (finished records
  // too); unknown ids change nothing.
  void AttachMeta(std::int64_t id, boost::json::object meta);
  // AttachMeta of {"httpStatus": status, "respBytes": bytes}, without the
  // table (the middleware attaches them to every record).
  void AttachHttpStatus(std::int64_t id, std::int64_t status, std::int64_t bytes);
  // The middleware's end of a request, under one lock: AttachHttpStatus,
  // then FailCall (status 400 and above) or CompleteCall with "HTTP <status>".
  void FinishHttp(std::int64_t id, std::int64_t status, std::int64_t bytes);
  // Points the monitor at its folder and takes up the per-workspace counters
  // kept there. Failures are ignored.
  void EnableErrorSink(std::string folder);
  // Writes the per-workspace counters now when they changed since the last
  // write.
  void Flush();
  // The orderly shutdown, before the process exits: applies every held
  // finish now (its call counts and its failed-call line are kept, not
  // lost), writes the counters, stops the timer and lets go of the sink
  // folder. Later finishes are applied at once and kept in memory only, so
  // nothing runs on the timer or touches the files while the process ends.
  // Idempotent; must not be called from a timer task.
  void Stop();

  std::vector<CallLog> GetLogs() const;
  // The newest n records, oldest first; all of them when n <= 0 or n is not
  // below their number.
  std::vector<CallLog> GetRecentLogs(int n) const;
  // (sum of all tools' Total, copy of the per-tool table).
  std::pair<std::int64_t, std::map<std::string, ToolStats>> GetToolCallStats() const;
  Summary GetSummary() const;
  std::map<std::string, WorkspaceCallStats> WorkspaceCallStatsSnapshot() const;

 private:
  // A held finish of a retained record: what the record becomes once the
  // 3.5 s are over. Kept with the record in its slot, so a busy server
  // holds no table entry per quick call.
  struct pendingFinish {
    bool held = false;
    bool failed = false;
    std::string text;
    // The record's parameters live here while they fit its inline block.
    std::unique_ptr<RecordArena> arena;
    // At least encodedBound of the record's parameters, from when the
    // record was last fitted plus what was attached since; 0 when unknown.
    std::size_t paramsBound = 0;
    // The counters of the record's tool while the call is not settled yet
    // (an entry of toolStats, which never drops one); null without a tool.
    // A finish held for it takes them along (heldEntry) when the record
    // leaves the window; a call still running then goes to pendingToolLogID.
    ToolStats* stats = nullptr;
  };

  // A retained record and its held finish. The finish is declared first:
  // the record's parameters go before the arena they live on.
  struct recordSlot {
    pendingFinish fin;
    CallLog rec;
  };
  // The retained records, oldest first, in kMaxLogs slots made with the
  // first record: keeping a record takes no allocation of its own.
  class recordRing {
   public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    recordSlot& operator[](std::size_t i) { return *slots_[(head_ + i) % kMaxLogs]; }
    const recordSlot& operator[](std::size_t i) const { return *slots_[(head_ + i) % kMaxLogs]; }
    // Appends s; when the ring is full, its oldest record moves to dropped
    // first, for the caller to let go of.
    void push(recordSlot&& s, std::optional<recordSlot>& dropped);

   private:
    std::unique_ptr<std::optional<recordSlot>[]> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
  };

  // A held finish waiting for its time, in the monitor's clock. It also
  // carries what it settles of its tool's counters, so the pending entry of
  // a call whose record left the window can go at once: at tens of
  // thousands of calls a second, most held finishes are of such calls.
  struct heldEntry {
    std::int64_t due = 0;
    std::int64_t id = 0;
    ToolStats* stats = nullptr;  // null: no tool's counters to settle
    bool failed = false;
  };
  struct laterHeld {
    bool operator()(const heldEntry& a, const heldEntry& b) const {
      return a.due != b.due ? a.due > b.due : a.id > b.id;
    }
  };
  // Held finishes, earliest (due, id) first. They mostly come in the order
  // of their due times (a call's start plus the hold), so they queue at the
  // back of a list; one that comes out of that order waits in a heap beside
  // it. Tens of thousands wait at a time on a busy server.
  class heldQueueT {
   public:
    bool empty() const { return run_.empty() && heap_.empty(); }
    const heldEntry& top() const { return fromHeap() ? heap_.front() : run_.front(); }
    void push(const heldEntry& e);
    void pop();

   private:
    bool fromHeap() const { return run_.empty() || (!heap_.empty() && laterHeld{}(run_.front(), heap_.front())); }
    std::deque<heldEntry> run_;   // in order
    std::vector<heldEntry> heap_;  // the rest, a heap by laterHeld
  };

  void finishCall(std::int64_t id, bool failed, std::string text);
  void finishCallLocked(std::int64_t id, bool failed, std::string text);
  void attachHttpStatusLocked(std::int64_t id, std::int64_t status, std::int64_t bytes);
  void scheduleWakeLocked(std::int64_t due, std::int64_t now);
  void runHeld(std::uint64_t gen, std::int64_t wake_for);
  void finishDeferred(const heldEntry& e);
  // Settles the tool's counters of a call, from its record's slot (null
  // once the record has left the window) or else from pendingToolLogID.
  void finishToolCall(std::int64_t id, pendingFinish* slot, bool failed);
  static void settleTool(ToolStats& ts, bool failed);
  // Takes the text.
  static void applyFinish(CallLog& rec, bool failed, std::string& text);
  // With params_bound, takes *params_bound (when known) as the bound of
  // the parameters' size, and leaves there the bound it found.
  static void fitRecord(CallLog& rec, std::size_t* params_bound = nullptr);
  void recordWorkspaceCall(const CallLog& rec);
  void persist(const CallLog& rec);
  void flushStatsTask();
  void writeStatsLocked();
  recordSlot* findLocked(std::int64_t id);
  // The id of the oldest retained record (logs not empty).
  std::int64_t firstIDLocked() const { return nextID - static_cast<std::int64_t>(logs.size()) + 1; }
  // Moves the parameters of a record whose arena grew past its inline
  // block onto the default storage, and lets go of the arena.
  static void keepTight(CallLog& rec, pendingFinish& slot);

  Options opts_;

  mutable std::mutex mu;
  recordRing logs;            // ids contiguous; guarded by mu
  std::int64_t nextID = 0;    // the last id given out; guarded by mu
  std::int64_t totalCalls = 0;
  std::map<std::string, ToolStats, std::less<>> toolStats;
  // The counters of each call not finished yet whose record has left the
  // window; those of a retained record are in its pendingFinish, so a
  // quick call costs no table entry.
  std::unordered_map<std::int64_t, ToolStats*> pendingToolLogID;
  // The held finishes by due time. One timer task at a time serves the
  // earliest of them (and every other one due by then), so a burst of quick
  // calls costs one timer wake-up, not one per call.
  heldQueueT heldQueue;
  std::uint64_t wakeGen = 0;    // generation of the current wake-up task
  bool wakePending = false;     // a current wake-up task is scheduled
  std::int64_t wakeFor = 0;     // the due time it serves
  std::map<std::string, WorkspaceCallStats, std::less<>> workspaceStats;
  std::string sinkDir;
  std::string sinkDay;   // local date of the failed-call file in use
  std::string sinkFile;  // its path; empty while none is open
  bool statsDirty = false;           // counters changed since the last write
  bool statsFlushScheduled = false;  // a write is due within a second
  bool stopped = false;              // Stop has begun: no more held finishes

  // Declared last: destroyed (and its thread joined) before the state above.
  std::shared_ptr<Scheduler> scheduler_;
};

// The process monitor, created on first use and never destroyed. The serve
// command stops it (Stop) in its orderly shutdown; nothing of it runs at
// exit.
Monitor& Default();

// Test seam: the options the process monitor is created with, so a test
// binary can drive its clock and scheduler. Takes effect only before the
// first Default(); returns whether it did.
bool SetDefaultOptionsForTest(Monitor::Options opts);

// The error text as the failed-call log line shows it: white space trimmed,
// and past 300 characters (code points) the first 300 followed by "…".
std::string truncateErr(std::string_view s);

}  // namespace nuvra::monitor
