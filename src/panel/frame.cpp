#include "panel/frame.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"

namespace nuvra::panel {

namespace {

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view skipSpace(std::string_view s) {
  while (!s.empty() && jsonSpace(s.front())) s.remove_prefix(1);
  return s;
}

// How many bytes of `text` the first complete JSON value takes (leading
// space included), or none when the text does not start with one.
std::optional<std::size_t> firstValueLength(std::string_view text) {
  bj::parse_options opts;
  opts.max_depth = 1 << 20;  // the depth limit is Parse's to apply
  bj::stream_parser p({}, opts);
  bj::error_code ec;
  std::size_t n = p.write_some(text.data(), text.size(), ec);
  if (ec) return std::nullopt;
  if (!p.done()) {
    // A number at the very end is only complete once the text ends.
    if (n != text.size()) return std::nullopt;
    p.finish(ec);
    if (ec || !p.done()) return std::nullopt;
  }
  return n;
}

}  // namespace

void writeJSON(httpx::ResponseWriter& w, const bj::value& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(base::json::Write(v) + "\n");
}

void writeError(httpx::ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(base::json::Write(bj::object{{"error", message}, {"ok", false}}) + "\n");
}

base::Result<std::optional<bj::value>> readOneJSON(const httpx::Request& r, std::size_t limit,
                                                   bool allow_empty) {
  auto body = r.ReadBody(limit);
  if (!body) return base::Fail(body.error());
  const std::string_view text = *body;
  if (skipSpace(text).empty()) {
    if (allow_empty) return std::optional<bj::value>();
    return base::Failf(base::kInvalidArgument, "EOF");
  }
  auto n = firstValueLength(text);
  if (!n) {
    auto v = base::json::Parse(text);
    if (v) return base::Failf(base::kInvalidArgument, "invalid JSON: unexpected end of input");
    return base::Fail(v.error());
  }
  auto v = base::json::Parse(text.substr(0, *n));
  if (!v) return base::Fail(v.error());
  std::string_view rest = skipSpace(text.substr(*n));
  if (!rest.empty()) {
    if (firstValueLength(rest))
      return base::Failf(base::kInvalidArgument, "request body must contain exactly one JSON value");
    // Trailing text that is no value: the reader's own complaint, placed in
    // the whole body.
    auto whole = base::json::Parse(text);
    return base::Fail(whole ? base::Errorf(base::kInvalidArgument, "invalid JSON") : whole.error());
  }
  return std::optional<bj::value>(std::move(*v));
}

void writeDecodeError(httpx::ResponseWriter& w, const base::Error& err, std::string_view fixed) {
  if (err.Is(httpx::kBodyTooLarge)) return writeError(w, 413, err.message());
  writeError(w, 400, fixed.empty() ? std::string_view(err.message()) : fixed);
}

std::string endpoint(std::string_view host, int port) {
  return fmt::format("http://{}:{}/mcp", app::hostForDisplay(host), port);
}

base::Error notRegistered(std::string_view id) {
  return base::Errorf("workspace {} is not registered", base::Quote(id));
}

bj::object workspaceSnapshotByID(const app::App& hub, std::string_view id) {
  if (auto rows = hub.WorkspaceSnapshot()) {
    for (const auto& row : *rows) {
      if (!row.is_object()) continue;
      const bj::value* rid = row.as_object().if_contains("id");
      if (rid && rid->is_string() && rid->as_string() == id) return row.as_object();
    }
  }
  return bj::object{{"id", id}};
}

base::Result<bool> workspaceEnabledByID(const app::App& hub, std::string_view id) {
  if (auto rows = hub.WorkspaceSnapshot()) {
    for (const auto& row : *rows) {
      if (!row.is_object()) continue;
      const auto& o = row.as_object();
      const bj::value* rid = o.if_contains("id");
      if (!rid || !rid->is_string() || rid->as_string() != id) continue;
      const bj::value* en = o.if_contains("enabled");
      return en && en->is_bool() && en->as_bool();
    }
  }
  return base::Fail(notRegistered(id));
}

std::string queryValue(std::string_view raw_query, std::string_view key) {
  auto decode = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
        out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  while (!raw_query.empty()) {
    auto amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    auto eq = pair.find('=');
    if (decode(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
  }
  return {};
}

}  // namespace nuvra::panel
