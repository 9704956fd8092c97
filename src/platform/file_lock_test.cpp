#include "platform/file_lock.h"

#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_util.h"

namespace nuvra::platform {
namespace {

using namespace std::chrono_literals;

FileLock::Options Range(off_t start, off_t length, std::optional<std::chrono::milliseconds> timeout = 20ms) {
  FileLock::Options o;
  o.mode = 0600;
  o.start = start;
  o.length = length;
  o.timeout = timeout;
  return o;
}

// Open-file-description locks keep two holders in one process apart, and a
// byte range only excludes holders of overlapping ranges.
TEST(FileLock, ByteRangesExcludeOnlyOverlappingHolders) {
  base::testing::TempDir dir;
  const std::string path = dir.Sub("x.lock");
  auto first = FileLock::Acquire(path, Range(0, 1, std::nullopt));
  ASSERT_TRUE(first) << first.error().message();
  auto info = base::files::Stat(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0777, 0600u);

  auto same_byte = FileLock::Acquire(path, Range(0, 1));
  ASSERT_FALSE(same_byte);
  EXPECT_TRUE(same_byte.error().Is(base::kDeadlineExceeded));
  EXPECT_EQ(same_byte.error().message(), "timed out after 20ms");
  auto whole = FileLock::Acquire(path, Range(0, 0));
  EXPECT_FALSE(whole);
  EXPECT_TRUE(FileLock::Acquire(path, Range(1, 1)));  // the next byte is free

  // Another descriptor of the same file closing does not drop the lock, as
  // a process-owned fcntl lock would.
  {
    auto other = FileLock::Open(path, Range(0, 1));
    ASSERT_TRUE(other);
  }
  EXPECT_FALSE(FileLock::Acquire(path, Range(0, 1)));
}

TEST(FileLock, OpenFailuresNameTheFile) {
  base::testing::TempDir dir;
  const std::string path = dir.Sub("y.lock");
  base::files::ScopedFaultHook hook([&](base::files::Op op, const std::string& p) {
    return op == base::files::Op::Open && p == path ? EACCES : 0;
  });
  auto l = FileLock::Acquire(path, Range(0, 1));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "open " + path + ": permission denied");
}

}  // namespace
}  // namespace nuvra::platform
