/*
 * Checks the file readers against reference answers: WholeRead decodes, splits, joins and cuts a
 * file's bytes in memory, and readWorkspaceFile on the same bytes must return the same text,
 * truncation flag or error message for every encoding, range and limit tried. Table tests pin
 * exact texts and errors for line ranges, base64, UTF-16 and GBK. readOneFileForBatch is checked
 * through its JSON, its U+FFFD replacement and by following nextStartLine to the end of a large
 * file. A FIFO, a device and a sparse 10 GiB file check that reading is refused or stops early.
 */
#include "tools/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/files.h"
#include "base/hash.h"
#include "base/strings.h"
#include "base/test_util.h"
#include "tools/text_decode.h"

namespace nuvra::tools {
namespace {

namespace files = base::files;
using namespace std::string_literals;

// The whole-file reading: the bytes decoded at once, split, joined and cut.
base::Result<ReadText> WholeRead(const std::string& bytes, const std::string& enc, std::size_t limit,
                                 std::int64_t start, std::int64_t end) {
  // Truncated means the text had more characters than the limit; CutRunes keeps the first limit
  // code points, so a limit of 1 keeps one whole character however many bytes it takes.
  const auto cut = [&](std::string t) {
    const bool over = base::RuneCount(t) > limit;
    return ReadText{std::string(base::CutRunes(t, limit)), over};
  };
  // Base64 output is cut like text but ignores the range, so {5, 9} on "hi" still gives the whole
  // encoding.
  if (enc == "base64") return cut(base::Base64Encode(bytes));
  std::string text = decodeText(bytes, enc);
  // With neither bound set the whole decoded text is the answer and no range error can arise.
  if (start <= 0 && end <= 0) return cut(text);
  const auto lines = base::Split(text, "\n");
  const auto n = static_cast<std::int64_t>(lines.size());
  // Bounds of 0 or less mean absent; s and last are 0-based indexes into lines, and an end past
  // the file is clamped to the last line.
  const std::int64_t s = start > 0 ? start - 1 : 0;
  std::int64_t last = n - 1;
  if (end > 0) last = std::min(last, end - 1);
  if (s >= n) return base::Failf("Start line {} is out of range (1-{})", start, n);
  // Reached only with a start inside the file: {5, 3} gives s = 4 and last = 2; an absent start is
  // reported as 1.
  if (last < s) return base::Failf("End line {} is less than start line {}", end, start > 0 ? start : 1);
  std::string joined;
  // Lines are joined before cutting, so the limit also counts the newlines between them.
  for (std::int64_t i = s; i <= last; ++i) joined += (i > s ? "\n" : "") + lines[i];
  return cut(joined);
}

// Each test gets a fresh temporary directory; files are written into it by name.
class ReadFileTest : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function returning a value; a
  // failed write shows up again when the path is read.
  std::string Write(const std::string& name, const std::string& data) {
    const std::string p = dir.Sub(name);
    EXPECT_TRUE(files::WriteFile(p, data));
    return p;
  }
  base::testing::TempDir dir;
};

// One answer: both refused in the same words, or the same text cut alike.
void ExpectSameRead(const base::Result<ReadText>& got, const base::Result<ReadText>& want,
                    const std::string& what) {
  // Success and failure must agree before either side's value or error is touched.
  ASSERT_EQ(got.has_value(), want.has_value()) << what;
  if (!got) {
    EXPECT_EQ(got.error().message(), want.error().message()) << what;
    return;
  }
  EXPECT_EQ(got->truncated, want->truncated) << what;
  // Compared with EXPECT_TRUE so a mismatch does not print texts that can run to hundreds of KiB.
  EXPECT_TRUE(got->text == want->text) << what;
}

// Files larger than the reader's chunks, with characters, invalid runs and a
// late undecodable byte on the chunk boundaries: every range and limit reads
// as the whole file decoded at once does.
TEST_F(ReadFileTest, StreamedReadsAnswerAsAWholeRead) {
  // A line of multibyte GBK characters repeated past 150 KiB, so characters fall on the reader's
  // chunk boundaries.
  const std::string gbk_line = "\xD6\xD0\xCE\xC4 gbk line\n";
  std::string gbk, gbk_bad, utf8, utf16;
  while (gbk.size() < 150 * 1024) gbk += gbk_line;
  // Bytes GBK cannot decode, placed after all the valid chunks, so the failure is met late in the
  // stream.
  gbk_bad = gbk + "\x80\xFF tail\n";
  // Every seventh line (i % 7 == 0) adds two invalid bytes and the first two bytes of a three-byte
  // character, which the newline then cuts.
  for (int i = 0; utf8.size() < 140 * 1024; ++i)
    utf8 += "l" + std::to_string(i) + " \xE2\x82\xAC\xF0\x9F\x98\x80" + (i % 7 ? "" : "\xFF\xFE\xE2\x82") + "\n";
  // Each unit is four bytes followed by A and a newline as 16-bit little-endian units; the s
  // suffix keeps the NUL bytes in the string.
  for (int i = 0; utf16.size() < 140 * 1024; ++i) utf16 += "\x3D\xD8\x00\xDE" "A\0\n\0"s;
  struct File {
    std::string name, bytes, enc;
  };
  // The same UTF-8 bytes are read with an empty encoding, with utf-8 and as base64; the empty file
  // and a two-line file with a final newline cover the small cases.
  const File inputs[] = {
      {"gbk.txt", gbk, "GBK"},         {"gbk_bad.txt", gbk_bad, "gbk"},  {"utf8.txt", utf8, ""},
      {"utf8b.txt", utf8, "utf-8"},    {"utf16.txt", utf16, "utf-16le"}, {"b64.txt", utf8, "base64"},
      {"empty.txt", "", "GBK"},        {"nl.txt", "a\nb\n", ""},
  };
  const std::pair<std::int64_t, std::int64_t> ranges[] = {
      {0, 0}, {0, 3}, {3, 5}, {2000, 0}, {2000, 2100}, {5, 3}, {999999, 0}, {1, 1}, {2, 0}};
  for (const auto& f : inputs) {
    const std::string p = Write(f.name, f.bytes);
    // A limit of 1 cuts after the first character and 400000 exceeds every input's character
    // count, so truncated and whole answers are both compared.
    for (std::size_t limit : {1, 1000, 70000, 400000}) {
      for (auto [s, e] : ranges) {
        auto got = readWorkspaceFile(p, f.enc, static_cast<std::int64_t>(limit), s, e);
        auto want = WholeRead(f.bytes, f.enc, limit, s, e);
        const std::string what = f.name + " limit " + std::to_string(limit) + " range " +
                                 std::to_string(s) + "-" + std::to_string(e);
        ExpectSameRead(got, want, what);
      }
    }
  }
}

// A whole-file reading of a file whose stat is known and whose bytes fit
// the limit is read in one piece, its text the bytes themselves when they
// are valid UTF-8: the answers are those of the chunked reading, for
// invalid and cut characters, sizes about the limit, a stat gone stale (the
// file grew past the limit since) and the caller's own descriptor.
TEST_F(ReadFileTest, WholeFileInOnePieceAnswersAsChunked) {
  std::string big;
  for (int i = 0; big.size() < 100 * 1024; ++i) big += "line " + std::to_string(i) + " \xE2\x82\xAC\n";
  // Empty, a BOM, a character cut at the end, an invalid run in the middle, a lone lead byte,
  // blank lines, large text with and without a final invalid byte, and sizes just on either side
  // of 64 KiB.
  const std::string inputs[] = {
      "",           "a",          "abc\n",        "\xEF\xBB\xBF" "bom\n", "tail cut \xE2\x82",
      "bad \xFF\xFE mid", "\xC3",   "a\nb\n\nc",    big,                    big + "\xFF",
      std::string(64 * 1024, 'y'), std::string(64 * 1024 + 1, 'z'),
  };
  int k = 0;
  for (const auto& bytes : inputs) {
    const std::string p = Write("w" + std::to_string(k++), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // Limits sit just below, on and above the input's lead-byte count, and on and above its byte
    // size.
    const auto chars = static_cast<std::int64_t>(base::CountLeadBytes(bytes));
    for (const std::int64_t limit : {std::int64_t{1}, chars - 1, chars, chars + 1, static_cast<std::int64_t>(bytes.size()),
                                     static_cast<std::int64_t>(bytes.size()) + 1, std::int64_t{400000}}) {
      // An empty input gives limits of -1 and 0, which are not valid and are skipped.
      if (limit < 1) continue;
      for (const std::string enc : {"", "utf-8", "utf-16le", "gbk"}) {
        // The stat passed in reports the true size, 0 or half of it; the last two stand for a file
        // that grew since it was looked at.
        for (const off_t reported : {st.st_size, off_t{0}, st.st_size / 2}) {
          for (const bool own_fd : {false, true}) {
            const std::string what = "input " + std::to_string(k - 1) + " limit " + std::to_string(limit) + " enc " +
                                     enc + " reported " + std::to_string(reported) + (own_fd ? " fd" : "");
            // The reference reads by path alone, with no stat or descriptor given.
            const auto want = readWorkspaceFile(p, enc, limit, 0, 0);
            struct stat told = st;
            told.st_size = reported;
            files::KnownPath known;
            known.looked = &told;
            // -1 means no descriptor is given and the path is opened by the reader; an opened one
            // is closed here after the read.
            const int fd = own_fd ? ::open(p.c_str(), O_RDONLY | O_CLOEXEC) : -1;
            known.fd = fd;
            const auto got = readWorkspaceFile(p, enc, limit, 0, 0, {}, known);
            if (fd >= 0) ::close(fd);
            ExpectSameRead(got, want, what);
          }
        }
      }
    }
  }
}

TEST_F(ReadFileTest, EdgeCases) {
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line" + std::to_string(i) + "\n";
  const std::string ten_path = Write("ten.txt", ten);
  std::string eleven;
  // Eleven lines without a final newline, which count the same as ten lines with one.
  for (int i = 1; i <= 11; ++i) eleven += (i > 1 ? "\n" : "") + std::to_string(i);
  struct Case {
    const char* what;
    std::string bytes;
    std::string enc;
    std::int64_t limit, start, end;
    std::string want;  // text, or the error when want_error
    bool truncated = false;
    bool want_error = false;
  };
  const Case cases[] = {
      {"100001 characters", std::string(100001, 'x'), "", 100000, 0, 0, std::string(100000, 'x'), true},
      {"start past 11 lines", eleven, "", 100, 12, 0, "Start line 12 is out of range (1-11)", false, true},
      {"final newline counts a line", ten, "", 100, 12, 0, "Start line 12 is out of range (1-11)", false, true},
      {"empty last line is there", ten, "", 100, 11, 0, "", false},
      {"end before start", ten, "", 100, 5, 3, "End line 3 is less than start line 5", false, true},
      {"end only", ten, "", 100, 0, 2, "line1\nline2", false},
      {"range cut", ten, "", 8, 2, 3, "line2\nli", true},
      {"carriage return stays", "a\r\nb\r\n", "", 100, 1, 1, "a\r", false},
      {"base64 cut", "hello world", "base64", 8, 0, 0, "aGVsbG8g", true},
      {"base64 ignores ranges", "hi", "base64", 100, 5, 9, "aGk=", false},
      {"BASE64 reads as utf-8", "hi\xFF", "BASE64", 100, 0, 0, "hi\xEF\xBF\xBD", false},
      {"one U+FFFD per invalid run", "a\xFF\xFE\xFD" "b", "", 100, 0, 0, "a\xEF\xBF\xBD" "b", false},
      {"utf-16le keeps BOM", "\xFF\xFE" "A\0"s, "utf-16le", 100, 0, 0, "\xEF\xBB\xBF" "A", false},
      {"utf-16le odd length", "A\0B"s, "utf-16le", 100, 0, 0, "A", false},
      {"utf-16 BOM decides", "\xFE\xFF\0A"s, "utf-16", 100, 0, 0, "A", false},
      {"GBK", "\xD6\xD0\xCE\xC4", "gbk", 1, 0, 0, "\xE4\xB8\xAD", true},
      {"GBK error falls back", "\xD6\xD0\xFF", "GBK", 100, 0, 0, "\xEF\xBF\xBD", false},
  };
  int k = 0;
  for (const auto& c : cases) {
    const std::string p = Write("c" + std::to_string(k++), c.bytes);
    auto got = readWorkspaceFile(p, c.enc, c.limit, c.start, c.end);
    // Error cases compare the whole message, so its wording and numbers are part of what is
    // checked.
    if (c.want_error) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message(), c.want) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(got->text, c.want) << c.what;
    EXPECT_EQ(got->truncated, c.truncated) << c.what;
  }
}

// Serializes so a whole entry, key order and omitted keys included, is compared as one string.
std::string Json(const readFilesResult& r) { return boost::json::serialize(toJson(r)); }

TEST_F(ReadFileTest, FilesEntries) {
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line" + std::to_string(i) + (i < 10 ? "\n" : "");
  const std::string p = Write("ten.txt", ten);
  const std::string v = base::ContentVersion(ten);
  struct Case {
    const char* what;
    std::int64_t start, end, limit;
    std::string json;
  };
  const Case cases[] = {
      {"lines 3-5", 3, 5, 1000,
       R"({"path":"t","content":"line3\nline4\nline5","version":")" + v +
           R"(","truncated":false,"hasMore":true,"nextStartLine":6})"},
      {"end past the file", 3, 20, 1000,
       R"({"path":"t","content":"line3\nline4\nline5\nline6\nline7\nline8\nline9\nline10","version":")" + v +
           R"(","truncated":false,"hasMore":false})"},
      // Cut inside line 4: line 4 is asked for again, not skipped.
      {"cut in line 4", 1, 0, 20,
       R"({"path":"t","content":"line1\nline2\nline3\nli","version":")" + v +
           R"(","truncated":true,"hasMore":true,"nextStartLine":4})"},
      // The first line alone over the limit: the next line, never itself.
      {"first line over the limit", 2, 0, 3,
       R"({"path":"t","content":"lin","version":")" + v + R"(","truncated":true,"hasMore":true,"nextStartLine":3})"},
      {"start out of range", 11, 0, 1000,
       R"j({"path":"t","content":"","version":"","truncated":false,"hasMore":false,"error":"Start line 11 is out of range (1-10)"})j"},
      {"end before start", 5, 3, 1000,
       R"({"path":"t","content":"","version":"","truncated":false,"hasMore":false,"error":"End line 3 is before start line 5"})"},
      {"start below 1 is the start", -4, 1, 1000,
       R"({"path":"t","content":"line1","version":")" + v + R"(","truncated":false,"hasMore":true,"nextStartLine":2})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Json(readOneFileForBatch(p, "t", c.start, c.end, c.limit)), c.json) << c.what;

  // A missing file gives the open error with the resolved path, and an empty version.
  const auto missing = readOneFileForBatch(dir.Sub("nope"), "nope", 0, 0, 10);
  EXPECT_EQ(missing.error, "open " + dir.Sub("nope") + ": no such file or directory");
  EXPECT_EQ(missing.version, "");
}

