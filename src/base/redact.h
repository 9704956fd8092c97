// Redaction of secret-looking values in JSON, for everything that writes tool
// arguments to a log or a file. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace nuvra::base
