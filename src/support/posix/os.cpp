/*
 * Implements the calls of support/os.h on top of the C library, mostly one call each, with errno
 * left as the system set it.
 */
#include "support/os.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace support {

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

// The zone's offset is already in the fields localtime_r filled in, so the instant is not needed.
int UtcOffset(std::time_t, const std::tm& local) { return static_cast<int>(local.tm_gmtoff); }

const char* FindLast(const char* p, char c, std::size_t n) {
#ifdef __GLIBC__
  return n ? static_cast<const char*>(::memrchr(p, c, n)) : nullptr;
#else
  // Walks backwards; the count drops before the read, so p[n] is never touched.
  while (n > 0) {
    if (p[--n] == c) return p + n;
  }
  return nullptr;
#endif
}

// pread leaves the file position alone and may return fewer bytes than asked.
std::int64_t ReadAt(int fd, void* buf, std::size_t n, std::int64_t offset) {
  return ::pread(fd, buf, n, static_cast<off_t>(offset));
}

int SyncFile(int fd) { return ::fsync(fd); }

int RenameReplacing(const char* from, const char* to) { return std::rename(from, to); }

int LockExclusive(int fd) {
  // Waits again when a signal interrupted it.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

int TruncateFile(int fd, std::int64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)); }

}  // namespace support
