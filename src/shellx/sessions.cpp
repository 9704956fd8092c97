/*
 * Runs shell commands as sessions that outlive the call that started them. Start admits a session
 * under opts_.max, evicting the oldest finished ones, and launches the process with standard
 * output and standard error both feeding the session's Ring. A pump thread copies queued input to
 * standard input, and a waiter thread records the final status. Output, SendInput, Cancel and Get
 * look sessions up by id. Close cancels whatever is running, and the reaper drops finished
 * sessions after opts_.ttl. Where both locks are taken, the manager's mu_ is taken before a
 * session's mu.
 */
#include "shellx/sessions.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/hash.h"
#include "base/strings.h"
#include "crash/crash.h"
#include "shellx/ring.h"
#include "shellx/shell_choice.h"

namespace nuvra::shellx {

namespace {

// Page size Output uses when the caller asks for zero or fewer bytes.
constexpr int kDefaultPage = 32768;
// At most this many chunks wait at once; TryPush refuses the ninth, so SendInput reports a full
// queue instead of blocking.
constexpr std::size_t kInputChunks = 8;

// Returned by get for any id not in the table, including ids already evicted by Start or removed
// by ReapOnce.
base::Error UnknownID() {
  return base::Errorf(
      "COMMAND_NOT_ACCESSIBLE: command_id is unknown, expired, or belongs to another command-owner scope");
}
base::Error ShuttingDown() { return base::Errorf("session manager is shutting down"); }

int64_t UnixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Input chunks on their way to the process's standard input. Putting one in
// never blocks; the pump takes them out in order.
class InputQueue {
 public:
  // Returns false when closed or when 8 chunks already wait; the notify wakes a pump blocked in
  // Pop.
  bool TryPush(std::string chunk) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || chunks_.size() >= kInputChunks) return false;
    chunks_.push_back(std::move(chunk));
    cv_.notify_one();
    return true;
  }
  // Chunks queued before Close are still handed out by Pop; nullopt comes only after they are
  // drained.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // The next chunk; nullopt once closed and empty.
  std::optional<std::string> Pop() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !chunks_.empty(); });
    if (chunks_.empty()) return std::nullopt;
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  bool closed_ = false;
};

}  // namespace

// Shared by the manager's table and the waiter thread. id, command, cwd, startedAt and process are
// set in Start before the session is published and are only read afterwards.
struct Session {
  std::string id;
  std::string command;
  std::string cwd;
  std::mutex mu;
  std::shared_ptr<execution::ProcessHandle> process;
  std::shared_ptr<InputQueue> stdin;  // guarded by mu; null once closed
  std::shared_ptr<Ring> ring = std::make_shared<Ring>();
  std::string status = "running";     // guarded by mu
  int exitCode = 0;                   // guarded by mu
  std::chrono::system_clock::time_point startedAt;
  std::optional<std::chrono::system_clock::time_point> finishedAt;  // guarded by mu
  bool cancelReq = false;             // guarded by mu
  std::string cancelStatus;           // guarded by mu
  bool ended = false;                 // guarded by mu; waitCh
  std::condition_variable ended_cv;

  // Waits until the process has ended or `d` has passed; true when ended.
  bool WaitEnded(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu);
    return ended_cv.wait_for(lock, d, [&] { return ended; });
  }
};

namespace {

// Every write goes into the session's ring and counts as written in full.
// It holds the ring alone, so the copy threads never keep a session (and
// its process handle) alive.
execution::ByteWriter sessionWriter(std::shared_ptr<Ring> ring) {
  // The two streams share one ring, so their bytes interleave in the order the writes arrive.
  return [ring = std::move(ring)](std::string_view data) { ring->Write(data); };
}

// Writes chunks in queue order until the queue is closed and drained, then closes standard input
// so the process sees end of input.
void stdinPump(const std::shared_ptr<InputQueue>& queue,
               const std::shared_ptr<execution::ProcessHandle>& process) {
  while (auto chunk = queue->Pop()) {
    (void)process->WriteStdin(*chunk);  // a process that stopped reading is no error
  }
  process->CloseStdin();
}

// Runs on its own thread. Closing the queue under s->mu ends the pump, and SendInput, which checks
// stdin under the same lock, cannot push after that.
void waiter(const std::shared_ptr<Session>& s, const std::function<std::chrono::system_clock::time_point()>& now) {
  // Returns once the process has ended and both output copies are done, so
  // every byte is in the ring before the status leaves "running".
  const execution::ProcessResult result = s->process->Wait();
  std::lock_guard<std::mutex> lock(s->mu);
  if (s->stdin) {
    s->stdin->Close();
    s->stdin.reset();
  }
  const int code = result.ExitCode;
  // Cancel sets cancelReq and cancelStatus ("cancelled" or "killed") before it terminates; without
  // a cancel, exit code 0 means completed and any other code means failed.
  if (s->cancelReq) {
    s->status = s->cancelStatus.empty() ? "cancelled" : s->cancelStatus;
    s->exitCode = code;
  } else {
    s->status = code == 0 ? "completed" : "failed";
    s->exitCode = code;
  }
  // Stamped with the same clock as Manager::Now when one is injected, so ReapOnce's ttl check
  // compares like with like.
  s->finishedAt = now();
  s->ended = true;
  s->ended_cv.notify_all();
}

}  // namespace

