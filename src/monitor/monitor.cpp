#include "monitor/monitor.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/record.h"
#include "base/strings.h"
#include "logging/logging.h"
#include "base/redact.h"
#include "monitor/redact.h"

namespace nuvra::monitor {

namespace bj = boost::json;
namespace files = base::files;

std::string_view CallLog::json_name(std::string_view m) {
  if (m == "ID") return "id";
  if (m == "Timestamp") return "timestamp";
  if (m == "Tool") return "tool";
  if (m == "Params") return "params";
  if (m == "Status") return "status";
  if (m == "Result") return "result";
  if (m == "Error") return "error";
  if (m == "Duration") return "duration";
  return m;
}

bool CallLog::json_omitempty(std::string_view m) { return m == "Result" || m == "Error"; }

namespace {

std::string_view lowerName(std::string_view m) {
  if (m == "Total") return "total";
  if (m == "Pending") return "pending";
  if (m == "Success") return "success";
  if (m == "Error") return "error";
  if (m == "LastCallTime") return "lastCallTime";
  return m;
}

std::int64_t systemNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string localDay(std::int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// CutText in place, without copying a text that clearly fits.
void fitText(std::string& s, std::size_t max_encoded) {
  if (6 * s.size() + 2 <= max_encoded) return;
  s = CutText(s, max_encoded);
}

void loggerSink(const std::string& line) { logging::Log(logging::Level::Error, line); }

// Redacts and cuts what a caller hands the monitor before it is kept: both
// in one walk.
void sanitize(bj::object& params) { base::RedactSecrets(params, kMaxStoredString, CutString); }

std::size_t encodedSize(const bj::value& v) { return base::json::Write(v).size(); }

// At least the length of v's JSON text (a byte of a string takes at most six
// characters escaped, a number at most 32), or more than `limit` once the
// count passes it. Lets a record that is clearly small enough skip the
// writing that measures it exactly.
std::size_t encodedBound(const bj::value& v, std::size_t limit);

// The same for an object, taken as it is (a bj::value made of it would be a
// deep copy).
std::size_t encodedBound(const bj::object& o, std::size_t limit) {
  std::size_t n = 2;
  for (const auto& kv : o) {
    n += 4 + 6 * kv.key().size() + encodedBound(kv.value(), limit);
    if (n > limit) return n;
  }
  return n;
}

std::size_t encodedBound(const bj::value& v, std::size_t limit) {
  switch (v.kind()) {
    case bj::kind::string:
      return 2 + 6 * v.get_string().size();
    case bj::kind::array: {
      std::size_t n = 2;
      for (const auto& e : v.get_array()) {
        n += 1 + encodedBound(e, limit);
        if (n > limit) return n;
      }
      return n;
    }
    case bj::kind::object:
      return encodedBound(v.get_object(), limit);
    default:
      return 32;
  }
}

std::string cutMarker(std::size_t n) { return fmt::format("…[cut: {} bytes]", n); }

// Replaces the largest of `values` by a cut marker, largest first, until
// `total` is at most `limit`.
void cutLargest(std::vector<bj::value*> values, std::size_t& total, std::size_t limit) {
  std::vector<std::pair<std::size_t, bj::value*>> sized;
  sized.reserve(values.size());
  for (bj::value* v : values) sized.emplace_back(encodedSize(*v), v);
  std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [size, v] : sized) {
    if (total <= limit) return;
    std::string marker = cutMarker(size);
    const std::size_t marker_size = base::json::QuoteString(marker).size();
    if (size <= marker_size) return;  // the rest are smaller still
    *v = bj::string(marker);
    total -= size - marker_size;
  }
}

// Room a pending record keeps for its finish: the result or error text with
// its key, and the duration's digits.
constexpr std::size_t kFinishReserve = kMaxStoredString + 32;

}  // namespace

std::string_view ToolStats::json_name(std::string_view m) { return lowerName(m); }
std::string_view WorkspaceCallStats::json_name(std::string_view m) { return lowerName(m); }
std::string_view Summary::json_name(std::string_view m) { return lowerName(m); }

bj::value ToJSON(const CallLog& log) {
  bj::value v = base::json::Encode(log);
  auto& o = v.get_object();
  o["params"] = base::json::SortedKeys(o["params"]);
  return v;
}

void Monitor::fitRecord(CallLog& rec, std::size_t* params_bound) {
  fitText(rec.Tool, kMaxStoredString);
  fitText(rec.Result, kMaxStoredString);
  fitText(rec.Error, kMaxStoredString);
  const std::size_t limit = kMaxRecordBytes - (rec.Status == kPending ? kFinishReserve : 0);
  // The member names, the numbers and the punctuation take less than this.
  constexpr std::size_t kRecordFrame = 256;
  const std::size_t texts = 6 * (rec.Tool.size() + rec.Status.size() + rec.Result.size() + rec.Error.size());
  // A bound kept from before is at least the one the parameters have now
  // (see attachHttpStatusLocked): when it fits, theirs does. Measured
  // afresh only when it does not.
  if (params_bound && *params_bound != 0 && kRecordFrame + texts + *params_bound <= limit) return;
  const std::size_t bound = encodedBound(rec.Params, limit);
  if (params_bound) *params_bound = 0;
  if (kRecordFrame + texts + bound <= limit) {
    // Not cut short by the limit: the whole bound.
    if (params_bound) *params_bound = bound;
    return;
  }
  std::size_t total = encodedSize(base::json::Encode(rec));
  if (total <= limit) return;
  if (bj::value* args = rec.Params.if_contains("arguments"); args && args->is_object()) {
    std::vector<bj::value*> members;
    for (auto& kv : args->get_object()) members.push_back(&kv.value());
    cutLargest(std::move(members), total, limit);
  }
  if (total > limit) {
    std::vector<bj::value*> members;
    for (auto& kv : rec.Params) members.push_back(&kv.value());
    cutLargest(std::move(members), total, limit);
  }
  if (total > limit) {
    // Too many keys to fit even as markers.
    const std::size_t size = encodedSize(rec.Params);
    rec.Params = bj::object{{"cut", cutMarker(size)}};
  }
}

std::string truncateErr(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  if (base::RuneCount(t) <= 300) return std::string(t);
  return std::string(base::CutRunes(t, 300)) + "…";
}

Monitor::Monitor() : Monitor(Options{}) {}

Monitor::Monitor(Options opts) : opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = systemNow;
  if (!opts_.day) opts_.day = localDay;
  if (!opts_.log) opts_.log = loggerSink;
  scheduler_ = opts_.scheduler ? opts_.scheduler : std::shared_ptr<Scheduler>(NewTimerThread());
  opts_.scheduler.reset();
}

