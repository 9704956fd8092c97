#include "monitor/redact.h"

#include <array>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"

namespace nuvra::monitor {

namespace bj = boost::json;

namespace {

constexpr std::array<std::string_view, 10> kSecretKeyParts = {
    "password", "passwd",        "secret", "token",  "credential",
    "api_key",  "apikey", "authorization", "cookie", "private_key",
};

// needle is lower-case ASCII.
bool ContainsFold(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  const char first = needle.front();
  const char first_upper = static_cast<char>(first - 'a' + 'A');
  std::size_t i = 0;
  while (i + needle.size() <= hay.size()) {
    const char c = hay[i];
    if ((c == first || c == first_upper) && base::EqualFoldAscii(hay.substr(i, needle.size()), needle)) return true;
    ++i;
  }
  return false;
}

struct Patterns {
  RE2 bearer{R"((?i)(\bbearer\s+)[A-Za-z0-9\-._~+/]+=*)"};
  RE2 pem{R"((?s)(-----BEGIN [A-Z0-9 ]+-----).*?(-----END [A-Z0-9 ]+-----|\z))"};
  RE2 userinfo{R"(([A-Za-z][A-Za-z0-9+.\-]*://[^/\s:@]*:)[^/\s@]+@)"};
};

const Patterns& patterns() {
  static const Patterns* p = new Patterns();
  return *p;
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  for (auto part : kSecretKeyParts)
    if (ContainsFold(key, part)) return true;
  return false;
}

bool RedactTextInPlace(std::string& s) {
  // Cheap checks first: almost every text has none of the markers, and the
  // expressions then never run.
  const bool maybe_bearer = ContainsFold(s, "bearer");
  const bool maybe_pem = s.find("-----BEGIN ") != std::string::npos;
  const bool maybe_url = s.find("://") != std::string::npos && s.find('@') != std::string::npos;
  if (!maybe_bearer && !maybe_pem && !maybe_url) return false;
  const auto& p = patterns();
  bool changed = false;
  if (maybe_pem) changed |= RE2::GlobalReplace(&s, p.pem, "\\1[REDACTED]\\2") > 0;
  if (maybe_bearer) changed |= RE2::GlobalReplace(&s, p.bearer, "\\1[REDACTED]") > 0;
  if (maybe_url) changed |= RE2::GlobalReplace(&s, p.userinfo, "\\1[REDACTED]@") > 0;
  return changed;
}

std::string RedactText(std::string_view s) {
  std::string out(s);
  RedactTextInPlace(out);
  return out;
}

void RedactArguments(bj::value& v) {
  switch (v.kind()) {
    case bj::kind::object:
      for (auto& kv : v.get_object()) {
        if (IsSecretKey(std::string_view(kv.key().data(), kv.key().size()))) {
          kv.value() = bj::string(kRedacted.data(), kRedacted.size());
        } else {
          RedactArguments(kv.value());
        }
      }
      break;
    case bj::kind::array:
      for (auto& e : v.get_array()) RedactArguments(e);
      break;
    case bj::kind::string: {
      auto& js = v.get_string();
      std::string s(js.data(), js.size());
      if (RedactTextInPlace(s)) js = s;
      break;
    }
    default:
      break;
  }
}

void CapStrings(bj::value& v, std::size_t max_bytes) {
  switch (v.kind()) {
    case bj::kind::object:
      for (auto& kv : v.get_object()) CapStrings(kv.value(), max_bytes);
      break;
    case bj::kind::array:
      for (auto& e : v.get_array()) CapStrings(e, max_bytes);
      break;
    case bj::kind::string: {
      auto& js = v.get_string();
      if (js.size() <= max_bytes) break;
      std::string_view whole(js.data(), js.size());
      std::string cut(base::CutBytes(whole, max_bytes));
      cut += fmt::format("…[cut: {} bytes]", whole.size());
      js = cut;
      break;
    }
    default:
      break;
  }
}

}  // namespace nuvra::monitor
