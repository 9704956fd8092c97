/*
 * Frames base-protocol messages. writeMessage prepends a byte-count header. frameReader::next
 * pulls bytes through fill's 64 KiB buffer, reads header lines up to the blank line, then copies
 * exactly the announced number of body bytes. buf_ and pos_ keep leftover bytes between calls, so
 * frames that arrive together in one read are not lost.
 */
#include "lsp/framing.h"

#include <errno.h>
#include <unistd.h>

#include <optional>

#include "base/strings.h"

namespace nuvra::lsp {

namespace {

// Reads a decimal integer with an optional sign, stopping at the first
// character that is not a digit; nullopt when no digit comes first or the
// value does not fit.
std::optional<std::int64_t> scanInt(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    // Checks before multiplying so v*10+d never exceeds INT64_MAX; a 20-digit value such as
    // 99999999999999999999 yields nullopt.
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return neg ? -v : v;
}

}  // namespace

std::string writeMessage(std::string_view json) {
  std::string out = "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n";
  out.append(json);
  return out;
}

base::Result<bool> frameReader::fill() {
  // Refills only once every buffered byte is consumed, so bytes past the current frame stay for
  // the next call.
  if (pos_ < buf_.size()) return true;
  buf_.resize(65536);
  pos_ = 0;
  auto n = source_(buf_.data(), buf_.size());
  if (!n) {
    buf_.clear();
    return base::Fail(n.error());
  }
  buf_.resize(*n);
  return *n > 0;
}

base::Result<std::string> frameReader::next() {
  std::int64_t length = -1;
  bool first = true;
  for (;;) {
    std::string line;
    for (;;) {
      auto more = fill();
      if (!more) return base::Fail(more.error());
      // "EOF" only when the stream ends before any byte of a frame; a partial header or any later
      // line gives "unexpected EOF".
      if (!*more) return base::Failf("{}", first && line.empty() ? "EOF" : "unexpected EOF");
      char c = buf_[pos_++];
      if (c == '\n') break;
      // Checked before appending, so a line may hold 16384 bytes, carriage returns included,
      // before its line feed; the 16385th byte fails.
      if (line.size() >= kMaxHeaderLine) return base::Failf("LSP header line too long");
      line.push_back(c);
    }
    first = false;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = base::AsciiLower(base::TrimSpace(std::string_view(line).substr(0, colon)));
    if (name != "content-length") continue;
    // A later readable value overrides an earlier one, and an unreadable one keeps it; a negative
    // value such as -2 is stored and then reported below as missing.
    if (auto v = scanInt(base::TrimSpace(std::string_view(line).substr(colon + 1)))) length = *v;
  }
  if (length < 0) return base::Failf("missing Content-Length header");
  if (length > kMaxMessageBytes) return base::Failf("LSP message too large: {} bytes", length);
  std::string body;
  body.reserve(static_cast<std::size_t>(length));
  while (body.size() < static_cast<std::size_t>(length)) {
    auto more = fill();
    if (!more) return base::Fail(more.error());
    if (!*more) return base::Failf("unexpected EOF");
    // Takes what is buffered, capped at what the body still needs: with 10 buffered and 4 needed
    // it takes 4 and leaves 6.
    std::size_t take = std::min(buf_.size() - pos_, static_cast<std::size_t>(length) - body.size());
    body.append(buf_, pos_, take);
    pos_ += take;
  }
  return body;
}

frameReader::Source FdSource(int fd) {
  return [fd](char* buf, std::size_t n) -> base::Result<std::size_t> {
    for (;;) {
      ssize_t r = ::read(fd, buf, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno == EINTR) continue;
      return base::Fail(base::FromErrno(errno, "read", "language server output"));
    }
  };
}

}  // namespace nuvra::lsp