Monitor::~Monitor() {
  // Timer tasks refer to this monitor: stop the timer first (when it is ours),
  // then keep what the counters have gathered.
  scheduler_.reset();
  Flush();
}

Monitor::recordSlot* Monitor::findLocked(std::int64_t id) {
  // Ids of the retained records are contiguous, so the position follows
  // from the id.
  // The newest has the last id given out; the oldest's follows from the
  // count, so the cold record at the front is not read for it.
  if (logs.empty() || id < firstIDLocked() || id > nextID) return nullptr;
  recordSlot& s = logs[static_cast<std::size_t>(id - firstIDLocked())];
  return s.rec.ID == id ? &s : nullptr;
}

void Monitor::recordRing::push(recordSlot&& s, std::optional<recordSlot>& dropped) {
  if (!slots_) slots_ = std::make_unique<std::optional<recordSlot>[]>(kMaxLogs);
  if (size_ < kMaxLogs) {
    slots_[(head_ + size_) % kMaxLogs].emplace(std::move(s));
    ++size_;
    return;
  }
  // Moved by construction, so the parameters stay on their arena; the slot
  // is made afresh for the same reason.
  std::optional<recordSlot>& oldest = slots_[head_];
  dropped.emplace(std::move(*oldest));
  oldest.reset();
  oldest.emplace(std::move(s));
  head_ = (head_ + 1) % kMaxLogs;
}

std::int64_t Monitor::StartCall(std::string label, bj::object params, std::string tool_key) {
  return StartCall(std::move(label), std::move(params), std::move(tool_key), nullptr);
}

