/*
 * Turns a multiplexer frame header into its 12 bytes and back. Encode writes the fields in order
 * without checking them; Decode checks size, version, type and the rule tying session frames to
 * stream 0 before returning a Header. Both use the big-endian helpers put and get.
 */
#include "frp/mux.h"

#include <fmt/format.h>

namespace nuvra::frp::mux {
namespace {

// Appends the low `bytes` bytes of v, most significant first; e.g. 0x01020304 with 4 gives 01 02
// 03 04, and any higher bits are dropped.
void put(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads `bytes` bytes big-endian from `at`; the caller must ensure at + bytes fits in b, which
// Decode does by checking the size first.
std::uint32_t get(std::string_view b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

std::string Encode(const Header& h) {
  std::string out;
  out.reserve(kHeaderSize);
  out.push_back(static_cast<char>(kVersion));
  out.push_back(static_cast<char>(h.type));
  put(out, h.flags, 2);
  put(out, h.stream, 4);
  put(out, h.length, 4);
  return out;
}

base::Result<Header> Decode(std::string_view b) {
  if (b.size() != kHeaderSize)
    return base::Fail(base::Errorf("mux: a frame header is {} bytes, got {}", kHeaderSize, b.size()));
  auto version = static_cast<unsigned char>(b[0]);
  if (version != kVersion) return base::Fail(base::Errorf("mux: unknown version {}", version));
  Header h;
  auto type = static_cast<unsigned char>(b[1]);
  // Frame types are the contiguous values 0 to 3, so one comparison rejects every unknown type.
  if (type > kGoAway) return base::Fail(base::Errorf("mux: unknown frame type {}", type));
  h.type = type;
  h.flags = static_cast<std::uint16_t>(get(b, 2, 2));
  h.stream = get(b, 4, 4);
  h.length = get(b, 8, 4);
  // Flags and length are not checked here; only the stream-id rule depends on the type.
  bool session = h.type == kPing || h.type == kGoAway;
  if (session && h.stream != 0)
    return base::Fail(base::Errorf("mux: frame type {} on stream {}", type, h.stream));
  if (!session && h.stream == 0)
    return base::Fail(base::Errorf("mux: frame type {} on stream 0", type));
  return h;
}

}  // namespace nuvra::frp::mux
