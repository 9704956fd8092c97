// The one JSON writer of the system, and small helpers over Boost.JSON values.
// Output matches what the stored files and peers expect byte for byte:
//  - objects are written in their insertion order (build map-like objects with
//    SortedKeys or from std::map; records keep field order);
//  - '<', '>', '&' as \u003c \u003e \u0026, U+2028/U+2029 as \u2028 \u2029,
//    control characters as \n \r \t \b \f or \u00XX;
//  - invalid UTF-8 in strings as U+FFFD (the output is always valid JSON);
//  - numbers: integers as they are; doubles in the shortest form that reads
//    back, plain notation for 1e-6 <= |x| < 1e21, else exponent form "1e+21".
// Thread contract: pure functions.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace nuvra::base::json {

namespace bj = boost::json;

// Compact text, no trailing newline.
std::string Write(const bj::value& v);
// Indented text: each level by `indent` (two spaces by default), "key": value
// with one space, empty objects and arrays as {} and [], no trailing newline.
std::string WriteIndent(const bj::value& v, std::string_view indent = "  ");
// Escapes one string as a JSON string literal, quotes included.
std::string QuoteString(std::string_view s);

// Parses text into a value. Errors name the position: "invalid JSON: ...".
Result<bj::value> Parse(std::string_view text);

// A copy of v with the keys of every object (recursively) in ascending byte
// order: the form of map-like objects.
bj::value SortedKeys(const bj::value& v);

// Key lookup that matches exactly first and then ignoring letter case, the way
// stored files and tool inputs are decoded. Returns null when absent.
const bj::value* FindKey(const bj::object& o, std::string_view key);

}  // namespace nuvra::base::json