void Monitor::keepTight(CallLog& rec, pendingFinish& slot) {
  if (!slot.arena || slot.arena->inlineOnly()) return;
  // Past its inline block an arena holds blocks with room to spare, and
  // whatever redaction and cuts replaced: a large record goes to the
  // default storage, as records without an arena are kept.
  bj::object copy(rec.Params, bj::storage_ptr());
  // Constructed, not assigned: assigning across storages would copy again.
  std::destroy_at(&rec.Params);
  std::construct_at(&rec.Params, std::move(copy));
  slot.arena.reset();
}

std::int64_t Monitor::StartCall(std::string label, bj::object params, std::string tool_key,
                                std::unique_ptr<RecordArena> arena) {
  if (arena && params.storage().get() != arena.get()) arena.reset();
  sanitize(params);
  // Fitted before the lock, with the widest id and time it can get. The
  // parameters are moved in, so they stay on their storage.
  CallLog rec{.ID = std::numeric_limits<std::int64_t>::min(),
              .Timestamp = std::numeric_limits<std::int64_t>::min(),
              .Tool = std::move(label),
              .Params = std::move(params),
              .Status = std::string(kPending),
              .Result = {},
              .Error = {},
              .Duration = 0};
  recordSlot slot{.fin = {}, .rec = std::move(rec)};
  fitRecord(slot.rec, &slot.fin.paramsBound);
  slot.fin.arena = std::move(arena);
  keepTight(slot.rec, slot.fin);
  fitText(tool_key, kMaxToolKeyBytes);
  // Released after the lock: freeing a record is not cheap.
  std::optional<recordSlot> dropped;
  std::lock_guard lock(mu);
  const std::int64_t id = ++nextID;
  const std::int64_t now = opts_.now();
  slot.rec.ID = id;
  slot.rec.Timestamp = now;
  ++totalCalls;
  if (!tool_key.empty()) {
    auto it = toolStats.find(std::string_view(tool_key));
    if (it == toolStats.end()) it = toolStats.emplace(tool_key, ToolStats{}).first;
    ToolStats& ts = it->second;
    ++ts.Total;
    ++ts.Pending;
    ts.LastCallTime = now;
    slot.fin.stats = &ts;
  }
  logs.push(std::move(slot), dropped);
  if (dropped) {
    // A finish it holds has nothing left to change but the tool's counters,
    // and its queue entry carries them; a call still running keeps them for
    // its finish to settle.
    if (!dropped->fin.held && dropped->fin.stats != nullptr)
      pendingToolLogID.emplace(dropped->rec.ID, dropped->fin.stats);
  }
  return id;
}

void Monitor::CompleteCall(std::int64_t id, std::string result) {
  fitText(result, kMaxStoredString);
  finishCall(id, false, std::move(result));
}

void Monitor::FailCall(std::int64_t id, std::string error) {
  fitText(error, kMaxStoredString);
  finishCall(id, true, std::move(error));
}

void Monitor::applyFinish(CallLog& rec, bool failed, std::string& text) {
  if (failed) {
    rec.Status = kError;
    rec.Error = std::move(text);
  } else {
    rec.Status = kSuccess;
    rec.Result = std::move(text);
  }
}

void Monitor::finishCall(std::int64_t id, bool failed, std::string text) {
  std::lock_guard lock(mu);
  finishCallLocked(id, failed, std::move(text));
}

void Monitor::finishCallLocked(std::int64_t id, bool failed, std::string text) {
  recordSlot* slot = findLocked(id);
  if (slot == nullptr) {
    // The record left the window; only the tool's counters remain to settle.
    // A finish held for them took the call's entry along, so this one, being
    // later, finds none and changes nothing.
    finishToolCall(id, nullptr, failed);
    return;
  }
  CallLog* rec = &slot->rec;
  pendingFinish& f = slot->fin;
  if (f.held || rec->Status != kPending) return;
  rec->Duration = opts_.now() - rec->Timestamp;
  // After Stop there is no timer to hold a finish for: apply it now.
  if (rec->Duration < kHoldMillis && !stopped) {
    const std::int64_t now = rec->Timestamp + rec->Duration;
    const std::int64_t due = now + std::clamp<std::int64_t>(kHoldMillis - rec->Duration, 0, kHoldMillis);
    f.held = true;
    f.failed = failed;
    f.text = std::move(text);
    heldQueue.push(heldEntry{due, id, f.stats, failed});
    if (!wakePending || due < wakeFor) scheduleWakeLocked(due, now);
    return;
  }
  applyFinish(*rec, failed, text);
  finishToolCall(id, &f, failed);
  recordWorkspaceCall(*rec);
  persist(*rec);
}

