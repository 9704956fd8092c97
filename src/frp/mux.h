// The stream multiplexer's frame header (tcpMux): one TCP or TLS connection
// carries the control stream and every work connection as streams. Each frame
// starts with 12 bytes: version (0), type, flags (16 bits), stream id
// (32 bits) and length (32 bits), all big-endian. Only data frames carry a
// payload; for a window update the length is the window delta, for a ping
// its opaque value, for go away the reason code. The client opens odd
// stream ids; each stream starts with a 256 KiB receive window each way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nuvra::frp::mux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kVersion = 0;
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;

enum Type : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

enum Flag : std::uint16_t { kSYN = 1, kACK = 2, kFIN = 4, kRST = 8 };

// Go away reason codes.
inline constexpr std::uint32_t kGoAwayNormal = 0;
inline constexpr std::uint32_t kGoAwayProtocolError = 1;

struct Header {
  std::uint8_t type = kData;
  std::uint16_t flags = 0;
  std::uint32_t stream = 0;
  std::uint32_t length = 0;
};

std::string Encode(const Header& h);
// Parses exactly one header; refuses a wrong size, an unknown version or
// type, and a session frame (ping, go away) on a stream or a stream frame
// on stream 0.
base::Result<Header> Decode(std::string_view bytes);

}  // namespace nuvra::frp::mux
