// The output window of one session: the newest 131,072 bytes of its output
// stream, standard output and standard error interleaved as they arrive.
// Offsets count from the first byte the session ever wrote, so a reader that
// falls behind learns that bytes were lost instead of reading shifted data.
// Thread contract: thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace nuvra::shellx {

inline constexpr std::size_t kRingLimit = 131072;

struct RingChunk {
  std::string Bytes;
  int64_t Next = 0;
  bool HasMore = false;
  bool Lost = false;
};

class Ring {
 public:
  explicit Ring(std::size_t limit = kRingLimit);
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  void Write(std::string_view data);

  // Reads up to max_bytes from offset. A page never ends inside a UTF-8
  // character that the following bytes complete (a page too small for its
  // first character holds that whole character). With open_end (the writer
  // may still add bytes) a character cut at the very end of the stream is
  // held back for the next page too.
  RingChunk Read(int64_t offset, int max_bytes, bool open_end = false) const;

  int64_t Total() const;

 private:
  // Copies n bytes starting at index i of the held window (oldest first).
  void CopyOut(std::size_t i, std::size_t n, std::string& out) const;

  mutable std::mutex mu_;
  const std::size_t limit_;
  std::unique_ptr<char[]> buf_;  // fixed, allocated once
  std::size_t head_ = 0;         // index in buf_ of the oldest byte held
  std::size_t size_ = 0;         // bytes held
  int64_t total_ = 0;            // bytes ever written
};

// A page as text: a page that is valid UTF-8 is kept; continuation bytes
// left at its start by a dropped or skipped character become one U+FFFD;
// anything else goes through decodeConsole. With `held`, a character of the
// locale's charset cut at the end of the page is left out and *held says how
// many bytes that leaves for the next page.
std::string PageText(std::string_view page, std::size_t* held = nullptr);

// Console output as UTF-8: valid UTF-8 stays as it is; else, when the
// locale (LC_ALL, then LC_CTYPE, then LANG) names a charset other than
// UTF-8, the bytes are converted from it; when that fails, or there is no
// such charset, each run of invalid bytes becomes one U+FFFD.
std::string decodeConsole(std::string_view chunk, std::size_t* held = nullptr);
// The same with the charset given ("" for none).
std::string decodeConsoleFrom(std::string_view chunk, std::string_view charset,
                              std::size_t* held = nullptr);
// The charset a locale setting names: the part after '.' up to '@', or ""
// when there is none or it is UTF-8. The first non-empty of the three wins.
std::string LocaleCharset(std::string_view lc_all, std::string_view lc_ctype,
                          std::string_view lang);

}  // namespace nuvra::shellx
