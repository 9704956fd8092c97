// Decoding and encoding of described records (BOOST_DESCRIBE_STRUCT) to and
// from JSON values, with the rules stored files and tool inputs rely on:
//  - a JSON key matches a field by its exact name or, failing that, ignoring
//    letter case; unknown keys are ignored; a later duplicate key wins;
//  - null leaves a field at its zero value;
//  - encoding writes fields in declaration order; std::optional fields are left
//    out when empty, and so are fields the record names in json_omitempty()
//    when they hold their zero value (false, 0, "", empty list or map).
//
// Optional static members a record may declare:
//   static std::string_view json_name(std::string_view member);   // key rename
//   static bool json_omitempty(std::string_view member);          // omit when zero
// Supported field types: bool, integers, floating point, std::string,
// std::optional<T>, std::vector<T>, std::map<std::string, T>, boost::json
// value/object/array, and nested described records.
// Thread contract: pure functions.
#pragma once

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"

namespace nuvra::base::json {

namespace bj = boost::json;

namespace detail {

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
constexpr bool is_record =
    boost::describe::has_describe_members<T>::value && std::is_class_v<T>;

template <class T>
std::string_view KeyOf(std::string_view member) {
  if constexpr (requires { T::json_name(member); }) {
    return T::json_name(member);
  } else {
    return member;
  }
}

template <class T>
bool OmitEmpty(std::string_view member) {
  if constexpr (requires { T::json_omitempty(member); }) {
    return T::json_omitempty(member);
  } else {
    return false;
  }
}

inline const char* KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "boolean";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

inline Error TypeError(const std::string& path, const char* want, const bj::value& got) {
  return Errorf(kInvalidArgument, "cannot decode {}: expected {}, got {}",
                path.empty() ? std::string("value") : path, want, KindName(got));
}

// `depth` counts the arrays and objects above v; the walk refuses to go
// deeper than kMaxWalkDepth.
template <class T> Status DecodeValue(const bj::value& v, T& out, const std::string& path, int depth = 0);

inline Error TooDeepError(const std::string& path) {
  return Errorf(kInvalidArgument, "cannot decode {}: nested too deeply", path.empty() ? std::string("value") : path);
}

// The exclusive upper bound of integer type T as a double (2^63 for int64,
// 2^64 for uint64), and its lower bound. Powers of two are exact in a
// double, where INT64_MAX is not: (double)INT64_MAX rounds up to 2^63.
template <class T>
bool DoubleFits(double d) {
  const double upper = std::ldexp(1.0, std::numeric_limits<T>::digits);
  if constexpr (std::is_signed_v<T>) {
    return d >= -upper && d < upper;
  } else {
    return d >= 0 && d < upper;
  }
}

template <class T>
Status DecodeRecord(const bj::object& o, T& out, const std::string& path, int depth) {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  Status st = Ok();
  for (const auto& kv : o) {
    if (!st) break;
    std::string_view key(kv.key().data(), kv.key().size());
    bool matched = false;
    // Exact match first, then the first field whose key matches ignoring case.
    boost::mp11::mp_for_each<Members>([&](auto D) {
      if (matched || !st) return;
      if (KeyOf<T>(D.name) == key) {
        matched = true;
        std::string sub = path.empty() ? std::string(key) : path + "." + std::string(key);
        st = DecodeValue(kv.value(), out.*D.pointer, sub, depth + 1);
      }
    });
    if (matched) continue;
    boost::mp11::mp_for_each<Members>([&](auto D) {
      if (matched || !st) return;
      if (EqualFold(KeyOf<T>(D.name), key)) {
        matched = true;
        std::string sub = path.empty() ? std::string(key) : path + "." + std::string(key);
        st = DecodeValue(kv.value(), out.*D.pointer, sub, depth + 1);
      }
    });
  }
  return st;
}

template <class T>
Status DecodeValue(const bj::value& v, T& out, const std::string& path, int depth) {
  if (v.is_structured() && depth >= kMaxWalkDepth) return Fail(TooDeepError(path));
  if (v.is_null()) {
    // null leaves the field as it is (its zero value in a fresh record); an
    // optional becomes empty.
    if constexpr (is_optional<T>::value) out.reset();
    if constexpr (std::is_same_v<T, bj::value>) out = nullptr;
    return Ok();
  }
  if constexpr (std::is_same_v<T, bj::value>) {
    // Copying recurses as deep as the value does.
    if (DeeperThan(v, kMaxWalkDepth - depth)) return Fail(TooDeepError(path));
    out = v;
    return Ok();
  } else if constexpr (std::is_same_v<T, bj::object>) {
    if (!v.is_object()) return Fail(TypeError(path, "object", v));
    if (DeeperThan(v, kMaxWalkDepth - depth)) return Fail(TooDeepError(path));
    out = v.get_object();
    return Ok();
  } else if constexpr (std::is_same_v<T, bj::array>) {
    if (!v.is_array()) return Fail(TypeError(path, "array", v));
    if (DeeperThan(v, kMaxWalkDepth - depth)) return Fail(TooDeepError(path));
    out = v.get_array();
    return Ok();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return Fail(TypeError(path, "boolean", v));
    out = v.get_bool();
    return Ok();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_int64()) {
      auto x = v.get_int64();
      if constexpr (std::is_unsigned_v<T>) {
        if (x < 0) return Fail(TypeError(path, "non-negative integer", v));
      }
      if (static_cast<long double>(x) > static_cast<long double>(std::numeric_limits<T>::max()) ||
          static_cast<long double>(x) < static_cast<long double>(std::numeric_limits<T>::lowest()))
        return Failf(kInvalidArgument, "cannot decode {}: number {} out of range", path, x);
      out = static_cast<T>(x);
      return Ok();
    }
    if (v.is_uint64()) {
      auto x = v.get_uint64();
      if (static_cast<long double>(x) > static_cast<long double>(std::numeric_limits<T>::max()))
        return Failf(kInvalidArgument, "cannot decode {}: number {} out of range", path, x);
      out = static_cast<T>(x);
      return Ok();
    }
    if (v.is_double()) {
      double d = v.get_double();
      if (std::trunc(d) != d || std::isinf(d))
        return Failf(kInvalidArgument, "cannot decode {}: number {} is not an integer", path, d);
      if (!DoubleFits<T>(d)) return Failf(kInvalidArgument, "cannot decode {}: number {} out of range", path, d);
      out = static_cast<T>(d);
      return Ok();
    }
    return Fail(TypeError(path, "integer", v));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return Fail(TypeError(path, "number", v));
    const double d = v.to_number<double>();
    if (!std::isfinite(d))
      return Failf(kInvalidArgument, "cannot decode {}: number {} is not finite", path, d);
    if (std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max()))
      return Failf(kInvalidArgument, "cannot decode {}: number {} out of range", path, d);
    out = static_cast<T>(d);
    return Ok();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return Fail(TypeError(path, "string", v));
    out.assign(v.get_string().data(), v.get_string().size());
    return Ok();
  } else if constexpr (is_optional<T>::value) {
    typename T::value_type inner{};
    if (auto st = DecodeValue(v, inner, path, depth); !st) return st;
    out = std::move(inner);
    return Ok();
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return Fail(TypeError(path, "array", v));
    T items;
    items.reserve(v.get_array().size());
    std::size_t i = 0;
    for (const auto& e : v.get_array()) {
      typename T::value_type item{};
      if (auto st = DecodeValue(e, item, path + "[" + std::to_string(i) + "]", depth + 1); !st) return st;
      items.push_back(std::move(item));
      ++i;
    }
    out = std::move(items);
    return Ok();
  } else if constexpr (is_string_map<T>::value) {
    if (!v.is_object()) return Fail(TypeError(path, "object", v));
    for (const auto& kv : v.get_object()) {
      std::string key(kv.key().data(), kv.key().size());
      typename T::mapped_type item{};
      if (auto st = DecodeValue(kv.value(), item, path.empty() ? key : path + "." + key, depth + 1); !st)
        return st;
      out[key] = std::move(item);
    }
    return Ok();
  } else if constexpr (is_record<T>) {
    if (!v.is_object()) return Fail(TypeError(path, "object", v));
    return DecodeRecord(v.get_object(), out, path, depth);
  } else {
    static_assert(sizeof(T) == 0, "type not supported by base::json::Decode");
  }
}

