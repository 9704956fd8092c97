#include "base/strings.h"

#include <locale.h>
#include <wctype.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace nuvra::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The C library's Unicode tables, independent of the process locale.
locale_t UnicodeLocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

bool IsFormatRune(char32_t r) {
  // Unicode general category Cf.
  if (r == 0xAD || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x8E2 || r == 0x180E ||
      r == 0xFEFF || r == 0x110BD || r == 0x110CD || r == 0xE0001)
    return true;
  if (r >= 0x600 && r <= 0x605) return true;
  if (r >= 0x890 && r <= 0x891) return true;
  if (r >= 0x200B && r <= 0x200F) return true;
  if (r >= 0x202A && r <= 0x202E) return true;
  if (r >= 0x2060 && r <= 0x2064) return true;
  if (r >= 0x2066 && r <= 0x206F) return true;
  if (r >= 0xFFF9 && r <= 0xFFFB) return true;
  if (r >= 0x13430 && r <= 0x1343F) return true;
  if (r >= 0x1BCA0 && r <= 0x1BCA3) return true;
  if (r >= 0x1D173 && r <= 0x1D17A) return true;
  if (r >= 0xE0020 && r <= 0xE007F) return true;
  return false;
}

// Printable as %q keeps it: letters, marks, numbers, punctuation, symbols and
// the ASCII space. Separators other than U+0020, controls, format characters,
// private use and unassigned code points are escaped.
bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;
  if (IsSpaceRune(r) || r == 0x2028 || r == 0x2029) return false;
  if (r >= 0x2000 && r <= 0x200A) return false;
  if (IsFormatRune(r)) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters
  return iswprint_l(static_cast<wint_t>(r), UnicodeLocale()) != 0;
}

void AppendQuotedRune(std::string& out, char32_t r, std::string_view raw) {
  switch (r) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (IsPrintRune(r)) {
    out.append(raw);
    return;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    out += kHex[(r >> 4) & 0xF];
    out += kHex[r & 0xF];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kHex[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kHex[(r >> s) & 0xF];
  }
}

}  // namespace

char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* size) {
  auto fail = [&] {
    *size = 1;
    return char32_t{0xFFFD};
  };
  const std::size_t n = s.size() - i;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *size = 1;
    return b0;
  }
  auto cont = [&](std::size_t k) {
    return k < n && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return fail();
    *size = 2;
    return (char32_t(b0 & 0x1F) << 6) | (byte(1) & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return fail();
    const unsigned b1 = byte(1);
    if (b0 == 0xE0 && b1 < 0xA0) return fail();  // overlong
    if (b0 == 0xED && b1 > 0x9F) return fail();  // surrogate
    *size = 3;
    return (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (byte(2) & 0x3F);
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return fail();
    const unsigned b1 = byte(1);
    if (b0 == 0xF0 && b1 < 0x90) return fail();
    if (b0 == 0xF4 && b1 > 0x8F) return fail();
    *size = 4;
    return (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) |
           (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
  return fail();
}

namespace {
// True when the rune at i is a real U+FFFD or a valid sequence (not an error).
bool DecodeOk(std::string_view s, std::size_t i, char32_t r, std::size_t size) {
  return !(r == 0xFFFD && size == 1 && static_cast<unsigned char>(s[i]) >= 0x80);
}
}  // namespace

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string Quote(std::string_view s) { return QuotePrefix(s, std::string_view::npos); }

std::string QuotePrefix(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size() && count < n; ++count) {
    std::size_t size = 0;
    char32_t r = DecodeRune(s, i, &size);
    if (!DecodeOk(s, i, r, size)) {
      out += "\\x";
      out += kHex[(static_cast<unsigned char>(s[i]) >> 4) & 0xF];
      out += kHex[static_cast<unsigned char>(s[i]) & 0xF];
    } else {
      AppendQuotedRune(out, r, s.substr(i, size));
    }
    i += size;
  }
  out += '"';
  return out;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {
// The ASCII white space IsSpaceRune knows: the common case, told without
// decoding.
bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

std::string_view TrimLeftSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!IsAsciiSpace(c)) break;
      ++i;
      continue;
    }
    std::size_t size = 0;
    char32_t r = DecodeRune(s, i, &size);
    if (!DecodeOk(s, i, r, size) || !IsSpaceRune(r)) break;
    i += size;
  }
  return s.substr(i);
}

