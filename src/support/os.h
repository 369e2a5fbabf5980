#pragma once
// The few POSIX calls whose spelling differs on Windows (MinGW-w64), kept in
// one place so the callers read the same on both systems (posix/os.cpp and
// windows/os.cpp).

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace support {

// Flags for every open(): the descriptor is not inherited by child
// processes, and on Windows the file holds exactly the bytes written (no
// CRLF translation).
#ifdef _WIN32
inline constexpr int kOpenFlags = O_BINARY | O_NOINHERIT;
#else
inline constexpr int kOpenFlags = O_CLOEXEC;
#endif

// Broken-down local and UTC time of `t`. Local time is the system's zone:
// on Windows, Windows' own (its daylight-saving rules included), whatever
// a TZ variable says.
std::tm LocalTime(std::time_t t);
std::tm UtcTime(std::time_t t);
// Seconds east of UTC of the local time `local` (LocalTime of `t`).
int UtcOffset(std::time_t t, const std::tm& local);

// The last byte equal to `c` in [p, p+n), or null (memrchr).
const char* FindLast(const char* p, char c, std::size_t n);

// Reads up to `n` bytes at `offset` without using the file position where
// the system allows it (pread): the count, or -1 with errno set.
std::int64_t ReadAt(int fd, void* buf, std::size_t n, std::int64_t offset);

// Flushes the file's data to the disk (fsync): 0, or -1 with errno set.
int SyncFile(int fd);

// Renames `from` to `to`, replacing `to` if it exists (POSIX rename; the
// Windows C library's rename refuses an existing target): 0, or -1 with
// errno set.
int RenameReplacing(const char* from, const char* to);

#ifdef _WIN32
// The errno value closest to a Win32 error code (GetLastError), so that
// failures read alike on both systems.
int ErrnoOf(unsigned long win32Error);
#endif

// Blocks until this process holds the exclusive lock of the open file
// (flock LOCK_EX); closing the descriptor releases it. 0, or -1 with errno.
// Advisory: it keeps out only those who lock too (on Windows the locked
// byte lies far beyond any data, so readers read on).
int LockExclusive(int fd);

// Cuts the file back (or out) to `size` bytes: 0, or -1 with errno set.
int TruncateFile(int fd, std::int64_t size);

}  // namespace support
