#include "base/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define NUVRA_JSON_AVX2 1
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

// The escaped form of each ASCII byte that is not Plain (a Plain byte is
// itself): its length and bytes, copied as one eight-byte block.
struct AsciiEscape {
  char bytes[8];
  std::uint8_t size;
};
constexpr std::array<AsciiEscape, 128> MakeAsciiEscapes() {
  std::array<AsciiEscape, 128> t{};
  for (int c = 0; c < 128; ++c) {
    auto& e = t[static_cast<std::size_t>(c)];
    const auto two = [&](char b) {
      e.bytes[0] = '\\';
      e.bytes[1] = b;
      e.size = 2;
    };
    switch (c) {
      case '"': two('"'); break;
      case '\\': two('\\'); break;
      case '\n': two('n'); break;
      case '\r': two('r'); break;
      case '\t': two('t'); break;
      case '\b': two('b'); break;
      case '\f': two('f'); break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          const char hex[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          for (int k = 0; k < 6; ++k) e.bytes[k] = hex[k];
          e.size = 6;
        } else {
          e.bytes[0] = static_cast<char>(c);
          e.size = 1;
        }
    }
  }
  return t;
}
constexpr std::array<AsciiEscape, 128> kAsciiEscapes = MakeAsciiEscapes();

// Writes the escaped form of one character that is not Plain, s[i] being
// its first byte, at o (which has room for eight bytes); returns how many
// bytes of s it took. At most six bytes are kept.
std::size_t EscapeOne(std::string_view s, std::size_t i, char* o, std::size_t* wrote) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    const auto& e = kAsciiEscapes[c];
    std::memcpy(o, e.bytes, 8);
    *wrote = e.size;
    return 1;
  }
  std::size_t size = 0;
  const char32_t r = DecodeRune(s, i, &size);
  if (r == 0xFFFD && size == 1) {
    std::memcpy(o, "\\ufffd", 6);  // invalid byte
    *wrote = 6;
  } else if (r == 0x2028 || r == 0x2029) {
    // Valid JSON, but not valid JavaScript inside a script tag.
    std::memcpy(o, r == 0x2028 ? "\\u2028" : "\\u2029", 6);
    *wrote = 6;
  } else {
    std::memcpy(o, s.data() + i, size);
    *wrote = size;
  }
  return size;
}

// Room a step of the loop below may need: a sixteen-byte store, or one
// escape of at most six bytes.
constexpr std::size_t kStepRoom = 32;

#if defined(NUVRA_JSON_AVX2)
// Room the wide loop needs for a step's 64-byte copy, and before each escape
// for that escape and a plain run of up to 64 bytes behind it.
constexpr std::size_t kWideRoom = 80;

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// The loop of EscapeInto, 64 bytes at a time, where the processor has AVX2.
// A byte stops the copy when it is below 0x20 or at or above 0x80 (both
// below 0x20 as signed bytes), a backslash, or one of '"' '&' (0x22 0x26:
// 0x26 with bit 2 set) and '<' '>' (0x3c 0x3e: 0x3e with bit 1 set). A step
// copies its 64 bytes as they are, then escapes each stop it found in turn,
// moving the plain run after each behind its escape: text with a line end
// every few dozen bytes is read once, not again from each line's start.
__attribute__((target("avx2"))) void EscapeWide(std::string_view s, std::size_t* i, char* buf, std::size_t n,
                                                std::size_t* o) {
  std::size_t in = *i, out = *o;
  __m256i space = _mm256_set1_epi8(0x20), slash = _mm256_set1_epi8('\\'), bit2 = _mm256_set1_epi8(0x04),
          quote_amp = _mm256_set1_epi8(0x26), bit1 = _mm256_set1_epi8(0x02), lt_gt = _mm256_set1_epi8(0x3e);
  // Opaque to the compiler, so they stay in registers rather than being
  // built again at every step.
  asm("" : "+x"(space), "+x"(slash), "+x"(bit2), "+x"(quote_amp), "+x"(bit1), "+x"(lt_gt));
  // Macros, not lambdas: a lambda would not share the function's target.
#define NUVRA_STOPS(v)                                                                       \
  static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(                           \
      _mm256_or_si256(_mm256_cmpgt_epi8(space, v), _mm256_cmpeq_epi8(v, slash)),              \
      _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_or_si256(v, bit2), quote_amp),                 \
                      _mm256_cmpeq_epi8(_mm256_or_si256(v, bit1), lt_gt)))))
