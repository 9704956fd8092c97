#include "tools/text_decode.h"

#include <errno.h>
#include <iconv.h>

#include <cstdint>
#include <utility>

#include "base/hash.h"
#include "base/strings.h"

namespace nuvra::tools {
namespace {

// Registered names and aliases (lower case) that glibc's converters do not
// accept under that spelling, with the name they do accept. The "cs" forms
// are the registry's own aliases; the visual/implicit Hebrew and Arabic
// variants share their base set's bytes.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"csgbk", "GBK"},
    {"csutf8", "UTF-8"},
    {"csutf7", "UTF-7"},
    {"csunicode", "UCS-2BE"},
    {"iso-10646-ucs-2", "UCS-2BE"},
    {"csucs4", "UCS-4BE"},
    {"iso-10646-ucs-4", "UCS-4BE"},
    {"csunicode11", "UCS-2BE"},
    {"csutf16be", "UTF-16BE"},
    {"csutf16le", "UTF-16LE"},
    {"csutf32be", "UTF-32BE"},
    {"csutf32le", "UTF-32LE"},
    {"cskoi8u", "KOI8-U"},
    {"csbig5", "BIG5"},
    {"csbig5hkscs", "BIG5-HKSCS"},
    {"csgb18030", "GB18030"},
    {"cstis620", "TIS-620"},
    {"cswindows874", "CP874"},
    {"csiso885913", "ISO-8859-13"},
    {"csiso885914", "ISO-8859-14"},
    {"csiso885915", "ISO-8859-15"},
    {"csiso885916", "ISO-8859-16"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8"},
    {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8"},
    {"cswindows1250", "CP1250"},
    {"cswindows1251", "CP1251"},
    {"cswindows1252", "CP1252"},
    {"cswindows1253", "CP1253"},
    {"cswindows1254", "CP1254"},
    {"cswindows1255", "CP1255"},
    {"cswindows1256", "CP1256"},
    {"cswindows1257", "CP1257"},
    {"cswindows1258", "CP1258"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"csksc56011987", "EUC-KR"},
    {"ibm00858", "IBM858"},
    {"csibm00858", "IBM858"},
};

// Names for which the byte-order mark decides the order (big-endian without
// one), as the registry defines them; glibc would assume the host's order.
enum class Unicode { kNone, kUTF16, kUTF32 };
Unicode BomDecided(std::string_view lower) {
  if (lower == "utf-16" || lower == "csutf16") return Unicode::kUTF16;
  if (lower == "utf-32" || lower == "csutf32") return Unicode::kUTF32;
  return Unicode::kNone;
}

// Converter options and the library's internal names are not character-set
// names: a name is letters, digits and the registry's punctuation.
bool PlausibleName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == ':' || c == '+' || c == '(' || c == ')';
    if (!ok) return false;
  }
  return s != "char" && s != "wchar_t" && s != "internal";
}

bool Known(const std::string& iconv_name) {
  iconv_t cd = ::iconv_open("UTF-8", iconv_name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  ::iconv_close(cd);
  return true;
}

// The whole of bytes through one decoder: the answer of the piecewise
// reading, which falls back to UTF-8 where the character set fails.
std::string DecodeWhole(std::string_view bytes, std::string_view encoding) {
  TextDecoder decoder(encoding);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  if (decoder.Feed(bytes, out) && decoder.Finish(out)) return out;
  return base::ToValidUTF8(bytes);
}

}  // namespace

std::string decodeUTF16(std::string_view bytes, ByteOrder order) {
  return DecodeWhole(bytes, order == ByteOrder::kLittleEndian ? "utf-16le" : "utf-16be");
}

std::optional<std::string> LookupCharset(std::string_view name) {
  const std::string lower = base::AsciiLower(base::TrimSpace(name));
  if (!PlausibleName(lower)) return std::nullopt;
  for (const auto& [alias, target] : kAliases)
    if (alias == lower) return std::string(target);
  if (const Unicode kind = BomDecided(lower); kind != Unicode::kNone)
    return std::string(kind == Unicode::kUTF16 ? "UTF-16" : "UTF-32");
  std::string upper = lower;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (Known(upper)) return upper;
  return std::nullopt;
}

std::string decodeText(std::string_view bytes, std::string_view encoding) {
  return DecodeWhole(bytes, encoding);
}

std::size_t Base64InputBytes(std::size_t max_chars) {
  return (max_chars / 4 + (max_chars % 4 != 0)) * 3;
}

CutText Base64Cut(std::string_view bytes, bool more_followed, std::size_t max_chars) {
  CutText out{base::Base64Encode(bytes), more_followed};
  if (out.text.size() > max_chars) {
    out.text.resize(max_chars);
    out.truncated = true;
  }
  return out;
}

TextDecoder::TextDecoder(std::string_view encoding) {
  const std::string lower = base::AsciiLower(base::TrimSpace(encoding));
  if (lower.empty() || lower == "utf8" || lower == "utf-8") return;
  if (lower == "utf16le" || lower == "utf-16le") {
    kind_ = Kind::kUtf16LE;
    return;
  }
  if (lower == "utf16be" || lower == "utf-16be") {
    kind_ = Kind::kUtf16BE;
    return;
  }
  if (const Unicode kind = BomDecided(lower); kind != Unicode::kNone) {
    // The converter is chosen once the first bytes show a byte-order mark.
    kind_ = kind == Unicode::kUTF16 ? Kind::kBom16 : Kind::kBom32;
    return;
  }
  const auto charset = LookupCharset(lower);
  if (charset && Open(*charset)) kind_ = Kind::kCharset;
}

TextDecoder::~TextDecoder() {
  if (cd_) ::iconv_close(static_cast<iconv_t>(cd_));
}

bool TextDecoder::Open(const std::string& charset) {
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  cd_ = cd;
  return true;
}

bool TextDecoder::Feed(std::string_view bytes, std::string& out) {
  if (failed_) return false;
  switch (kind_) {
    case Kind::kUtf8:
      Utf8(bytes, false, out);
      return true;
    case Kind::kUtf16LE:
    case Kind::kUtf16BE:
      Utf16(bytes, out);
      return true;
    case Kind::kCharset:
      return Convert(bytes, false, out);
    case Kind::kBom16:
    case Kind::kBom32:
      break;
  }
  if (cd_) return Convert(bytes, false, out);
  const std::size_t need = kind_ == Kind::kBom16 ? 2 : 4;
  if (pending_.size() + bytes.size() < need) {
    pending_.append(bytes);
    return true;
  }
  std::string head = std::move(pending_);
  pending_.clear();
  head.append(bytes);
  return Convert(head, false, out);
}

std::optional<std::size_t> TextDecoder::ValidUtf8Prefix(std::string_view s, std::size_t& chars) {
  // The bytes of characters past their first, so the count costs no second
  // pass over the text.
  std::size_t continuation = 0;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    i = base::AsciiRunEnd(s, i);
    if (i == n) break;
    // The same steps as Utf8 below, so the two agree on every byte.
    const auto b0 = static_cast<unsigned char>(s[i]);
    const std::size_t need = b0 >= 0xC2 && b0 <= 0xDF ? 2 : b0 >= 0xE0 && b0 <= 0xEF ? 3
                             : b0 >= 0xF0 && b0 <= 0xF4                   ? 4
                                                                           : 1;
    if (n - i < need) {
      chars = i - continuation;
      return i;
    }
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    // Two- and three-byte characters (most text that is not ASCII) are
    // checked here, by the rules DecodeRune applies: no overlong form, no
    // surrogate. Anything else is left to DecodeRune.
    if (need == 2 && cont(at(1))) {
      i += 2;
      continuation += 1;
      continue;
    }
    if (need == 3) {
      const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
      if (at(1) >= lo && at(1) <= hi && cont(at(2))) {
        i += 3;
        continuation += 2;
        continue;
      }
    }
    std::size_t size = 0;
    base::DecodeRune(s, i, &size);
    if (size == 1) return std::nullopt;
    i += size;
    continuation += size - 1;
  }
  chars = i - continuation;
  return i;
}

