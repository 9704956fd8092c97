// The one JSON writer of the system, and small helpers over Boost.JSON values.
// Output matches what the stored files and peers expect byte for byte:
//  - objects are written in their insertion order (build map-like objects with
//    SortedKeys or from std::map; records keep field order);
//  - '<', '>', '&' as \u003c \u003e \u0026, U+2028/U+2029 as \u2028 \u2029,
//    control characters as \n \r \t \b \f or \u00XX;
//  - invalid UTF-8 in strings as U+FFFD (the output is always valid JSON);
//  - numbers: integers as they are; doubles in the shortest form that reads
//    back, plain notation for 1e-6 <= |x| < 1e21, else exponent form "1e+21";
//    a non-finite double (only values built in code hold one) as null;
//  - arrays and objects nested deeper than kMaxWalkDepth as null.
// Thread contract: pure functions.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace nuvra::base::json {

namespace bj = boost::json;

// Deepest nesting of arrays and objects that Parse accepts ([[1]] is 2).
inline constexpr int kMaxDepth = 128;
// Deepest nesting that any recursive walk over a value (writer, redaction,
// caps, record decoding, schema checks) follows; deeper parts are cut or
// refused. Above kMaxDepth so that the envelopes code wraps around a parsed
// value are never cut, and low enough that a walk's stack stays small on
// every thread, sanitizer builds included.
inline constexpr int kMaxWalkDepth = 4 * kMaxDepth;

// Compact text, no trailing newline.
std::string Write(const bj::value& v);
// Indented text: each level by `indent` (two spaces by default), "key": value
// with one space, empty objects and arrays as {} and [], no trailing newline.
std::string WriteIndent(const bj::value& v, std::string_view indent = "  ");
// Escapes one string as a JSON string literal, quotes included.
std::string QuoteString(std::string_view s);
// Appends the compact text of v to out, as Write would write it were v
// `depth` levels inside the value being written (the writer's depth cut
// counts from the outermost value). For answers written straight into one
// buffer instead of being built as a value first.
void AppendTo(std::string& out, const bj::value& v, int depth = 0);
// Appends s as a JSON string literal, quotes included.
void AppendQuoted(std::string& out, std::string_view s);

// The kind (besides kInvalidArgument) of the error Parse gives for a number
// that does not fit a double: the text is JSON, but no value can hold it.
inline constexpr ErrorKind kNumberOutOfRange{"number out of range"};

// Parses text into a value. Errors name the position: "invalid JSON: ...".
// Nesting deeper than kMaxDepth is invalid, and so are numbers that do not
// fit a double (1e400, which would read as infinity, and 0e400, as NaN):
// "invalid JSON: number out of range", kind kNumberOutOfRange.
Result<bj::value> Parse(std::string_view text);
// The same, the value made on sp.
Result<bj::value> Parse(std::string_view text, bj::storage_ptr sp);

// True when v nests arrays and objects deeper than `limit` levels (a scalar
// is level 0). Walks without recursion, so any value can be measured.
bool DeeperThan(const bj::value& v, int limit);

// A copy of v with the keys of every object (recursively) in ascending byte
// order: the form of map-like objects. Parts deeper than kMaxWalkDepth
// become null.
bj::value SortedKeys(const bj::value& v);

// Key lookup that matches exactly first and then ignoring letter case, the way
// stored files and tool inputs are decoded. Returns null when absent.
const bj::value* FindKey(const bj::object& o, std::string_view key);

}  // namespace nuvra::base::json
