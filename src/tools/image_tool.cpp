/*
 * Implements the read_image tool. It resolves a workspace path, uses stat to refuse directories,
 * special files and oversize files before any read, and then reads at most kMaxImageBytes through
 * a check on the opened descriptor. It identifies the format from the leading bytes and returns
 * metadata as JSON, with the base64 image too when asked. The header parsers detectImage,
 * jpegDimensions, webpDimensions and attrSize work on the byte view alone, through the small
 * endian readers at the top, and each of their reads sits behind a length test. Errors come back
 * as imageError text blocks, except when no workspace is open.
 */
#include "tools/image_tool.h"

#include <cstdlib>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/files.h"
#include "base/hash.h"
#include "base/strings.h"
#include "tools/bounded_read.h"
#include "tools/read_tool.h"
#include "tools/registration.h"
#include "tools/result.h"

namespace nuvra::tools {

namespace {

// Sent to clients as the tool's description. The formats it names are the ones detectImage
// recognizes.
constexpr std::string_view kDescription =
    "Read an image file from the workspace and inspect its visual metadata (format, dimensions, "
    "aspect ratio, size). Supported: PNG, JPEG, GIF, WebP, BMP, ICO, SVG. Use this to check UI "
    "mockups, icons, screenshots and diagrams before implementing or verifying designs. By default "
    "only metadata is returned; pass include_data_uri=true to also embed the base64 data URI for "
    "multimodal inspection (large responses may exceed some clients' limits).";

// The check of the opened descriptor reports through this kind, so a link
// swapped out after the sandbox judged the path answers as a refusal.
constexpr base::ErrorKind kOpenedOutside{"opened file outside the workspace"};

// These readers do no bounds checks: callers must make sure the offset plus the width lies within
// d. U8 goes through unsigned char so bytes above 0x7F do not sign-extend.
std::uint32_t U8(std::string_view d, std::size_t i) { return static_cast<unsigned char>(d[i]); }
std::uint32_t BE16(std::string_view d, std::size_t i) { return U8(d, i) << 8 | U8(d, i + 1); }
std::uint32_t LE16(std::string_view d, std::size_t i) { return U8(d, i) | U8(d, i + 1) << 8; }
// For example, bytes FF 03 00 read by LE24 give 0x0003FF = 1023, which is how the tests build VP8X
// sizes.
std::uint32_t LE24(std::string_view d, std::size_t i) { return LE16(d, i) | U8(d, i + 2) << 16; }
std::uint32_t LE32(std::string_view d, std::size_t i) { return LE24(d, i) | U8(d, i + 3) << 24; }
std::uint32_t BE32(std::string_view d, std::size_t i) { return BE16(d, i) << 16 | BE16(d, i + 2); }

// Lowers ASCII only, with no locale involved. It lets tag and attribute searches ignore case
// without changing string length.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string LowerText(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = Lower(c);
  return out;
}
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The extension of path's last element, dot included; "" when it has none.
std::string_view Extension(std::string_view path) {
  // Only the last '/' counts, so a dot in a folder name is ignored: "a/b.c/file" gives "".
  const auto slash = path.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the final suffix is kept: "x.tar.gz" gives ".gz". A name that is only a leading-dot
  // suffix, like ".svg", yields the whole name.
  const auto dot = base.find_last_of('.');
  return dot == std::string_view::npos ? std::string_view{} : base.substr(dot);
}

// The inside of the root <svg …> tag (between "<svg" and its closing '>'),
// quoted values kept whole so a '>' inside one does not end the tag.
std::string_view RootSvgTag(std::string_view text) {
  // The search runs on a lowered copy so "<SVG" also counts. Offsets in it line up with text
  // because lowering keeps the length.
  const std::string lower = LowerText(text);
  std::size_t at = 0;
  while ((at = lower.find("<svg", at)) != std::string::npos) {
    const std::size_t after = at + 4;
    // A hit counts as the root tag only when the next byte ends the name (whitespace, '>', '/' or
    // the end of text). Otherwise, as with "<svgx", the search resumes past it.
    if (after >= lower.size() || IsSpace(lower[after]) || lower[after] == '>' || lower[after] == '/') break;
    at = after;
  }
  // When no tag qualifies, the result is empty, which attrSize treats as a missing attribute.
  if (at == std::string::npos) return {};
  std::size_t i = at + 4;
  // quote holds the open quote character, or 0 outside quotes. Only the same character closes it,
  // so title="a>b" does not end the tag.
  char quote = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  // Without a closing '>', i has reached the end and the rest of the text is returned.
  return text.substr(at + 4, i - (at + 4));
}

}  // namespace

