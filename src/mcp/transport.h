// Message transports: each carries whole JSON-RPC messages as JSON text, one
// message per Send/Receive.
//
// Concurrency: Send may be called from any thread at once and never waits on
// the peer reading (the in-memory pair queues without bound, so a server
// sending a notification never blocks on a slow client). Receive has one
// caller at a time. Close may be called from any thread, more than once; it
// makes a blocked Receive return and later Sends fail, on both ends of an
// in-memory pair.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/process.h"

namespace nuvra::mcp {

// The kind of error Send and Receive give once the transport is closed.
inline constexpr base::ErrorKind kClosed{"connection closed"};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Status Send(std::string message) = 0;
  // The next message, or an error of kind kClosed once the connection ended.
  virtual base::Result<std::string> Receive() = 0;
  virtual void Close() = 0;
};

// Two connected ends: what one sends, the other receives.
std::pair<std::shared_ptr<Transport>, std::shared_ptr<Transport>> NewInMemoryTransports();

// Newline-delimited messages over two file descriptors (our own stdin and
// stdout when serving a parent). The transport does not own the descriptors.
std::shared_ptr<Transport> NewFdTransport(int read_fd, int write_fd);

// The last bytes a child wrote to its standard error, kept in a ring so a
// chatty child costs a bounded amount and never reaches our log.
// Thread-safe.
class StderrTail {
 public:
  static constexpr std::size_t kCapacity = 4096;
  void Append(std::string_view bytes);
  // The last non-blank line, trimmed; empty when there is none.
  std::string LastLine() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;  // guarded by mu_; at most kCapacity bytes
};

// Starts a child that speaks newline-delimited messages on its standard input
// and output. Its standard error goes to `tail` when one is given, else to
// ours. Closing the transport closes the child's input and ends its process
// group within about a second.
base::Result<std::shared_ptr<Transport>> NewCommandTransport(platform::SpawnOptions opts,
                                                             std::shared_ptr<StderrTail> tail = nullptr);

}  // namespace nuvra::mcp
