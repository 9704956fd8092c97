/*
 * Converts MCP wire records (content items, tool results, tools, prompts and resources) to and
 * from Boost.JSON objects, and keeps the protocol versions this layer speaks, with helpers for
 * negotiating a version. The encoders write only the fields that an item's type uses, and PutIf
 * drops empty optional text. The decoders read a missing or wrongly typed field as empty, and fail
 * only when the value is not an object or a tool has no name. AppendCallToolResult writes the same
 * bytes as EncodeCallToolResult followed by the writer. It works straight into a string and
 * follows the writer's depth cap, so both paths give identical text.
 */
#include "mcp/protocol.h"

#include <array>

#include <boost/json.hpp>

#include "base/json.h"

namespace nuvra::mcp {

namespace {

// Newest first. SupportedVersions hands out this order, and NegotiateVersion scans in it. The size
// of 4 must match the number of initializers.
constexpr std::array<std::string_view, 4> kVersions = {kVersion20251125, kVersion20250618,
                                                       kVersion20250326, kVersion20241105};

// Gives an empty string when the key is missing or does not hold a string, so the decoders treat a
// wrongly typed field the same as an absent one.
std::string Str(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// An optional text field goes on the wire only when it is non-empty, so an empty value and a
// missing field encode the same way.
void PutIf(bj::object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

}  // namespace

std::span<const std::string_view> SupportedVersions() { return kVersions; }

bool IsSupportedVersion(std::string_view v) {
  for (auto s : kVersions)
    if (s == v) return true;
  return false;
}

// The returned view always points at one of the constants, never into `requested`. "2025-03-26"
// comes back unchanged, while "" or an unknown date gives kLatestVersion.
std::string_view NegotiateVersion(std::string_view requested) {
  for (auto s : kVersions)
    if (s == requested) return s;
  return kLatestVersion;
}

// Versions are dates, so they order as text.
bool AllowsBatches(std::string_view version) { return version <= kVersion20250326; }

Content TextContent(std::string text) {
  Content c;
  c.type = "text";
  c.text = std::move(text);
  return c;
}

Content ImageContent(std::string base64_data, std::string mime_type) {
  Content c;
  c.type = "image";
  c.data = std::move(base64_data);
  c.mime_type = std::move(mime_type);
  return c;
}

Content AudioContent(std::string base64_data, std::string mime_type) {
  // Audio carries the same fields as an image (base64 data and a MIME type), so the image builder
  // is reused and only the type tag is changed.
  Content c = ImageContent(std::move(base64_data), std::move(mime_type));
  c.type = "audio";
  return c;
}

Content EmbeddedResource(bj::object contents) {
  Content c;
  c.type = "resource";
  c.resource = std::move(contents);
  return c;
}

// Only the fields of the item's type are written, so an unknown type encodes as an object holding
// just "type". Image and audio always write mimeType, even when it is empty; resource_link writes
// it only when it is set.
bj::object EncodeContent(const Content& c) {
  bj::object o;
  o["type"] = c.type;
  if (c.type == "text") {
    o["text"] = c.text;
  } else if (c.type == "image" || c.type == "audio") {
    o["data"] = c.data;
    o["mimeType"] = c.mime_type;
  } else if (c.type == "resource") {
    o["resource"] = c.resource;
  } else if (c.type == "resource_link") {
    o["uri"] = c.uri;
    o["name"] = c.name;
    PutIf(o, "mimeType", c.mime_type);
  }
  return o;
}

// Every field is read whatever the type says. An item with no "type" gets an empty type, not the
// struct's "text" default, because Str returns empty.
base::Result<Content> DecodeContent(const bj::value& v) {
  if (!v.is_object()) return base::Failf(base::kInvalidArgument, "content item is not an object");
  const bj::object& o = v.get_object();
  Content c;
  c.type = Str(o, "type");
  c.text = Str(o, "text");
  c.data = Str(o, "data");
  c.mime_type = Str(o, "mimeType");
  c.uri = Str(o, "uri");
  c.name = Str(o, "name");
  // A "resource" that is missing or not an object leaves the embedded contents as an empty object.
  if (const bj::value* r = o.if_contains("resource"); r && r->is_object()) c.resource = r->get_object();
  return c;
}

CallToolResult TextResult(std::string text) {
  CallToolResult r;
  r.content.push_back(TextContent(std::move(text)));
  return r;
}

CallToolResult ErrorTextResult(std::string text) {
  CallToolResult r = TextResult(std::move(text));
  r.is_error = true;
  return r;
}

CallToolResult StructuredResult(bj::value value) {
  // The text item is written from `value` before `value` is moved into structured_content; the
  // other order would serialise a moved-from value.
  CallToolResult r = TextResult(base::json::Write(value));
  r.structured_content = std::move(value);
  return r;
}

// "content" is always present, even as an empty array, while "isError" appears only when it is
// true.
bj::object EncodeCallToolResult(const CallToolResult& r) {
  bj::object o;
  bj::array content;
  for (const auto& c : r.content) content.push_back(EncodeContent(c));
  o["content"] = std::move(content);
  if (r.structured_content) o["structuredContent"] = *r.structured_content;
  if (r.is_error) o["isError"] = true;
  return o;
}

// `depth` is the nesting level of the result object itself: the content array sits at depth+1 and
// its items at depth+2. An empty content list is written as [] before the depth check on the
// array.
void AppendCallToolResult(std::string& out, const CallToolResult& r, int depth) {
  // The writer writes an array or object this deep as null.
  if (depth >= base::json::kMaxWalkDepth) {
    out += "null";
    return;
  }
  out += "{\"content\":";
  if (r.content.empty()) {
    out += "[]";
  } else if (depth + 1 >= base::json::kMaxWalkDepth) {
    out += "null";
  } else {
    out += '[';
    bool first = true;
    for (const auto& c : r.content) {
      if (!first) out += ',';
      first = false;
      // The hand-written path covers text items whose own object is below the cap; their fields
      // are scalars and need no further check. Every other item goes through EncodeContent and the
      // general writer at depth+2, which applies the cap itself.
      if (c.type == "text" && depth + 2 < base::json::kMaxWalkDepth) {
        out += "{\"type\":\"text\",\"text\":";
        base::json::AppendQuoted(out, c.text);
        out += '}';
      } else {
        base::json::AppendTo(out, bj::value(EncodeContent(c)), depth + 2);
      }
    }
    out += ']';
  }
  if (r.structured_content) {
    out += ",\"structuredContent\":";
    // structuredContent is a member of the result object, so it sits one level deeper than the
    // result.
    base::json::AppendTo(out, *r.structured_content, depth + 1);
  }
  if (r.is_error) out += ",\"isError\":true";
  out += '}';
}

// One bad content item fails the whole result. Content that is missing or not an array leaves the
// list empty, and a null structuredContent counts as absent.
base::Result<CallToolResult> DecodeCallToolResult(const bj::value& v) {
  if (!v.is_object()) return base::Failf(base::kInvalidArgument, "tool result is not an object");
  const bj::object& o = v.get_object();
  CallToolResult r;
  if (const bj::value* c = o.if_contains("content"); c && c->is_array()) {
    for (const auto& item : c->get_array()) {
      auto content = DecodeContent(item);
      if (!content) return base::Fail(content.error());
      r.content.push_back(std::move(*content));
    }
  }
  if (const bj::value* s = o.if_contains("structuredContent"); s && !s->is_null()) r.structured_content = *s;
  if (const bj::value* e = o.if_contains("isError"); e && e->is_bool()) r.is_error = e->get_bool();
  return r;
}

// inputSchema is always written, even when it is an empty object; outputSchema and annotations
// appear only when set.
bj::object EncodeTool(const Tool& t) {
  bj::object o;
  o["name"] = t.name;
  PutIf(o, "title", t.title);
  PutIf(o, "description", t.description);
  o["inputSchema"] = t.input_schema;
  if (t.output_schema) o["outputSchema"] = *t.output_schema;
  if (t.annotations) o["annotations"] = *t.annotations;
  return o;
}

// The name is the only required field. Schemas or annotations of a non-object kind are ignored,
// not refused.
base::Result<Tool> DecodeTool(const bj::value& v) {
  if (!v.is_object()) return base::Failf(base::kInvalidArgument, "tool is not an object");
  const bj::object& o = v.get_object();
  Tool t;
  t.name = Str(o, "name");
  if (t.name.empty()) return base::Failf(base::kInvalidArgument, "tool has no name");
  t.title = Str(o, "title");
  t.description = Str(o, "description");
  if (const bj::value* s = o.if_contains("inputSchema"); s && s->is_object()) t.input_schema = s->get_object();
  if (const bj::value* s = o.if_contains("outputSchema"); s && s->is_object()) t.output_schema = s->get_object();
  if (const bj::value* s = o.if_contains("annotations"); s && s->is_object()) t.annotations = s->get_object();
  return t;
}

// The arguments array is left out when there are none, and "required" is written only when it is
// true.
bj::object EncodePrompt(const Prompt& p) {
  bj::object o;
  o["name"] = p.name;
  PutIf(o, "title", p.title);
  PutIf(o, "description", p.description);
  if (!p.arguments.empty()) {
    bj::array args;
    for (const auto& a : p.arguments) {
      bj::object ao;
      ao["name"] = a.name;
      PutIf(ao, "description", a.description);
      if (a.required) ao["required"] = true;
      args.push_back(std::move(ao));
    }
    o["arguments"] = std::move(args);
  }
  return o;
}

// "messages" is always present, even when it is empty; description appears only when it is
// non-empty.
bj::object EncodeGetPromptResult(const GetPromptResult& r) {
  bj::object o;
  PutIf(o, "description", r.description);
  bj::array msgs;
  for (const auto& m : r.messages) {
    bj::object mo;
    mo["role"] = m.role;
    mo["content"] = EncodeContent(m.content);
    msgs.push_back(std::move(mo));
  }
  o["messages"] = std::move(msgs);
  return o;
}

bj::object EncodeResource(const Resource& r) {
  bj::object o;
  o["uri"] = r.uri;
  o["name"] = r.name;
  PutIf(o, "title", r.title);
  PutIf(o, "description", r.description);
  PutIf(o, "mimeType", r.mime_type);
  return o;
}

bj::object EncodeResourceTemplate(const ResourceTemplate& r) {
  bj::object o;
  o["uriTemplate"] = r.uri_template;
  o["name"] = r.name;
  PutIf(o, "title", r.title);
  PutIf(o, "description", r.description);
  PutIf(o, "mimeType", r.mime_type);
  return o;
}

// When blob is set, the text is dropped even if it is non-empty. Otherwise "text" is written even
// when it is empty.
bj::object EncodeResourceContents(const ResourceContents& c) {
  bj::object o;
  o["uri"] = c.uri;
  PutIf(o, "mimeType", c.mime_type);
  if (c.blob)
    o["blob"] = *c.blob;
  else
    o["text"] = c.text;
  return o;
}

bj::object EncodeReadResourceResult(const ReadResourceResult& r) {
  bj::array contents;
  for (const auto& c : r.contents) contents.push_back(EncodeResourceContents(c));
  bj::object o;
  o["contents"] = std::move(contents);
  return o;
}

}  // namespace nuvra::mcp