// Six random bytes hex-encoded: "cmd_" followed by 12 hex digits.
std::string newSessionID() { return "cmd_" + base::HexEncode(base::RandomBytes(6)); }

// 0 means 10000; anything else is clamped to 100..120000, so 50 gives 100, 500000 gives 120000,
// and -5 gives 100.
int WaitMs(int ms) {
  if (ms == 0) return 10000;
  return std::clamp(ms, 100, 120000);
}

int Wait(int ms) {
  const int d = WaitMs(ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(d));
  return d;
}

namespace {
ManagerOptions WithDefaults(ManagerOptions opts) {
  if (!opts.executor) opts.executor = std::make_shared<execution::LocalExecutor>();
  return opts;
}
}  // namespace

Manager::Manager(ManagerOptions opts) : opts_(WithDefaults(std::move(opts))) {}

// A manager that goes away leaves no process of its sessions running.
Manager::~Manager() { Close(); }

std::chrono::system_clock::time_point Manager::Now() const {
  return opts_.now ? opts_.now() : std::chrono::system_clock::now();
}

// DurationMs runs to finishedAt once set, else to Now(): started at 1000 ms and read at 3500 ms
// while running, it gives 2500.
Status Manager::snapshot(Session& s) const {
  std::lock_guard<std::mutex> lock(s.mu);
  Status st;
  st.ID = s.id;
  st.Command = s.command;
  st.Cwd = s.cwd;
  st.Status = s.status;
  st.ExitCode = s.exitCode;
  st.StartedAt = UnixMs(s.startedAt);
  const auto end = s.finishedAt ? *s.finishedAt : Now();
  st.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(end - s.startedAt).count();
  return st;
}

base::Result<std::shared_ptr<Session>> Manager::get(std::string_view id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::unexpected(UnknownID());
  return it->second;
}

// Caller holds mu_. Keeps order_ in step with sessions_. It does not stop the process; both
// callers pick only sessions whose status is no longer "running".
void Manager::removeSessionLocked(const std::string& id) {
  sessions_.erase(id);
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
}

