#include "base/redact.h"

#include <array>
#include <iterator>

#include <boost/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace nuvra::base {

namespace {

bool TokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '~' || c == '+' || c == '/' || c == '=' || c == '-';
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether s holds `lower` (lower case ASCII) at `pos`, ignoring the letter
// case of s; no lower-cased copy of s is made.
bool HasFoldAt(std::string_view s, std::size_t pos, std::string_view lower) {
  if (pos > s.size() || s.size() - pos < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i)
    if (LowerAscii(s[pos + i]) != lower[i]) return false;
  return true;
}

bool UrlUserChar(char c) {
  return c != '/' && c != '@' && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '"' &&
         c != '\'' && c != '<' && c != '>';
}

// "Bearer xyz" -> "Bearer [REDACTED]" (the word in any case).
std::string MaskBearer(std::string_view s) {
  std::string out;
  std::string lower = AsciiLower(s);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t pos = lower.find("bearer ", i);
    if (pos == std::string::npos) break;
    std::size_t t = pos + 7;
    while (t < s.size() && s[t] == ' ') ++t;
    std::size_t e = t;
    while (e < s.size() && TokenChar(s[e])) ++e;
    out.append(s.substr(i, t - i));
    if (e > t) out.append(kRedacted);
    i = e > t ? e : t;
  }
  out.append(s.substr(i));
  return out;
}

std::string MaskPem(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    std::size_t b = s.find("-----BEGIN ", i);
    if (b == std::string::npos) break;
    std::size_t e = s.find("-----END ", b);
    if (e == std::string::npos) {
      // An unterminated block: everything after its start may be key material.
      out.append(s.substr(i, b - i));
      out.append("[REDACTED PEM BLOCK]");
      return out;
    }
    std::size_t close = s.find("-----", e + 9);
    std::size_t end = close == std::string::npos ? s.size() : close + 5;
    out.append(s.substr(i, b - i));
    out.append("[REDACTED PEM BLOCK]");
    i = end;
  }
  out.append(s.substr(i));
  return out;
}

// scheme://user:password@host -> scheme://user:[REDACTED]@host
std::string MaskUrlPasswords(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    std::size_t p = s.find("://", i);
    if (p == std::string::npos) break;
    std::size_t start = p + 3;
    std::size_t end = start;
    while (end < s.size() && UrlUserChar(s[end])) ++end;
    if (end < s.size() && s[end] == '@') {
      std::size_t colon = s.find(':', start);
      if (colon != std::string::npos && colon < end) {
        out.append(s.substr(i, colon + 1 - i));
        out.append(kRedacted);
        out += '@';
        i = end + 1;
        continue;
      }
    }
    out.append(s.substr(i, start - i));
    i = start;
  }
  out.append(s.substr(i));
  return out;
}

}  // namespace

