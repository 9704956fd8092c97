/*
 * Encrypts secret strings with AES-256-GCM under a per-user key and stores them as
 * kProtectedPrefix followed by base::Base64Encode output. ProtectString loads or creates the key,
 * Seal builds version, random nonce, ciphertext and tag, and the result is encoded.
 * UnprotectString reverses this with Open and only reads the key. ProtectValues and ResolveValues
 * apply these to each map entry: the first keeps going past failures, the second stops at the
 * first one.
 */
#include "secrets/protect.h"

#include <openssl/evp.h>

#include <memory>

#include "base/hash.h"
#include "secrets/user_key.h"

namespace nuvra::secrets {

namespace {

// Sealed form: version byte, 12-byte nonce, ciphertext, 16-byte tag. The
// version byte is authenticated too, so it cannot be swapped.
constexpr unsigned char kVersion = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

base::Result<std::string> Seal(std::string_view key, std::string_view plain) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return base::Failf("cipher context unavailable");
  // A fresh random nonce per seal, so sealing the same text twice gives different bytes.
  std::string nonce = base::RandomBytes(kNonceSize);
  std::string out;
  out.push_back(static_cast<char>(kVersion));
  out += nonce;
  const std::size_t head = out.size();
  // Sized up front for ciphertext and tag, since GCM output is as long as its input: a 5-byte
  // plain gives 1 + 12 + 5 + 16 = 34 bytes.
  out.resize(head + plain.size() + kTagSize);
  int len = 0;
  // The version byte goes in as additional data, with a null output buffer, before the plaintext;
  // GCM takes such data ahead of the message.
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, &kVersion, 1) == 1 &&
            EVP_EncryptUpdate(ctx.get(), U(out) + head, &len, U(plain),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), U(out) + head + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                                U(out) + head + plain.size()) == 1;
  if (!ok) return base::Failf("encryption failed");
  return out;
}

base::Result<std::string> Open(std::string_view key, std::string_view sealed) {
  // The shortest accepted value is 29 bytes, which carries an empty ciphertext.
  if (sealed.size() < 1 + kNonceSize + kTagSize)
    return base::Failf("protected value is too short ({} bytes)", sealed.size());
  if (static_cast<unsigned char>(sealed[0]) != kVersion)
    return base::Failf("unknown protected value format {}", static_cast<int>(sealed[0]));
  std::string_view nonce = sealed.substr(1, kNonceSize);
  std::string_view body = sealed.substr(1 + kNonceSize, sealed.size() - 1 - kNonceSize - kTagSize);
  // Copied into a std::string because the tag control call takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return base::Failf("cipher context unavailable");
  std::string out(body.size(), '\0');
  int len = 0;
  bool ok =
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, &kVersion, 1) == 1 &&
      EVP_DecryptUpdate(ctx.get(), U(out), &len, U(body), static_cast<int>(body.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, U(tag)) == 1;
  // The final step checks the tag: a wrong key or an altered value fails here.
  if (!ok || EVP_DecryptFinal_ex(ctx.get(), U(out) + len, &len) != 1)
    return base::Failf("the value does not authenticate under this user's key");
  return out;
}

}  // namespace

bool IsProtected(std::string_view value) { return value.starts_with(kProtectedPrefix); }

base::Result<std::string> ProtectString(std::string_view plain) {
  // Empty plain text stays empty and unprefixed, and no key is loaded or created.
  if (plain.empty()) return std::string();
  auto key = LoadOrCreateUserKey(UserKeyPath());
  if (!key) return base::Failf("dpapi protect: {}", key.error().message());
  auto sealed = Seal(*key, plain);
  if (!sealed) return base::Failf("dpapi protect: {}", sealed.error().message());
  return std::string(kProtectedPrefix) + base::Base64Encode(*sealed);
}

base::Result<std::string> UnprotectString(std::string_view stored) {
  // A value without the prefix is returned as stored, treated as plain text.
  if (!IsProtected(stored)) return std::string(stored);
  auto sealed = base::Base64Decode(stored.substr(kProtectedPrefix.size()));
  if (!sealed) return base::Fail(base::Wrap(sealed.error(), "dpapi value is not valid base64"));
  // A prefix with no payload decodes to nothing and gives an empty string without reading the key.
  if (sealed->empty()) return std::string();
  auto fail = [](const base::Error& e) {
    return base::Failf("dpapi unprotect: {} (value was encrypted by a different user or machine?)",
                       e.message());
  };
  // Opening never creates a key: a missing key cannot open anything.
  auto key = ReadUserKey(UserKeyPath());
  if (!key) return fail(key.error());
  auto plain = Open(*key, *sealed);
  if (!plain) return fail(plain.error());
  return plain;
}

ProtectedValues ProtectValues(const std::map<std::string, std::string>& values) {
  ProtectedValues out;
  if (values.empty()) return out;
  for (const auto& [k, v] : values) {
    // Empty and already protected values are copied as they are, so a second pass never seals a
    // value twice.
    if (v.empty() || IsProtected(v)) {
      out.values[k] = v;
      continue;
    }
    auto p = ProtectString(v);
    if (p) {
      out.values[k] = std::move(*p);
    } else {
      // On failure the plain value is kept and its key listed in failed, so the output still holds
      // every input key.
      out.values[k] = v;
      out.failed.push_back(k);
    }
  }
  return out;
}

base::Result<std::map<std::string, std::string>> ResolveValues(
    const std::map<std::string, std::string>& values) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : values) {
    auto plain = UnprotectString(v);
    // The first value that cannot be opened fails the whole call, with the error naming its key.
    if (!plain) return base::Fail(base::Wrap(plain.error(), "secret {}", k));
    out[k] = std::move(*plain);
  }
  return out;
}

}  // namespace nuvra::secrets
