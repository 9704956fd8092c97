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

}  // namespace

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
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  first->second.assign(value);
  auto rest = std::remove_if(first + 1, fields_.end(),
                             [&](const Field& f) { return SameName(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void HeaderMap::AddBeside(std::string_view name, std::string_view value) {
  auto last = std::find_if(fields_.rbegin(), fields_.rend(), [&](const Field& f) { return SameName(f.first, name); });
  fields_.emplace(last == fields_.rend() ? fields_.end() : last.base(), std::string(name), std::string(value));
}

void HeaderMap::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return SameName(f.first, name); });
}

}  // namespace nuvra::httpx