// Invalid bytes count one character each and come out as U+FFFD, so the
// answer is valid JSON; the version is still that of the raw bytes.
TEST_F(ReadFileTest, FilesInvalidUtf8IsValidJson) {
  // ok, two single invalid bytes, a newline, a whole three-byte character, a lone continuation
  // byte and z.
  const std::string bytes = "ok\xFF\xC3\n\xE2\x82\xAC\x80z";
  const std::string p = Write("bad.txt", bytes);
  // Limit 5 keeps o, k, two U+FFFD and the newline: each invalid byte counts one character, unlike
  // readWorkspaceFile's one per run.
  const auto r = readOneFileForBatch(p, "bad.txt", 0, 0, 5);
  EXPECT_EQ(r.content, "ok\xEF\xBF\xBD\xEF\xBF\xBD\n");
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.version, base::ContentVersion(bytes));
  const std::string text = boost::json::serialize(toJson(r));
  // The serialized entry must be valid UTF-8 and parse back to the same content.
  EXPECT_TRUE(base::ValidUTF8(text));
  boost::system::error_code ec;
  auto back = boost::json::parse(text, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(back.at("content").as_string(), "ok\xEF\xBF\xBD\xEF\xBF\xBD\n");
}

// Following nextStartLine from line 1 returns every line of a file larger
// than the reader's chunks, in order, and ends; with lines longer than the
// limit it still ends.
TEST_F(ReadFileTest, FilesPagingCoversEveryLine) {
  std::string text;
  const int kLines = 1500;
  // Line i is i % 97 copies of one letter, so lengths run from 0 to 96 and the file is larger than
  // the reader's chunks.
  for (int i = 0; i < kLines; ++i) text += std::string(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26)) + "\n";
  const std::string p = Write("big.txt", text);
  for (std::int64_t limit : {50, 100, 1000, 30000}) {
    // One slot per line plus one for the empty piece after the final newline.
    std::vector<std::string> seen(kLines + 1);
    std::int64_t next = 1;
    int calls = 0;
    while (true) {
      // Bounds the loop so paging that never ends fails instead of hanging.
      ASSERT_LT(++calls, 3 * kLines) << "paging does not end at limit " << limit;
      const auto r = readOneFileForBatch(p, "big.txt", next, 0, limit);
      ASSERT_EQ(r.error, "");
      const auto pieces = base::Split(r.content, "\n");
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Pieces map to lines from next onward; a line cut at the end of one page is seen again at
        // the start of the next.
        auto& line = seen[static_cast<std::size_t>(next - 1) + i];
        // A line asked for again starts as before and may go further.
        if (pieces[i].size() > line.size()) line = pieces[i];
      }
      if (!r.has_more) break;
      ASSERT_TRUE(r.next_start_line);
      // nextStartLine must move forward on every page, which is what makes the loop end.
      ASSERT_GT(*r.next_start_line, next);
      next = *r.next_start_line;
    }
    // Lines up to the limit are all returned whole (the longest is 96).
    if (limit > 96) {
      // Above 96 no line alone exceeds the limit, so each cut line comes back whole; joining the
      // slots, the final empty one included, rebuilds the file.
      EXPECT_TRUE(base::Join(seen, "\n") == text) << limit;
    }
  }
}