bool TextDecoder::FeedView(std::string_view bytes, std::string& scratch, std::string_view& text,
                           std::size_t& chars) {
  if (kind_ == Kind::kUtf8 && !failed_ && pending_.empty() && !bytes.empty()) {
    // Valid text is its own reading: handed back in place, not copied.
    if (const auto valid = ValidUtf8Prefix(bytes, chars)) {
      if (*valid > 0) in_bad_ = false;
      pending_.assign(bytes.substr(*valid));
      text = bytes.substr(0, *valid);
      return true;
    }
  }
  chars = kUncounted;
  scratch.clear();
  const bool ok = Feed(bytes, scratch);
  text = ok ? std::string_view(scratch) : std::string_view();
  return ok;
}

bool TextDecoder::Finish(std::string& out) {
  if (failed_) return false;
  switch (kind_) {
    case Kind::kUtf8:
      Utf8({}, true, out);
      return true;
    case Kind::kUtf16LE:
    case Kind::kUtf16BE:
      // An odd last byte is dropped; a high surrogate left alone is U+FFFD.
      if (has_high_) base::AppendRune(out, high_);
      has_high_ = false;
      pending_.clear();
      return true;
    default: {
      // A byte-order-mark name may still hold its first bytes unread.
      std::string head;
      if (!cd_) head.swap(pending_);
      return Convert(head, true, out);
    }
  }
}

