#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "base/thread_hook.h"
#include "mcp/transport.h"
#include "mcp/transport_fd.h"

namespace nuvra::mcp {

void StderrTail::Append(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (bytes.size() >= kCapacity) {
    buf_.assign(bytes.substr(bytes.size() - kCapacity));
    return;
  }
  buf_.append(bytes);
  if (buf_.size() > kCapacity) buf_.erase(0, buf_.size() - kCapacity);
}

std::string StderrTail::LastLine() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string_view rest = buf_;
  while (!rest.empty()) {
    auto nl = rest.find_last_of("\r\n");
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    if (auto t = base::TrimSpace(line); !t.empty()) return std::string(t);
    if (nl == std::string_view::npos) break;
    rest = rest.substr(0, nl);
  }
  return {};
}

namespace {

class CommandTransport final : public detail::FdTransport {
 public:
  CommandTransport(std::unique_ptr<platform::Process> proc, std::shared_ptr<StderrTail> tail)
      : FdTransport(proc->stdout_fd(), proc->stdin_fd()), proc_(std::move(proc)), tail_(std::move(tail)) {
    if (tail_) {
      err_reader_ = std::make_unique<detail::LineReader>(proc_->stderr_fd());
      err_thread_ = std::thread([this] { base::RunThreadBody("mcp-child-stderr", [this] { DrainStderr(); }); });
    }
  }
  ~CommandTransport() override {
    CommandTransport::Close();
    if (err_thread_.joinable()) err_thread_.join();
  }

  void Close() override {
    FdTransport::Close();
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return;
    ended_ = true;
    // Closing its input is how a well-behaved server is told to leave; the
    // group is ended after a short grace for one that does not.
    proc_->CloseStdin();
    if (!proc_->WaitFor(std::chrono::milliseconds(500))) proc_->Terminate(std::chrono::milliseconds(500));
    if (err_reader_) {
      // What the child wrote last is read to its end unless a descendant
      // outside the group still holds the pipe open.
      std::unique_lock<std::mutex> el(err_mu_);
      if (!err_cv_.wait_for(el, std::chrono::milliseconds(200), [&] { return err_done_; })) err_reader_->Wake();
    }
  }

 private:
  void DrainStderr() {
    for (;;) {
      auto line = err_reader_->ReadLine();
      if (!line) break;
      tail_->Append(*line + "\n");
    }
    std::lock_guard<std::mutex> el(err_mu_);
    err_done_ = true;
    err_cv_.notify_all();
  }

  std::mutex mu_;
  std::unique_ptr<platform::Process> proc_;  // its pipes are read and written until we are destroyed
  bool ended_ = false;                       // guarded by mu_
  std::shared_ptr<StderrTail> tail_;
  std::unique_ptr<detail::LineReader> err_reader_;  // read by err_thread_ only
  std::mutex err_mu_;
  std::condition_variable err_cv_;
  bool err_done_ = false;  // guarded by err_mu_
  std::thread err_thread_;
};

}  // namespace

base::Result<std::shared_ptr<Transport>> NewCommandTransport(platform::SpawnOptions opts,
                                                             std::shared_ptr<StderrTail> tail) {
  opts.stdin_mode = platform::Stdio::Pipe;
  opts.stdout_mode = platform::Stdio::Pipe;
  opts.stderr_mode = tail ? platform::Stdio::Pipe : platform::Stdio::Inherit;
  auto proc = platform::Process::Start(opts);
  if (!proc) return base::Fail(proc.error());
  return std::shared_ptr<Transport>(std::make_shared<CommandTransport>(std::move(*proc), std::move(tail)));
}

}  // namespace nuvra::mcp
