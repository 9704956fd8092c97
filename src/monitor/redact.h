// Secret redaction for call arguments that are logged or stored: the same
// rules wherever arguments leave the handler (the failure log line, the call
// records, the failed-call files).
// Thread contract: pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace nuvra::monitor {

// The text that replaces a secret.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// True when a key names a secret: its lower-cased form contains "password",
// "passwd", "secret", "token", "credential", "api_key", "apikey",
// "authorization", "cookie" or "private_key".
bool IsSecretKey(std::string_view key);

// Redacts a decoded JSON value in place, recursively. In an object, the value
// of a secret key is replaced whole by "[REDACTED]" (even an object or a
// number) without looking into it; other values are redacted in turn. Array
// elements are redacted in turn. Texts go through RedactText. Numbers,
// booleans and null stay.
void RedactArguments(boost::json::value& v);

// Replaces the secret parts of a free text: the token after "Bearer " (any
// letter case), the body of a PEM block ("-----BEGIN ...-----" up to its END
// line, or to the end of the text when that is missing) and the password of a
// URL's "user:password@". The rest of the text is kept.
std::string RedactText(std::string_view s);
// Same, in place; returns whether anything changed.
bool RedactTextInPlace(std::string& s);

// Cuts every text inside v (recursively) longer than max_bytes to its first
// max_bytes bytes (never splitting a character) followed by
// "…[cut: N bytes]", N the original length.
void CapStrings(boost::json::value& v, std::size_t max_bytes);

}  // namespace nuvra::monitor
