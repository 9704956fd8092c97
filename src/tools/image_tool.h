// The read_image tool: the format, pixel size and byte size of a workspace
// image, read from the file's own header, and on request the image itself.
// The header parsers take untrusted bytes: every offset is checked against
// the length before it is read, so a short or hostile file gives 0×0 or "not
// an image", never a read past the end. Thread-safe: no state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "mcp/protocol.h"
#include "mcp/server.h"
#include "tools/deps.h"

namespace nuvra::tools {

// Files above this size are refused before a byte is read.
inline constexpr std::int64_t kMaxImageBytes = 26214400;

struct readImageArgs {
  std::string path;
  bool include_data_uri = false;
  static std::string_view json_description(std::string_view m);
  static bool json_omitempty(std::string_view m) { return m != "path"; }
};
BOOST_DESCRIBE_STRUCT(readImageArgs, (), (path, include_data_uri))

struct DetectedImage {
  bool ok = false;
  std::string format;     // "png", "jpeg", ...
  std::string mime_type;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// The format of bytes, by their first bytes or (SVG) by `ext`, the resolved
// path's extension with its dot ("" when none).
DetectedImage detectImage(std::string_view data, std::string_view ext);
std::pair<std::int64_t, std::int64_t> jpegDimensions(std::string_view data);
std::pair<std::int64_t, std::int64_t> webpDimensions(std::string_view data);
std::pair<std::int64_t, std::int64_t> svgDimensions(std::string_view text);
// The leading digits of attribute `name` of the root <svg …> tag; 0 when the
// tag or the attribute is missing or holds no digit.
std::int64_t attrSize(std::string_view text, std::string_view name);
// The tool's error result: the READ_IMAGE block inside the error envelope.
mcp::CallToolResult imageError(std::string_view code, std::string_view message);

void registerReadImageTool(mcp::Server& server, Deps& deps);

}  // namespace nuvra::tools