// Schema text is looked up by member name. Any other name gets an empty description.
std::string_view readImageArgs::json_description(std::string_view m) {
  if (m == "path") return "Workspace image path (workspace-relative preferred)";
  if (m == "include_data_uri")
    return "Include the base64 data URI for multimodal inspection (default false: metadata only)";
  return {};
}

// The scan steps marker by marker from offset 2, just past the start marker, and skips non-0xFF
// bytes one at a time. It needs ten bytes from i so that the height at i+5 and the width at i+7
// are in range.
std::pair<std::int64_t, std::int64_t> jpegDimensions(std::string_view d) {
  std::size_t i = 2;
  while (i + 9 < d.size()) {
    if (U8(d, i) != 0xFF) {
      ++i;
      continue;
    }
    const std::uint32_t m = U8(d, i + 1);
    // Markers with no length field (D8, 0x01 and D0–D7) are stepped over by their two bytes.
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      i += 2;
      continue;
    }
    // Start-of-frame markers C0–CF carry the size, except C4, C8 and CC, which share the range but
    // are not frames. Height is stored before width.
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC)
      return {BE16(d, i + 7), BE16(d, i + 5)};
    // A segment: its length counts itself but not the marker. A zero length
    // still moves on by the marker's two bytes.
    i += BE16(d, i + 2) + 2;
  }
  // Reaching the end with no frame marker gives 0×0, as with the test's JPEG that ends at EOI.
  return {0, 0};
}

