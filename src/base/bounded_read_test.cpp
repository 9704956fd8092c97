/*
 * Tests for the bounded reader and its helpers. IsCleanAbsPath is checked against a table, then
 * against a plain component-by-component definition at every alignment. ReadFileBounded is checked
 * with stale reported sizes given through a caller's descriptor, against a cap table, and on a
 * huge sparse file. Further tests cover refusal of FIFOs and devices (also when one is swapped in
 * just before the open), when a claimed real path is used, open errors, the fault seam, chunking
 * and early stop, and the OpenedCheck. Each fixture test gets its own temporary directory, and
 * Write puts files in it.
 */
#include "base/bounded_read.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "base/test_util.h"

namespace nuvra::base::files {
namespace {

namespace files = base::files;

// Write returns the full path of the new file, so it uses EXPECT_TRUE: gtest's ASSERT_* macros
// only work in functions returning void.
class BoundedReadTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& data) {
    const std::string p = dir.Sub(name);
    EXPECT_TRUE(files::WriteFile(p, data));
    return p;
  }
  base::testing::TempDir dir;
};

// Leading dots make a component clean unless it is exactly "." or "..", so "/.a/..b/..." and
// "/a.." pass; "/" is the only path allowed to end in '/'.
TEST(CleanAbsPath, OnlyAbsolutePathsThatCleaningLeavesAlone) {
  struct Case {
    std::string_view path;
    bool clean;
  } cases[] = {
      {"/", true},          {"/a", true},         {"/a/b.c", true},      {"/.a/..b/...", true},
      {"/a.", true},        {"/a..", true},       {"", false},           {"a/b", false},
      {"//", false},        {"/a/", false},       {"/a//b", false},      {"/.", false},
      {"/..", false},       {"/a/.", false},      {"/a/..", false},      {"/a/./b", false},
      {"/a/../b", false},   {"/a\\b", false},     {"/\\", false},        {"/a/b/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCleanAbsPath(c.path), c.clean) << c.path;
}

// The word-at-a-time test against its definition, component by component,
// for every short path over the bytes that matter, behind heads of every
// length so that each byte meets each place in a word.
TEST(CleanAbsPath, AnswersAsItsDefinitionAtEveryAlignment) {
  // Reference definition: split after the leading '/' on each '/', and refuse an empty, "." or
  // ".." piece. For "/a/" the second piece runs from 3 to 3, so it is empty and the path is
  // refused.
  const auto defined = [](std::string_view p) {
    if (p.empty() || p[0] != '/') return false;
    if (p == "/") return true;
    if (p.find('\\') != std::string_view::npos) return false;
    std::size_t i = 1;
    while (true) {
      const std::size_t end = std::min(p.find('/', i), p.size());
      const std::string_view c = p.substr(i, end - i);
      if (c.empty() || c == "." || c == "..") return false;
      if (end == p.size()) return true;
      i = end + 1;
    }
  };
  // Besides '/', '.', 'a' and '\\', the zero byte and a byte with its top bit set are included,
  // since those are the values a word-at-a-time zero test could misjudge.
  const char bytes[] = {'/', '.', 'a', '\\', '\0', '\x80'};
  std::vector<std::string> tails = {""};
  // Builds the tails level by level from the previous level's range [from, to): every string of up
  // to six of these bytes, 55987 in all (1 + 6 + 36 + ... + 46656).
  for (std::size_t len = 1, from = 0; len <= 6; ++len) {
    const std::size_t to = tails.size();
    for (std::size_t t = from; t < to; ++t)
      for (char b : bytes) tails.push_back(tails[t] + b);
    from = to;
  }
  // Heads of length 0 to 9, then 18 and 19, start the tail at every offset within an 8-byte word
  // and inside a later word; the empty head also feeds relative tails through.
  for (const std::string head : {"", "/", "/b", "/bc", "/bcd", "/bcde", "/bcdef", "/bcdefg", "/bcdefgh",
                                 "/bcdefghi", "/bcdefghij/klmnopq", "/bcdefghij/klmnopqr"}) {
    for (const auto& tail : tails) {
      const std::string p = head + tail;
      ASSERT_EQ(IsCleanAbsPath(p), defined(p)) << Quote(p);
    }
  }
}

// Reading straight into the answer: a descriptor whose reported size is
// the file's, or stale (the file grew or shrank since, or reported none),
// gives the bytes a chunked read would, for caps below, at and past it.
TEST_F(BoundedReadTest, ReadIntoAnswersForAnyReportedSize) {
  std::string data(70000, 'x');
  // A letter every 131 bytes makes a read at the wrong offset show up as wrong bytes.
  for (std::size_t i = 0; i < data.size(); i += 131) data[i] = static_cast<char>('a' + i % 26);
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{70000}}) {
    const std::string p = Write("f" + std::to_string(bytes), data.substr(0, bytes));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The stat handed over as `looked` lies about the size: none, smaller, equal or larger. Take
    // 100 bytes reported as 50 with no cap: the first pread asks for 51, then 65536, gets 49, and
    // a read of nothing ends it.
    for (const off_t reported : {off_t{0}, off_t{1}, off_t{50}, static_cast<off_t>(bytes), off_t{99999}}) {
      for (const std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{99}, std::size_t{100},
                                    std::size_t{65536}, std::size_t{69999}, std::size_t{70000}, std::size_t{1} << 20}) {
        const std::string what = std::to_string(bytes) + " bytes, reported " + std::to_string(reported) +
                                 ", cap " + std::to_string(cap);
        struct stat told = st;
        told.st_size = reported;
        // A caller's descriptor with a regular `looked` stat is read in place, so r->size is the
        // reported size, not the file's; the test closes the descriptor itself.
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        KnownPath known;
        known.looked = &told;
        known.fd = fd;
        auto r = ReadFileBounded(p, cap, {}, known);
        ::close(fd);
        ASSERT_TRUE(r) << what << ": " << r.error().message();
        EXPECT_TRUE(r->bytes == data.substr(0, std::min(bytes, cap))) << what;
        EXPECT_EQ(r->truncated, bytes > cap) << what;
        EXPECT_EQ(r->size, reported) << what;
      }
    }
  }
}

