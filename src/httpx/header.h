// HTTP header fields: an ordered list of name/value pairs with
// case-insensitive lookup by name and several values per name.
// Thread contract: a value type; one writer at a time.
//
// clear() keeps the strings of the fields it removes (small ones, a few of
// them) for the fields added next: a connection's requests carry much the
// same fields, which then take no allocation. Copies carry only the fields.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvra::httpx {

class HeaderMap {
 public:
  using Field = std::pair<std::string, std::string>;

  HeaderMap() = default;
  HeaderMap(const HeaderMap& o) : fields_(o.fields_) {}
  HeaderMap& operator=(const HeaderMap& o) {
    fields_ = o.fields_;
    return *this;
  }
  HeaderMap(HeaderMap&&) noexcept = default;
  HeaderMap& operator=(HeaderMap&&) noexcept = default;

  // The first value for name, or the empty text when there is none.
  std::string Get(std::string_view name) const;
  // The same without a copy: valid until the map next changes.
  std::string_view Find(std::string_view name) const;
  // Every value for name, in the order they were added.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every value for name with the one given.
  void Set(std::string_view name, std::string_view value);
  // Appends one more value for name.
  void Add(std::string_view name, std::string_view value);
  // Adds one more value for name right after the last field of that name
  // (at the end when there is none), so the fields of one name stand side
  // by side where the first of them came: how a parsed request lists them.
  void AddBeside(std::string_view name, std::string_view value);
  // Removes every value for name.
  void Del(std::string_view name);

  // Every field in order, names as they were first written.
  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  // Makes room for n fields in all.
  void reserve(std::size_t n) { fields_.reserve(n); }
  void clear();

 private:
  // A field holding name and value, on kept strings when there are any.
  Field& Place(std::vector<Field>::iterator at, std::string_view name, std::string_view value);

  std::vector<Field> fields_;
  // Strings of cleared fields, the first cleared field last.
  std::vector<Field> spare_;
};

}  // namespace nuvra::httpx