TEST_F(ReadFileTest, NonRegularFilesAndHugeSparseFile) {
  const std::string fifo = dir.Sub("fifo");
  // With no writer, opening or reading a FIFO would block; the reader refuses it instead.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero_link = dir.Sub("zero");
  // A symlink to an endless device; the error names the link's path.
  ASSERT_EQ(::symlink("/dev/zero", zero_link.c_str()), 0);
  for (const auto& p : {fifo, zero_link}) {
    auto r = readWorkspaceFile(p, "", 10, 0, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "read " + p + ": not a regular file");
    EXPECT_EQ(readOneFileForBatch(p, "x", 0, 0, 10).error, "read " + p + ": not a regular file");
  }
  // Read as far as the answer needs: a 10 GB file of NUL bytes.
  const std::string sparse = dir.Sub("sparse");
  {
    files::UniqueFd fd(::open(sparse.c_str(), O_CREAT | O_WRONLY, 0600));
    ASSERT_GE(fd.get(), 0);
    // Extends the file to 10 GiB without writing data, so it reads as NUL bytes and only stopping
    // early keeps the test fast and small in memory.
    ASSERT_EQ(::ftruncate(fd.get(), 10LL << 30), 0);
  }
  // For text, UTF-16 and base64 alike, exactly 1000 characters come back, marked truncated.
  for (const char* enc : {"", "utf-16le", "base64"}) {
    auto r = readWorkspaceFile(sparse, enc, 1000, 0, 0);
    ASSERT_TRUE(r) << enc;
    EXPECT_TRUE(r->truncated) << enc;
    EXPECT_EQ(base::RuneCount(r->text), 1000u) << enc;
  }
  auto ranged = readWorkspaceFile(sparse, "", 1000, 1, 1);
  ASSERT_TRUE(ranged);
  EXPECT_TRUE(ranged->truncated);
}

}  // namespace
}  // namespace nuvra::tools
