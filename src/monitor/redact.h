// Secret redaction for call arguments that are logged or stored: the same
// rules wherever arguments leave the handler (the failure log line, the call
// records, the failed-call files).
// Thread contract: pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

namespace nuvra::monitor {

// Secret values are redacted by base::RedactSecrets (base/redact.h), the
// same rules the tool framework's failure log uses.

// Cuts every text inside v (recursively) longer than max_bytes to its first
// max_bytes bytes (never splitting a character) followed by
// "…[cut: N bytes]", N the original length. An array or object nested
// deeper than base::json::kMaxWalkDepth becomes the text "…[cut: too deep]".
void CapStrings(boost::json::value& v, std::size_t max_bytes);
// The same for one text.
void CutString(boost::json::string& s, std::size_t max_bytes);

// s itself when its JSON form (quotes and escapes included) takes at most
// max_encoded bytes; otherwise its longest prefix (whole characters) that
// fits together with "…[cut: N bytes]", N the length of s.
std::string CutText(std::string_view s, std::size_t max_encoded);

}  // namespace nuvra::monitor
