#include "protocol/fdstream.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace protocol {
namespace {

support::Error OsError(std::string_view op, const std::string& name, int err) {
  if (name.empty()) return support::Error::Format("{}: {}", op, std::strerror(err));
  return support::Error::Format("{} {}: {}", op, name, std::strerror(err));
}

}  // namespace

support::Result<std::size_t> FdReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  for (;;) {
#ifdef _WIN32
    const int n = ::_read(fd_, buf.data(), static_cast<unsigned>(buf.size()));
#else
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
#endif
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return support::Fail(OsError("read", name_, errno));
  }
}

support::Result<std::size_t> FdWriter::Write(std::span<const char> data) {
  std::size_t done = 0;
  while (done < data.size()) {
#ifdef _WIN32
    const int n = ::_write(fd_, data.data() + done, static_cast<unsigned>(data.size() - done));
#else
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::Fail(OsError("write", name_, errno));
    }
    if (n == 0) return support::Fail(support::Error::New("short write"));
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace protocol