void TextDecoder::Utf8(std::string_view in, bool final, std::string& out) {
  std::string joined;
  std::string_view s = in;
  if (!pending_.empty()) {
    joined = std::move(pending_);
    pending_.clear();
    joined.append(in);
    s = joined;
  }
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      const std::size_t j = base::AsciiRunEnd(s, i + 1);
      out.append(s.substr(i, j - i));
      in_bad_ = false;
      i = j;
      continue;
    }
    const std::size_t need = b0 >= 0xC2 && b0 <= 0xDF ? 2 : b0 >= 0xE0 && b0 <= 0xEF ? 3
                             : b0 >= 0xF0 && b0 <= 0xF4                   ? 4
                                                                           : 1;
    // A character cut by the end of this piece is decided with the next one.
    if (!final && n - i < need) {
      pending_.assign(s.substr(i));
      return;
    }
    std::size_t size = 0;
    base::DecodeRune(s, i, &size);
    if (size == 1) {
      if (!in_bad_ || each_bad_byte_) out += "\xEF\xBF\xBD";
      in_bad_ = true;
    } else {
      out.append(s.substr(i, size));
      in_bad_ = false;
    }
    i += size;
  }
}

void TextDecoder::Utf16(std::string_view in, std::string& out) {
  const bool le = kind_ == Kind::kUtf16LE;
  const auto take = [&](unsigned char a, unsigned char b) {
    const char32_t u = le ? (char32_t{b} << 8 | a) : (char32_t{a} << 8 | b);
    if (has_high_) {
      has_high_ = false;
      if (u >= 0xDC00 && u <= 0xDFFF) {
        base::AppendRune(out, 0x10000 + ((high_ - 0xD800) << 10) + (u - 0xDC00));
        return;
      }
      base::AppendRune(out, high_);  // unpaired: U+FFFD
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      has_high_ = true;
      high_ = u;
      return;
    }
    base::AppendRune(out, u);
  };
  std::size_t i = 0;
  if (!pending_.empty() && !in.empty()) {
    take(static_cast<unsigned char>(pending_[0]), static_cast<unsigned char>(in[0]));
    pending_.clear();
    i = 1;
  }
  for (; i + 1 < in.size(); i += 2)
    take(static_cast<unsigned char>(in[i]), static_cast<unsigned char>(in[i + 1]));
  if (i < in.size()) pending_.assign(1, in[i]);
}

bool TextDecoder::Convert(std::string_view in, bool final, std::string& out) {
  if (!cd_) {
    // A byte-order-mark name whose first bytes are all there is.
    std::string_view body = in;
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
    std::string name;
    if (kind_ == Kind::kBom16) {
      name = "UTF-16BE";
      if (in.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) {
        name = "UTF-16LE";
        body.remove_prefix(2);
      } else if (in.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) {
        body.remove_prefix(2);
      }
    } else {
      name = "UTF-32BE";
      if (in.size() >= 4 && at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0) {
        name = "UTF-32LE";
        body.remove_prefix(4);
      } else if (in.size() >= 4 && at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF) {
        body.remove_prefix(4);
      }
    }
    if (!Open(name)) {
      failed_ = true;
      return false;
    }
    std::string rest(body);
    pending_.clear();
    return Convert(rest, final, out);
  }
  auto* cd = static_cast<iconv_t>(cd_);
  std::string src_buf;
  std::string_view src_view = in;
  if (!pending_.empty()) {
    src_buf = std::move(pending_);
    pending_.clear();
    src_buf.append(in);
    src_view = src_buf;
  }
  char* src = const_cast<char*>(src_view.data());
  std::size_t src_left = src_view.size();
  std::size_t used = out.size();
  out.resize(used + src_left * 2 + 16);
  bool flushing = false;
  while (true) {
    char* dst = out.data() + used;
    std::size_t dst_left = out.size() - used;
    const std::size_t rc = flushing ? ::iconv(cd, nullptr, nullptr, &dst, &dst_left)
                                    : ::iconv(cd, &src, &src_left, &dst, &dst_left);
    used = out.size() - dst_left;
    if (rc == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      if (errno == EINVAL && !final) {
        // A character continues in the next piece.
        pending_.assign(src, src_left);
        break;
      }
      failed_ = true;
      out.resize(used);
      return false;
    }
    if (!final || flushing) break;
    flushing = true;  // stateful sets may still owe a shift back
  }
  out.resize(used);
  return true;
}

}  // namespace nuvra::tools
