/*
 * Gives each call one body per system, chosen by the preprocessor. The POSIX side mostly passes
 * straight through to the C library. The Windows side uses Win32 or the C runtime and turns
 * failures into -1 with errno set, so callers test for errors in one way only.
 */
#include "support/os.h"

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#endif

namespace support {

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  ::localtime_s(&tm, &t);
#else
  ::localtime_r(&t, &tm);
#endif
  return tm;
}

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  ::gmtime_s(&tm, &t);
#else
  ::gmtime_r(&t, &tm);
#endif
  return tm;
}

int UtcOffset([[maybe_unused]] std::time_t t, const std::tm& local) {
#ifdef _WIN32
  // The local fields read as if they were UTC, minus the instant.
  std::tm copy = local;
  // At three hours east, local 03:00 read as UTC lies 10800 seconds after the instant. A copy is
  // passed because _mkgmtime may rewrite the fields it is given.
  return static_cast<int>(::_mkgmtime(&copy) - t);
#else
  return static_cast<int>(local.tm_gmtoff);
#endif
}

const char* FindLast(const char* p, char c, std::size_t n) {
#ifdef __GLIBC__
  return n ? static_cast<const char*>(::memrchr(p, c, n)) : nullptr;
#else
  while (n > 0) {
    // The count drops before the read, so the first byte looked at is p[n-1].
    if (p[--n] == c) return p + n;
  }
  return nullptr;
#endif
}

std::int64_t ReadAt(int fd, void* buf, std::size_t n, std::int64_t offset) {
#ifdef _WIN32
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  // The offset travels in two 32-bit halves. On a synchronous handle ReadFile still moves the file
  // position, unlike pread.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD got = 0;
  // ReadFile counts in 32 bits, so one call reads at most 1 GiB; a larger request comes back short
  // and the caller has to go by the count.
  const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (!::ReadFile(h, buf, want, &got, &at)) {
    // With an explicit offset, reading at or past the end is an error to Windows; pread reports 0
    // bytes there.
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    errno = EIO;
    return -1;
  }
  return got;
#else
  return ::pread(fd, buf, n, static_cast<off_t>(offset));
#endif
}

int SyncFile(int fd) {
#ifdef _WIN32
  return ::_commit(fd);
#else
  return ::fsync(fd);
#endif
}

int RenameReplacing(const char* from, const char* to) {
#ifdef _WIN32
  // Write-through makes the call return only once the move has reached the disk.
  if (::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  errno = ErrnoOf(::GetLastError());
  return -1;
#else
  return std::rename(from, to);
#endif
}

#ifdef _WIN32
// Several Win32 codes share one errno value, and any code not listed becomes EIO.
int ErrnoOf(unsigned long win32Error) {
  switch (win32Error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_PIPE_BUSY: return EBUSY;
    default: return EIO;
  }
}
#endif

int LockExclusive(int fd) {
#ifdef _WIN32
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  // Windows' locks are mandatory for the bytes they cover: the last byte a
  // file could have is locked, which no read or write ever touches.
  OVERLAPPED at{};
  at.Offset = MAXDWORD - 1;
  at.OffsetHigh = 0x7FFFFFFF;
  // Waits for the lock, as LOCKFILE_FAIL_IMMEDIATELY is not given.
  if (h != INVALID_HANDLE_VALUE && ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) return 0;
  errno = EACCES;
  return -1;
#else
  // A signal can interrupt the wait; only other errors end it.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
#endif
}

int TruncateFile(int fd, std::int64_t size) {
#ifdef _WIN32
  // _chsize_s returns its error code, which is copied to errno for the caller.
  const errno_t err = ::_chsize_s(fd, size);
  if (err == 0) return 0;
  errno = err;
  return -1;
#else
  return ::ftruncate(fd, static_cast<off_t>(size));
#endif
}

}  // namespace support