#define NUVRA_LOAD(at) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + (at)))
#define NUVRA_STORE(at, v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(buf + (at)), v)
  while (in + 64 <= s.size() && n - out >= kWideRoom) {
    const std::size_t step = in;
    const __m256i lo = NUVRA_LOAD(in), hi = NUVRA_LOAD(in + 32);
    NUVRA_STORE(out, lo);
    NUVRA_STORE(out + 32, hi);
    std::uint64_t mask = NUVRA_STOPS(lo) | (std::uint64_t{NUVRA_STOPS(hi)} << 32);
    if (mask == 0) {
      in += 64;
      out += 64;
      continue;
    }
    // The bytes before the first stop are in place already.
    std::size_t next = static_cast<std::size_t>(__builtin_ctzll(mask));
    in += next;
    out += next;
    while (n - out >= kWideRoom) {
      const auto c = static_cast<unsigned char>(s[in]);
      if (c < 0x80) {
        // Written here, not by a call, so the constants stay in registers.
        const auto& e = kAsciiEscapes[c];
        std::memcpy(buf + out, e.bytes, 8);
        out += e.size;
        ++in;
      } else {
        std::size_t wrote = 0;
        in += EscapeOne(s, in, buf + out, &wrote);
        out += wrote;
      }
      const std::size_t done = in - step;  // past 64 when a character ran over
      if (done >= 64) break;
      // Stops among the bytes just escaped are behind us.
      mask &= ~std::uint64_t{0} << done;
      next = mask != 0 ? static_cast<std::size_t>(__builtin_ctzll(mask)) : 64;
      const std::size_t run = next - done;
      if (run > 0) {
        if (in + 64 <= s.size()) {
          NUVRA_STORE(out, NUVRA_LOAD(in));
          NUVRA_STORE(out + 32, NUVRA_LOAD(in + 32));
        } else {
          std::memcpy(buf + out, s.data() + in, run);
        }
        in += run;
        out += run;
      }
      if (next == 64) break;
    }
    // Out of room in the middle of a step: every byte before `in` is
    // written, and the caller goes on from there.
    if (in - step < 64 && n - out < kWideRoom) break;
  }
#undef NUVRA_STOPS
#undef NUVRA_LOAD
#undef NUVRA_STORE
  *i = in;
  *o = out;
}
#endif

// Escapes s from *i into buf (of n bytes) from *o for as long as a step's
// room is left. Sixteen bytes are copied at a time where SSE2 is there
// (every x86-64) and kept as far as the first byte that is not Plain, which
// is escaped in place: file contents are long plain runs broken by line
// ends, and no run costs a call of its own.
void EscapeInto(std::string_view s, std::size_t* i, char* buf, std::size_t n, std::size_t* o) {
#if defined(NUVRA_JSON_AVX2)
  if (s.size() - *i >= 64 && HasAvx2()) EscapeWide(s, i, buf, n, o);
#endif
  std::size_t in = *i, out = *o;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'),
                lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  while (in + 16 <= s.size() && n - out >= kStepRoom) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(buf + out), v);
    // Compared as signed bytes, those of 0x80 and above are below 0x20 too.
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, slash), _mm_cmpeq_epi8(v, lt)),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (mask == 0) {
      in += 16;
      out += 16;
      continue;
    }
    const auto k = static_cast<std::size_t>(__builtin_ctz(mask));
    in += k;
    out += k;
    std::size_t wrote = 0;
    in += EscapeOne(s, in, buf + out, &wrote);
    out += wrote;
  }
#endif
  while (in < s.size() && n - out >= kStepRoom) {
    const auto c = static_cast<unsigned char>(s[in]);
    if (Plain(c)) {
      buf[out++] = static_cast<char>(c);
      ++in;
      continue;
    }
    std::size_t wrote = 0;
    in += EscapeOne(s, in, buf + out, &wrote);
    out += wrote;
  }
  *i = in;
  *o = out;
}

void AppendString(std::string& out, std::string_view s) {
  // Room for the text, a few escapes and a step's slack at first, so plain
  // text is written with one allocation; more only when escapes need it.
  std::size_t room = out.size() + s.size() + s.size() / 16 + kStepRoom + 2;
  out.reserve(room);
  out += '"';
  std::size_t i = 0, o = out.size();
  for (;;) {
    out.resize_and_overwrite(room, [&](char* buf, std::size_t n) {
      EscapeInto(s, &i, buf, n, &o);
      if (i == s.size()) buf[o++] = '"';  // a step's room is always left
      return o;
    });
    if (i == s.size()) return;
    room = o + (s.size() - i) + (s.size() - i) / 4 + 2 * kStepRoom;
  }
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
