// The frp control protocol, classic form: one type byte, an 8-byte big-endian
// body length and a JSON body per message; token login with an MD5 privilege
// key; after the login answer the control stream is AES-128-CFB in both
// directions (each side sends its 16-byte IV first), keyed by
// PBKDF2-SHA1(token, "frp", 64 rounds, 16 bytes). Newer servers also speak a
// second wire format; they still accept this one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "base/error.h"

namespace nuvra::frp::wire {

// Message type bytes.
inline constexpr char kLogin = 'o';
inline constexpr char kLoginResp = '1';
inline constexpr char kNewProxy = 'p';
inline constexpr char kNewProxyResp = '2';
inline constexpr char kCloseProxy = 'c';
inline constexpr char kNewWorkConn = 'w';
inline constexpr char kReqWorkConn = 'r';
inline constexpr char kStartWorkConn = 's';
inline constexpr char kPing = 'h';
inline constexpr char kPong = '4';

// A body larger than this is refused (a server never sends one that big).
inline constexpr std::uint64_t kMaxBody = 10240;
inline constexpr std::size_t kHeaderSize = 9;

struct Message {
  char type = 0;
  boost::json::object body;
};

// The frame of one message.
std::string Encode(char type, const boost::json::object& body);
// The body length of a 9-byte header, or an error for one too large.
base::Result<std::uint64_t> BodyLength(std::string_view header);
// Parses a body once its length is known.
base::Result<Message> Decode(char type, std::string_view body);

// hex(md5(token + decimal timestamp)).
std::string PrivilegeKey(std::string_view token, std::int64_t timestamp);
// The 16-byte stream key of the control connection.
std::array<unsigned char, 16> DeriveKey(std::string_view token);

// One direction of the encrypted control stream (CFB-128 keeps its state
// across calls, so frames may be split anywhere).
class Cfb {
 public:
  Cfb(const std::array<unsigned char, 16>& key, const std::array<unsigned char, 16>& iv,
      bool encrypt);
  ~Cfb();
  Cfb(const Cfb&) = delete;
  Cfb& operator=(const Cfb&) = delete;
  void Apply(std::string& data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::array<unsigned char, 16> RandomIV();

}  // namespace nuvra::frp::wire
