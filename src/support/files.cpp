/*
 * Turns a path into an owned descriptor for a regular file, and reads such files whole under a
 * size limit. Both platform versions of OpenRegularFile open first and then ask the opened object
 * what it is, so the answer concerns the very thing that will be read or written. Only after a
 * failed open is the path itself looked up again, to word the error. ReadFile gets its descriptor
 * this way and loops over read until end of file, a failure or the limit. Once a UniqueFd holds
 * the descriptor, early returns close it.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

#include "support/path.h"
#include "support/os.h"

namespace support {

int UniqueFd::Close() noexcept {
  // The member becomes -1 before close runs, so a second call, or the destructor after an explicit
  // Close, finds nothing to close and returns 0.
  const int fd = std::exchange(fd_, -1);
  return fd >= 0 ? ::close(fd) : 0;
}

Error UniqueFd::Close(std::string_view path) noexcept {
  if (Close() != 0) return PathError("close", path, errno);
  return {};
}

namespace {

Error NotRegular(const std::string& path, std::string_view kind) {
  return Error::Format("open {}: not a regular file ({})", path, kind);
}

#ifndef _WIN32
std::string_view KindOf(mode_t m) {
  if (S_ISFIFO(m)) return "named pipe";
  if (S_ISDIR(m)) return "directory";
  if (S_ISLNK(m)) return "symbolic link";
  if (S_ISSOCK(m)) return "socket";
  if (S_ISCHR(m)) return "character device";
  if (S_ISBLK(m)) return "block device";
  return "special file";
}
#endif

}  // namespace

#ifdef _WIN32

Result<UniqueFd> OpenRegularFile(const std::string& path, int flags, Links links, int mode) {
  // As the C library's open does it, but by hand: it would follow reparse
  // points, and open a pipe or a device as readily as a file.
  const bool write = (flags & (O_WRONLY | O_RDWR)) != 0;
  DWORD access = 0;
  if ((flags & O_WRONLY) == 0) access |= GENERIC_READ;
  if (write) access |= GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  if (flags & O_CREAT) {
    // O_EXCL wins over O_TRUNC here. O_RDWR | O_APPEND | O_CREAT, for example, has neither and
    // gives OPEN_ALWAYS: open the file if present, else create it.
    disposition = (flags & O_EXCL) ? CREATE_NEW : (flags & O_TRUNC) ? CREATE_ALWAYS : OPEN_ALWAYS;
  } else if (flags & O_TRUNC) {
    disposition = TRUNCATE_EXISTING;
  }
  DWORD attributes = (flags & O_CREAT) && !(mode & _S_IWRITE) ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  // Opens the link itself instead of its target, so that the attribute check on the handle below
  // can see and refuse it.
  if (links == Links::kRefuse) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
  const HANDLE h = ::CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                                 attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_ACCESS_DENIED) {
      // A directory (or a link to one) cannot be opened as a file at all.
      const DWORD found = ::GetFileAttributesA(path.c_str());
      if (found != INVALID_FILE_ATTRIBUTES) {
        if (links == Links::kRefuse && (found & FILE_ATTRIBUTE_REPARSE_POINT)) {
          return Fail(NotRegular(path, "reparse point"));
        }
        if (found & FILE_ATTRIBUTE_DIRECTORY) return Fail(NotRegular(path, "directory"));
      }
    }
    return Fail(PathError("open", path, ErrnoOf(code)));
  }
  // No UniqueFd owns the handle yet, so each refusal has to close it by hand.
  const auto refuse = [&](std::string_view kind) {
    ::CloseHandle(h);
    return Fail(NotRegular(path, kind));
  };
  switch (::GetFileType(h)) {
    case FILE_TYPE_DISK: break;
    case FILE_TYPE_PIPE: return refuse("pipe");
    case FILE_TYPE_CHAR: return refuse("character device");
    default: return refuse("special file");
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(h);
    return Fail(PathError("open", path, ErrnoOf(code)));
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return refuse("reparse point");
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return refuse("directory");
  int crtFlags = _O_BINARY | _O_NOINHERIT;
  if (!write) crtFlags |= _O_RDONLY;
  if (flags & O_APPEND) crtFlags |= _O_APPEND;
  // On success the descriptor takes over the handle, and closing the descriptor closes both. On
  // failure the handle is still ours to close.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crtFlags);
  if (fd < 0) {
    const int err = errno;
    ::CloseHandle(h);
    return Fail(PathError("open", path, err));
  }
  return UniqueFd(fd);
}

#else

Result<UniqueFd> OpenRegularFile(const std::string& path, int flags, Links links, int mode) {
  const int noFollow = links == Links::kRefuse ? O_NOFOLLOW : 0;
  // O_NONBLOCK lets a FIFO without a writer open at once, so that the fstat below can refuse it.
  UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | noFollow | kOpenFlags, mode));
  if (!fd.valid()) {
    // Saved first, because the lookup below may overwrite errno.
    const int err = errno;
    // What these mean depends on what the path names: a refused link
    // (ELOOP), a FIFO without a reader or a socket (ENXIO), a directory
    // opened for writing (EISDIR).
    if (err == ELOOP || err == ENXIO || err == EISDIR || err == ENODEV) {
      struct stat st{};
      const int found = links == Links::kRefuse ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
      // If the lookup fails or finds a regular file, the open's own error is reported instead.
      if (found == 0 && !S_ISREG(st.st_mode)) return Fail(NotRegular(path, KindOf(st.st_mode)));
    }
    return Fail(PathError("open", path, err));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path, KindOf(st.st_mode)));
  // A regular file: reads and writes may block as they always do.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return Fail(PathError("open", path, errno));
  return fd;
}

#endif

Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
  auto fd = OpenRegularFile(path, O_RDONLY, Links::kFollow);
  if (!fd) return Fail(fd.error());
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    // The data held never exceeds the limit, so the subtraction cannot wrap. With 200000 bytes and
    // a limit of 199999, three full blocks leave room for 3391 bytes; the next read brings 3392
    // and fails.
    if (static_cast<std::size_t>(n) > limit - data.size()) {
      return Fail(Error::Format("read {}: file is larger than {} bytes", path, limit));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace support
