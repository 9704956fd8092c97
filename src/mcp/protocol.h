// MCP wire records and the protocol versions this layer speaks. Wire records
// keep the wire spelling in their JSON; Encode/Decode functions are the only
// code that turns them into JSON and back.
// Thread contract: value types and pure functions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"

namespace nuvra::mcp {

namespace bj = boost::json;

// Protocol versions, newest first.
inline constexpr std::string_view kVersion20251125 = "2025-11-25";
inline constexpr std::string_view kVersion20250618 = "2025-06-18";
inline constexpr std::string_view kVersion20250326 = "2025-03-26";
inline constexpr std::string_view kVersion20241105 = "2024-11-05";
inline constexpr std::string_view kLatestVersion = kVersion20251125;
// What an HTTP request without an MCP-Protocol-Version header speaks: the
// header came with 2025-06-18, so older clients do not send it.
inline constexpr std::string_view kDefaultHttpVersion = kVersion20250326;

std::span<const std::string_view> SupportedVersions();
bool IsSupportedVersion(std::string_view v);
// The version to answer an initialize with: the requested one when we speak
// it, else the newest we speak.
std::string_view NegotiateVersion(std::string_view requested);
// JSON-RPC batches were dropped from the protocol after 2025-03-26.
bool AllowsBatches(std::string_view version);

struct Implementation {
  std::string name;
  std::string version;
};

// One content item of a tool result or prompt message.
struct Content {
  std::string type = "text";  // "text", "image", "audio", "resource", "resource_link"
  std::string text;           // text
  std::string data;           // image, audio: base64
  std::string mime_type;      // image, audio, resource_link
  bj::object resource;        // resource: the embedded resource contents (uri, mimeType, text|blob)
  std::string uri;            // resource_link
  std::string name;           // resource_link
};
Content TextContent(std::string text);
Content ImageContent(std::string base64_data, std::string mime_type);
Content AudioContent(std::string base64_data, std::string mime_type);
Content EmbeddedResource(bj::object contents);
bj::object EncodeContent(const Content& c);
base::Result<Content> DecodeContent(const bj::value& v);

struct CallToolResult {
  std::vector<Content> content;
  std::optional<bj::value> structured_content;
  bool is_error = false;
};
CallToolResult TextResult(std::string text);
CallToolResult ErrorTextResult(std::string text);
// A result carrying `value` as structured content and, for clients that read
// only content, as one text item holding its JSON.
CallToolResult StructuredResult(bj::value value);
bj::object EncodeCallToolResult(const CallToolResult& r);
// Appends the JSON text of EncodeCallToolResult(r) to out, byte for byte as
// base::json::Write would write it `depth` levels inside an answer, without
// building the value (a text item is written once, not copied twice).
void AppendCallToolResult(std::string& out, const CallToolResult& r, int depth);
base::Result<CallToolResult> DecodeCallToolResult(const bj::value& v);

struct Tool {
  std::string name;
  std::string title;
  std::string description;
  bj::object input_schema;                  // typed tools: derived from the input record
  std::optional<bj::object> output_schema;
  std::optional<bj::object> annotations;
};
bj::object EncodeTool(const Tool& t);
base::Result<Tool> DecodeTool(const bj::value& v);

struct PromptArgument {
  std::string name;
  std::string description;
  bool required = false;
};
struct Prompt {
  std::string name;
  std::string title;
  std::string description;
  std::vector<PromptArgument> arguments;
};
struct PromptMessage {
  std::string role = "user";
  Content content;
};
struct GetPromptResult {
  std::string description;
  std::vector<PromptMessage> messages;
};
bj::object EncodePrompt(const Prompt& p);
bj::object EncodeGetPromptResult(const GetPromptResult& r);

struct Resource {
  std::string uri;
  std::string name;
  std::string title;
  std::string description;
  std::string mime_type;
};
// A URI template (RFC 6570 level 1: {name} parts) standing for many resources.
struct ResourceTemplate {
  std::string uri_template;
  std::string name;
  std::string title;
  std::string description;
  std::string mime_type;
};
struct ResourceContents {
  std::string uri;
  std::string mime_type;
  std::string text;
  std::optional<std::string> blob;  // base64; set for binary contents
};
struct ReadResourceResult {
  std::vector<ResourceContents> contents;
};
bj::object EncodeResource(const Resource& r);
bj::object EncodeResourceTemplate(const ResourceTemplate& r);
bj::object EncodeResourceContents(const ResourceContents& c);
bj::object EncodeReadResourceResult(const ReadResourceResult& r);

}  // namespace nuvra::mcp