void Monitor::heldQueueT::push(const heldEntry& e) {
  if (run_.empty() || laterHeld{}(e, run_.back())) {
    run_.push_back(e);
    return;
  }
  heap_.push_back(e);
  std::push_heap(heap_.begin(), heap_.end(), laterHeld{});
}

void Monitor::heldQueueT::pop() {
  if (!fromHeap()) {
    run_.pop_front();
    return;
  }
  std::pop_heap(heap_.begin(), heap_.end(), laterHeld{});
  heap_.pop_back();
}

void Monitor::scheduleWakeLocked(std::int64_t due, std::int64_t now) {
  wakePending = true;
  wakeFor = due;
  const std::uint64_t gen = ++wakeGen;
  // Never more than the hold itself: after the wall clock steps back, held
  // finishes still run within 3.5 s.
  const auto wait = std::clamp<std::int64_t>(due - now, 0, kHoldMillis);
  scheduler_->After(std::chrono::milliseconds(wait), "monitor-finish",
                    [this, gen, due] { runHeld(gen, due); });
}

void Monitor::runHeld(std::uint64_t gen, std::int64_t wake_for) {
  std::lock_guard lock(mu);
  const std::int64_t now = opts_.now();
  // The task's own wait is over, so what it was scheduled for is due even if
  // the wall clock says otherwise.
  const std::int64_t horizon = std::max(now, wake_for);
  while (!heldQueue.empty() && heldQueue.top().due <= horizon) {
    const heldEntry e = heldQueue.top();
    heldQueue.pop();
    finishDeferred(e);
  }
  // Only the current wake-up task arranges the next one; one that an earlier
  // due time superseded just ran what was due.
  if (gen != wakeGen) return;
  wakePending = false;
  if (!heldQueue.empty()) scheduleWakeLocked(heldQueue.top().due, now);
}

// The caller holds mu.
void Monitor::finishDeferred(const heldEntry& e) {
  const std::int64_t id = e.id;
  recordSlot* slot = findLocked(id);
  if (slot == nullptr) {
    // The record left the window meanwhile, and with it the call's pending
    // entry: its tool's counters still settle, from the entry here.
    if (e.stats) settleTool(*e.stats, e.failed);
    return;
  }
  CallLog* rec = &slot->rec;
  pendingFinish& f = slot->fin;
  if (!f.held) return;
  f.held = false;
  const bool failed = f.failed;
  std::string text = std::move(f.text);
  const bool changed = rec->Status == kPending;
  if (changed) applyFinish(*rec, failed, text);
  finishToolCall(id, &f, failed);
  if (changed) {
    recordWorkspaceCall(*rec);
    persist(*rec);
  }
}

void Monitor::finishToolCall(std::int64_t id, pendingFinish* slot, bool failed) {
  if (slot != nullptr) {
    if (slot->stats == nullptr) return;
    ToolStats& ts = *slot->stats;
    slot->stats = nullptr;
    settleTool(ts, failed);
    return;
  }
  auto it = pendingToolLogID.find(id);
  if (it == pendingToolLogID.end()) return;
  ToolStats& ts = *it->second;
  pendingToolLogID.erase(it);
  settleTool(ts, failed);
}

void Monitor::settleTool(ToolStats& ts, bool failed) {
  if (ts.Pending > 0) --ts.Pending;
  if (failed) {
    ++ts.Error;
  } else {
    ++ts.Success;
  }
}