std::string_view TrimRightSpace(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!IsAsciiSpace(c)) break;
      --end;
      continue;
    }
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    std::size_t size = 0;
    char32_t r = DecodeRune(s, start, &size);
    if (start + size != end) {  // not a whole character: invalid trailing byte
      break;
    }
    if (!DecodeOk(s, start, r, size) || !IsSpaceRune(r)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t size = 0;
    char32_t r = DecodeRune(s, i, &size);
    bool space = DecodeOk(s, i, r, size) && IsSpaceRune(r);
    if (space) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Most text is ASCII: skip it eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t size = 0;
    char32_t r = DecodeRune(s, i, &size);
    if (!DecodeOk(s, i, r, size)) return false;
    i += size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_bad = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size = 0;
    char32_t r = DecodeRune(s, i, &size);
    if (!DecodeOk(s, i, r, size)) {
      if (!in_bad) out += "\xEF\xBF\xBD";
      in_bad = true;
    } else {
      out.append(s.substr(i, size));
      in_bad = false;
    }
    i += size;
  }
  return out;
}

std::size_t AsciiRunEnd(std::string_view s, std::size_t i) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
#if defined(__SSE2__)
  // Long runs (most of a text file) 64 bytes at a time, the high bits of
  // four blocks told by one test; the byte that ends the run is then found
  // 16 bytes at a time.
  const char* d = s.data();
  const auto block = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at)); };
  while (i + 64 <= s.size()) {
    const __m128i any = _mm_or_si128(_mm_or_si128(block(i), block(i + 16)), _mm_or_si128(block(i + 32), block(i + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
    i += 64;
  }
  while (i + 16 <= s.size()) {
    if (const int high = _mm_movemask_epi8(block(i)); high != 0)
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(high)));
    i += 16;
  }
#endif
  while (i + 8 <= s.size()) {
    std::uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    if (v & kHigh) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

std::size_t CountLeadBytes(std::string_view s) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t continuation = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    // Bit 7 set and bit 6 clear, per byte (the shift moves each byte's bit 6
    // onto its bit 7; what crosses into the next byte lands on bit 0). The
    // marks, moved to bit 0 of each byte, are summed into the top byte by
    // one multiplication: without a popcount instruction in the target,
    // std::popcount is a library call.
    const std::uint64_t marks = (v & ~(v << 1) & kHigh) >> 7;
    continuation += static_cast<std::size_t>((marks * 0x0101010101010101ULL) >> 56);
  }
  for (; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++continuation;
  return s.size() - continuation;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    std::size_t size = 0;
    DecodeRune(s, i, &size);
    i += size;
  }
  return n;
}

std::string_view CutBytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t size = 0;
    DecodeRune(s, i, &size);
    if (i + size > max_bytes) break;
    i += size;
  }
  return s.substr(0, i);
}

std::string_view CutRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    std::size_t size = 0;
    DecodeRune(s, i, &size);
    i += size;
  }
  return s.substr(0, i);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldAsciiSameSize(std::string_view a, std::string_view b) {
  // Names are mostly looked up as they were sent: the same bytes, told at
  // once.
  if (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // Bytes that differ match only as the two cases of one ASCII letter.
    const unsigned char lx = x | 0x20;
    if (lx != (y | 0x20) || lx < 'a' || lx > 'z') return false;
  }
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  locale_t loc = UnicodeLocale();
  while (i < a.size() && j < b.size()) {
    std::size_t sa = 0, sb = 0;
    char32_t ra = DecodeRune(a, i, &sa);
    char32_t rb = DecodeRune(b, j, &sb);
    if (ra != rb) {
      bool ok_a = DecodeOk(a, i, ra, sa), ok_b = DecodeOk(b, j, rb, sb);
      if (!ok_a || !ok_b) return false;
      if (towlower_l(static_cast<wint_t>(ra), loc) != towlower_l(static_cast<wint_t>(rb), loc) &&
          towupper_l(static_cast<wint_t>(ra), loc) != towupper_l(static_cast<wint_t>(rb), loc))
        return false;
    } else if (ra == 0xFFFD && sa == 1 && a[i] != b[j]) {
      return false;  // two different invalid bytes
    }
    i += sa;
    j += sb;
  }
  return i == a.size() && j == b.size();
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = UnicodeLocale();
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 0;
    char32_t r = DecodeRune(s, i, &n);
    if (r < 0x80) {
      char c = s[i];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (!DecodeOk(s, i, r, n)) {
      out.append(s.substr(i, n));
    } else {
      AppendRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)));
    }
    i += n;
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (std::size_t i = 0; i < s.size();) {
      std::size_t size = 0;
      DecodeRune(s, i, &size);
      out.emplace_back(s.substr(i, size));
      i += size;
    }
    return out;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace nuvra::base
