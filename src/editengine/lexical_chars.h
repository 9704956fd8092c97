// Byte classes shared by the lexical checks. ASCII only: the checks never
// look inside non-ASCII text, which they treat as neither name nor bracket.
#pragma once

#include <array>
#include <string_view>

namespace nuvra::editengine::detail {

// A byte class as a lookup table, for scans that test every byte.
using ByteTable = std::array<bool, 256>;
// The table of the bytes in `set`.
constexpr ByteTable BytesOf(std::string_view set) {
  ByteTable t{};
  for (char c : set) t[static_cast<unsigned char>(c)] = true;
  return t;
}
// The table of the bytes for which `in` holds.
template <class Pred>
constexpr ByteTable BytesWhere(Pred in) {
  ByteTable t{};
  for (int c = 0; c < 256; ++c) t[c] = in(static_cast<char>(c));
  return t;
}

constexpr bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
// First byte of a name: a letter, "_" or "$".
constexpr bool IsIdentStart(char c) { return IsAsciiLetter(c) || c == '_' || c == '$'; }
// Later bytes of a name: also digits.
constexpr bool IsIdentPart(char c) { return IsIdentStart(c) || IsAsciiDigit(c); }
// Bytes of a markup tag name.
constexpr bool IsTagNameChar(char c) {
  return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-' || c == '_' || c == ':';
}

}  // namespace nuvra::editengine::detail