void Monitor::recordWorkspaceCall(const CallLog& rec) {
  const bj::value* ws = rec.Params.if_contains("workspaceId");
  if (ws == nullptr || !ws->is_string() || ws->get_string().empty()) return;
  const std::string_view ws_id(ws->get_string().data(), ws->get_string().size());
  auto it = workspaceStats.find(ws_id);
  if (it == workspaceStats.end()) it = workspaceStats.emplace(std::string(ws_id), WorkspaceCallStats{}).first;
  WorkspaceCallStats& st = it->second;
  ++st.Total;
  if (rec.Status == kSuccess) ++st.Success;
  if (rec.Status == kError) ++st.Error;
  st.LastCallTime = rec.Timestamp;
  if (sinkDir.empty()) return;
  // One rewrite per finished call would cap the call rate and, done in
  // place, lose the whole history on a crash mid-write: gather the changes
  // and write the table atomically about once a second.
  statsDirty = true;
  if (!statsFlushScheduled) {
    statsFlushScheduled = true;
    scheduler_->After(std::chrono::milliseconds(1000), "monitor-stats", [this] { flushStatsTask(); });
  }
}

void Monitor::flushStatsTask() {
  std::lock_guard lock(mu);
  statsFlushScheduled = false;
  writeStatsLocked();
}

void Monitor::Flush() {
  std::lock_guard lock(mu);
  writeStatsLocked();
}

void Monitor::Stop() {
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
  }
  // Without the lock: a timer task running now needs it to end.
  scheduler_->Stop();
  std::lock_guard lock(mu);
  while (!heldQueue.empty()) {
    const heldEntry e = heldQueue.top();
    heldQueue.pop();
    finishDeferred(e);
  }
  wakePending = false;
  statsFlushScheduled = false;
  writeStatsLocked();
  sinkDir.clear();
  sinkFile.clear();
  sinkDay.clear();
}

void Monitor::writeStatsLocked() {
  if (!statsDirty || sinkDir.empty()) return;
  if (!files::MkdirAll(sinkDir, 0755)) return;
  const std::string text = base::json::Write(base::json::Encode(workspaceStats));
  files::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.temp_prefix = ".workspace-call-stats-";
  if (files::WriteAtomic(sinkDir + "/workspace-call-stats.json", text, opts)) statsDirty = false;
}

void Monitor::persist(const CallLog& rec) {
  if (rec.Status != kError || sinkDir.empty()) return;
  const std::string day = opts_.day(opts_.now());
  bool opened = false;
  if (sinkFile.empty() || sinkDay != day) {
    sinkFile.clear();
    sinkDay.clear();
    if (files::MkdirAll(sinkDir, 0755)) {
      sinkFile = sinkDir + "/calls-" + day + ".jsonl";
      sinkDay = day;
      opened = true;
    }
  }
  if (!sinkFile.empty()) {
    const std::string line = base::json::Write(ToJSON(rec)) + "\n";
    // The file holds call arguments: readable by the user only.
    if (files::AppendFile(sinkFile, line, 0600)) {
      if (opened) (void)files::Chmod(sinkFile, 0600);  // a file left by an older run
    } else if (opened) {
      sinkFile.clear();  // not open after all; the next failed call tries again
      sinkDay.clear();
    }
  }
  opts_.log(fmt::format("[call] #{} {} failed in {}ms: {}", rec.ID, rec.Tool, rec.Duration, truncateErr(rec.Error)));
}

void Monitor::AttachMeta(std::int64_t id, bj::object meta) {
  sanitize(meta);
  // The kept bound grows by what each member adds (one that replaces a
  // value only adds less), so it stays one; a sum past the limit is
  // measured afresh.
  const std::size_t added = encodedBound(meta, kMaxRecordBytes);
  std::lock_guard lock(mu);
  recordSlot* slot = findLocked(id);
  if (slot == nullptr) return;
  CallLog& rec = slot->rec;
  for (auto& kv : meta) rec.Params[kv.key()] = std::move(kv.value());
  if (slot->fin.paramsBound != 0) slot->fin.paramsBound += added;
  fitRecord(rec, &slot->fin.paramsBound);
  keepTight(rec, slot->fin);
}

void Monitor::AttachHttpStatus(std::int64_t id, std::int64_t status, std::int64_t bytes) {
  std::lock_guard lock(mu);
  attachHttpStatusLocked(id, status, bytes);
}

