// Redaction of secret-looking values in JSON, for everything that writes tool
// arguments to a log or a file. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

namespace nuvra::base {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// True for keys whose values are secrets: the lower-cased key contains
// password, passwd, secret, token, credential, api_key, apikey,
// authorization, cookie, private_key or session, or "auth" (but not as part
// of "author").
bool IsSecretKey(std::string_view key);

// A text with its embedded secrets masked: "Bearer <token>" keeps the word,
// PEM blocks are replaced whole, and the password of "scheme://user:pass@"
// is masked.
std::string RedactSecretText(std::string_view text);

// Recursively: a value under a secret key becomes "[REDACTED]" whole (even an
// object or a number); other texts go through RedactSecretText; arrays and
// objects are walked. An array or object nested deeper than
// json::kMaxWalkDepth becomes "[REDACTED]" whole.
void RedactSecrets(boost::json::value& v);

// RedactSecrets(v) followed by `cut(text, max_bytes)` on every text longer
// than max_bytes in the result (texts the redaction put there included), in
// one walk: what a caller walking the value twice for the two would get.
void RedactSecrets(boost::json::value& v, std::size_t max_bytes, void (*cut)(boost::json::string&, std::size_t));
// The same for an object, taken as the value it would be.
void RedactSecrets(boost::json::object& o, std::size_t max_bytes, void (*cut)(boost::json::string&, std::size_t));

}  // namespace nuvra::base
