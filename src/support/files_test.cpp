#include "support/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(ReadFile, WholeContentAcrossBlocksAndOsFailuresInPathForm) {
  char dir[] = "/tmp/tw-files-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/f";
  std::string big(200000, 'x');  // more than one read block
  big[0] = '\0';
  big.back() = 'z';
  {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::write(fd.get(), big.data(), big.size()), static_cast<ssize_t>(big.size()));
    EXPECT_FALSE(fd.Close(path));
  }
  EXPECT_EQ(ReadFile(path, big.size()).value(), big);
  // One byte over the limit, and a device without an end.
  const auto over = ReadFile(path, big.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "read " + path + ": file is larger than 199999 bytes");
  const auto endless = ReadFile("/dev/zero", 1 << 20);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message(), "read /dev/zero: file is larger than 1048576 bytes");

  const auto missing = ReadFile(std::string(dir) + "/none", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), std::string("open ") + dir + "/none: No such file or directory");
  const auto directory = ReadFile(dir, 1);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), std::string("read ") + dir + ": Is a directory");
  ::unlink(path.c_str());
  ::rmdir(dir);
}

TEST(UniqueFd, ClosesOnceAndHandsOverOwnership) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd a(p[0]);
  UniqueFd b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), p[0]);
  EXPECT_EQ(b.Close(), 0);
  EXPECT_EQ(::fcntl(p[0], F_GETFD), -1);  // really closed
  EXPECT_EQ(b.Close(), 0);                // and only once
  {
    UniqueFd w(p[1]);
    EXPECT_EQ(w.release(), p[1]);
  }
  EXPECT_NE(::fcntl(p[1], F_GETFD), -1);  // released: still open
  ::close(p[1]);
}

}  // namespace
}  // namespace support
