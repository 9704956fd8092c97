// Text helpers whose exact output other parts of the system print: quoting in
// the %q form, Unicode white-space trimming, UTF-8 validity and cuts that never
// split a character. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::base {

// The %q form: double quotes, backslash escapes (\a \b \f \n \r \t \v \\ \"),
// printable Unicode kept as it is, other runes as \uXXXX / \UXXXXXXXX (or \xNN
// below 0x80), and every byte of an invalid UTF-8 sequence as \xNN.
std::string Quote(std::string_view s);
// The %.Nq form: Quote of the first n characters, an invalid byte counting as
// one character.
std::string QuotePrefix(std::string_view s, std::size_t n);

// Unicode white space as the rest of the system counts it: \t \n \v \f \r,
// space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
bool IsSpaceRune(char32_t r);
// Trims Unicode white space from both ends (TrimSpace), or one end.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
// True when TrimSpace(s) is empty.
bool IsBlank(std::string_view s);
// Splits around runs of Unicode white space (strings.Fields).
std::vector<std::string_view> Fields(std::string_view s);

// Decodes one rune at s[i]; sets `size` to the bytes it used. An invalid or
// truncated sequence gives U+FFFD with size 1 (Go's utf8.DecodeRune rules:
// no surrogates, no overlongs, nothing above U+10FFFF).
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* size);
// Appends the UTF-8 form of r (U+FFFD for surrogates and out-of-range values).
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// Replaces each invalid sequence with U+FFFD, one replacement per run of
// invalid bytes (strings.ToValidUTF8 with "\uFFFD").
std::string ToValidUTF8(std::string_view s);
// The end of the run of ASCII bytes that starts at i (i itself when s[i] is
// not ASCII), tested many bytes at a time: texts are mostly such runs.
std::size_t AsciiRunEnd(std::string_view s, std::size_t i);
// The number of bytes of s that begin a UTF-8 sequence (not 10xxxxxx): the
// rune count of valid UTF-8, without decoding.
std::size_t CountLeadBytes(std::string_view s);
// Number of runes, an invalid byte counting as one.
std::size_t RuneCount(std::string_view s);

// The longest prefix of at most max_bytes bytes that does not split a UTF-8
// character (an invalid byte counts as a one-byte character).
std::string_view CutBytes(std::string_view s, std::size_t max_bytes);
// The first n runes (an invalid byte counting as one).
std::string_view CutRunes(std::string_view s, std::size_t n);

// ASCII-only case mapping, for keys and option names.
std::string AsciiLower(std::string_view s);
// The compare of two texts of one length.
bool EqualFoldAsciiSameSize(std::string_view a, std::string_view b);
// Inline: most callers compare names of other lengths, told without a call.
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && EqualFoldAsciiSameSize(a, b);
}
// Unicode simple case folding comparison for keys (strings.EqualFold), enough
// for Latin, Greek and Cyrillic letters; other runes compare exactly.
bool EqualFold(std::string_view a, std::string_view b);
// Unicode lower case of every rune (the same tables as EqualFold), for text
// search: ASCII lowering would miss Greek or Cyrillic queries. Bytes that are
// not valid UTF-8 are copied unchanged.
std::string ToLower(std::string_view s);

bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace nuvra::base
