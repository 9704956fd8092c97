/*
 * Splits incoming bytes into lines across Feed calls and turns each line into event fields. An
 * Event is dispatched when a blank line closes a block that held data. Feed keeps the unfinished
 * line and whether a CR came last. Line holds the per-event fields until dispatch and keeps
 * last_id_ across events.
 */
#include <cstdlib>

#include "httpx/client.h"

namespace nuvra::httpx {

void EventStreamParser::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    // A CR ended the previous line, so an LF right after it, even at the start of the next chunk,
    // belongs to that CR and is not read as a blank line.
    if (after_cr_) {
      after_cr_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);  // the LF of a CR LF pair
        continue;
      }
    }
    std::size_t end = bytes.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      line_.append(bytes);
      return;
    }
    line_.append(bytes.substr(0, end));
    after_cr_ = bytes[end] == '\r';
    bytes.remove_prefix(end + 1);
    std::string line;
    line.swap(line_);
    Line(line);
  }
}

void EventStreamParser::Finish() {
  line_.clear();
  data_.clear();
  event_.clear();
  retry_.reset();
  has_data_ = false;
  after_cr_ = false;
}

void EventStreamParser::Line(std::string_view line) {
  if (!started_) {
    started_ = true;
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  }
  if (line.empty()) {
    if (has_data_) {
      Event ev;
      if (!event_.empty()) ev.event = event_;
      ev.data = std::move(data_);
      // Every data line adds a trailing line feed, so "data: a" and "data: b" give "a\nb\n", which
      // is trimmed here to "a\nb".
      ev.data.pop_back();  // the line feed after the last data line
      ev.id = last_id_;
      ev.retry = retry_;
      sink_(ev);
    }
    data_.clear();
    event_.clear();
    retry_.reset();
    has_data_ = false;
    return;
  }
  if (line.front() == ':') return;  // a comment, such as a keep-alive ping
  std::string_view field = line, value;
  if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    data_.append(value);
    data_ += '\n';
    has_data_ = true;
  } else if (field == "event") {
    event_ = std::string(value);
  } else if (field == "id") {
    // An id containing a NUL is ignored, and the previous id is kept.
    if (value.find('\0') == std::string_view::npos) last_id_ = std::string(value);
  } else if (field == "retry") {
    if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos) {
      retry_ = std::strtol(std::string(value).c_str(), nullptr, 10);
    }
  }
}

}  // namespace nuvra::httpx
