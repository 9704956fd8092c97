#include "httpx/header.h"

#include <algorithm>

#include "base/strings.h"

namespace nuvra::httpx {
namespace {

// Every lookup walks the fields: most differ in length or in their first
// letter, told here without a call.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(a.front()) == lower(b.front()) && base::EqualFoldAscii(a, b);
}

// What clear() keeps: a usual request's fields, each no longer than a
// usual value, so a map never holds more than a few kilobytes this way.
constexpr std::size_t kSpareFields = 16;
constexpr std::size_t kSpareString = 256;

}  // namespace

void HeaderMap::clear() {
  // Backwards, so the next fields take the strings of the fields in the
  // same places, which fit them best.
  for (auto it = fields_.rbegin(); it != fields_.rend() && spare_.size() < kSpareFields; ++it) {
    if (it->first.capacity() > kSpareString || it->second.capacity() > kSpareString) continue;
    if (spare_.capacity() == 0) spare_.reserve(kSpareFields);
    spare_.push_back(std::move(*it));
  }
  fields_.clear();
}

HeaderMap::Field& HeaderMap::Place(std::vector<Field>::iterator at, std::string_view name,
                                   std::string_view value) {
  if (spare_.empty()) return *fields_.emplace(at, std::string(name), std::string(value));
  if (at == fields_.end() && fields_.size() < fields_.capacity()) {
    // Appended without moving any field, so a view of one stays good.
    Field& f = fields_.emplace_back(std::move(spare_.back()));
    spare_.pop_back();
    f.first.assign(name);
    f.second.assign(value);
    return f;
  }
  // Filled before it goes in: name or value may be a view of a field here,
  // which growing the list (or making room in it) would move.
  Field f = std::move(spare_.back());
  spare_.pop_back();
  f.first.assign(name);
  f.second.assign(value);
  return *fields_.emplace(at, std::move(f));
}

std::string HeaderMap::Get(std::string_view name) const { return std::string(Find(name)); }

std::string_view HeaderMap::Find(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (SameName(k, name)) return v;
  }
  return {};
}

std::vector<std::string> HeaderMap::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (SameName(k, name)) out.push_back(v);
  }
  return out;
}

bool HeaderMap::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return SameName(f.first, name); });
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
  // Keep the position (and spelling) of the first field so the order on the
  // wire stays stable when a value is replaced.
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return SameName(f.first, name); });
  if (first == fields_.end()) {
    Place(fields_.end(), name, value);
    return;
  }
  first->second.assign(value);
  auto rest = std::remove_if(first + 1, fields_.end(),
                             [&](const Field& f) { return SameName(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void HeaderMap::Add(std::string_view name, std::string_view value) { Place(fields_.end(), name, value); }

void HeaderMap::AddBeside(std::string_view name, std::string_view value) {
  auto last = std::find_if(fields_.rbegin(), fields_.rend(), [&](const Field& f) { return SameName(f.first, name); });
  Place(last == fields_.rend() ? fields_.end() : last.base(), name, value);
}

void HeaderMap::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return SameName(f.first, name); });
}

}  // namespace nuvra::httpx
