// The base protocol's framing: a "Content-Length: N" header, an empty line,
// then N bytes of JSON. Thread contract: a frameReader has one reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nuvra::lsp {

// A header line may hold this many bytes before its line feed.
inline constexpr std::size_t kMaxHeaderLine = 16384;
// Bodies above this are refused: a server cannot make the client allocate an
// arbitrary amount by announcing a length.
inline constexpr std::int64_t kMaxMessageBytes = std::int64_t{64} << 20;

// The frame of one message body: header and body, nothing else.
std::string writeMessage(std::string_view json);

// Reads frames from a byte source. The source fills up to `n` bytes and
// returns how many it gave, 0 at the end of the stream, or an error.
class frameReader {
 public:
  using Source = std::function<base::Result<std::size_t>(char* buf, std::size_t n)>;
  explicit frameReader(Source source) : source_(std::move(source)) {}

  // The next body. Errors: "LSP header line too long", "missing
  // Content-Length header", "LSP message too large: N bytes", "EOF" at the
  // end of the stream between frames, "unexpected EOF" inside one, or the
  // source's error.
  base::Result<std::string> next();

 private:
  // Makes buffered bytes available; false at the end of the stream.
  base::Result<bool> fill();

  Source source_;
  std::string buf_;
  std::size_t pos_ = 0;
};

// A frameReader source over a file descriptor (reads are retried on EINTR).
frameReader::Source FdSource(int fd);

}  // namespace nuvra::lsp
