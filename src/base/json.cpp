#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json.hpp>

#include "base/strings.h"

namespace nuvra::base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable ASCII that is written as it is.
bool Plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// The end of the run of plain characters that starts at i. Sixteen bytes
// are tested at a time where SSE2 is there (every x86-64), else eight; file
// contents are long such runs.
std::size_t PlainRunEnd(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'),
                lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  while (i + 16 <= s.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Compared as signed bytes, those of 0x80 and above are below 0x20 too.
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, slash), _mm_cmpeq_epi8(v, lt)),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const auto has_byte = [&](std::uint64_t v, unsigned char b) { return has_zero(v ^ (kOnes * b)); };
  while (i + 8 <= s.size()) {
    std::uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    // A byte of 0x80 or above, or below 0x20, or one of the five escaped.
    const std::uint64_t stop = (v & kHigh) | ((v - kOnes * 0x20) & ~v & kHigh) | has_byte(v, '"') |
                               has_byte(v, '\\') | has_byte(v, '<') | has_byte(v, '>') |
                               has_byte(v, '&');
    if (stop) break;
    i += 8;
  }
#endif
  while (i < s.size() && Plain(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

void AppendString(std::string& out, std::string_view s) {
  // Room for a few escapes too, so a long text is not copied once more at its end.
  out.reserve(out.size() + s.size() + s.size() / 16 + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (Plain(c)) {
      // Runs of plain characters are copied at once: file contents are
      // mostly such runs.
      const std::size_t j = PlainRunEnd(s, i + 1);
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t size = 0;
    char32_t r = DecodeRune(s, i, &size);
    if (r == 0xFFFD && size == 1) {
      out += "\\ufffd";  // invalid byte
    } else if (r == 0x2028 || r == 0x2029) {
      // Valid JSON, but not valid JavaScript inside a script tag.
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out += '"';
}

void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(d);
  std::to_chars_result res;
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  if (exp) {
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  } else {
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  }
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  if (exp) {
    // "1e-07" -> "1e-7", as other JSON peers of ours print it.
    std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out += text[n - 1];
      return;
    }
  }
  out.append(text);
}

void WriteValue(std::string& out, const bj::value& v, std::string_view indent, int depth) {
  auto newline = [&](int d) {
    if (indent.empty()) return;
    out += '\n';
    for (int i = 0; i < d; ++i) out.append(indent);
  };
  switch (v.kind()) {
    case bj::kind::null: out += "null"; break;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case bj::kind::int64: out += std::to_string(v.get_int64()); break;
    case bj::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case bj::kind::double_: AppendDouble(out, v.get_double()); break;
    case bj::kind::string: {
      const auto& s = v.get_string();
      AppendString(out, std::string_view(s.data(), s.size()));
      break;
    }
    case bj::kind::array: {
      const auto& a = v.get_array();
      if (depth >= kMaxWalkDepth) {
        out += "null";  // cut: the writer's own recursion stays bounded
        break;
      }
      if (a.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : a) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        WriteValue(out, e, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case bj::kind::object: {
      const auto& o = v.get_object();
      if (depth >= kMaxWalkDepth) {
        out += "null";
        break;
      }
      if (o.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendString(out, std::string_view(kv.key().data(), kv.key().size()));
        out += ':';
        if (!indent.empty()) out += ' ';
        WriteValue(out, kv.value(), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string Write(const bj::value& v) {
  std::string out;
  WriteValue(out, v, "", 0);
  return out;
}

std::string WriteIndent(const bj::value& v, std::string_view indent) {
  std::string out;
  WriteValue(out, v, indent.empty() ? std::string_view("  ") : indent, 0);
  return out;
}

std::string QuoteString(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

void AppendTo(std::string& out, const bj::value& v, int depth) { WriteValue(out, v, "", depth); }

void AppendQuoted(std::string& out, std::string_view s) { AppendString(out, s); }

namespace {

// True when some double inside v is NaN or infinite. The parser reads 1e400
// as infinity and 0e400 as NaN; the writer could only print them as null.
// Looked at for every parsed request body: the values still to visit stay
// on the stack until there are more of them than a small message has.
bool HasNonFinite(const bj::value& root) {
  constexpr std::size_t kInline = 64;
  const bj::value* inline_todo[kInline];
  std::size_t n = 0;
  std::vector<const bj::value*> more;
  const auto push = [&](const bj::value* v) {
    // Only containers and doubles need a visit.
    if (!v->is_structured() && !v->is_double()) return;
    if (n < kInline)
      inline_todo[n++] = v;
    else
      more.push_back(v);
  };
  push(&root);
  while (n > 0 || !more.empty()) {
    const bj::value* v;
    if (!more.empty()) {
      v = more.back();
      more.pop_back();
    } else {
      v = inline_todo[--n];
    }
    switch (v->kind()) {
      case bj::kind::double_:
        if (!std::isfinite(v->get_double())) return true;
        break;
      case bj::kind::array:
        for (const auto& e : v->get_array()) push(&e);
        break;
      case bj::kind::object:
        for (const auto& kv : v->get_object()) push(&kv.value());
        break;
      default:
        break;
    }
  }
  return false;
}

bj::value SortedKeysAt(const bj::value& v, int depth);

}  // namespace

Result<bj::value> Parse(std::string_view text) { return Parse(text, {}); }

Result<bj::value> Parse(std::string_view text, bj::storage_ptr sp) {
  boost::system::error_code ec;
  bj::parse_options opts;
  opts.max_depth = kMaxDepth;
  bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec, std::move(sp), opts);
  if (ec) return Failf(kInvalidArgument, "invalid JSON: {}", ec.message());
  if (HasNonFinite(v))
    return Fail(Error::Wrapped("invalid JSON", Error(kNumberOutOfRange, "number out of range")).WithKind(kInvalidArgument));
  return v;
}

bool DeeperThan(const bj::value& root, int limit) {
  std::vector<std::pair<const bj::value*, int>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [v, level] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (++level > limit) return true;
    if (v->is_array()) {
      for (const auto& e : v->get_array()) todo.emplace_back(&e, level);
    } else {
      for (const auto& kv : v->get_object()) todo.emplace_back(&kv.value(), level);
    }
  }
  return false;
}

bj::value SortedKeys(const bj::value& v) { return SortedKeysAt(v, 0); }

namespace {

bj::value SortedKeysAt(const bj::value& v, int depth) {
  if (v.is_structured() && depth >= kMaxWalkDepth) return nullptr;
  if (v.is_array()) {
    bj::array a;
    a.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) a.push_back(SortedKeysAt(e, depth + 1));
    return a;
  }
  if (!v.is_object()) return v;
  const auto& o = v.get_object();
  std::vector<const bj::key_value_pair*> items;
  items.reserve(o.size());
  for (const auto& kv : o) items.push_back(&kv);
  std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key().data(), a->key().size()) <
           std::string_view(b->key().data(), b->key().size());
  });
  bj::object out;
  out.reserve(items.size());
  for (const auto* kv : items) out.emplace(kv->key(), SortedKeysAt(kv->value(), depth + 1));
  return out;
}

}  // namespace

const bj::value* FindKey(const bj::object& o, std::string_view key) {
  if (auto it = o.find(bj::string_view(key.data(), key.size())); it != o.end()) return &it->value();
  for (const auto& kv : o) {
    if (EqualFold(std::string_view(kv.key().data(), kv.key().size()), key)) return &kv.value();
  }
  return nullptr;
}

}  // namespace nuvra::base::json
