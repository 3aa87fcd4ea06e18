// The helpers of base/ whose edges callers rely on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/errno_text.h"
#include "base/hex.h"
#include "base/unique_fd.h"
#include "base/write_all.h"

namespace corvane {
namespace {

TEST(Hex, TwoDigitsAByteInEitherCase) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex(bytes), "000fa5ff");
  EXPECT_EQ(hex(bytes, HexCase::upper), "000FA5FF");
  EXPECT_EQ(hex({}), "");
  std::string out = "\\x";
  append_hex(out, 0x7f);
  EXPECT_EQ(out, "\\x7f");
}

// The errno of the failed write comes back, so that a caller can tell a
// missing descriptor (dropped) from a failing one.
TEST(WriteAll, ReturnsTheErrnoOfTheFailedWrite) {
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  const struct {
    int fd;
    int error;
  } cases[] = {{-1, EBADF}, {full.get(), ENOSPC}};
  for (const auto &c : cases) EXPECT_EQ(write_all(c.fd, "x", 1), c.error) << c.fd;
  EXPECT_EQ(write_all(-1, "", 0), 0);  // nothing to write: no write at all
}

// A pipe takes a large block in parts; all of it arrives, in order.
TEST(WriteAll, WritesALargeBlockThroughShortWrites) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd reader(ends[0]), writer(ends[1]);
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  std::vector<char> got;
  std::thread drain([&] {
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(reader.get(), chunk, sizeof chunk)) > 0) got.insert(got.end(), chunk, chunk + n);
  });
  EXPECT_EQ(write_all(writer.get(), block.data(), block.size()), 0);
  writer.reset();
  drain.join();
  EXPECT_TRUE(got == block);
}

TEST(ErrnoText, NamesTheErrorAndItsNumber) {
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_NE(errno_text(9999).find("9999"), std::string::npos);  // unknown: the number
}

TEST(Clock, NanosecondsAndTimespecsConvertBothWays) {
  const struct {
    uint64_t ns;
    time_t sec;
    long nsec;
  } cases[] = {
      {0, 0, 0},
      {999'999'999, 0, 999'999'999},
      {1'000'000'000, 1, 0},
      {4'102'444'800'000'000'001, 4'102'444'800, 1},  // past 2038
  };
  for (const auto &c : cases) {
    struct timespec ts = timespec_of(c.ns);
    EXPECT_EQ(ts.tv_sec, c.sec) << c.ns;
    EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ns;
    EXPECT_EQ(nanoseconds_of(ts), c.ns);
  }
}

// A failed stream closes the descriptor it was given and keeps the errno.
TEST(DirStream, OwnsTheDescriptorOrClosesItOnFailure) {
  int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  errno = 0;
  EXPECT_FALSE(dir_stream(UniqueFd(file)));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(::fcntl(file, F_GETFD), -1);  // closed

  int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  DirStream stream = dir_stream(UniqueFd(dir));
  ASSERT_TRUE(stream);
  EXPECT_EQ(::dirfd(stream.get()), dir);
  EXPECT_NE(::readdir(stream.get()), nullptr);
}

}  // namespace
}  // namespace corvane
