/*
 * Unit tests for the protocol helpers: path and file-URI conversion in both directions, canonical
 * document keys, LSP positions turned into byte offsets, language IDs chosen by extension, and
 * decoding of capabilities and workspace edits. Table-driven cases are wrapped in SCOPED_TRACE so
 * a failure names its input.
 */
#include "lsp/protocol.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace nuvra::lsp {
namespace {

// Unwraps the parse result directly, so each JSON literal given to it must be valid.
bj::value parse(std::string_view s) { return base::json::Parse(s).value(); }

TEST(ProtocolTest, PathToURIAndBack) {
  struct Case {
    std::string path, uri;
  };
  // Space, '#', '?' and '%' are percent-encoded, the listed punctuation stays literal, and each
  // UTF-8 byte is encoded in upper-case hex, so é (bytes C3 A9) becomes %C3%A9.
  const Case cases[] = {
      {"/home/u/a b.ts", "file:///home/u/a%20b.ts"},
      {"/w/x#y?z%.ts", "file:///w/x%23y%3Fz%25.ts"},
      {"/w/keep-_.~$&+,:;=@.ts", "file:///w/keep-_.~$&+,:;=@.ts"},
      {"/w/\xc3\xa9t\xc3\xa9.ts", "file:///w/%C3%A9t%C3%A9.ts"},
      {"/w/A.ts", "file:///w/A.ts"},
      {"C:\\dir\\a b.ts", "file:///C:/dir/a%20b.ts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PathToURI(c.path), c.uri);
  }
  // Back again: the leading "/" stays, percent-encoding is undone, the host
  // is ignored, letter case is kept.
  EXPECT_EQ(URIToPath("file:///home/u/a%20b.ts"), "/home/u/a b.ts");
  EXPECT_EQ(URIToPath("file:///w/%C3%A9t%C3%A9.ts"), "/w/\xc3\xa9t\xc3\xa9.ts");
  EXPECT_EQ(URIToPath("FILE://localhost/w/A.ts"), "/w/A.ts");
  // The slash in front of the drive letter is kept, giving /C:/dir rather than C:/dir.
  EXPECT_EQ(URIToPath("file:///C:/dir/a%20b.ts"), "/C:/dir/a b.ts");
  EXPECT_EQ(URIToPath("untitled:Untitled-1"), "untitled:Untitled-1");
  EXPECT_EQ(URIToPath("/plain/path"), "/plain/path");
}

TEST(ProtocolTest, CanonicalKeyMeetsURIAndPathButKeepsCase) {
  // The path side cleans to /w/Dir/A B.ts once the double slash and x/.. are removed, which is the
  // same key the decoded URI gives.
  EXPECT_EQ(canonicalKey("file:///w/Dir/A%20B.ts"), canonicalKey("/w/Dir//x/../A B.ts"));
  EXPECT_EQ(canonicalKey("/w/./a.ts"), "/w/a.ts");
  EXPECT_NE(canonicalKey("/w/A.ts"), canonicalKey("/w/a.ts"));
}

TEST(ProtocolTest, PositionToOffset) {
  struct Case {
    std::string text;
    Position pos;
    std::int64_t want;
  };
  const std::string grin = "\xf0\x9f\x98\x80";  // U+1F600, two UTF-16 units
  const Case cases[] = {
      {"a\r\nb", {0, 1}, 1},
      {"a\r\nb", {0, 2}, -1},
      {"a\r\nb", {1, 0}, 3},
      {"a\r\nb", {1, 1}, 4},
      {"a\n", {1, 0}, 2},
      {"a\n", {2, 0}, -1},
      {grin, {0, 1}, -1},
      {grin, {0, 2}, 4},
      {grin + "x", {0, 3}, 5},
      {"\xc3\xa9z", {0, 1}, 2},
      {"\xffz", {0, 1}, 1},  // an invalid byte is one unit
      {"abc", {0, 4}, -1},
      {"abc", {-1, 0}, -1},
      {"abc", {0, -1}, -1},
      {"", {0, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << base::json::QuoteString(c.text) << " " << c.pos.line << ":" << c.pos.character);
    EXPECT_EQ(positionToOffset(c.text, c.pos), c.want);
  }
}

TEST(ProtocolTest, Utf16IndexInLine) {
  // The emoji counts as two units, so "b" sits at 1 + 2 = 3.
  EXPECT_EQ(Utf16IndexInLine("a\xf0\x9f\x98\x80" "b", "b"), 3);
  EXPECT_EQ(Utf16IndexInLine("abc", ""), 0);
  EXPECT_EQ(Utf16IndexInLine("abc", "d"), -1);
  EXPECT_EQ(Utf16IndexInLine("\xc3\xa9x", "x"), 1);
}

TEST(ProtocolTest, LanguageIDsAndExtensions) {
  struct Case {
    std::string path, id;
  };
  // Extensions match case-insensitively and only in the last path component, where a backslash
  // also separates components; unknown or missing extensions give plaintext.
  const Case cases[] = {
      {"/a/b.ts", "typescript"}, {"/a/b.TSX", "typescriptreact"}, {"/a/b.mjs", "javascript"},
      {"/a/b.cc", "cpp"},        {"/a/b.h", "c"},                 {"/a/b.yml", "yaml"},
      {"/a/b.sh", "shellscript"}, {"/a/b.txt", "plaintext"},      {"/a.b/file", "plaintext"},
      {"C:\\a.ts\\file", "plaintext"}, {"/a/Makefile", "plaintext"},
  };
  for (const auto& c : cases) EXPECT_EQ(languageIDFor(c.path), c.id) << c.path;
  EXPECT_EQ(extensionOf("/a/b.TS"), ".TS");
  EXPECT_EQ(extensionOf("/a.b/file"), "");
  EXPECT_EQ(extensionOf("/a/.bashrc"), ".bashrc");
}

TEST(ProtocolTest, CapabilitiesFlags) {
  auto c = DecodeCapabilities(parse(
      R"({"hoverProvider":{"workDoneProgress":true},"documentSymbolProvider":true,"workspaceSymbolProvider":null,
          "textDocumentSync":2,"workspace":{"fileOperations":{"willRename":{"filters":[]}}}})"));
  EXPECT_TRUE(c.hoverProvider);
  EXPECT_TRUE(c.documentSymbolProvider);
  EXPECT_FALSE(c.workspaceSymbolProvider);
  EXPECT_EQ(c.textDocumentSync, bj::value(2));
  // An empty filters array still counts as willRename support; a null or missing willRename does
  // not.
  EXPECT_TRUE(c.SupportsWillRename());

  auto none = DecodeCapabilities(parse(R"({"hoverProvider":false,"workspace":{"fileOperations":{"willRename":null}}})"));
  EXPECT_FALSE(none.hoverProvider);
  EXPECT_FALSE(none.SupportsWillRename());
  EXPECT_FALSE(DecodeCapabilities(parse("{}")).SupportsWillRename());
}

TEST(ProtocolTest, WorkspaceEditDecodesBothForms) {
  auto e = DecodeWorkspaceEdit(parse(R"({
    "changes":{"file:///w/a.ts":[{"range":{"start":{"line":0,"character":1},"end":{"line":0,"character":2}},"newText":"x"}]},
    "documentChanges":[{"textDocument":{"uri":"file:///w/b.ts","version":3},"edits":[]},{"kind":"rename","oldUri":"a","newUri":"b"}]})"));
  ASSERT_TRUE(e.has_value()) << e.error().message();
  ASSERT_EQ(e->changes.size(), 1u);
  EXPECT_EQ(e->changes.at("file:///w/a.ts").at(0).newText, "x");
  EXPECT_EQ(e->changes.at("file:///w/a.ts").at(0).range.end.character, 2);
  ASSERT_EQ(e->documentChanges.size(), 2u);
  EXPECT_EQ(e->documentChanges[0].uri, "file:///w/b.ts");
  EXPECT_EQ(e->documentChanges[1].uri, "");  // a file operation has no document
  EXPECT_FALSE(DecodeWorkspaceEdit(parse(R"({"changes":[1]})")).has_value());
}

}  // namespace
}  // namespace nuvra::lsp
