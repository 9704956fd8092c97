// A structural scan of Vue single-file components: top-level blocks, tag
// nesting inside non-script blocks, and the one-script rules. It is no HTML
// parser; it catches the breakage a line edit typically causes.
#include <algorithm>

#include "base/strings.h"
#include "editengine/lexical_chars.h"
#include "editengine/validators.h"

namespace nuvra::editengine {

// Compared against lower-cased tag names in validateNestedTags. A start tag of one of these
// elements is never pushed onto the open-tag stack, so "<img>" or "<br>" need no end tag.
const std::vector<std::string_view> kVoidElements = {
    "area", "base", "br", "col", "embed", "hr", "img",
    "input", "link", "meta", "param", "source", "track", "wbr"};

namespace {

// The one text for a start tag that runs to the end of the text, or for a block whose own end tag
// is not found or lacks its ">".
constexpr std::string_view kMissingEndTag = "Element is missing end tag.";
constexpr auto npos = std::string_view::npos;

// Returns the position just after the run of tag-name characters, or `from` itself when there is
// none, which gives callers an empty name.
std::size_t ReadTagName(std::string_view s, std::size_t from) {
  while (from < s.size() && detail::IsTagNameChar(s[from])) ++from;
  return from;
}

// Where a start tag ends, as found by ScanStartTag.
struct TagEnd {
  std::size_t stop = npos;  // position of ">" or of the "/" of "/>"
  bool self_closing = false;
};

// Scans a start tag from just after its name to ">" or "/>", skipping quoted
// attribute values. stop is npos when the text ends first.
TagEnd ScanStartTag(std::string_view s, std::size_t from) {
  // Only ">" or "/>" outside quotes ends the tag, so the ">" in title="a>b" does not.
  std::size_t k = from;
  while (k < s.size()) {
    const char c = s[k];
    if (c == '"' || c == '\'') {
      std::size_t close = s.find(c, k + 1);
      // A quote that never closes leaves stop at npos, which callers report as a missing end tag.
      if (close == npos) return {};
      k = close + 1;
      continue;
    }
    if (c == '>') return {k, false};
    // A "/" not directly followed by ">" is part of the attributes and scanning goes on.
    if (c == '/' && k + 1 < s.size() && s[k + 1] == '>') return {k, true};
    ++k;
  }
  return {};
}

// How many top-level script blocks lack or carry the setup attribute. parseSFC allows at most one
// of each.
struct ScriptCounts {
  int plain = 0;
  int setup = 0;
};

// The name is compared case-insensitively. Any "setup" key marks a setup script, whatever its
// value.
void countBlock(std::string_view name, const std::map<std::string, std::string>& attrs,
                ScriptCounts& counts) {
  if (base::AsciiLower(name) != "script") return;
  if (attrs.contains("setup")) {
    ++counts.setup;
  } else {
    ++counts.plain;
  }
}

}  // namespace

// Whitespace separates entries, but a key ends only at a space, "/", "=" or ">". A tab inside a
// run of text therefore stays in the key, as in "script\tsetup".
std::map<std::string, std::string> parseAttrs(std::string_view s) {
  std::map<std::string, std::string> attrs;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    if (i >= n) break;
    std::size_t key_end = s.find_first_of(" /=>", i);
    if (key_end == npos) key_end = n;
    // The text begins with one of the key terminators, such as a lone "/" or "=", which is skipped
    // one character at a time.
    if (key_end == i) {
      ++i;
      continue;
    }
    std::string key(s.substr(i, key_end - i));
    i = key_end;
    std::string value;
    if (i < n && s[i] == '=') {
      ++i;
      if (i < n && (s[i] == '"' || s[i] == '\'')) {
        std::size_t close = s.find(s[i], i + 1);
        // An unclosed quote makes the value run to the end of the text.
        if (close == npos) close = n;
        value = std::string(s.substr(i + 1, close - i - 1));
        i = close == n ? n : close + 1;
      } else {
        // An unquoted value ends only at a space, so "y=2/" keeps the slash in its value "2/".
        std::size_t end = s.find(' ', i);
        if (end == npos) end = n;
        value = std::string(s.substr(i, end - i));
        i = end;
      }
    }
    // A repeated key overwrites the earlier value, so "a=1 a=2" gives "a" the value "2".
    attrs[key] = std::move(value);
  }
  return attrs;
}

// Keeps a stack of the names of open non-void elements and pops it on each matching end tag.
// Comments are skipped, and the first problem found is returned.
std::optional<std::string> validateNestedTags(std::string_view s) {
  std::vector<std::string_view> open;
  std::size_t pos = 0;
  while (true) {
    std::size_t lt = s.find('<', pos);
    if (lt == npos) break;
    if (s.substr(lt, 4) == "<!--") {
      std::size_t end = s.find("-->", lt + 4);
      if (end == npos) return "Invalid comment: missing -->";
      pos = end + 3;
      continue;
    }
    // The name is checked against the top of the stack before the closing ">" is looked for, so a
    // mismatched name is reported ahead of a missing ">".
    if (lt + 1 < s.size() && s[lt + 1] == '/') {
      std::size_t name_end = ReadTagName(s, lt + 2);
      std::string_view name = s.substr(lt + 2, name_end - lt - 2);
      if (open.empty()) return "Invalid syntax: unexpected closing tag " + base::Quote(name);
      if (!base::EqualFoldAscii(name, open.back())) {
        return "Invalid syntax: closing tag " + base::Quote(name) + " does not match open " +
               base::Quote(open.back());
      }
      std::size_t gt = s.find('>', name_end);
      if (gt == npos) return "Invalid syntax: unclosed tag";
      open.pop_back();
      pos = gt + 1;
      continue;
    }
    // A "<" followed by anything other than a letter, such as "< " or "<=", is taken as text.
    if (lt + 1 < s.size() && detail::IsAsciiLetter(s[lt + 1])) {
      std::size_t name_end = ReadTagName(s, lt + 1);
      std::string_view name = s.substr(lt + 1, name_end - lt - 1);
      TagEnd tag = ScanStartTag(s, name_end);
      if (tag.stop == npos) return std::string(kMissingEndTag);
      const std::string lower = base::AsciiLower(name);
      const bool is_void =
          std::find(kVoidElements.begin(), kVoidElements.end(), lower) != kVoidElements.end();
      // Self-closing and void elements need no end tag, so they never go onto the stack.
      if (!tag.self_closing && !is_void) open.push_back(name);
      pos = tag.stop + 1;
      continue;
    }
    pos = lt + 1;
  }
  // Only the innermost element still open is named: "<div><span></span>" reports "div".
  if (!open.empty()) return "Element is missing end tag: " + base::Quote(open.back());
  return std::nullopt;
}

