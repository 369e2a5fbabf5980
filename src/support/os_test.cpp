// The system-call stand-ins of support/os.h, on POSIX and under Wine.
#include "support/os.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

namespace support {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary directory of its own. Read opens in binary mode, so that line ends
// are compared as they are on disk.
class OsFiles : public ::testing::Test {
 protected:
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  const testkit::TempDir dir_;
};

TEST_F(OsFiles, ReadAtReadsTheBytesAtAnOffset) {
  // Carriage returns and Ctrl-Z must come through: no text mode.
  const std::string path = dir_.Write("f", "line one\r\nline two\x1a\n");
  const int fd = ::open(path.c_str(), O_RDONLY | kOpenFlags);
  ASSERT_GE(fd, 0);
  // The file has 20 bytes: "line one" at 0, CR LF at 8, "line two" at 10, Ctrl-Z at 18 and a
  // newline at 19. Asking for 10 bytes at 18 gives the 2 that are left, and an offset at or past
  // the end gives 0 bytes, not an error.
  struct Case {
    std::int64_t offset;
    std::size_t n;
    std::string want;
  } cases[] = {
      {0, 4, "line"}, {8, 2, "\r\n"}, {10, 8, "line two"}, {18, 10, "\x1a\n"}, {20, 4, ""}, {1000, 4, ""},
  };
  for (const auto& c : cases) {
    char buf[32];
    const std::int64_t got = ReadAt(fd, buf, c.n, c.offset);
    ASSERT_GE(got, 0) << c.offset;
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(got)), c.want) << c.offset;
  }
  ::close(fd);
}

TEST_F(OsFiles, RenameReplacesAnExistingFile) {
  const std::string from = dir_.Write("new", "new\r\n");
  const std::string to = dir_.Write("old", "old contents");
  ASSERT_EQ(RenameReplacing(from.c_str(), to.c_str()), 0);
  EXPECT_EQ(Read(to), "new\r\n");
  EXPECT_FALSE(fs::exists(from));

  // The first rename took the source away, so the same call must now fail, and with the errno of a
  // missing file on Windows too.
  EXPECT_EQ(RenameReplacing(from.c_str(), to.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(OsFiles, WrittenFilesHoldExactlyTheBytesAndSync) {
  const std::string path = dir_.Path("w");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0600);
  ASSERT_GE(fd, 0);
  // The bare newline and the CR LF would both change in Windows text mode; kOpenFlags prevents
  // that.
  ASSERT_EQ(::write(fd, "a\nb\r\n", 5), 5);
  EXPECT_EQ(SyncFile(fd), 0);
  // Nobody else holds the lock, so this returns at once; the close below releases it.
  EXPECT_EQ(LockExclusive(fd), 0);
  ::close(fd);
  EXPECT_EQ(Read(path), "a\nb\r\n");
}

// The newlines stand at 1 and 4. A length of 4 leaves index 4 out and finds the earlier one, and a
// length of 0 finds nothing although the first byte matches.
TEST(Os, FindLast) {
  const std::string s = "a\nbc\nd";
  EXPECT_EQ(FindLast(s.data(), '\n', s.size()), s.data() + 4);
  EXPECT_EQ(FindLast(s.data(), '\n', 4), s.data() + 1);
  EXPECT_EQ(FindLast(s.data(), 'x', s.size()), nullptr);
  EXPECT_EQ(FindLast(s.data(), 'a', 0), nullptr);
}

TEST(Os, UtcTimeIgnoresTheZone) {
  // tm_year counts from 1900 and tm_mon from 0, so February 2024 is 124 and 1.
  const std::tm utc = UtcTime(1709164800);  // 2024-02-29T00:00:00Z
  EXPECT_EQ(utc.tm_year, 124);
  EXPECT_EQ(utc.tm_mon, 1);
  EXPECT_EQ(utc.tm_mday, 29);
  EXPECT_EQ(utc.tm_hour, 0);
}

#ifndef _WIN32
// On Windows local time follows the system's zone, not TZ; that is checked
// by the Windows tests that start the program under a chosen zone.
TEST(Os, TimesFollowTheZoneInTZ) {
  // Three hours east of UTC, no daylight saving.
  const char* old = std::getenv("TZ");
  // Copied, because setenv may invalidate the string getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "XXX-3", 1);
  ::tzset();
  // Midnight UTC, so the local hour equals the offset. The sign in a POSIX TZ is reversed: "XXX-3"
  // lies east of UTC.
  const std::time_t t = 1709164800;
  const std::tm local = LocalTime(t);
  EXPECT_EQ(local.tm_hour, 3);
  EXPECT_EQ(UtcOffset(t, local), 3 * 3600);
  // An unset TZ is removed again and not left empty, which would mean something else.
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}
#endif

}  // namespace
}  // namespace support
