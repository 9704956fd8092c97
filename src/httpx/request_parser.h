// The server's HTTP/1.1 request parser: beast's parsing state machine with
// the request line and header fields going straight into our own strings
// and HeaderMap, where beast's parser would first build a field container of
// its own (an allocation per field) for us to copy from again. Only
// server.cpp includes it: it brings in the beast headers.
//
// What it keeps is what that container used to give us: the method as sent,
// the target, the version, the fields with their names as sent and their
// values trimmed of spaces and tabs, several fields of one name side by side
// where the first of them came, the same std::length_error for a field too
// long to store (also in a chunked body's trailer), and the keep-alive
// reading of the first Connection field. The body is read the way beast's
// buffer body reads it: the caller points body_buffer at room before each
// put(), which stops with error::need_buffer once the room is full.
// Thread contract: one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/basic_parser.hpp>

#include "httpx/header.h"

namespace nuvra::httpx {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser() = default;
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // The request line and header, valid once is_header_done(); the caller may
  // move the strings and fields out.
  std::string& method() { return method_; }
  std::string& target() { return target_; }
  unsigned version() const { return version_; }
  HeaderMap& header() { return header_; }
  // Takes the storage of a connection's last request for this one's target
  // and fields (emptied first), giving back what it had.
  void Reuse(std::string& target, HeaderMap& header) {
    target.clear();
    header.clear();
    target_.swap(target);
    std::swap(header_, header);
  }

  // Whether the client lets the connection carry another request, from the
  // first Connection field (a trailer's counting once it has arrived): an
  // HTTP/1.1 client unless it says "close", an HTTP/1.0 one only if it says
  // "keep-alive".
  bool keep_alive_requested() const { return connection_seen_ ? keep_alive_ : version_ >= 11; }

  // Where the next body bytes go, and how much room is left there; null
  // data makes put() stop with error::need_buffer at the body.
  void body_buffer(char* data, std::size_t size) {
    body_data_ = data;
    body_size_ = size;
  }
  std::size_t body_room() const { return body_size_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view method_str, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  std::string method_;
  std::string target_;
  unsigned version_ = 0;
  HeaderMap header_;
  // Whether a Connection field has come (header or trailer), and what the
  // first one said.
  bool connection_seen_ = false;
  bool keep_alive_ = false;
  char* body_data_ = nullptr;
  std::size_t body_size_ = 0;
};

}  // namespace nuvra::httpx