base::Result<Status> Manager::Start(std::string_view command, std::string_view cwd, int wait_ms) {
  if (base::IsBlank(command)) return std::unexpected(base::Errorf("command must not be empty"));
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_) return std::unexpected(ShuttingDown());
    // Sessions in the table plus starts in flight count against max. With max 4, three sessions
    // and one start in flight, the oldest non-running session in start order is evicted first.
    while (static_cast<int>(sessions_.size()) + starting_ >= opts_.max) {
      auto victim = std::find_if(order_.begin(), order_.end(), [&](const std::string& id) {
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return false;
        std::lock_guard<std::mutex> slock(it->second->mu);
        return it->second->status != "running";
      });
      // Nothing left to evict: every remaining session is running.
      if (victim == order_.end()) {
        int running = 0;
        for (const auto& [id, s] : sessions_) {
          std::lock_guard<std::mutex> slock(s->mu);
          if (s->status == "running") ++running;
        }
        return std::unexpected(base::Errorf(
            "session limit reached ({} running, {} starting); cancel or collect finished sessions first",
            running, starting_));
      }
      removeSessionLocked(std::string(*victim));
    }
    // Reserves a place; it is given back by unadmit, at the closed_ check below, or when the
    // session enters the table.
    ++starting_;
  }
  auto unadmit = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    --starting_;
  };

  const auto [shell, args] = resolveShellFor(command);
  auto s = std::make_shared<Session>();
  s->id = newSessionID();
  s->command = std::string(command);
  s->cwd = std::string(cwd);
  s->startedAt = Now();

  execution::ProcessSpec spec;
  spec.Command = std::string(command);
  spec.Shell = shell;
  spec.Args = args;
  spec.Dir = std::string(cwd);
  spec.Stdout = sessionWriter(s->ring);
  spec.Stderr = sessionWriter(s->ring);
  auto handle = opts_.executor->Start(base::Context::Background(), spec);
  if (!handle) {
    unadmit();
    return std::unexpected(base::Wrap(handle.error(), "start"));
  }
  s->process = std::move(*handle);
  // Kills the fresh process and waits for it, so a manager closed mid-start leaves nothing
  // running.
  auto abandon = [&] {
    (void)s->process->Terminate(execution::kForced);
    (void)s->process->Wait();
    return std::unexpected(ShuttingDown());
  };
  // The place stays counted as starting until the session is in the table,
  // so concurrent starts never hold more than max places together.
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Close ran after admission; this session is not in the table, so Close could not see it.
    if (closed_) {
      --starting_;
      lock.unlock();
      return abandon();
    }
  }

  // The queue is in place before the pump starts, and the pump holds its own references to queue
  // and process.
  auto queue = std::make_shared<InputQueue>();
  {
    std::lock_guard<std::mutex> slock(s->mu);
    s->stdin = queue;
  }
  crash::SpawnGuarded("shell-stdin-pump", [queue, process = s->process] { stdinPump(queue, process); });

  {
    std::unique_lock<std::mutex> lock(mu_);
    --starting_;
    // Close may have run while the pump was spawned. Closing the queue lets the pump exit and
    // close standard input before the process is killed.
    if (closed_) {
      lock.unlock();
      queue->Close();
      return abandon();
    }
    sessions_.emplace(s->id, s);
    order_.push_back(s->id);
  }

  crash::SpawnGuarded("shell-wait", [s, now = opts_.now] {
    waiter(s, now ? now : [] { return std::chrono::system_clock::now(); });
  });

  // The wait's result is not used; the snapshot shows whatever status the session has by then.
  if (wait_ms > 0) s->WaitEnded(std::chrono::milliseconds(wait_ms));
  return snapshot(*s);
}

base::Result<OutputPage> Manager::Output(std::string_view id, int64_t offset, int max_bytes) {
  auto s = get(id);
  if (!s) return std::unexpected(s.error());
  if (max_bytes <= 0) max_bytes = kDefaultPage;
  // Capped at the ring's size, since no read can return more than the ring holds.
  if (max_bytes > static_cast<int>(kRingLimit)) max_bytes = static_cast<int>(kRingLimit);
  bool running;
  {
    std::lock_guard<std::mutex> slock((*s)->mu);
    // Taken from ended rather than status, so it turns false only after the waiter has run, by
    // which time every output byte is in the ring.
    running = !(*s)->ended;
  }
  // While the process runs, a character whose last bytes are still on
  // their way is left for the next page.
  RingChunk chunk = (*s)->ring->Read(offset, max_bytes, running);
  OutputPage page;
  // A character of another charset cut by the page is left for the next
  // one when its rest has come or may still come.
  std::size_t held = 0;
  // Holding back is asked for only while more bytes exist or may still come; on the final page a
  // cut character is decoded as it stands.
  page.Text = PageText(chunk.Bytes, chunk.HasMore || running ? &held : nullptr);
  // Steps back over the held bytes so the next read starts at the cut character: Next 1000 with
  // held 1 gives 999, and HasMore stays true.
  page.NextOffset = chunk.Next - static_cast<int64_t>(held);
  page.HasMore = chunk.HasMore || held > 0;
  page.Lost = chunk.Lost;
  page.Status = snapshot(**s);
  return page;
}