namespace {

// Whether a key holds one of the secret words in any letter case:
// "password", "passwd", "private_key", "secret", "session", "token",
// "credential", "cookie", "api_key", "apikey", "authorization", or "auth"
// other than at the start of "author". One pass over the key, folding the
// case as it goes: at each place only the words that start with the letter
// found there are compared.
bool HoldsSecretWord(std::string_view k) {
  // The second letter tells most places apart before the rest is compared
  // (every word is longer than one letter).
  const auto at = [&](std::size_t i, std::string_view word) {
    if (k.size() - i < word.size() || LowerAscii(k[i + 1]) != word[1]) return false;
    for (std::size_t j = 2; j < word.size(); ++j)
      if (LowerAscii(k[i + j]) != word[j]) return false;
    return true;
  };
  for (std::size_t i = 0; i < k.size(); ++i) {
    switch (LowerAscii(k[i])) {
      case 'p':
        if (at(i, "password") || at(i, "passwd") || at(i, "private_key")) return true;
        break;
      case 's':
        if (at(i, "secret") || at(i, "session")) return true;
        break;
      case 't':
        if (at(i, "token")) return true;
        break;
      case 'c':
        if (at(i, "credential") || at(i, "cookie")) return true;
        break;
      case 'a':
        if (at(i, "api_key") || at(i, "apikey")) return true;
        // "authorization" holds "auth" followed by "or" as well.
        if (at(i, "auth") && (!at(i, "author") || at(i, "authorization"))) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// The keys every call record carries (and those of its client's details),
// each with what HoldsSecretWord says of it, worked out once: every record
// of every request passes them through IsSecretKey.
struct KnownKey {
  std::string_view key;
  bool secret;
};
constexpr std::string_view kRecordKeys[] = {"method",  "name",       "arguments", "sessionId",  "userAgent",
                                            "urlPath", "workspaceId", "clientInfo", "httpStatus", "respBytes",
                                            "version", "path"};
constexpr std::size_t kKnownKeys = std::size(kRecordKeys);

const std::array<KnownKey, kKnownKeys>& KnownKeys() {
  static const std::array<KnownKey, kKnownKeys> known = [] {
    std::array<KnownKey, kKnownKeys> out{};
    for (std::size_t i = 0; i < kKnownKeys; ++i) out[i] = {kRecordKeys[i], HoldsSecretWord(kRecordKeys[i])};
    return out;
  }();
  return known;
}

}  // namespace

bool IsSecretKey(std::string_view k) {
  // Spelled exactly as listed: the answer found before. Any other spelling
  // (another letter case included) is read afresh.
  for (const KnownKey& e : KnownKeys())
    if (e.key.size() == k.size() && e.key.front() == k.front() && e.key == k) return e.secret;
  return HoldsSecretWord(k);
}

namespace {

// Whether a text may hold what RedactSecretText masks; most texts do not,
// and are then left as they are.
bool MayHoldSecretText(std::string_view text) {
  // "bearer " in any case is looked for from the spaces, rare in ordinary
  // values, not at every byte: every string of every logged value comes here.
  if (text.find("://") != std::string_view::npos || text.find("-----BEGIN ") != std::string_view::npos)
    return true;
  constexpr std::string_view kBearer = "bearer";
  for (std::size_t i = text.find(' ', kBearer.size()); i != std::string_view::npos; i = text.find(' ', i + 1))
    if (HasFoldAt(text, i - kBearer.size(), kBearer)) return true;
  return false;
}

}  // namespace

std::string RedactSecretText(std::string_view text) {
  if (!MayHoldSecretText(text)) return std::string(text);
  return MaskUrlPasswords(MaskBearer(MaskPem(text)));
}

namespace {

// Texts longer than this bound are cut; none when cut is null.
struct Cap {
  std::size_t max_bytes = 0;
  void (*cut)(boost::json::string&, std::size_t) = nullptr;
  void operator()(boost::json::string& s) const {
    if (cut != nullptr && s.size() > max_bytes) cut(s, max_bytes);
  }
};

void RedactAt(boost::json::value& v, int depth, const Cap& cap);

void RedactMembers(boost::json::object& o, int depth, const Cap& cap) {
  for (auto& kv : o) {
    if (IsSecretKey(std::string_view(kv.key().data(), kv.key().size()))) {
      // A text is overwritten where it is, without a new value.
      const boost::json::string_view redacted(kRedacted.data(), kRedacted.size());
      if (kv.value().is_string())
        kv.value().get_string() = redacted;
      else
        kv.value() = redacted;
      cap(kv.value().get_string());
    } else {
      RedactAt(kv.value(), depth + 1, cap);
    }
  }
}

void RedactAt(boost::json::value& v, int depth, const Cap& cap) {
  if (v.is_structured() && depth >= json::kMaxWalkDepth) {
    // Too deep to walk: what is down there cannot be vouched for.
    v = boost::json::string_view(kRedacted.data(), kRedacted.size());
    cap(v.get_string());
    return;
  }
  if (v.is_object()) {
    RedactMembers(v.get_object(), depth, cap);
  } else if (v.is_array()) {
    for (auto& e : v.get_array()) RedactAt(e, depth + 1, cap);
  } else if (v.is_string()) {
    auto& s = v.get_string();
    if (MayHoldSecretText(std::string_view(s.data(), s.size()))) {
      std::string r = RedactSecretText(std::string_view(s.data(), s.size()));
      if (r.size() != s.size() || std::string_view(s.data(), s.size()) != r) v = boost::json::value(r);
    }
    cap(v.get_string());
  }
}

}  // namespace

void RedactSecrets(boost::json::value& v) { RedactAt(v, 0, Cap{}); }

void RedactSecrets(boost::json::value& v, std::size_t max_bytes, void (*cut)(boost::json::string&, std::size_t)) {
  RedactAt(v, 0, Cap{max_bytes, cut});
}

void RedactSecrets(boost::json::object& o, std::size_t max_bytes, void (*cut)(boost::json::string&, std::size_t)) {
  // As a value at the top: never too deep.
  static_assert(json::kMaxWalkDepth > 0);
  RedactMembers(o, 0, Cap{max_bytes, cut});
}

}  // namespace nuvra::base
