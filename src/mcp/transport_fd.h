// Internal to the mcp package: the newline-delimited transport over file
// descriptors, shared by the stdio and child-process transports.
#pragma once

#include <mutex>
#include <string>

#include "mcp/transport.h"

namespace nuvra::mcp::detail {

// Reads lines from a descriptor; Wake makes a blocked read return, through a
// self-pipe, since closing a descriptor another thread reads is not reliable.
class LineReader {
 public:
  explicit LineReader(int fd);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  void Wake();
  // The next non-empty line without its line end; kClosed at the end.
  base::Result<std::string> ReadLine();

 private:
  int fd_;
  int wake_[2] = {-1, -1};
  std::string buf_;
};

// Thread contract as Transport's. Does not own the descriptors.
class FdTransport : public Transport {
 public:
  FdTransport(int read_fd, int write_fd) : reader_(read_fd), write_fd_(write_fd) {}
  ~FdTransport() override;

  base::Status Send(std::string message) override;
  base::Result<std::string> Receive() override;
  void Close() override;

 private:
  std::mutex read_mu_;
  LineReader reader_;  // guarded by read_mu_
  std::mutex write_mu_;
  int write_fd_;
  bool closed_ = false;  // guarded by write_mu_
};

base::Error ClosedError();

}  // namespace nuvra::mcp::detail