template <class T>
bool IsZero(const T& x) {
  if constexpr (std::is_same_v<T, bool>) return !x;
  else if constexpr (std::is_arithmetic_v<T>) return x == T{};
  else if constexpr (std::is_same_v<T, std::string>) return x.empty();
  else if constexpr (is_optional<T>::value) return !x.has_value();
  else if constexpr (is_vector<T>::value || is_string_map<T>::value) return x.empty();
  else if constexpr (std::is_same_v<T, bj::value>) return x.is_null();
  else if constexpr (std::is_same_v<T, bj::object> || std::is_same_v<T, bj::array>) return x.empty();
  else return false;  // a nested record always counts as set
}

template <class T> bj::value EncodeValue(const T& x);

template <class T>
bj::object EncodeRecord(const T& x) {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  bj::object o;
  boost::mp11::mp_for_each<Members>([&](auto D) {
    const auto& field = x.*D.pointer;
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (is_optional<F>::value) {
      if (!field.has_value()) return;
    }
    if (OmitEmpty<T>(D.name) && IsZero(field)) return;
    std::string_view key = KeyOf<T>(D.name);
    o[key] = EncodeValue(field);
  });
  return o;
}

template <class T>
bj::value EncodeValue(const T& x) {
  // Copies land on the default storage whatever x lives on: an encoded
  // form never shares memory with the value it was made from.
  if constexpr (std::is_same_v<T, bj::value>) return bj::value(x, bj::storage_ptr());
  else if constexpr (std::is_same_v<T, bj::object>) return bj::object(x, bj::storage_ptr());
  else if constexpr (std::is_same_v<T, bj::array>) return bj::array(x, bj::storage_ptr());
  else if constexpr (std::is_same_v<T, bool>) return bj::value(x);
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return bj::value(static_cast<std::int64_t>(x));
  else if constexpr (std::is_integral_v<T>) return bj::value(static_cast<std::uint64_t>(x));
  else if constexpr (std::is_floating_point_v<T>) return bj::value(static_cast<double>(x));
  else if constexpr (std::is_same_v<T, std::string>) return bj::value(bj::string_view(x.data(), x.size()));
  else if constexpr (is_optional<T>::value) {
    if (!x) return nullptr;
    return EncodeValue(*x);
  } else if constexpr (is_vector<T>::value) {
    bj::array a;
    a.reserve(x.size());
    for (const auto& e : x) a.push_back(EncodeValue(e));
    return a;
  } else if constexpr (is_string_map<T>::value) {
    bj::object o;  // std::map iterates in ascending key order
    for (const auto& [k, e] : x) o[k] = EncodeValue(e);
    return o;
  } else if constexpr (is_record<T>) {
    return EncodeRecord(x);
  } else {
    static_assert(sizeof(T) == 0, "type not supported by base::json::Encode");
  }
}

}  // namespace detail

// Decodes v into a fresh T (fields absent from v keep their default values).
template <class T>
Result<T> Decode(const bj::value& v) {
  T out{};
  if (auto st = detail::DecodeValue(v, out, ""); !st) return Fail(st.error());
  return out;
}

// Decodes v over an existing T: fields absent from v keep what they hold.
template <class T>
Status DecodeInto(const bj::value& v, T& out) {
  return detail::DecodeValue(v, out, "");
}

template <class T>
bj::value Encode(const T& x) {
  return detail::EncodeValue(x);
}

}  // namespace nuvra::base::json
