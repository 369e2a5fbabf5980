#include "support/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/path.h"
#include "support/os.h"

namespace support {

int UniqueFd::Close() noexcept {
  const int fd = std::exchange(fd_, -1);
  return fd >= 0 ? ::close(fd) : 0;
}

Error UniqueFd::Close(std::string_view path) noexcept {
  if (Close() != 0) return PathError("close", path, errno);
  return {};
}

Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | kOpenFlags));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > limit - data.size()) {
      return Fail(Error::Format("read {}: file is larger than {} bytes", path, limit));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace support
