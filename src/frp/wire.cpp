/*
 * Frames control messages as one type byte, an 8-byte big-endian body length and a JSON object,
 * and derives two keys from the token: an MD5 hex login key and a PBKDF2-HMAC-SHA1 stream key. A
 * reader takes the 9-byte header, gets the length from BodyLength, reads that many bytes and hands
 * them to Decode. Cfb wraps one OpenSSL AES-128-CFB128 context per direction, built from a
 * DeriveKey key and a RandomIV IV.
 */
#include "frp/wire.h"

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rand.h>

#include <fmt/format.h>

namespace nuvra::frp::wire {

std::string Encode(char type, const boost::json::object& body) {
  std::string json = boost::json::serialize(body);
  std::string out;
  out.reserve(kHeaderSize + json.size());
  out.push_back(type);
  std::uint64_t n = json.size();
  // Most significant byte first: a 7-byte body gives 00 00 00 00 00 00 00 07.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out += json;
  return out;
}

base::Result<std::uint64_t> BodyLength(std::string_view header) {
  if (header.size() != kHeaderSize) return base::Fail(base::Error("frp: short message header"));
  std::uint64_t n = 0;
  // Starts at 1 to skip the type byte; a header whose fifth length byte is 01 and the rest zero
  // reads as 16777216 and is refused below.
  for (std::size_t i = 1; i < kHeaderSize; ++i)
    n = (n << 8) | static_cast<unsigned char>(header[i]);
  if (n > kMaxBody) return base::Fail(base::Errorf("frp: message of {} bytes is too large", n));
  return n;
}

base::Result<Message> Decode(char type, std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  // Well-formed JSON that is not an object, such as [1], is refused the same way as a parse error.
  if (ec || !v.is_object())
    return base::Fail(base::Errorf("frp: malformed message of type {:?}", type));
  return Message{type, std::move(v.as_object())};
}

std::string PrivilegeKey(std::string_view token, std::int64_t timestamp) {
  // The decimal timestamp is appended with no separator.
  std::string in = std::string(token) + std::to_string(timestamp);
  unsigned char md[16];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_md5(), nullptr);
  std::string hex;
  // Two lowercase hex digits per digest byte, so the 16-byte MD5 digest gives 32 characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::array<unsigned char, 16> DeriveKey(std::string_view token) {
  std::array<unsigned char, 16> key{};
  static constexpr std::string_view kSalt = "frp";
  // 64 iterations of HMAC-SHA1 with the fixed salt, cut to the 16 bytes an AES-128 key needs.
  PKCS5_PBKDF2_HMAC(token.data(), static_cast<int>(token.size()),
                    reinterpret_cast<const unsigned char*>(kSalt.data()),
                    static_cast<int>(kSalt.size()), 64, EVP_sha1(), 16, key.data());
  return key;
}

// Keeps the OpenSSL context out of the header; made in the constructor and freed in the
// destructor.
struct Cfb::Impl {
  EVP_CIPHER_CTX* ctx = nullptr;
};

Cfb::Cfb(const std::array<unsigned char, 16>& key, const std::array<unsigned char, 16>& iv,
         bool encrypt)
    : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(impl_->ctx, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(),
                    encrypt ? 1 : 0);
}

Cfb::~Cfb() { EVP_CIPHER_CTX_free(impl_->ctx); }

void Cfb::Apply(std::string& data) {
  if (data.empty()) return;
  // CFB128 output is exactly as long as its input, so a buffer of data's size is filled and
  // swapped in, replacing the caller's bytes.
  std::string out(data.size(), '\0');
  int n = 0;
  EVP_CipherUpdate(impl_->ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()),
                   static_cast<int>(data.size()));
  data.swap(out);
}

std::array<unsigned char, 16> RandomIV() {
  std::array<unsigned char, 16> iv{};
  RAND_bytes(iv.data(), static_cast<int>(iv.size()));
  return iv;
}

}  // namespace nuvra::frp::wire
