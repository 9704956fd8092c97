// JSON Schema for typed tool inputs, derived from described records, and the
// validator that checks arguments against such schemas before decoding.
//
// Derivation rules: a record is an object with one property per public field
// under its JSON key (record.h's json_name hook), the field's description from
// an optional static hook in the same style:
//   static std::string_view json_description(std::string_view member);
// no other properties allowed; every field is required except std::optional
// fields and those json_omitempty names. Strings, integers, numbers and
// booleans map to their types; a vector is an array that also admits null; a
// map from text is an object whose additional properties have the value's
// schema; a boost::json value has the empty schema; nested records recurse.
// Thread contract: pure functions.
#pragma once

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
#include "base/record.h"

namespace nuvra::mcp {

namespace bj = boost::json;

namespace detail {

template <class T>
std::string_view DescriptionOf(std::string_view member) {
  if constexpr (requires { T::json_description(member); }) {
    return T::json_description(member);
  } else {
    return {};
  }
}

template <class T>
bj::object SchemaOf() {
  namespace d = base::json::detail;
  bj::object s;
  if constexpr (std::is_same_v<T, bj::value>) {
    return s;
  } else if constexpr (std::is_same_v<T, bj::object>) {
    s["type"] = "object";
  } else if constexpr (std::is_same_v<T, bj::array>) {
    s["type"] = "array";
  } else if constexpr (std::is_same_v<T, bool>) {
    s["type"] = "boolean";
  } else if constexpr (std::is_integral_v<T>) {
    s["type"] = "integer";
  } else if constexpr (std::is_floating_point_v<T>) {
    s["type"] = "number";
  } else if constexpr (std::is_same_v<T, std::string>) {
    s["type"] = "string";
  } else if constexpr (d::is_optional<T>::value) {
    return SchemaOf<typename T::value_type>();
  } else if constexpr (d::is_vector<T>::value) {
    s["type"] = bj::array{"null", "array"};
    s["items"] = SchemaOf<typename T::value_type>();
  } else if constexpr (d::is_string_map<T>::value) {
    s["type"] = "object";
    s["additionalProperties"] = SchemaOf<typename T::mapped_type>();
  } else if constexpr (d::is_record<T>) {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    bj::object props;
    bj::array required;
    boost::mp11::mp_for_each<Members>([&](auto D) {
      using F = std::remove_cvref_t<decltype(std::declval<T&>().*D.pointer)>;
      std::string_view key = d::KeyOf<T>(D.name);
      bj::object p = SchemaOf<F>();
      if (auto desc = DescriptionOf<T>(D.name); !desc.empty()) p["description"] = desc;
      props[key] = std::move(p);
      if (!d::is_optional<F>::value && !d::OmitEmpty<T>(D.name)) required.push_back(bj::string(key));
    });
    s["type"] = "object";
    s["properties"] = std::move(props);
    if (!required.empty()) s["required"] = std::move(required);
    s["additionalProperties"] = false;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON Schema");
  }
  return s;
}

}  // namespace detail

// The input schema of record T (always an object schema).
template <class T>
bj::object SchemaFor() {
  static_assert(base::json::detail::is_record<T>, "tool inputs are described records");
  return detail::SchemaOf<T>();
}

// Checks v against schema (the subset tool schemas use: type, properties,
// required, additionalProperties, items, enum, minimum, maximum, minLength,
// maxLength). Returns the first violation as text naming the JSON path
// ("property \"limit\": want integer, got string"), or nullopt.
std::optional<std::string> Validate(const bj::object& schema, const bj::value& v);

}  // namespace nuvra::mcp