// Walks the top level block by block. For each start tag it finds the block's own end tag, checks
// the tag nesting of the content unless the block is script or style, and counts the script
// blocks. Comments, "<!" declarations and "<?" instructions between blocks are skipped.
std::optional<std::string> parseSFC(std::string_view s) {
  ScriptCounts counts;
  std::size_t pos = 0;
  while (true) {
    std::size_t lt = s.find('<', pos);
    if (lt == npos) break;
    if (s.substr(lt, 4) == "<!--") {
      std::size_t end = s.find("-->", lt + 4);
      if (end == npos) return "Invalid comment: missing -->";
      pos = end + 3;
      continue;
    }
    // A "<" as the last byte reads as '\0'. That leads to an empty name and so to "malformed tag".
    const char next = lt + 1 < s.size() ? s[lt + 1] : '\0';
    if (next == '!' || next == '?') {
      std::size_t gt = s.find('>', lt + 1);
      if (gt == npos) return "Invalid syntax: unclosed tag";
      pos = gt + 1;
      continue;
    }
    // At the top level every end tag should have been consumed by its block, so any end tag found
    // here is out of place.
    if (next == '/') return "Invalid syntax: unexpected closing tag";
    std::size_t name_end = ReadTagName(s, lt + 1);
    std::string_view name = s.substr(lt + 1, name_end - lt - 1);
    // An empty name also covers "< template", where a space follows the "<".
    if (name.empty()) return "Invalid syntax: malformed tag";
    TagEnd tag = ScanStartTag(s, name_end);
    if (tag.stop == npos) return std::string(kMissingEndTag);
    // Parses from just after "<" up to the tag's end, so the tag name itself becomes an attribute
    // key with an empty value.
    auto attrs = parseAttrs(s.substr(lt + 1, tag.stop - lt - 1));
    if (tag.self_closing) {
      countBlock(name, attrs, counts);
      pos = tag.stop + 1;
      continue;
    }

    // Find the block's own end tag, counting nested tags of the same name.
    const std::size_t content_begin = tag.stop + 1;
    std::size_t content_end = npos;
    std::size_t block_end = npos;
    // Counts open tags with this block's name, so "<template><template>…</template></template>"
    // ends at the outer end tag.
    int depth = 1;
    std::size_t p = content_begin;
    while (block_end == npos) {
      std::size_t l = s.find('<', p);
      if (l == npos) return std::string(kMissingEndTag);
      // An end tag with the block's name closes the block only at depth 1. A deeper one just
      // lowers the depth.
      if (l + 1 < s.size() && s[l + 1] == '/') {
        std::size_t inner_end = ReadTagName(s, l + 2);
        if (base::EqualFoldAscii(s.substr(l + 2, inner_end - l - 2), name)) {
          if (depth == 1) {
            std::size_t gt = s.find('>', inner_end);
            if (gt == npos) return std::string(kMissingEndTag);
            content_end = l;
            block_end = gt + 1;
            break;
          }
          --depth;
        }
        // Every other tag is stepped past by one or two characters, without any check of its own.
        p = l + 2;
        continue;
      }
      std::size_t inner_end = ReadTagName(s, l + 1);
      // A start tag raises the depth only when its whole name equals the block's name, ignoring
      // case.
      if (base::EqualFoldAscii(s.substr(l + 1, inner_end - l - 1), name)) ++depth;
      p = l + 1;
    }

    const std::string lower = base::AsciiLower(name);
    // Script and style content is not scanned for tags, because code and CSS such as "1 < 2" or "a
    // > b" would read as broken tags.
    if (lower != "script" && lower != "style") {
      if (auto err = validateNestedTags(s.substr(content_begin, content_end - content_begin)))
        return err;
    }
    countBlock(name, attrs, counts);
    pos = block_end;
  }
  // One plain script and one setup script may appear together. Only a second of the same kind is
  // refused.
  if (counts.plain > 1) return "Single file component can contain only one <script> element";
  if (counts.setup > 1) return "Single file component can contain only one <script setup> element";
  return std::nullopt;
}

// Passes with the fixed text "Vue SFC parse passed", and otherwise carries the first error text
// from parseSFC.
ValidationResult ValidateVueSfc(std::string_view text) {
  ValidationResult r;
  r.Validator = std::string(kVueSfcParser);
  if (auto err = parseSFC(text)) {
    r.Message = std::move(*err);
  } else {
    r.Passed = true;
    r.Message = "Vue SFC parse passed";
  }
  return r;
}

}  // namespace nuvra::editengine
