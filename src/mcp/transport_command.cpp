#include <chrono>
#include <mutex>

#include "mcp/transport.h"
#include "mcp/transport_fd.h"

namespace nuvra::mcp {

namespace {

class CommandTransport final : public detail::FdTransport {
 public:
  explicit CommandTransport(std::unique_ptr<platform::Process> proc)
      : FdTransport(proc->stdout_fd(), proc->stdin_fd()), proc_(std::move(proc)) {}
  ~CommandTransport() override { CommandTransport::Close(); }

  void Close() override {
    FdTransport::Close();
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return;
    ended_ = true;
    // Closing its input is how a well-behaved server is told to leave; the
    // group is ended after a short grace for one that does not.
    proc_->CloseStdin();
    if (!proc_->WaitFor(std::chrono::milliseconds(500))) proc_->Terminate(std::chrono::milliseconds(500));
  }

 private:
  std::mutex mu_;
  std::unique_ptr<platform::Process> proc_;  // its pipes are read and written until we are destroyed
  bool ended_ = false;                       // guarded by mu_
};

}  // namespace

base::Result<std::shared_ptr<Transport>> NewCommandTransport(platform::SpawnOptions opts) {
  opts.stdin_mode = platform::Stdio::Pipe;
  opts.stdout_mode = platform::Stdio::Pipe;
  opts.stderr_mode = platform::Stdio::Inherit;
  auto proc = platform::Process::Start(opts);
  if (!proc) return base::Fail(proc.error());
  return std::shared_ptr<Transport>(std::make_shared<CommandTransport>(std::move(*proc)));
}

}  // namespace nuvra::mcp
