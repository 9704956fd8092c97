/*
 * Turns bytes into SHA-256 content versions, random version-4 UUIDs and strict base64, using
 * OpenSSL's EVP digest and RAND calls. Digests are rendered by HexEncode, and ContentVersion,
 * ContentHasher and ContentVersionOfFile share the "sha256:" prefix, so a whole buffer and the
 * same bytes fed in pieces give the same text. ContentHasher owns an EVP context from construction
 * to destruction, and Update may be called repeatedly before the single Version call. NewUUID
 * draws from RandomBytes and formats through HexEncode, and IsUUID accepts exactly the shape it
 * produces.
 */
#include "base/hash.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "base/files.h"

namespace nuvra::base {

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: byte 0xa5 gives 'a' then '5', so the output is always twice the input
    // length.
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest sets len to the digest size, 32 for SHA-256, which gives 64 hex characters.
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string ContentVersion(std::string_view data) { return "sha256:" + Sha256Hex(data); }

ContentHasher::ContentHasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256 unavailable");
}

ContentHasher::~ContentHasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void ContentHasher::Update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string ContentHasher::Version() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  return "sha256:" + HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

Result<std::string> ContentVersionOfFile(const std::string& path) {
  auto data = files::ReadFile(path);
  if (!data) {
    // A missing file is not an error: the empty text says there is nothing, and no real version
    // can equal it.
    if (data.error().Is(kNotExist)) return std::string();
    return Fail(data.error());
  }
  return ContentVersion(*data);
}

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // The n check skips the call for zero bytes, so RandomBytes(0) returns an empty string.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // Without a random source no identifier or key can be trusted.
    throw std::runtime_error("random source unavailable");
  }
  return out;
}

std::string NewUUID() {
  std::string b = RandomBytes(16);
  // Byte 6's high nibble becomes 4 (the version) and byte 8's top two bits become 10 (the
  // variant); after the dashes these land at output positions 14 and 19, the spots IsUUID checks.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Position 14 is the version digit; a variant of 10xx allows only 8, 9, a or b at position 19.
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Every started group of three bytes yields four characters, so 4 bytes reserve (4+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One leftover byte gives two characters and "==", and two give three characters and "="; "f"
  // (0x66) yields indexes 25 and 32, giving "Zg==".
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = u(i) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v = (u(i) << 16) | (u(i + 1) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // Error positions follow the common decoder's conventions: a group cut
  // short reports its first byte, bad padding the first '=', trailing bytes
  // after the padding their own position.
  auto bad = [](std::size_t at) {
    return Failf(kInvalidArgument, "illegal base64 data at input byte {}", at);
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::size_t i = 0;
  // Each pass reads one group of four; a '=' ends the group early and the padded branch returns,
  // so padding can only close the input.
  while (i < text.size()) {
    int vals[4] = {0, 0, 0, 0};
    std::size_t got = 0;
    for (; got < 4; ++got) {
      // Input that ends in the middle of a group reports the group's first byte, so "Zg" fails at
      // 0.
      if (i + got >= text.size()) return bad(i);
      char c = text[i + got];
      if (c == '=') break;
      int v = B64Value(c);
      if (v < 0) return bad(i + got);
      vals[got] = v;
    }
    if (got < 4) {
      std::size_t pad = i + got;  // position of the first '='
      // Fewer than two data characters cannot carry a byte, so "Z===" fails at 1, its first '='.
      if (got < 2) return bad(pad);
      std::size_t end = pad + 1;
      if (got == 2) {
        // Two data characters need "==": "Zg=" runs out and reports the input length, 3.
        if (end >= text.size()) return bad(text.size());
        if (text[end] != '=') return bad(pad);
        ++end;
      }
      // Anything after the padding fails at its own position, so "Zg==Zg==" fails at 4.
      if (end < text.size()) return bad(end);
      // Strict: the bits the padding leaves unused must be zero.
      if (got == 2 && (vals[1] & 0x0F) != 0) return bad(i + 1);
      if (got == 3 && (vals[2] & 0x03) != 0) return bad(i + 2);
      // The missing fourth value is zero, so only the top one or two bytes of these 24 bits are
      // kept.
      unsigned v = (unsigned(vals[0]) << 18) | (unsigned(vals[1]) << 12) | (unsigned(vals[2]) << 6);
      out += static_cast<char>((v >> 16) & 0xFF);
      if (got == 3) out += static_cast<char>((v >> 8) & 0xFF);
      return out;
    }
    unsigned v = (unsigned(vals[0]) << 18) | (unsigned(vals[1]) << 12) | (unsigned(vals[2]) << 6) |
                 unsigned(vals[3]);
    out += static_cast<char>((v >> 16) & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
    i += 4;
  }
  return out;
}

}  // namespace nuvra::base
