#include "tools/read_file.h"

#include <algorithm>
#include <cstring>

#include <boost/json.hpp>

#include "base/files.h"
#include "base/hash.h"
#include "base/strings.h"
#include "tools/text_decode.h"

namespace nuvra::tools {
namespace {

namespace files = base::files;

bool IsLead(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// The lines start..end (0-based, end inclusive, absent: to the end) of a text
// that arrives in pieces of valid UTF-8, joined with "\n" and kept up to
// `limit` characters. It stops taking text once the range is complete or one
// character past the limit has arrived.
class LineWindow {
 public:
  LineWindow(std::int64_t start, std::optional<std::int64_t> end, std::size_t limit)
      : start_(start), end_(end), limit_(limit) {}

  // `chars`: the piece's characters when already counted.
  void Put(std::string_view s, std::size_t chars = TextDecoder::kUncounted) {
    // Lines to the end of the text, with room for every byte: the piece is
    // taken whole (its characters counted), not line by line. Its lines are
    // not counted: past the start with no end line, nothing asks their
    // number again (the start stays reached).
    if (line_ >= start_ && !end_ && !done() && s.size() < limit_ - chars_) {
      chars_ += chars != TextDecoder::kUncounted ? chars : base::CountLeadBytes(s);
      text_.append(s);
      return;
    }
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n && !done()) {
      const char* nl = static_cast<const char*>(std::memchr(s.data() + i, '\n', n - i));
      if (line_ < start_) {
        if (!nl) return;
        i = static_cast<std::size_t>(nl - s.data()) + 1;
        ++line_;
        // A range that ends before it starts is known once its start exists.
        if (line_ == start_ && end_ && *end_ < start_) past_end_ = true;
        continue;
      }
      const std::size_t stop = nl ? static_cast<std::size_t>(nl - s.data()) : n;
      // A line that fits whatever its characters are is counted at once.
      if (stop - i <= limit_ - chars_) {
        chars_ += base::CountLeadBytes(s.substr(i, stop - i));
      } else {
        for (std::size_t k = i; k < stop; ++k) {
          if (!IsLead(s[k])) continue;
          if (chars_ == limit_) {
            text_.append(s.substr(i, k - i));
            over_ = true;
            return;
          }
          ++chars_;
        }
      }
      text_.append(s.substr(i, stop - i));
      if (!nl) return;
      if (end_ && line_ == *end_) {
        past_end_ = true;
        return;
      }
      if (chars_ == limit_) {
        over_ = true;
        return;
      }
      ++chars_;
      text_ += '\n';
      ++line_;
      i = stop + 1;
    }
  }

  // Takes s as the text itself, not copied, when it is the first text put
  // and Put would take it whole: true then, and s is moved from.
  bool Adopt(std::string& s, std::size_t chars) {
    if (!text_.empty() || line_ < start_ || end_ || done() || s.size() >= limit_ - chars_) return false;
    chars_ += chars != TextDecoder::kUncounted ? chars : base::CountLeadBytes(s);
    text_ = std::move(s);
    return true;
  }

  void Reserve(std::size_t n) { text_.reserve(n); }
  bool done() const { return over_ || past_end_; }
  // Whether the start line exists (always known once the text has ended).
  bool reached() const { return line_ >= start_; }
  // The number of lines, once the whole text has been put, when the start
  // line was not reached.
  std::int64_t lines() const { return line_ + 1; }
  bool over() const { return over_; }
  std::string& text() { return text_; }

 private:
  std::int64_t start_;
  std::optional<std::int64_t> end_;
  std::size_t limit_;
  std::int64_t line_ = 0;
  std::size_t chars_ = 0;
  bool over_ = false;
  bool past_end_ = false;
  std::string text_;
};

std::size_t Limit(std::int64_t max_chars) {
  return max_chars < 1 ? 1 : static_cast<std::size_t>(max_chars);
}

}  // namespace

base::Result<ReadText> readWorkspaceFile(const std::string& path, std::string_view encoding,
                                         std::int64_t max_chars, std::int64_t start_line,
                                         std::int64_t end_line, const files::OpenedCheck& check,
                                         const files::KnownPath& known) {
  const std::size_t limit = Limit(max_chars);
  if (encoding == "base64") {
    // Only the bytes that the cut text encodes are read.
    auto read = files::ReadFileBounded(path, Base64InputBytes(limit), check, known);
    if (!read) return base::Fail(read.error());
    auto cut = Base64Cut(read->bytes, read->truncated, limit);
    return ReadText{std::move(cut.text), cut.truncated};
  }
  const std::int64_t start = start_line > 0 ? start_line - 1 : 0;
  const std::optional<std::int64_t> end =
      end_line > 0 ? std::optional<std::int64_t>(end_line - 1) : std::nullopt;

  TextDecoder decoder(encoding);
  LineWindow window(start, end, limit);
  // A whole-file read of a large file grows its text once, not by doubling
  // (the size the opened file reports is known at the first chunk).
  std::int64_t size = 0;
  bool sized = !(start == 0 && !end);
  const auto reserve = [&] {
    sized = true;
    const auto most = 4 * static_cast<std::int64_t>(std::min<std::size_t>(limit, 1 << 24));
    if (size > 0) window.Reserve(static_cast<std::size_t>(std::min(size, most)) + 16);
  };
  // A character set that fails anywhere makes the whole answer the UTF-8
  // reading: that one is kept alongside until the file has been read through.
  std::optional<TextDecoder> utf8;
  std::optional<LineWindow> utf8_window;
  if (decoder.MayFail()) {
    utf8.emplace("utf-8");
    utf8_window.emplace(start, end, limit);
  }
  bool decoded = true;
  std::string piece;
  // `whole`: the string the chunk is, which the window may take over when
  // the chunk is its own text (no second reading kept alongside).
  const auto put = [&](bool final, std::string_view chunk, std::string* whole = nullptr) {
    if (decoded) {
      std::string_view text;
      std::size_t chars = TextDecoder::kUncounted;
      if (final) {
        piece.clear();
        decoded = decoder.Finish(piece);
        text = piece;
      } else {
        decoded = decoder.FeedView(chunk, piece, text, chars);
      }
      if (decoded && !window.done()) {
        const bool own = whole && !utf8 && text.data() == whole->data() && text.size() == whole->size();
        if (!own || !window.Adopt(*whole, chars)) window.Put(text, chars);
      }
    }
    if (utf8 && !utf8_window->done()) {
      piece.clear();
      if (final)
        utf8->Finish(piece);
      else
        utf8->Feed(chunk, piece);
      utf8_window->Put(piece);
    }
    // Read on while the answer can still change.
    if (!utf8) return !window.done();
    return decoded || !utf8_window->done();
  };
  // A whole-file reading of a file whose bytes fit the limit (so its text
  // does): read in one piece into a string that, when it is valid UTF-8,
  // becomes the text itself. The one piece gives the answer the chunks
  // would; a file grown past the limit since its stat is read as below.
  bool whole = false;
  if (!sized && !decoder.MayFail() && known.looked && S_ISREG(known.looked->st_mode) &&
      known.looked->st_size >= 0 && static_cast<std::uint64_t>(known.looked->st_size) < limit) {
    auto read = files::ReadFileBounded(path, limit, check, known);
    if (!read) return base::Fail(read.error());
    if (!read->truncated) {
      whole = true;
      if (!read->bytes.empty()) put(false, read->bytes, &read->bytes);
    }
  }
  if (!whole) {
    auto s = files::StreamFile(
        path,
        [&](std::string_view chunk) {
          if (!sized) reserve();
          return put(false, chunk);
        },
        check, &size, known);
    if (!s) return base::Fail(s.error());
  }
  put(true, {});

  LineWindow& w = decoded ? window : *utf8_window;
  if (!w.reached()) return base::Failf("Start line {} is out of range (1-{})", start_line, w.lines());
  if (end && *end < start)
    return base::Failf("End line {} is less than start line {}", end_line, start_line > 0 ? start_line : 1);
  return ReadText{std::move(w.text()), w.over()};
}

boost::json::value toJson(const readFilesResult& r) {
  boost::json::object o;
  o["path"] = r.path;
  o["content"] = r.content;
  o["version"] = r.version;
  o["truncated"] = r.truncated;
  o["hasMore"] = r.has_more;
  if (r.next_start_line) o["nextStartLine"] = *r.next_start_line;
  if (!r.error.empty()) o["error"] = r.error;
  return o;
}

readFilesResult readOneFileForBatch(const std::string& resolved, std::string_view written,
                                    std::int64_t start_line, std::int64_t end_line,
                                    std::int64_t max_chars, const files::OpenedCheck& check,
                                    const files::KnownPath& known) {
  readFilesResult out;
  out.path = std::string(written);
  const std::int64_t start = start_line >= 1 ? start_line - 1 : 0;
  const std::optional<std::int64_t> end =
      end_line >= 1 ? std::optional<std::int64_t>(end_line - 1) : std::nullopt;
  base::ContentHasher hasher;
  // Each invalid byte as one U+FFFD: the JSON text stays valid and counts
  // characters as the bytes do.
  TextDecoder replacer{TextDecoder::EachInvalidByte{}};
  LineWindow window(start, end, Limit(max_chars));
  std::int64_t newlines = 0;
  std::string piece;
  // The version covers the whole file, so every byte is read; the window
  // keeps only what the answer needs.
  auto s = files::StreamFile(
      resolved,
      [&](std::string_view chunk) {
        hasher.Update(chunk);
        for (const char* p = chunk.data(), *e = chunk.data() + chunk.size();
             (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p))));
             ++p)
          ++newlines;
        if (!window.done()) {
          std::string_view text;
          std::size_t chars = TextDecoder::kUncounted;
          replacer.FeedView(chunk, piece, text, chars);
          window.Put(text, chars);
        }
        return true;
      },
      check, nullptr, known);
  if (!s) {
    out.error = s.error().message();
    return out;
  }
  if (!window.done()) {
    piece.clear();
    replacer.Finish(piece);
    window.Put(piece);
  }
  const std::int64_t n = newlines + 1;
  if (start_line >= 1 && start >= n) {
    out.error = fmt::format("Start line {} is out of range (1-{})", start_line, n);
    return out;
  }
  std::optional<std::int64_t> last;
  if (end) {
    last = std::min(*end, n - 1);
    if (*last < start) {
      out.error = fmt::format("End line {} is before start line {}", end_line, start_line);
      return out;
    }
  }
  out.version = hasher.Version();
  out.content = std::move(window.text());
  if (last && *last < n - 1) {
    out.has_more = true;
    out.next_start_line = *last + 2;
  }
  if (window.over()) {
    out.truncated = true;
    out.has_more = true;
    const std::int64_t first = std::max<std::int64_t>(start_line, 1);
    const auto pieces =
        static_cast<std::int64_t>(std::count(out.content.begin(), out.content.end(), '\n')) + 1;
    // The cut line is asked for again; a first line that alone exceeds the
    // limit cannot be, or the caller would get the same answer forever.
    out.next_start_line = pieces > 1 ? first + pieces - 1 : first + 1;
  }
  return out;
}

}  // namespace nuvra::tools
