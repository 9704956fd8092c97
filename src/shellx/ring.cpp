#include "shellx/ring.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"

namespace nuvra::shellx {

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the sequence a lead byte opens, 0 for a byte that opens none.
std::size_t SequenceLength(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// True when s (shorter than its lead byte asks for) could still become a
// valid character: the second byte in the lead's range, the rest
// continuation bytes.
bool ValidPrefix(std::string_view s) {
  if (s.empty()) return false;
  const auto lead = static_cast<unsigned char>(s[0]);
  const std::size_t need = SequenceLength(lead);
  if (need < 2 || s.size() >= need) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    unsigned char lo = 0x80, hi = 0xBF;
    if (i == 1) {
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    if (c < lo || c > hi) return false;
  }
  return true;
}

std::size_t LeadingContinuations(std::string_view s) {
  std::size_t k = 0;
  while (k < s.size() && k < 3 && IsContinuation(static_cast<unsigned char>(s[k]))) ++k;
  return k;
}

std::string_view CharsetOf(std::string_view locale) {
  const auto dot = locale.find('.');
  if (dot == std::string_view::npos) return {};
  std::string_view cs = locale.substr(dot + 1);
  if (const auto at = cs.find('@'); at != std::string_view::npos) cs = cs.substr(0, at);
  return cs;
}

bool IsUTF8Name(std::string_view cs) {
  std::string folded;
  for (char c : cs) {
    if (c != '-' && c != '_') folded += c;
  }
  return base::EqualFoldAscii(folded, "utf8");
}

}  // namespace

Ring::Ring(std::size_t limit) : limit_(limit), buf_(new char[limit]) {}

void Ring::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  total_ += static_cast<int64_t>(data.size());
  if (data.size() >= limit_) {
    std::memcpy(buf_.get(), data.data() + data.size() - limit_, limit_);
    head_ = 0;
    size_ = limit_;
    return;
  }
  // Drop the oldest bytes the new ones need room for, then append.
  const std::size_t drop = size_ + data.size() > limit_ ? size_ + data.size() - limit_ : 0;
  head_ = (head_ + drop) % limit_;
  size_ -= drop;
  std::size_t tail = (head_ + size_) % limit_;
  const std::size_t first = std::min(data.size(), limit_ - tail);
  std::memcpy(buf_.get() + tail, data.data(), first);
  std::memcpy(buf_.get(), data.data() + first, data.size() - first);
  size_ += data.size();
}

void Ring::CopyOut(std::size_t i, std::size_t n, std::string& out) const {
  const std::size_t at = (head_ + i) % limit_;
  const std::size_t first = std::min(n, limit_ - at);
  out.append(buf_.get() + at, first);
  out.append(buf_.get(), n - first);
}

int64_t Ring::Total() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

RingChunk Ring::Read(int64_t offset, int max_bytes, bool open_end) const {
  std::lock_guard<std::mutex> lock(mu_);
  RingChunk chunk;
  const int64_t start = total_ - static_cast<int64_t>(size_);
  const int64_t from = std::clamp<int64_t>(std::max(offset, start), 0, total_);
  chunk.Lost = offset < start;
  chunk.Next = from;
  if (from == total_ || max_bytes <= 0) return chunk;

  const auto rel = static_cast<std::size_t>(from - start);
  std::size_t len = std::min(static_cast<std::size_t>(max_bytes), size_ - rel);
  // Three bytes past the page show whether its last character continues.
  const std::size_t avail = std::min(len + 3, size_ - rel);
  std::string w;
  w.reserve(avail);
  CopyOut(rel, avail, w);
  const std::string_view page(w.data(), len);
  const std::string_view after(w.data(), avail);

  // The last character that starts in the page, and how long it is.
  std::size_t j = page.size();
  while (j > 0 && page.size() - j < 4 && IsContinuation(static_cast<unsigned char>(page[j - 1]))) --j;
  const std::size_t k = LeadingContinuations(page);
  if (j > 0 && j - 1 >= k) {
    const std::size_t lead = j - 1;
    const std::size_t need = SequenceLength(static_cast<unsigned char>(page[lead]));
    // Validity is judged on this page alone: output in another charset
    // (whose second bytes can look like continuation bytes) is never cut.
    if (need > 1 && lead + need > page.size() &&
        base::ValidUTF8(page.substr(k, lead - k))) {
      const std::string_view rest = after.substr(lead);
      const bool completes = rest.size() >= need && base::ValidUTF8(rest.substr(0, need));
      const bool pending = open_end && rest.size() < need && rel + avail == size_ && ValidPrefix(rest);
      if (completes || pending) {
        if (lead > k || (lead == k && k > 0)) {
          len = lead;
        } else if (completes) {
          len = need;  // too small a page still holds its first character
        } else {
          return chunk;  // the only character is still being written
        }
      }
    }
  }
  chunk.Bytes.assign(w.data(), len);
  chunk.Next = from + static_cast<int64_t>(len);
  chunk.HasMore = chunk.Next < total_;
  return chunk;
}

std::string LocaleCharset(std::string_view lc_all, std::string_view lc_ctype,
                          std::string_view lang) {
  std::string_view locale = !lc_all.empty() ? lc_all : !lc_ctype.empty() ? lc_ctype : lang;
  const std::string_view cs = CharsetOf(locale);
  if (cs.empty() || IsUTF8Name(cs)) return {};
  return std::string(cs);
}

std::string decodeConsoleFrom(std::string_view chunk, std::string_view charset, std::size_t* held) {
  if (held) *held = 0;
  if (chunk.empty()) return {};
  if (base::ValidUTF8(chunk)) return std::string(chunk);
  if (!charset.empty()) {
    const std::string from(charset);
    iconv_t cd = iconv_open("UTF-8", from.c_str());
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      std::string out(chunk.size() * 4 + 16, '\0');
      char* in = const_cast<char*>(chunk.data());
      std::size_t in_left = chunk.size();
      char* op = out.data();
      std::size_t out_left = out.size();
      std::size_t r = iconv(cd, &in, &in_left, &op, &out_left);
      // A character cut at the end of the chunk (EINVAL) can be left for the
      // next page, unless it is all the chunk holds.
      const bool cut = r == static_cast<std::size_t>(-1) && errno == EINVAL && held &&
                       in_left < chunk.size();
      if (r != static_cast<std::size_t>(-1) || cut) r = iconv(cd, nullptr, nullptr, &op, &out_left);
      iconv_close(cd);
      if (r != static_cast<std::size_t>(-1) && (in_left == 0 || cut)) {
        out.resize(out.size() - out_left);
        if (base::ValidUTF8(out)) {
          if (held) *held = in_left;
          return out;
        }
      }
    }
  }
  return base::ToValidUTF8(chunk);
}

std::string decodeConsole(std::string_view chunk, std::size_t* held) {
  if (held) *held = 0;
  if (chunk.empty() || base::ValidUTF8(chunk)) return std::string(chunk);
  auto env = [](const char* name) -> std::string_view {
    const char* v = std::getenv(name);
    return v ? std::string_view(v) : std::string_view();
  };
  return decodeConsoleFrom(chunk, LocaleCharset(env("LC_ALL"), env("LC_CTYPE"), env("LANG")), held);
}

std::string PageText(std::string_view page, std::size_t* held) {
  if (held) *held = 0;
  if (base::ValidUTF8(page)) return std::string(page);
  const std::size_t k = LeadingContinuations(page);
  if (k > 0 && base::ValidUTF8(page.substr(k))) return "\xEF\xBF\xBD" + std::string(page.substr(k));
  return decodeConsole(page, held);
}

}  // namespace nuvra::shellx