base::Status Manager::SendInput(std::string_view id, std::string_view input, bool append_newline) {
  auto s = get(id);
  if (!s) return std::unexpected(s.error());
  std::string chunk(input);
  // An empty input with append_newline becomes "\n"; input that already ends in '\n' gets no
  // second one.
  if (append_newline && (chunk.empty() || chunk.back() != '\n')) chunk += '\n';
  // The session lock is held across TryPush, so the waiter cannot close and reset stdin between
  // the check and the push.
  std::lock_guard<std::mutex> slock((*s)->mu);
  if ((*s)->status == "running" && (*s)->stdin) {
    if (!(*s)->stdin->TryPush(std::move(chunk))) {
      return std::unexpected(base::Errorf(
          "COMMAND_INPUT_QUEUE_FULL: command {} input queue is full; retry after the process consumes input",
          (*s)->id));
    }
    return base::Ok();
  }
  return std::unexpected(base::Errorf("COMMAND_NOT_RUNNING: command {} is not running (status={})", (*s)->id,
                                      (*s)->status));
}

base::Result<Status> Manager::Cancel(std::string_view id, int wait_ms, bool force) {
  auto found = get(id);
  if (!found) return std::unexpected(found.error());
  Session& s = **found;
  bool running;
  {
    std::lock_guard<std::mutex> slock(s.mu);
    running = s.status == "running";
    if (running) {
      // Set before any termination, so the waiter records a cancel instead of "failed".
      s.cancelReq = true;
      s.cancelStatus = "cancelled";
    }
  }
  if (!running) return snapshot(s);

  // Its error is returned only when the process is still running and force is off.
  auto soft = s.process->Terminate(execution::kGraceful);
  if (wait_ms > 0) s.WaitEnded(std::chrono::milliseconds(wait_ms));
  Status st = snapshot(s);
  if (st.Status != "running") return st;
  if (!force) {
    if (!soft) {
      return std::unexpected(
          base::Wrap(soft.error(), "failed to request graceful termination for command {}", s.id));
    }
    return st;
  }
  {
    std::lock_guard<std::mutex> slock(s.mu);
    // Set before the forced termination so the waiter records "killed".
    s.cancelStatus = "killed";
  }
  auto hard = s.process->Terminate(execution::kForced);
  if (s.WaitEnded(opts_.force_wait)) return snapshot(s);
  if (!hard) {
    return std::unexpected(base::Errorf(
        "failed to force-terminate command {}: {} (process remained running after 3 seconds)", s.id,
        hard.error().message()));
  }
  return std::unexpected(
      base::Errorf("failed to stop command {} within 3 seconds after force termination", s.id));
}

base::Result<Status> Manager::Get(std::string_view id) {
  auto s = get(id);
  if (!s) return std::unexpected(s.error());
  return snapshot(**s);
}

// Sets closed_ and stop_, wakes the reaper, and collects running ids under mu_. Cancel runs after
// mu_ is released, because it takes mu_ itself through get. Sessions stay in the table, and a
// second call returns at once.
void Manager::Close() {
  std::vector<std::string> running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    stop_ = true;
    stop_cv_.notify_all();
    for (const auto& id : order_) {
      auto& s = sessions_.at(id);
      std::lock_guard<std::mutex> slock(s->mu);
      if (s->status == "running") running.push_back(id);
    }
  }
  for (const auto& id : running) (void)Cancel(id, 0, true);
}

bool Manager::Closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

// Returns false once closed, which ends reapLoop. Removes non-running sessions whose finishedAt is
// more than opts_.ttl before Now().
bool Manager::ReapOnce() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  const auto now = Now();
  std::vector<std::string> old;
  for (const auto& [id, s] : sessions_) {
    std::lock_guard<std::mutex> slock(s->mu);
    if (s->status != "running" && s->finishedAt && now - *s->finishedAt > opts_.ttl) old.push_back(id);
  }
  for (const auto& id : old) removeSessionLocked(id);
  return true;
}

void Manager::reapLoop(std::chrono::milliseconds interval) {
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // wait_for returns true as soon as stop_ is set, so Close ends the loop without waiting out
      // the interval.
      if (stop_cv_.wait_for(lock, interval, [&] { return stop_; })) return;
    }
    if (!ReapOnce()) return;
  }
}

std::shared_ptr<Manager> Default() {
  // Never destroyed: the reaper may still be waiting on it at exit.
  static const std::shared_ptr<Manager>* manager = [] {
    auto* m = new std::shared_ptr<Manager>(std::make_shared<Manager>());
    crash::SpawnGuarded("shell-reaper", [mgr = *m] { mgr->reapLoop(std::chrono::seconds(300)); });
    return m;
  }();
  return *manager;
}

}  // namespace nuvra::shellx
