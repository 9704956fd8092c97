/*
 * Checks a JSON value against a subset of JSON Schema and returns the first violation as a message
 * that names the path. Check applies the keywords in a fixed order: depth, finiteness, type, enum,
 * numeric bounds, string length, array items, then required, properties and additionalProperties.
 * A value that breaks several rules is reported for the first of these. Paths grow as dotted keys
 * and [i] indexes, and the empty path stands for the top value. Each nested array or object adds
 * one to the depth, which is capped by base::json::kMaxWalkDepth, so deep input gives an error
 * instead of unbounded recursion.
 */
#include "mcp/schema.h"

#include <cmath>

#include <fmt/format.h>

#include "base/json.h"

namespace nuvra::mcp {

namespace {

// Names the JSON kind for messages. Both integer storages read "integer", while any double reads
// "number", even a whole one such as 2.0.
const char* KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "boolean";
    case bj::kind::int64:
    case bj::kind::uint64: return "integer";
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

// A whole, finite double counts: 2.0 passes, while 1.5 and infinity fail.
bool IsInteger(const bj::value& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  if (v.is_double()) {
    double d = v.get_double();
    return std::isfinite(d) && std::trunc(d) == d;
  }
  return false;
}

// NaN and the infinities are no JSON numbers: only values built in code can
// hold them, and NaN would slip past every minimum and maximum.
bool IsFiniteNumber(const bj::value& v) { return v.is_number() && (!v.is_double() || std::isfinite(v.get_double())); }

// "number" accepts integers as well as doubles, and "integer" accepts whole doubles through
// IsInteger.
bool HasType(std::string_view type, const bj::value& v) {
  if (type == "null") return v.is_null();
  if (type == "boolean") return v.is_bool();
  if (type == "integer") return IsInteger(v);
  if (type == "number") return v.is_number();
  if (type == "string") return v.is_string();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  return true;  // a type we do not know restricts nothing
}

// The top value is called "value"; anything below it reads like property "where.path", with the
// path quoted.
std::string Where(const std::string& path) {
  return path.empty() ? std::string("value") : fmt::format("property {}", base::json::QuoteString(path));
}

// "" with "x" gives "x", and "where" with "path" gives "where.path". Array indexes are added by
// the caller as "[i]".
std::string Child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// `path` names v for messages and `depth` counts the structured levels above v. The first
// violation found ends the whole walk.
std::optional<std::string> Check(const bj::object& schema, const bj::value& v, const std::string& path, int depth) {
  // Only arrays and objects are cut off at the cap. A scalar at that depth is still checked, since
  // it cannot recurse further.
  if (v.is_structured() && depth >= base::json::kMaxWalkDepth) return fmt::format("{}: nested too deeply", Where(path));
  if (v.is_number() && !IsFiniteNumber(v)) return fmt::format("{}: not a finite number", Where(path));
  // "type" may be a string or an array of strings, and a value of any other kind restricts
  // nothing. For ["number","null"], `want` becomes "number or null" and any one match passes.
  if (const bj::value* t = schema.if_contains("type")) {
    bool ok = false;
    std::string want;
    if (t->is_string()) {
      ok = HasType(t->get_string(), v);
      want = std::string(t->get_string());
    } else if (t->is_array()) {
      for (const auto& e : t->get_array()) {
        if (!e.is_string()) continue;
        if (!want.empty()) want += " or ";
        want += std::string(e.get_string());
        ok = ok || HasType(e.get_string(), v);
      }
    } else {
      ok = true;
    }
    if (!ok) return fmt::format("{}: want {}, got {}", Where(path), want, KindName(v));
  }
  if (const bj::value* e = schema.if_contains("enum"); e && e->is_array()) {
    bool found = false;
    // Matching uses Boost.JSON value equality over the whole value, so objects and arrays can be
    // enum members too.
    for (const auto& x : e->get_array()) found = found || x == v;
    if (!found) return fmt::format("{}: value {} is not one of {}", Where(path), base::json::Write(v), base::json::Write(*e));
  }
  if (v.is_number()) {
    // Numbers are compared as doubles, and bounds that are not numbers are ignored. Example:
    // minimum 1 with value 0 fails, because 0 < 1.
    double x = v.to_number<double>();
    if (const bj::value* m = schema.if_contains("minimum"); m && m->is_number() && x < m->to_number<double>())
      return fmt::format("{}: {} is less than the minimum {}", Where(path), base::json::Write(v), base::json::Write(*m));
    if (const bj::value* m = schema.if_contains("maximum"); m && m->is_number() && x > m->to_number<double>())
      return fmt::format("{}: {} is more than the maximum {}", Where(path), base::json::Write(v), base::json::Write(*m));
  }
  if (v.is_string()) {
    // Length counts characters (runes), not bytes: "éé" has a length of 2. The bounds apply only
    // when they are stored as int64.
    std::size_t n = base::RuneCount(v.get_string());
    if (const bj::value* m = schema.if_contains("minLength"); m && m->is_int64() && n < static_cast<std::size_t>(m->get_int64()))
      return fmt::format("{}: text shorter than {} characters", Where(path), m->get_int64());
    if (const bj::value* m = schema.if_contains("maxLength"); m && m->is_int64() && n > static_cast<std::size_t>(m->get_int64()))
      return fmt::format("{}: text longer than {} characters", Where(path), m->get_int64());
  }
  if (v.is_array()) {
    // Each element is checked against one object schema, with the path extended by its index. At
    // the top level the first element is "[0]".
    if (const bj::value* items = schema.if_contains("items"); items && items->is_object()) {
      std::size_t i = 0;
      for (const auto& e : v.get_array()) {
        if (auto err = Check(items->get_object(), e, fmt::format("{}[{}]", path, i), depth + 1)) return err;
        ++i;
      }
    }
  }
  if (v.is_object()) {
    const bj::object& o = v.get_object();
    const bj::object* props = nullptr;
    if (const bj::value* p = schema.if_contains("properties"); p && p->is_object()) props = &p->get_object();
    // Required names are checked before any property's schema, and in the order they are listed,
    // so only the first missing one is reported.
    if (const bj::value* r = schema.if_contains("required"); r && r->is_array()) {
      for (const auto& name : r->get_array()) {
        if (name.is_string() && !o.contains(name.get_string())) {
          // Written in place, not formatted: refused arguments are common.
          // Sized once for the quoted name and a prefix the caller may put
          // in front of the text.
          std::string out;
          out.reserve(96 + 2 * (path.size() + name.get_string().size()));
          out += Where(path);
          out += ": missing required property ";
          base::json::AppendQuoted(out, name.get_string());
          return out;
        }
      }
    }
    // A key listed in properties is checked against its own schema and skips additionalProperties.
    // An unlisted key is refused by false, checked by an object schema, or allowed when
    // additionalProperties is absent or true.
    const bj::value* extra = schema.if_contains("additionalProperties");
    for (const auto& kv : o) {
      std::string sub = Child(path, kv.key());
      if (props) {
        if (const bj::value* ps = props->if_contains(kv.key())) {
          if (ps->is_object())
            if (auto err = Check(ps->get_object(), kv.value(), sub, depth + 1)) return err;
          // A listed key whose schema is not an object passes without a check and still skips the
          // additionalProperties rules.
          continue;
        }
      }
      if (extra && extra->is_bool() && !extra->get_bool())
        return fmt::format("{}: unexpected property {}", Where(path), base::json::QuoteString(kv.key()));
      if (extra && extra->is_object())
        if (auto err = Check(extra->get_object(), kv.value(), sub, depth + 1)) return err;
    }
  }
  return std::nullopt;
}

}  // namespace

// Starts at the top value, with an empty path and depth 0.
std::optional<std::string> Validate(const bj::object& schema, const bj::value& v) {
  return Check(schema, v, "", 0);
}

}  // namespace nuvra::mcp
