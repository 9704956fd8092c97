#include "httpx/request_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace nuvra::httpx {
namespace {

namespace http = boost::beast::http;

// The longest field name or value (plus two) beast's field container
// stores; a longer one has always been refused as a length error (431).
constexpr std::size_t kMaxFieldPart = std::numeric_limits<std::uint16_t>::max();

std::string_view TrimSpaceTab(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

void RequestParser::on_request_impl(http::verb, string_view method_str, string_view target, int version,
                                    error_code& ec) {
  // Room for the fields a usual client sends and the two a router adds on
  // the way in (for a workspace endpoint), so neither moves every field.
  header_.reserve(12);
  method_.assign(method_str.data(), method_str.size());
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
  ec = {};
}

void RequestParser::on_field_impl(http::field name, string_view name_string, string_view value,
                                  error_code& ec) {
  if (name_string.size() + 2 > kMaxFieldPart) throw std::length_error("field name too large");
  if (value.size() + 2 > kMaxFieldPart) throw std::length_error("field value too large");
  const std::string_view v = TrimSpaceTab(std::string_view(value.data(), value.size()));
  if (name == http::field::connection && !connection_seen_) {
    connection_seen_ = true;
    http::token_list tokens{string_view(v.data(), v.size())};
    keep_alive_ = version_ >= 11 ? !tokens.exists("close") : tokens.exists("keep-alive");
  }
  // A trailer's other fields are read past: nothing looks at them.
  if (!is_header_done()) header_.AddBeside(std::string_view(name_string.data(), name_string.size()), v);
  ec = {};
}

void RequestParser::on_header_impl(error_code& ec) { ec = {}; }

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  if (body_data_ == nullptr) {
    ec = http::error::need_buffer;
    return 0;
  }
  const std::size_t n = std::min(body_size_, body.size());
  if (n > 0) std::memcpy(body_data_, body.data(), n);
  body_data_ += n;
  body_size_ -= n;
  if (n == body.size()) {
    ec = {};
  } else {
    ec = http::error::need_buffer;
  }
  return n;
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) { ec = {}; }

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

void RequestParser::on_finish_impl(error_code& ec) { ec = {}; }

}  // namespace nuvra::httpx