// A cap of 0 on a 1-byte file is truncated, while 0 on an empty file is not; 65536 sits at the
// chunk size. No stat is handed over, so size is the opened file's own.
TEST_F(BoundedReadTest, CapTable) {
  const std::string big(200 * 1024, 'x');
  struct Case {
    std::size_t file_bytes;
    std::size_t cap;
    bool truncated;
  };
  const Case cases[] = {
      {0, 6, false},          {5, 6, false},      {6, 6, false},
      {7, 6, true},           {1, 0, true},       {0, 0, false},
      {65536, 65536, false},  {65537, 65536, true}, {200 * 1024, 150000, true},
      {200 * 1024, 300000, false},
  };
  for (const auto& c : cases) {
    std::string data = big.substr(0, c.file_bytes);
    for (std::size_t i = 0; i < data.size(); i += 997) data[i] = static_cast<char>('a' + i % 26);
    const std::string p = Write("f", data);
    auto r = ReadFileBounded(p, c.cap);
    ASSERT_TRUE(r) << r.error().message();
    const std::string what = std::to_string(c.file_bytes) + "/" + std::to_string(c.cap);
    EXPECT_EQ(r->bytes, data.substr(0, c.cap)) << what;
    EXPECT_EQ(r->truncated, c.truncated) << what;
    EXPECT_EQ(r->size, static_cast<std::int64_t>(c.file_bytes)) << what;
  }
}

// A 10 GB file (sparse: no disk used) read with a 1 MiB cap holds 1 MiB.
TEST_F(BoundedReadTest, HugeSparseFileStaysWithinCap) {
  const std::string p = dir.Sub("sparse");
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "head", 4), 4);
  const off_t ten_gb = off_t{10} * 1024 * 1024 * 1024;
  // ftruncate extends the file without writing data, so the 10 GB costs no disk.
  const bool sized = ::ftruncate(fd, ten_gb) == 0;
  ::close(fd);
  if (!sized) NUVRA_SKIP_OR_FAIL_IN_CI("file system refuses a 10 GB sparse file");
  const std::size_t cap = 1 << 20;
  // The reported size plus one byte is more than the cap plus one, so one pread asks for 1048577
  // bytes, reaches the cap and trims to 1 MiB; the capacity bound shows the buffer followed the
  // cap, not the 10 GB.
  auto r = ReadFileBounded(p, cap);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size, ten_gb);
  EXPECT_TRUE(r->truncated);
  ASSERT_EQ(r->bytes.size(), cap);
  EXPECT_EQ(r->bytes.substr(0, 4), "head");
  EXPECT_LE(r->bytes.capacity(), 2 * cap);
}

