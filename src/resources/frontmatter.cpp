/*
 * Parses skill and agent front matter with a linear hand scan, and reads such files under a size
 * and encoding check. ParseFrontmatter drops a leading byte-order mark and lets SplitBlock cut the
 * header from the body. It then splits the header into lines and fills a value map and a list map.
 * Only name, description, mode, entry, tools and skills reach the result. ReadResourceFile does
 * not depend on the parser.
 */
#include "resources/frontmatter.h"

#include <map>

#include "base/bounded_read.h"
#include "base/strings.h"

namespace nuvra::resources {

namespace {

// Callers keep i at most text.size(), since substr throws std::out_of_range past the end; at the
// end it yields an empty view.
bool OpensAt(std::string_view text, std::size_t i, std::string_view what) {
  return text.substr(i, what.size()) == what;
}

// Header and body of a text that begins with a front-matter block: "---",
// a line end, the shortest header that is followed by a line end and
// "---", then an optional "\r" and "\n" before the body.
bool SplitBlock(std::string_view text, std::string_view& header, std::string_view& body) {
  if (!OpensAt(text, 0, "---")) return false;
  std::size_t p = 3;
  if (OpensAt(text, p, "\r\n"))
    p += 2;
  else if (OpensAt(text, p, "\n"))
    p += 1;
  else
    return false;
  // The search starts after the opening line end, so "---\n---\n" does not close at once; an empty
  // header needs "---\n\n---". Each step compares at most four bytes, which keeps a long unclosed
  // header linear.
  for (std::size_t i = p; i < text.size(); ++i) {
    std::size_t close = 0;
    if (text[i] == '\r' && OpensAt(text, i + 1, "\n---"))
      close = i + 5;
    else if (text[i] == '\n' && OpensAt(text, i + 1, "---"))
      close = i + 4;
    else
      continue;
    // Example: "---\nname: a\n---\nbody" matches at i = 11, giving header "name: a" and close =
    // 15, then 16 after the "\n", and body "body". Only three dashes are required, so a "----"
    // line also closes and leaves "-" at the body's start.
    header = text.substr(p, i - p);
    if (OpensAt(text, close, "\r")) ++close;
    if (OpensAt(text, close, "\n")) ++close;
    body = text.substr(close);
    return true;
  }
  return false;
}

// Each end loses its run of quote characters separately, so mismatched quotes go too and "''"
// gives an empty value.
std::string_view StripQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '\'' || v.front() == '"')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\'' || v.back() == '"')) v.remove_suffix(1);
  return v;
}

std::string_view WithoutTrailingCR(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<ParsedFrontmatter> ParseFrontmatter(std::string_view text) {
  if (text.size() >= 3 && OpensAt(text, 0, "\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string_view header, body;
  if (!SplitBlock(text, header, body)) return std::nullopt;

  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t nl = header.find('\n', start);
    lines.push_back(header.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }

  std::map<std::string, std::string, std::less<>> values;
  std::map<std::string, std::vector<std::string>, std::less<>> lists;
  std::string activeList;  // empty: none
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = WithoutTrailingCR(lines[i]);
    const std::string_view trimmed = base::TrimSpace(line);
    // Items count only while an empty "tools:" or "skills:" key is open; otherwise the line falls
    // through to the colon check, and "- not", having no colon, is dropped.
    if (trimmed.starts_with("- ") && !activeList.empty()) {
      lists[activeList].emplace_back(base::TrimSpace(trimmed.substr(2)));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key(base::TrimSpace(line.substr(0, colon)));
    const std::string_view value = base::TrimSpace(line.substr(colon + 1));
    // Literal and folded markers are treated alike: indented lines are trimmed and joined with
    // single spaces, blank ones are skipped, and the first unindented line ends the block. A block
    // with no lines leaves the key unset.
    if (value == "|" || value == ">" || value == "|-" || value == ">-") {
      std::vector<std::string> parts;
      std::size_t j = i + 1;
      for (; j < lines.size(); ++j) {
        const std::string_view l = WithoutTrailingCR(lines[j]);
        if (base::IsBlank(l)) continue;
        if (l.front() != ' ' && l.front() != '\t') break;
        parts.emplace_back(base::TrimSpace(l));
      }
      if (!parts.empty()) values[key] = base::Join(parts, " ");
      i = j - 1;  // the line that ended the block is read as a header line
      continue;
    }
    if (!value.empty()) {
      values[key] = std::string(StripQuotes(value));
      // Only a non-empty inline value closes an open list; empty keys and block values leave it
      // open.
      activeList.clear();
    } else if (key == "tools" || key == "skills") {
      lists[key].clear();
      activeList = key;
    }
  }

  auto name = values.find("name");
  auto description = values.find("description");
  if (name == values.end() || description == values.end()) return std::nullopt;
  ParsedFrontmatter fm;
  fm.Name = name->second;
  fm.Description = description->second;
  fm.Body = std::string(base::TrimSpace(body));
  // An inline "tools: a, b" lands in values, not lists, so Tools stays empty.
  if (auto it = lists.find("tools"); it != lists.end()) fm.Tools = it->second;
  if (auto it = lists.find("skills"); it != lists.end()) fm.Skills = it->second;
  if (auto it = values.find("mode"); it != values.end()) fm.Mode = it->second;
  if (auto it = values.find("entry"); it != values.end()) fm.Entry = it->second;
  return fm;
}

base::Result<std::string> ReadResourceFile(const std::string& path, std::size_t max_bytes, bool text) {
  auto read = base::files::ReadFileBounded(path, max_bytes);
  if (!read) return base::Fail(read.error());
  if (read->truncated || static_cast<std::size_t>(read->size) > max_bytes)
    return base::Failf("file exceeds maximum size of {} bytes", max_bytes);
  // UTF-8 permits a NUL byte, so it is searched for on its own.
  if (text && (read->bytes.find('\0') != std::string::npos || !base::ValidUTF8(read->bytes)))
    return base::Failf("not UTF-8 text");
  return std::move(read->bytes);
}

}  // namespace nuvra::resources
