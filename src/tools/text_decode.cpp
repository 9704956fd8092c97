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

class Converter {
 public:
  explicit Converter(const std::string& from) : cd_(::iconv_open("UTF-8", from.c_str())) {}
  ~Converter() {
    if (ok()) ::iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // The whole input converted, or nothing at the first undecodable or
  // incomplete sequence.
  std::optional<std::string> Convert(std::string_view in) {
    std::string out;
    out.resize(in.size() * 2 + 16);
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    std::size_t used = 0;
    bool flushing = false;
    while (true) {
      char* dst = out.data() + used;
      std::size_t dst_left = out.size() - used;
      std::size_t rc = flushing ? ::iconv(cd_, nullptr, nullptr, &dst, &dst_left)
                                : ::iconv(cd_, &src, &src_left, &dst, &dst_left);
      used = out.size() - dst_left;
      if (rc == static_cast<std::size_t>(-1)) {
        if (errno == E2BIG) {
          out.resize(out.size() * 2);
          continue;
        }
        return std::nullopt;  // EILSEQ or EINVAL (truncated at the end)
      }
      if (flushing) break;
      flushing = true;  // stateful sets may still owe a shift back
    }
    out.resize(used);
    return out;
  }

 private:
  iconv_t cd_;
};

bool Known(const std::string& iconv_name) { return Converter(iconv_name).ok(); }

std::string DecodeBomDecided(std::string_view bytes, Unicode kind) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::string name;
  std::string_view body = bytes;
  if (kind == Unicode::kUTF16) {
    name = "UTF-16BE";
    if (bytes.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) {
      name = "UTF-16LE";
      body.remove_prefix(2);
    } else if (bytes.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) {
      body.remove_prefix(2);
    }
  } else {
    name = "UTF-32BE";
    if (bytes.size() >= 4 && at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0) {
      name = "UTF-32LE";
      body.remove_prefix(4);
    } else if (bytes.size() >= 4 && at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF) {
      body.remove_prefix(4);
    }
  }
  Converter conv(name);
  if (conv.ok()) {
    if (auto text = conv.Convert(body)) return *std::move(text);
  }
  return base::ToValidUTF8(bytes);
}

}  // namespace

std::string decodeUTF16(std::string_view bytes, ByteOrder order) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  const std::size_t units = bytes.size() / 2;
  const auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[2 * i]);
    const auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
    return order == ByteOrder::kLittleEndian ? (char32_t{b} << 8 | a) : (char32_t{a} << 8 | b);
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t next = unit(i + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    // AppendRune writes U+FFFD for a surrogate left unpaired.
    base::AppendRune(out, u);
  }
  return out;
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
  const std::string lower = base::AsciiLower(base::TrimSpace(encoding));
  if (lower.empty() || lower == "utf8" || lower == "utf-8") return base::ToValidUTF8(bytes);
  if (lower == "utf16le" || lower == "utf-16le") return decodeUTF16(bytes, ByteOrder::kLittleEndian);
  if (lower == "utf16be" || lower == "utf-16be") return decodeUTF16(bytes, ByteOrder::kBigEndian);
  if (const Unicode kind = BomDecided(lower); kind != Unicode::kNone)
    return DecodeBomDecided(bytes, kind);
  const auto charset = LookupCharset(lower);
  if (!charset) return base::ToValidUTF8(bytes);
  Converter conv(*charset);
  if (!conv.ok()) return base::ToValidUTF8(bytes);
  if (auto text = conv.Convert(bytes)) return *std::move(text);
  return base::ToValidUTF8(bytes);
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

}  // namespace nuvra::tools
