// Byte classes shared by the lexical checks. ASCII only: the checks never
// look inside non-ASCII text, which they treat as neither name nor bracket.
#pragma once

namespace nuvra::editengine::detail {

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