// The branch is chosen by the chunk tag at offset 12, after "RIFF", the size and "WEBP". 30 bytes
// cover the furthest read, the LE24 at 27.
std::pair<std::int64_t, std::int64_t> webpDimensions(std::string_view d) {
  if (d.size() < 30) return {0, 0};
  const std::string_view tag = d.substr(12, 4);
  // Lossy: 14-bit width and height at 26 and 28, with the top two bits masked off. The test writes
  // 0xC000 | 300 and reads back 300.
  if (tag == "VP8 ") return {LE16(d, 26) & 0x3FFF, LE16(d, 28) & 0x3FFF};
  if (tag == "VP8L") {
    // Lossless needs the signature byte 0x2F at 20. The 14-bit fields after it store each size
    // minus one, so 399 | 249<<14 gives 400×250.
    if (U8(d, 20) != 0x2F) return {0, 0};
    const std::uint32_t bits = LE32(d, 21);
    return {(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  // Extended: 24-bit canvas sizes minus one at 24 and 27, so 1023 and 767 give 1024×768.
  if (tag == "VP8X") return {static_cast<std::int64_t>(LE24(d, 24)) + 1, static_cast<std::int64_t>(LE24(d, 27)) + 1};
  return {0, 0};
}

std::int64_t attrSize(std::string_view text, std::string_view name) {
  const std::string_view tag = RootSvgTag(text);
  const std::string lower = LowerText(tag);
  // Only a double-quoted value is found. width='5' or an unquoted width=5 gives 0.
  const std::string needle = LowerText(name) + "=\"";
  std::size_t at = 0;
  while ((at = lower.find(needle, at)) != std::string::npos) {
    // A hit counts only after whitespace, so stroke-width="3" is passed over. The tag view starts
    // right after "<svg", so even the first attribute is preceded by whitespace.
    if (at > 0 && IsSpace(lower[at - 1])) break;  // a whole name, not the end of stroke-width
    ++at;
  }
  if (at == std::string::npos) return 0;
  const std::size_t start = at + needle.size();
  // The value is cut from the original-case tag; lowering kept the offsets equal.
  const std::size_t end = tag.find('"', start);
  if (end == std::string_view::npos) return 0;
  std::string_view v = base::TrimSpace(tag.substr(start, end - start));
  // A trailing "px" is dropped unless it is the whole value, so "px" alone still gives 0.
  if (v.size() > 1 && v.ends_with("px")) v.remove_suffix(2);
  std::int64_t n = 0;
  // Only leading digits count: "100.5" gives 100 and "50%" gives 50.
  for (char c : v) {
    if (c < '0' || c > '9') break;
    // This stops before n*10+9 could pass INT64_MAX. A value of 23 nines yields 18 nines,
    // 999999999999999999.
    if (n > (INT64_MAX - 9) / 10) break;  // more digits than any image has
    n = n * 10 + (c - '0');
  }
  return n;
}

std::pair<std::int64_t, std::int64_t> svgDimensions(std::string_view text) {
  return {attrSize(text, "width"), attrSize(text, "height")};
}

// Signatures are tried in a fixed order and the first hit returns. A recognized signature always
// gives ok, with 0×0 when the file is too short for the size fields. SVG comes last because it is
// judged by extension or text, not by a signature.
DetectedImage detectImage(std::string_view d, std::string_view ext) {
  const std::size_t n = d.size();
  DetectedImage img;
  // found fills img and also returns it, so each branch is a single expression.
  auto found = [&](const char* format, const char* mime, std::int64_t w, std::int64_t h) {
    img = {true, format, mime, w, h};
    return img;
  };
  // The PNG width and height are big-endian at 16 and 20, which needs 24 bytes.
  if (n >= 8 && d.starts_with("\x89PNG"))
    return n >= 24 ? found("png", "image/png", BE32(d, 16), BE32(d, 20)) : found("png", "image/png", 0, 0);
  if (n >= 3 && d.starts_with("\xFF\xD8\xFF")) {
    const auto [w, h] = jpegDimensions(d);
    return found("jpeg", "image/jpeg", w, h);
  }
  if (n >= 6 && (d.starts_with("GIF87a") || d.starts_with("GIF89a")))
    return n >= 10 ? found("gif", "image/gif", LE16(d, 6), LE16(d, 8)) : found("gif", "image/gif", 0, 0);
  if (n >= 14 && d.starts_with("RIFF") && d.substr(8, 4) == "WEBP") {
    const auto [w, h] = webpDimensions(d);
    return found("webp", "image/webp", w, h);
  }
  if (n >= 26 && d.starts_with("BM")) {
    // A negative height marks a top-down bitmap; its size is the magnitude.
    const std::int64_t h = static_cast<std::int32_t>(LE32(d, 22));
    // The width at 18 is taken unsigned. The height goes through int32 first, so 0xFFFFFFFD
    // becomes -3 and then 3.
    return found("bmp", "image/bmp", LE32(d, 18), std::llabs(h));
  }
  if (n >= 4 && d.starts_with(std::string_view("\x00\x00\x01\x00", 4))) {
    if (n < 8) return found("ico", "image/x-icon", 0, 0);
    const std::int64_t w = U8(d, 6), h = U8(d, 7);
    // A size byte of 0 stands for 256, as the test's entry with width byte 0 and height 16 shows.
    return found("ico", "image/x-icon", w == 0 ? 256 : w, h == 0 ? 256 : h);
  }
  // The extension is compared without case, so ".SVG" counts. Otherwise "<svg" must appear in the
  // first 1024 bytes. A .svg name with no tag still counts as svg, with 0×0.
  if (LowerText(ext) == ".svg" || (n >= 6 && LowerText(d.substr(0, 1024)).find("<svg") != std::string::npos)) {
    const auto [w, h] = svgDimensions(d);
    return found("svg", "image/svg+xml", w, h);
  }
  // img is still default-built here, so ok is false and the caller reports NOT_AN_IMAGE.
  return img;
}

// The block goes inside ErrorResult, so the result is flagged as an error while its code and
// message lines stay parseable.
mcp::CallToolResult imageError(std::string_view code, std::string_view message) {
  return ErrorResult(fmt::format("=== READ_IMAGE BEGIN ===\nstatus: error\nerror_code: {}\nmessage: {}\n=== READ_IMAGE END ===",
                                 code, message));
}

namespace {

base::Result<mcp::CallToolResult> ReadImage(const base::Context& ctx, const Deps& deps, const readImageArgs& in) {
  // This is the only case returned as a failed Result rather than as an imageError block.
  if (deps.WorkspaceRoot().empty()) return base::Failf("No workspace folder is open");
  // The message repeats the path as the caller gave it, not the resolved one.
  auto resolved = deps.Resolve(in.path);
  if (!resolved)
    return imageError("PATH_OUTSIDE_WORKSPACE",
                      fmt::format("{} is not inside a usable allowed workspace root.", in.path));
  // Maps read errors to the tool's codes. kOpenedOutside is tested first, so a descriptor found
  // outside after opening reports the same way as a path outside.
  auto read_failure = [&](const base::Error& e) {
    if (e.Is(kOpenedOutside))
      return imageError("PATH_OUTSIDE_WORKSPACE",
                        fmt::format("{} is not inside a usable allowed workspace root.", in.path));
    if (e.Is(base::kNotExist)) return imageError("FILE_NOT_FOUND", "File does not exist: " + in.path);
    if (e.Is(base::kPermission)) return imageError("PERMISSION_DENIED", "cannot read " + in.path);
    if (e.Is(kNotRegularFile)) return imageError("IO_ERROR", fmt::format("read {}: not a regular file", in.path));
    return imageError("IO_ERROR", fmt::format("read {}: {}", in.path, e.message()));
  };
  auto too_large = [&](std::int64_t size) {
    return imageError("FILE_TOO_LARGE", fmt::format("{} is {} bytes, limit is {}", in.path, size, kMaxImageBytes));
  };
  // The size and kind come first, so a huge file or a FIFO is refused
  // without a byte read (and without blocking).
  auto st = base::files::Stat(*resolved);
  // A stat failure goes through the same mapping as a read failure, so a missing file gives
  // FILE_NOT_FOUND.
  if (!st) return read_failure(st.error());
  if (st->is_dir()) return imageError("IO_ERROR", fmt::format("read {}: is a directory", in.path));
  if (!st->is_regular()) return imageError("IO_ERROR", fmt::format("read {}: not a regular file", in.path));
  // st->size is the apparent size, so a 10 GiB sparse file is refused here with nothing read.
  if (st->size > kMaxImageBytes) return too_large(st->size);

  // When OpenedInsideCheck yields no check, check stays default and the read runs without one.
  OpenedCheck inside = OpenedInsideCheck(deps.View(), in.path, *resolved);
  OpenedCheck check;
  if (inside)
    check = [inside](const std::string& real) -> base::Status {
      if (auto s = inside(real); !s) return base::Fail(s.error().WithKind(kOpenedOutside));
      return base::Ok();
    };
  // The bound is applied again because the file can grow between the stat and the read; truncated
  // means more bytes were there.
  auto read = ReadFileBounded(*resolved, static_cast<std::size_t>(kMaxImageBytes), check);
  if (!read) return read_failure(read.error());
  // std::max keeps the reported size above the limit even when read->size does not exceed it.
  if (read->truncated) return too_large(std::max<std::int64_t>(read->size, kMaxImageBytes + 1));

  // The extension is taken from the resolved path, not from the path as given.
  const std::string_view ext = Extension(*resolved);
  const DetectedImage img = detectImage(read->bytes, ext);
  // The message shows the extension without its dot, or empty parentheses when there is none:
  // notes.txt gives (txt), README gives ().
  if (!img.ok)
    return imageError("NOT_AN_IMAGE", fmt::format("File does not appear to be a supported image format ({}).",
                                                  ext.empty() ? ext : ext.substr(1)));
  attachToolMeta(ctx, {{"resolved", *resolved}});

  mcp::CallToolResult out;
  // boost::json::object keeps insertion order, so the keys are added alphabetically below to get
  // that order in the output.
  boost::json::object obj;  // keys in ascending order
  // Skipped unless both sides are positive, so there is no division by zero. For example, 120×40
  // gives "3.00".
  if (img.width > 0 && img.height > 0)
    obj["aspect_ratio"] = fmt::format("{:.2f}", static_cast<double>(img.width) / static_cast<double>(img.height));
  std::string b64;
  if (in.include_data_uri) {
    // Encoded once and used both in data_uri and in the image content item.
    b64 = base::Base64Encode(read->bytes);
    obj["data_uri"] = "data:" + img.mime_type + ";base64," + b64;
  }
  obj["format"] = img.format;
  obj["height"] = img.height;
  obj["mime_type"] = img.mime_type;
  obj["path"] = in.path;
  obj["size_bytes"] = static_cast<std::int64_t>(read->bytes.size());
  obj["status"] = "success";
  obj["width"] = img.width;
  // With data, the image item comes first and the JSON text second. Without data, the JSON is the
  // only item.
  if (in.include_data_uri) out.content.push_back(mcp::ImageContent(std::move(b64), img.mime_type));
  out.content.push_back(mcp::TextContent(JSONText(obj)));
  return out;
}

}  // namespace

void registerReadImageTool(mcp::Server& server, Deps& deps) {
  mcp::Tool tool;
  tool.name = "read_image";
  tool.description = std::string(kDescription);
  // deps is captured by reference, so it must outlive the server's handlers.
  AddTool<readImageArgs>(server, std::move(tool),
                         [&deps](const base::Context& ctx, const mcp::CallToolRequest&,
                                 const readImageArgs& in) { return ReadImage(ctx, deps, in); });
}

}  // namespace nuvra::tools
