// Digests, identifiers and encodings. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nuvra::base {

// Lowercase hex of SHA-256 over data (64 characters).
std::string Sha256Hex(std::string_view data);
// Content version of a file's bytes: "sha256:" + Sha256Hex(data).
std::string ContentVersion(std::string_view data);
// ContentVersion of bytes that arrive in pieces. Not thread-safe.
class ContentHasher {
 public:
  ContentHasher();
  ~ContentHasher();
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;
  void Update(std::string_view bytes);
  // The version of everything passed so far; call once, at the end.
  std::string Version();

 private:
  void* ctx_;  // EVP_MD_CTX
};
// Content version of the file at path; the empty text when there is no file.
// Other read failures are errors.
Result<std::string> ContentVersionOfFile(const std::string& path);

std::string HexEncode(std::string_view bytes);

// n bytes from the system's cryptographic random source.
std::string RandomBytes(std::size_t n);
// Random version-4 UUID, lower case 8-4-4-4-12.
std::string NewUUID();
// True for the lower-case 8-4-4-4-12 form with version 4 and variant 10xx.
bool IsUUID(std::string_view s);

// Standard alphabet with padding.
std::string Base64Encode(std::string_view bytes);
// Strict: standard alphabet, padding required, no white space, and unused
// trailing bits must be zero. The error text is "illegal base64 data at input
// byte N".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace nuvra::base