void Monitor::FinishHttp(std::int64_t id, std::int64_t status, std::int64_t bytes) {
  // "HTTP <status>", without the formatter: every request ends here.
  char buf[32] = "HTTP ";
  const auto end = std::to_chars(buf + 5, buf + sizeof buf, status).ptr;
  std::string text(buf, end);
  std::lock_guard lock(mu);
  attachHttpStatusLocked(id, status, bytes);
  finishCallLocked(id, status >= 400, std::move(text));
}

void Monitor::attachHttpStatusLocked(std::int64_t id, std::int64_t status, std::int64_t bytes) {
  // Numbers under keys that are no secret: nothing to redact or cut.
  recordSlot* slot = findLocked(id);
  if (slot == nullptr) return;
  CallLog& rec = slot->rec;
  rec.Params["httpStatus"] = status;
  rec.Params["respBytes"] = bytes;
  pendingFinish& fin = slot->fin;
  // Each member adds at most its key and a number to the bound (less when
  // it replaces one), so the bound kept stays one.
  if (fin.paramsBound != 0) fin.paramsBound += 2 * (4 + 32) + 6 * (sizeof "httpStatus" - 1 + sizeof "respBytes" - 1);
  fitRecord(rec, &fin.paramsBound);
  keepTight(rec, fin);
}

void Monitor::EnableErrorSink(std::string folder) {
  std::lock_guard lock(mu);
  sinkDir = std::move(folder);
  if (sinkDir.empty()) return;
  auto text = files::ReadFile(sinkDir + "/workspace-call-stats.json");
  if (!text) return;
  auto value = base::json::Parse(*text);
  if (!value || !value->is_object()) return;
  auto table = base::json::Decode<std::map<std::string, WorkspaceCallStats>>(*value);
  if (!table) return;
  workspaceStats = {table->begin(), table->end()};
  statsDirty = false;
}

std::vector<CallLog> Monitor::GetLogs() const { return GetRecentLogs(0); }

std::vector<CallLog> Monitor::GetRecentLogs(int n) const {
  std::lock_guard lock(mu);
  std::size_t from = 0;
  if (n > 0 && static_cast<std::size_t>(n) < logs.size()) from = logs.size() - static_cast<std::size_t>(n);
  std::vector<CallLog> out;
  out.reserve(logs.size() - from);
  for (std::size_t i = from; i < logs.size(); ++i) {
    // The copy's parameters on the default storage: the record's arena goes
    // with the record.
    const CallLog& r = logs[i].rec;
    out.push_back(CallLog{r.ID, r.Timestamp, r.Tool, bj::object(r.Params, bj::storage_ptr()), r.Status, r.Result,
                          r.Error, r.Duration});
  }
  return out;
}

std::pair<std::int64_t, std::map<std::string, ToolStats>> Monitor::GetToolCallStats() const {
  std::lock_guard lock(mu);
  std::int64_t total = 0;
  for (const auto& [_, st] : toolStats) total += st.Total;
  return {total, {toolStats.begin(), toolStats.end()}};
}

Summary Monitor::GetSummary() const {
  std::lock_guard lock(mu);
  Summary s;
  s.Total = totalCalls;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    const CallLog& rec = logs[i].rec;
    if (rec.Status == kSuccess) ++s.Success;
    else if (rec.Status == kError) ++s.Error;
    else if (rec.Status == kPending) ++s.Pending;
  }
  return s;
}

std::map<std::string, WorkspaceCallStats> Monitor::WorkspaceCallStatsSnapshot() const {
  std::lock_guard lock(mu);
  return {workspaceStats.begin(), workspaceStats.end()};
}

namespace {
Monitor::Options& defaultOptions() {
  static Monitor::Options o;
  return o;
}
std::atomic<bool> g_default_made{false};
}  // namespace

bool SetDefaultOptionsForTest(Monitor::Options opts) {
  if (g_default_made.load()) return false;
  defaultOptions() = std::move(opts);
  return true;
}

Monitor& Default() {
  // Never destroyed: late callers (a tool still running past the shutdown
  // grace) may reach it while the process exits. Its timer and files are
  // already let go of by then (Stop).
  static Monitor* m = [] {
    g_default_made = true;
    return new Monitor(std::move(defaultOptions()));
  }();
  return *m;
}

}  // namespace nuvra::monitor