// FIFOs and devices are refused without blocking, also through a link, and
// also when one is swapped in between the look at the path and the open.
TEST_F(BoundedReadTest, NonRegularFilesRefusedWithoutHanging) {
  const std::string fifo = dir.Sub("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string fifo_link = dir.Sub("fifo-link");
  const std::string zero_link = dir.Sub("zero-link");
  ASSERT_EQ(::symlink(fifo.c_str(), fifo_link.c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", zero_link.c_str()), 0);
  for (const auto& p : {fifo, fifo_link, zero_link}) {
    // The look before opening sees a FIFO or a character device (links followed) and fails before
    // any open, so a FIFO with no writer never blocks.
    auto r = ReadFileBounded(p, 1024);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), "read " + p + ": not a regular file");
    EXPECT_TRUE(r.error().Is(kNotRegularFile));
  }

  struct Swap {
    const char* what;
    std::function<void(const std::string&)> swap_in;
  };
  const Swap swaps[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"link to /dev/zero",
       [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
  };
  for (const auto& s : swaps) {
    const std::string p = Write("swapped", "regular");
    // The hook runs at Op::Open, after the look saw a regular file. It swaps in a FIFO or a link
    // to /dev/zero, then returns 0 so the open goes ahead. O_NONBLOCK lets the FIFO open at once,
    // and fstat on the descriptor refuses it.
    files::ScopedFaultHook hook([&](files::Op op, const std::string& path) {
      if (op == files::Op::Open && path == p) {
        ::unlink(p.c_str());
        s.swap_in(p);
      }
      return 0;
    });
    bool got_bytes = false;
    auto st = StreamFile(p, [&](std::string_view) { return got_bytes = true; });
    ASSERT_FALSE(st) << s.what;
    EXPECT_EQ(st.error().message(), "read " + p + ": not a regular file") << s.what;
    EXPECT_FALSE(got_bytes) << s.what;
    ::unlink(p.c_str());
  }
}

// The caller's real path is taken as the descriptor's place only when it
// opens with no link on the way; otherwise the check is given where the
// descriptor really is.
TEST_F(BoundedReadTest, KnownRealPathTrustedOnlyWithoutLinks) {
  char buf[PATH_MAX];
  // realpath makes sure `top` holds no link, else openat2 with RESOLVE_NO_SYMLINKS would fail even
  // for the first case.
  ASSERT_NE(::realpath(dir.path().c_str(), buf), nullptr);
  const std::string top = buf;
  ASSERT_TRUE(files::MkdirAll(top + "/inside"));
  ASSERT_TRUE(files::MkdirAll(top + "/outside"));
  ASSERT_TRUE(files::WriteFile(top + "/inside/f", "in"));
  ASSERT_TRUE(files::WriteFile(top + "/outside/f", "out"));
  ASSERT_EQ(::symlink("outside", (top + "/via").c_str()), 0);
  ASSERT_EQ(::symlink("outside/f", (top + "/flink").c_str()), 0);
  struct Case {
    std::string path, real;  // the path read, the place the caller claims
    std::string checked;     // what the check is given
    std::string bytes;
  };
  // For "/via/f" the claim is clean but openat2 meets a link (ELOOP). The path is then opened
  // normally and /proc/self/fd reports the outside file; the ".." and relative claims are never
  // tried.
  const Case cases[] = {
      {top + "/inside/f", top + "/inside/f", top + "/inside/f", "in"},
      // A link in a folder or in the last name of the claim: not trusted.
      {top + "/via/f", top + "/via/f", top + "/outside/f", "out"},
      {top + "/flink", top + "/flink", top + "/outside/f", "out"},
      // Not a plain absolute path: unused.
      {top + "/outside/f", top + "/inside/../outside/f", top + "/outside/f", "out"},
      {top + "/outside/f", "outside/f", top + "/outside/f", "out"},
  };
  for (const auto& c : cases) {
    std::string checked;
    // The claim is only tried when a check is given, so the test must pass one; it records what it
    // is handed.
    const OpenedCheck check = [&](const std::string& real) {
      checked = real;
      return Ok();
    };
    std::string got;
    KnownPath known;
    known.real = c.real;
    auto st = StreamFile(
        c.path, [&](std::string_view chunk) { return got.append(chunk), true; }, check, nullptr, known);
    ASSERT_TRUE(st) << c.real << ": " << st.error().message();
    EXPECT_EQ(checked, c.checked) << c.real;
    EXPECT_EQ(got, c.bytes) << c.real;
  }
}

TEST_F(BoundedReadTest, OpenErrors) {
  // stat fails, so no type test applies and the open's ENOENT is reported as "open ...".
  auto missing = ReadFileBounded(dir.Sub("missing"), 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.Sub("missing") + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(base::kNotExist));

  // A directory passes the look; the open succeeds and fstat turns it into EISDIR under "read".
  auto folder = ReadFileBounded(dir.path(), 10);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + dir.path() + ": is a directory");
  EXPECT_TRUE(folder.error().Is(base::kIsDir));
}

TEST_F(BoundedReadTest, FaultSeam) {
  const std::string p = Write("f", std::string(10000, 'q'));
  {
    // The Stat seam returns 0, so the failure comes at the open.
    files::ScopedFaultHook hook([&](files::Op op, const std::string&) {
      return op == files::Op::Open ? EACCES : 0;
    });
    auto r = ReadFileBounded(p, 100000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "open " + p + ": permission denied");
    EXPECT_TRUE(r.error().Is(base::kPermission));
  }
  {
    // The second chunk fails: no partial content is handed back as a success.
    int reads = 0;
    files::ScopedFaultHook hook([&](files::Op op, const std::string&) {
      // CheckFault(Op::Read) runs before each pread, so the first 4096-byte chunk reaches the sink
      // and the second read fails with EIO.
      return op == files::Op::Read && ++reads == 2 ? EIO : 0;
    });
    std::string seen;
    auto st = StreamFile(p, [&](std::string_view c) { seen.append(c); return true; }, {}, 4096);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "read " + p + ": input/output error");
    EXPECT_EQ(seen.size(), 4096u);
  }
}

