#include "support/os.h"

#include <io.h>
#include <windows.h>

#include <cerrno>

namespace support {

// Windows' own time zone and its daylight-saving rules, as the system
// converts: never the C runtime's, which reads a TZ variable in a syntax of
// its own and takes anything else (an IANA name among them) as UTC.
std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  // 100-nanosecond steps since 1601, as FILETIME counts.
  const ULONGLONG ticks = static_cast<ULONGLONG>(t) * 10'000'000ULL + 116'444'736'000'000'000ULL;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  // The zone's rules for that year (its daylight-saving dates change over
  // the years), then the system's conversion with them.
  // (SystemTimeToTzSpecificLocalTimeEx would do both, but Wine lacks it.)
  TIME_ZONE_INFORMATION rules{};
  if (::GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID || !::FileTimeToSystemTime(&ft, &utc) ||
      !::GetTimeZoneInformationForYear(utc.wYear, &zone, &rules) ||
      !::SystemTimeToTzSpecificLocalTime(&rules, &utc, &local)) {
    return UtcTime(t);
  }
  tm.tm_year = local.wYear - 1900;
  tm.tm_mon = local.wMonth - 1;
  tm.tm_mday = local.wDay;
  tm.tm_hour = local.wHour;
  tm.tm_min = local.wMinute;
  tm.tm_sec = local.wSecond;
  tm.tm_wday = local.wDayOfWeek;
  std::tm copy = tm;
  tm.tm_yday = UtcTime(::_mkgmtime(&copy)).tm_yday;
  tm.tm_isdst = -1;
  return tm;
}

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  ::gmtime_s(&tm, &t);
  return tm;
}

int UtcOffset(std::time_t t, const std::tm& local) {
  // The local fields read as if they were UTC, minus the instant.
  std::tm copy = local;
  return static_cast<int>(::_mkgmtime(&copy) - t);
}

const char* FindLast(const char* p, char c, std::size_t n) {
  while (n > 0) {
    if (p[--n] == c) return p + n;
  }
  return nullptr;
}

std::int64_t ReadAt(int fd, void* buf, std::size_t n, std::int64_t offset) {
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD got = 0;
  const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (!::ReadFile(h, buf, want, &got, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    errno = EIO;
    return -1;
  }
  return got;
}

int SyncFile(int fd) { return ::_commit(fd); }

int RenameReplacing(const char* from, const char* to) {
  if (::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  errno = ErrnoOf(::GetLastError());
  return -1;
}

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

int LockExclusive(int fd) {
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  // Windows' locks are mandatory for the bytes they cover: the last byte a
  // file could have is locked, which no read or write ever touches.
  OVERLAPPED at{};
  at.Offset = MAXDWORD - 1;
  at.OffsetHigh = 0x7FFFFFFF;
  if (h != INVALID_HANDLE_VALUE && ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) return 0;
  errno = EACCES;
  return -1;
}

int TruncateFile(int fd, std::int64_t size) {
  const errno_t err = ::_chsize_s(fd, size);
  if (err == 0) return 0;
  errno = err;
  return -1;
}

}  // namespace support
