/*
 * Carries newline-delimited messages over a pair of file descriptors, and between two in-memory
 * ends. LineReader buffers bytes from its descriptor and hands out one line at a time, and a
 * self-pipe lets another thread interrupt its blocked poll. FdTransport guards its LineReader with
 * a read mutex, and its write descriptor and closed flag with a write mutex. The two in-memory
 * ends share one Pipe, whose mutex and condition variable order every Send, Receive and Close on
 * both ends.
 */
#include "mcp/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "mcp/transport_fd.h"

namespace nuvra::mcp {

namespace detail {

base::Error ClosedError() { return base::Error(kClosed, "connection closed"); }

LineReader::LineReader(int fd) : fd_(fd) {
  // If the self-pipe cannot be made, both ends stay -1: Wake then does nothing and ReadLine polls
  // the data descriptor alone.
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

LineReader::~LineReader() {
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

void LineReader::Wake() {
  if (wake_[1] >= 0) {
    char c = 1;
    // The byte is never read back, so once written it keeps the wake end readable and every later
    // ReadLine that reaches poll reports closed.
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }
}

base::Result<std::string> LineReader::ReadLine() {
  for (;;) {
    // Complete lines already buffered are handed out before any poll, so they are still returned
    // after Wake.
    if (auto pos = buf_.find('\n'); pos != std::string::npos) {
      std::string line = buf_.substr(0, pos);
      buf_.erase(0, pos + 1);
      // A trailing CR is dropped, so "abc\r\n" gives "abc"; a line that ends up empty is skipped
      // rather than returned.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      return line;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A timeout of -1 waits without limit; only data, hang-up or the wake end ends the wait.
    int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(ClosedError());
    }
    if (wake_[0] >= 0 && (fds[1].revents & POLLIN)) return base::Fail(ClosedError());
    char chunk[65536];
    ssize_t r = ::read(fd_, chunk, sizeof chunk);
    // EAGAIN from a non-blocking descriptor goes back to poll; a zero read is end of file and,
    // like any other error, reports closed.
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return base::Fail(ClosedError());
    buf_.append(chunk, static_cast<std::size_t>(r));
  }
}

FdTransport::~FdTransport() { FdTransport::Close(); }

base::Status FdTransport::Send(std::string message) {
  std::lock_guard<std::mutex> lock(write_mu_);
  if (closed_) return base::Fail(ClosedError());
  message.push_back('\n');
  std::string_view data = message;
  while (!data.empty()) {
    ssize_t n = ::write(write_fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A failed or zero-byte write ends the send as closed; partial writes loop until the whole
    // line, newline included, is out.
    if (n <= 0) return base::Fail(ClosedError());
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

base::Result<std::string> FdTransport::Receive() {
  // Reads take only read_mu_, so Close, which takes only write_mu_, never waits behind a Receive
  // blocked in poll and can wake it.
  std::lock_guard<std::mutex> lock(read_mu_);
  return reader_.ReadLine();
}

void FdTransport::Close() {
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    // A second Close returns here without waking the reader again.
    if (closed_) return;
    closed_ = true;
  }
  reader_.Wake();
}

}  // namespace detail

namespace {

// The state both ends of an in-memory pair share: one queue per direction and
// one closed flag, so closing either end ends the connection.
struct Pipe {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue[2];  // guarded by mu; queue[i] is read by end i
  bool closed = false;               // guarded by mu
};

class InMemoryTransport final : public Transport {
 public:
  InMemoryTransport(std::shared_ptr<Pipe> pipe, int self) : pipe_(std::move(pipe)), self_(self) {}
  ~InMemoryTransport() override { Close(); }

  base::Status Send(std::string message) override {
    std::lock_guard<std::mutex> lock(pipe_->mu);
    if (pipe_->closed) return base::Fail(detail::ClosedError());
    // End 0 pushes to queue[1] and end 1 to queue[0], which is the queue the other end reads.
    pipe_->queue[1 - self_].push_back(std::move(message));
    pipe_->cv.notify_all();
    return base::Ok();
  }

  base::Result<std::string> Receive() override {
    std::unique_lock<std::mutex> lock(pipe_->mu);
    auto& q = pipe_->queue[self_];
    pipe_->cv.wait(lock, [&] { return pipe_->closed || !q.empty(); });
    // Closed is checked before the queue, so messages still queued when either end closes are
    // never delivered.
    if (pipe_->closed) return base::Fail(detail::ClosedError());
    std::string m = std::move(q.front());
    q.pop_front();
    return m;
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(pipe_->mu);
    pipe_->closed = true;
    pipe_->cv.notify_all();
  }

 private:
  std::shared_ptr<Pipe> pipe_;
  int self_;
};

}  // namespace

std::pair<std::shared_ptr<Transport>, std::shared_ptr<Transport>> NewInMemoryTransports() {
  auto pipe = std::make_shared<Pipe>();
  return {std::make_shared<InMemoryTransport>(pipe, 0), std::make_shared<InMemoryTransport>(pipe, 1)};
}

std::shared_ptr<Transport> NewFdTransport(int read_fd, int write_fd) {
  return std::make_shared<detail::FdTransport>(read_fd, write_fd);
}

}  // namespace nuvra::mcp