TEST_F(BoundedReadTest, StreamsInChunksAndStopsWhenAsked) {
  // 10000 bytes in 3000-byte chunks come as 3000, 3000, 3000, 1000. The short last read brings the
  // total to the fstat size, so no further pread is made.
  std::string data;
  for (int i = 0; i < 10000; ++i) data += static_cast<char>('a' + i % 26);
  const std::string p = Write("f", data);
  std::vector<std::size_t> sizes;
  std::string seen;
  ASSERT_TRUE(StreamFile(p, [&](std::string_view c) {
    sizes.push_back(c.size());
    seen.append(c);
    return true;
  }, {}, 3000));
  EXPECT_EQ(seen, data);
  for (std::size_t n : sizes) EXPECT_LE(n, 3000u);

  int calls = 0;
  // The sink returns true on call 1 and false on call 2 (2 < 2), so the read stops after two
  // chunks and still succeeds.
  ASSERT_TRUE(StreamFile(p, [&](std::string_view) { return ++calls < 2; }, {}, 3000));
  EXPECT_EQ(calls, 2);
}

// The check sees where the descriptor really leads (through links) before any
// byte is read, and its refusal is the read's error.
TEST_F(BoundedReadTest, OpenedCheckSeesRealPath) {
  const std::string target = Write("target", "secret");
  const std::string link = dir.Sub("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  char* real = ::realpath(target.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string want(real);
  ::free(real);

  std::string checked;
  // No claimed path is given, so the check gets the descriptor's path from /proc/self/fd: the
  // link's target, fully resolved.
  auto ok = ReadFileBounded(link, 100, [&](const std::string& r) {
    checked = r;
    return base::Ok();
  });
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(checked, want);
  EXPECT_EQ(ok->bytes, "secret");

  bool got_bytes = false;
  // The check's error is returned as is, and the sink is never called.
  auto refused = StreamFile(
      link, [&](std::string_view) { return got_bytes = true; },
      [](const std::string& r) -> base::Status { return base::Failf("path {} is outside", r); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "path " + want + " is outside");
  EXPECT_FALSE(got_bytes);
}

}  // namespace
}  // namespace nuvra::base::files
