/*
 * Tests read_image at two levels. First, detectImage and its parsers run on hand-built headers for
 * each format. Second, the registered tool runs through the FileToolsTest fixture against real
 * files, links, a FIFO and a device node. The byte builders encode integers in the byte order the
 * parsers read them. The prefix test feeds every truncation of every fixture in an exact-size heap
 * block, and the error test compares whole error blocks and checks that the tree is left
 * unchanged.
 */
#include "tools/image_tool.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <memory>

#include "tools/file_tools_fixture.h"
#include "tools/result.h"

namespace nuvra::tools {
namespace {

using testing::FileToolsTest;
namespace bj = boost::json;
namespace files = base::files;

// These mirror the parser's readers: BE32(13) gives 00 00 00 0D, and LE16(640) gives 80 02.
std::string BE32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string LE16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string LE24(std::uint32_t v) { return LE16(v) + static_cast<char>(v >> 16); }
std::string LE32(std::uint32_t v) { return LE24(v) + static_cast<char>(v >> 24); }
// Pad only grows a string; one already longer than n is returned as is.
std::string Pad(std::string s, std::size_t n) {
  s.resize(std::max(s.size(), n), '\0');
  return s;
}

std::string Png(std::uint32_t w, std::uint32_t h, std::size_t size) {
  // Signature, IHDR length and tag, then width and height at 16 and 20, padded to size, so Png(1,
  // 1, 67) is 67 bytes long.
  return Pad(std::string("\x89PNG\r\n\x1a\n", 8) + BE32(13) + "IHDR" + BE32(w) + BE32(h) + "\x08\x06", size);
}
// Sixteen zero bytes follow the segments so that a marker near the end still has the ten bytes the
// scan needs.
std::string Jpeg(std::string segments) { return std::string("\xFF\xD8", 2) + segments + std::string(16, '\0'); }
std::string Sof0(std::uint16_t w, std::uint16_t h) {
  // Marker C0 with length 17 and precision 8, then height and then width big-endian, then ten
  // filler bytes. For Sof0(800, 600), 600 sits at offset 5 and 800 at offset 7 from the marker.
  return std::string("\xFF\xC0\x00\x11\x08", 5) + static_cast<char>(h >> 8) + static_cast<char>(h) +
         static_cast<char>(w >> 8) + static_cast<char>(w) + std::string(10, '\x01');
}
std::string Riff(const char* tag, std::string body) {
  // RIFF size, "WEBP", the chunk tag at 12 and the chunk size, then the body from offset 20,
  // padded to the 30 bytes webpDimensions requires.
  return Pad("RIFF" + LE32(100) + "WEBP" + tag + LE32(20) + body, 30);
}

// One expected detection: the bytes, the extension passed in, and the format and size they must
// give.
struct Fixture {
  const char* what;
  std::string bytes;
  const char* ext;
  const char* format;
  std::int64_t width, height;
};

std::vector<Fixture> Fixtures() {
  // Filler segments whose length fields (16 and 67) match their bytes, so the JPEG scan steps over
  // them.
  const std::string app0 = std::string("\xFF\xE0\x00\x10JFIF\x00", 9) + std::string(9, '\x01');
  const std::string dqt = std::string("\xFF\xDB\x00\x43", 4) + std::string(65, '\x02');
  return {
      {"png 1x1 of 67 bytes", Png(1, 1, 67), "", "png", 1, 1},
      {"short png", Png(1, 1, 67).substr(0, 23), "", "png", 0, 0},
      {"gif 640x480", "GIF89a" + LE16(640) + LE16(480) + "\xF7\x00\x00", "", "gif", 640, 480},
      {"bare GIF89a", "GIF89a", "", "gif", 0, 0},
      {"jpeg app0 dqt sof0", Jpeg(app0 + dqt + Sof0(800, 600)), "", "jpeg", 800, 600},
      {"jpeg without sof", Jpeg(app0 + dqt + std::string("\xFF\xD9", 2)), "", "jpeg", 0, 0},
      {"jpeg zero-length segment", Jpeg(std::string("\xFF\xE1\x00\x00", 4) + Sof0(32, 48)), "", "jpeg", 32, 48},
      {"webp vp8", Riff("VP8 ", std::string("\x00\x00\x00\x9d\x01\x2a", 6) + LE16(0xC000 | 300) + LE16(200)), "",
       "webp", 300, 200},
      {"webp vp8l", Riff("VP8L", std::string("\x2F") + LE32((400 - 1) | (250 - 1) << 14)), "", "webp", 400, 250},
      {"webp vp8l without signature", Riff("VP8L", std::string("\x00") + LE32(5)), "", "webp", 0, 0},
      {"webp vp8x", Riff("VP8X", LE32(0) + LE24(1023) + LE24(767)), "", "webp", 1024, 768},
      {"ico width byte 0", std::string("\x00\x00\x01\x00\x01\x00\x00\x10", 8) + std::string(8, '\0'), "", "ico", 256, 16},
      {"top-down bmp", Pad("BM" + std::string(16, '\0') + LE32(4) + LE32(static_cast<std::uint32_t>(-3)), 40), "", "bmp",
       4, 3},
      {"svg 120px by 40", R"(<svg xmlns="http://www.w3.org/2000/svg" width="120px" height="40"></svg>)", ".svg", "svg",
       120, 40},
      {"svg stroke-width before width", R"(<?xml version="1.0"?><SVG stroke-width="3" Width="50" height=" 25 ">)", "",
       "svg", 50, 25},
      {"svg size only on a child", R"(<svg viewBox="0 0 9 9"><rect width="9" height="9"/></svg>)", ".SVG", "svg", 0, 0},
      {"svg by name only", "not really xml", ".svg", "svg", 0, 0},
  };
}

// Every fixture must be recognized with exact sizes, including the short ones that give 0×0. Plain
// text and empty input must not be recognized.
TEST(ImageDetect, HeadersGiveFormatAndSize) {
  for (const auto& f : Fixtures()) {
    const DetectedImage got = detectImage(f.bytes, f.ext);
    EXPECT_TRUE(got.ok) << f.what;
    EXPECT_EQ(got.format, f.format) << f.what;
    EXPECT_EQ(got.width, f.width) << f.what;
    EXPECT_EQ(got.height, f.height) << f.what;
  }
  EXPECT_FALSE(detectImage("plain text\n", ".txt").ok);
  EXPECT_FALSE(detectImage("", "").ok);
}

// Every prefix of every fixture, each in a heap block of exactly its size,
// so a read past the end is caught by the address sanitizer.
TEST(ImageDetect, EveryPrefixStaysInBounds) {
  for (const auto& f : Fixtures()) {
    // n runs up to and including the full size. At 0, one byte is allocated but an empty view is
    // passed.
    for (std::size_t n = 0; n <= f.bytes.size(); ++n) {
      // A block of exactly n bytes, unlike a std::string with its terminator and spare capacity,
      // leaves no slack for a stray read to land in.
      std::unique_ptr<char[]> block(new char[n == 0 ? 1 : n]);
      std::memcpy(block.get(), f.bytes.data(), n);
      const std::string_view view(block.get(), n);
      const DetectedImage got = detectImage(view, f.ext);
      (void)jpegDimensions(view);
      (void)webpDimensions(view);
      // Short prefixes may stop being recognized, so only a recognized result is checked, and its
      // width must not be negative.
      if (got.ok) {
        EXPECT_GE(got.width, 0) << f.what << " " << n;
      }
    }
  }
}

// Each case is one root tag. Together they cover fractions, percent, "px", a quoted '>' inside
// another attribute, a near-miss tag name, and the 18-digit cap on overlong values.
TEST(ImageDetect, AttrSizeReadsLeadingDigitsOfTheRootTag) {
  const struct {
    const char* svg;
    std::int64_t want;
  } cases[] = {
      {R"(<svg width="100.5">)", 100}, {R"(<svg width="50%">)", 50}, {R"(<svg width="auto">)", 0},
      {R"(<svg width="p">)", 0},       {R"(<svg width="px">)", 0},   {R"(<svg  width="7px" )", 7},
      {R"(<svg width=")", 0},          {R"(<svgx width="5">)", 0},   {R"(<svg title="a>b" width="12">)", 12},
      {R"(<svg width="99999999999999999999999">)", 999999999999999999},
  };
  for (const auto& c : cases) EXPECT_EQ(attrSize(c.svg, "width"), c.want) << c.svg;
}

class ReadImageTest : public FileToolsTest {};

// Builds the expected text with imageError itself, so the tests compare whole blocks.
std::string Block(const std::string& code, const std::string& message) {
  return imageError(code, message).content[0].text;
}

// Without include_data_uri there is one text item of indented JSON in key order. With it, an image
// item with the raw bytes comes before the JSON.
TEST_F(ReadImageTest, MetadataAndDataUri) {
  const std::string png = Png(1, 1, 67);
  Put(root + "/dot.png", png);
  const auto meta = CallRaw("read_image", {{"path", "dot.png"}});
  ASSERT_EQ(meta.content.size(), 1u);
  EXPECT_FALSE(meta.is_error);
  EXPECT_EQ(meta.content[0].text,
            "{\n  \"aspect_ratio\": \"1.00\",\n  \"format\": \"png\",\n  \"height\": 1,\n  \"mime_type\": \"image/png\",\n"
            "  \"path\": \"dot.png\",\n  \"size_bytes\": 67,\n  \"status\": \"success\",\n  \"width\": 1\n}");

  const auto full = CallRaw("read_image", {{"path", "dot.png"}, {"include_data_uri", true}});
  ASSERT_EQ(full.content.size(), 2u);
  EXPECT_EQ(full.content[0].type, "image");
  EXPECT_EQ(full.content[0].mime_type, "image/png");
  EXPECT_EQ(*base::Base64Decode(full.content[0].data), png);
  const bj::value v = bj::parse(full.content[1].text);
  EXPECT_EQ(v.at("data_uri").as_string(), "data:image/png;base64," + base::Base64Encode(png));

  Put(root + "/logo.svg", R"(<svg width="120px" height="40"/>)");
  EXPECT_EQ(bj::parse(Call("read_image", {{"path", "logo.svg"}}).text).at("aspect_ratio"), "3.00");
  // A bare signature is still a GIF, but its 0×0 size leaves aspect_ratio out.
  Put(root + "/bare.gif", "GIF89a");
  EXPECT_FALSE(bj::parse(Call("read_image", {{"path", "bare.gif"}}).text).as_object().contains("aspect_ratio"));
}

// Each path hits one refusal. Size and kind come from stat, so the sparse file, the FIFO and the
// device are refused without being read.
TEST_F(ReadImageTest, ErrorsAndSandbox) {
  Put(root + "/notes.txt", "hello");
  Put(root + "/README", "hello");
  Put(root + "/big.png", Png(1, 1, 64));
  // Extends the file to one byte past kMaxImageBytes without writing data.
  ASSERT_EQ(::truncate((root + "/big.png").c_str(), kMaxImageBytes + 1), 0);
  {
    files::UniqueFd fd(::open((root + "/sparse.png").c_str(), O_CREAT | O_WRONLY, 0600));
    // 10LL << 30 is 10737418240 bytes, far past the limit, matching the expected message below.
    ASSERT_EQ(::ftruncate(fd.get(), 10LL << 30), 0);
  }
  ASSERT_EQ(::mkfifo((root + "/fifo.png").c_str(), 0600), 0);
  // zero.png links outside the workspace and is refused by path. dev.png is a device node inside
  // it and is refused as not a regular file.
  Link("/dev/zero", root + "/zero.png");
  ASSERT_EQ(::mknod((root + "/dev.png").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);  // /dev/zero itself
  Put(w + "/out/pic.png", Png(2, 2, 67));
  // A relative link from inside the workspace to a file outside it, which must be refused like the
  // direct path.
  Link("../out/pic.png", root + "/out.png");
  // The snapshot is compared after the calls, so no call may create, change or remove anything
  // under w.
  const auto before = testing::TreeState(w);
  const std::string outside = "is not inside a usable allowed workspace root.";
  const struct {
    std::string path, code, message;
  } cases[] = {
      {"notes.txt", "NOT_AN_IMAGE", "File does not appear to be a supported image format (txt)."},
      {"README", "NOT_AN_IMAGE", "File does not appear to be a supported image format ()."},
      {"nope.png", "FILE_NOT_FOUND", "File does not exist: nope.png"},
      {"big.png", "FILE_TOO_LARGE", "big.png is 26214401 bytes, limit is 26214400"},
      {"sparse.png", "FILE_TOO_LARGE", "sparse.png is 10737418240 bytes, limit is 26214400"},
      {"fifo.png", "IO_ERROR", "read fifo.png: not a regular file"},
      {"zero.png", "PATH_OUTSIDE_WORKSPACE", "zero.png " + outside},
      {"dev.png", "IO_ERROR", "read dev.png: not a regular file"},
      {"sub", "IO_ERROR", "read sub: is a directory"},
      {"../out/pic.png", "PATH_OUTSIDE_WORKSPACE", "../out/pic.png " + outside},
      {w + "/out/pic.png", "PATH_OUTSIDE_WORKSPACE", w + "/out/pic.png " + outside},
      {w + "/proj-evil/x", "PATH_OUTSIDE_WORKSPACE", w + "/proj-evil/x " + outside},
      {w + "/PROJ/x", "PATH_OUTSIDE_WORKSPACE", w + "/PROJ/x " + outside},
      {"out.png", "PATH_OUTSIDE_WORKSPACE", "out.png " + outside},
  };
  for (const auto& c : cases) {
    const auto got = Call("read_image", {{"path", c.path}});
    EXPECT_TRUE(got.is_error) << c.path;
    EXPECT_EQ(got.text, Block(c.code, c.message)) << c.path;
  }
  EXPECT_EQ(testing::TreeState(w), before);
}

// The error block is exactly five lines, and ErrorResult marks it is_error.
TEST(ReadImageBlock, FiveLinesInTheEnvelope) {
  EXPECT_EQ(imageError("IO_ERROR", "m").content[0].text,
            ErrorResult("=== READ_IMAGE BEGIN ===\nstatus: error\nerror_code: IO_ERROR\nmessage: m\n=== READ_IMAGE END ===")
                .content[0]
                .text);
  EXPECT_TRUE(imageError("IO_ERROR", "m").is_error);
}

}  // namespace
}  // namespace nuvra::tools
