// Decoding of file bytes into UTF-8 text for the reading tools: UTF-8 with
// invalid runs replaced, UTF-16 in a given byte order, and the legacy
// character sets by their registered names and aliases (through the C
// library's converters, with a table for the registered names it lacks).
// Decoding never fails: an unknown name or undecodable bytes read as UTF-8.
// Pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::tools {

enum class ByteOrder { kLittleEndian, kBigEndian };

// Takes the bytes two at a time as 16-bit units in `order` (an odd last byte
// is dropped) and decodes surrogate pairs; an unpaired surrogate becomes
// U+FFFD. A byte-order mark stays in the text as U+FEFF.
std::string decodeUTF16(std::string_view bytes, ByteOrder order);

// The encoding name is trimmed and compared without case. "", "utf8",
// "utf-8": UTF-8 with each run of invalid bytes replaced by one U+FFFD;
// "utf16le"/"utf-16le" and "utf16be"/"utf-16be": decodeUTF16 (no byte-order
// mark detection); any other name is looked up among the registered
// character-set names and aliases. An unknown name, or bytes the character
// set cannot decode, give the UTF-8 reading of the first case.
std::string decodeText(std::string_view bytes, std::string_view encoding);

// decodeText fed in pieces, for readers that never hold a whole file: Feed
// appends the text of the next bytes to out, Finish the text the last bytes
// still owe. Decoding a character set can fail anywhere in a file, and then
// decodeText's answer is the UTF-8 reading of all of it: Feed or Finish
// returns false from that point (what it appended is of no use), so a
// caller for which MayFail() is true decodes the same bytes as "utf-8"
// alongside and keeps that text on failure. Not thread-safe; one decoder per reading.
class TextDecoder {
 public:
  explicit TextDecoder(std::string_view encoding);
  // UTF-8 with each invalid byte as its own U+FFFD (not one per run), so the
  // text counts characters as the bytes do: the raw reading of `files`.
  struct EachInvalidByte {};
  explicit TextDecoder(EachInvalidByte) : each_bad_byte_(true) {}
  ~TextDecoder();
  TextDecoder(const TextDecoder&) = delete;
  TextDecoder& operator=(const TextDecoder&) = delete;

  bool Feed(std::string_view bytes, std::string& out);
  // Feed for a caller that only reads the text: the bytes themselves when
  // they need no decoding (UTF-8, valid, nothing pending before them; a
  // character cut by their end is kept for the next piece as Feed keeps
  // it), else what Feed appended to the cleared `scratch`. Empty with false
  // on failure. `chars`: the number of characters of the text, counted
  // while checking it, or kUncounted.
  static constexpr std::size_t kUncounted = static_cast<std::size_t>(-1);
  bool FeedView(std::string_view bytes, std::string& scratch, std::string_view& text, std::size_t& chars);
  bool Finish(std::string& out);
  bool MayFail() const { return kind_ == Kind::kCharset || kind_ == Kind::kBom16 || kind_ == Kind::kBom32; }


 private:
  enum class Kind { kUtf8, kUtf16LE, kUtf16BE, kCharset, kBom16, kBom32 };
  // The length of the valid UTF-8 that starts `s` and of the character cut
  // by its end after it (zero when none), or nullopt at an invalid byte.
  // `chars`: the number of characters in that valid text.
  static std::optional<std::size_t> ValidUtf8Prefix(std::string_view s, std::size_t& chars);
  bool Convert(std::string_view in, bool final, std::string& out);
  bool Open(const std::string& charset);
  void Utf8(std::string_view in, bool final, std::string& out);
  void Utf16(std::string_view in, std::string& out);

  Kind kind_ = Kind::kUtf8;
  void* cd_ = nullptr;       // the C library's converter (kCharset, and kBom* once chosen)
  bool failed_ = false;
  bool in_bad_ = false;      // UTF-8: inside a run of invalid bytes
  bool each_bad_byte_ = false;  // UTF-8: one U+FFFD per invalid byte
  bool has_high_ = false;    // UTF-16: a high surrogate waits for its pair
  char32_t high_ = 0;
  std::string pending_;      // bytes not yet decodable on their own
};

// The converter name the C library knows for a registered character-set name
// or alias (trimmed, any case), or nothing when the name is not known. For
// tests and for callers that want to reject an unknown name up front.
std::optional<std::string> LookupCharset(std::string_view name);

// The "base64" reading of a file: the standard encoding (with padding), cut to
// max_chars characters. A caller reading a bounded prefix reads
// Base64InputBytes(max_chars) bytes (a multiple of three, so the prefix's
// encoding is a prefix of the whole file's) and passes whether more followed.
struct CutText {
  std::string text;
  bool truncated = false;
};
std::size_t Base64InputBytes(std::size_t max_chars);
CutText Base64Cut(std::string_view bytes, bool more_followed, std::size_t max_chars);

}  // namespace nuvra::tools
