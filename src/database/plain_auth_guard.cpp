#include "database/plain_auth_guard.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace database {
namespace {

// The backend's message stream: a type byte, a 4-byte big-endian length
// that counts itself, then the body. Only the first four body bytes of an
// authentication request ('R') matter: they say which request it is.
class StreamInspector {
 public:
  // False when data holds a request for the password in clear text.
  bool Accept(const unsigned char* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char b = data[i];
      if (skip_ > 0) {
        // Inside a body that does not matter.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n - i));
        skip_ -= take;
        i += take - 1;
        continue;
      }
      head_[have_++] = b;
      if (have_ == 5) {
        length_ = (std::uint32_t{head_[1]} << 24) | (std::uint32_t{head_[2]} << 16) |
                  (std::uint32_t{head_[3]} << 8) | std::uint32_t{head_[4]};
        if (length_ < 4) return false;  // not a message stream libpq would accept either
        if (head_[0] != 'R' || length_ < 8) {
          skip_ = length_ - 4;
          have_ = 0;
        }
      } else if (have_ == 9) {
        const std::uint32_t code = (std::uint32_t{head_[5]} << 24) | (std::uint32_t{head_[6]} << 16) |
                                   (std::uint32_t{head_[7]} << 8) | std::uint32_t{head_[8]};
        if (code == kCleartextPassword) return false;
        skip_ = length_ - 8;
        have_ = 0;
      }
    }
    return true;
  }

 private:
  static constexpr std::uint32_t kCleartextPassword = 3;
  unsigned char head_[9]{};
  std::size_t have_ = 0;
  std::uint32_t length_ = 0;
  std::uint64_t skip_ = 0;
};

#ifdef _WIN32
// Socket handles are reused as soon as they are closed, so a stream is
// known by its local address and port instead.
struct SocketId {
  sockaddr_storage addr{};
  int len = 0;
  bool operator==(const SocketId& o) const {
    return len == o.len && std::memcmp(&addr, &o.addr, static_cast<std::size_t>(len)) == 0;
  }
};
#else
using SocketId = ino_t;
#endif

struct ThreadGuard {
  bool active = false;
  bool refused = false;
  SocketId socket{};  // which socket the inspector's stream belongs to
  StreamInspector inspector;
};

thread_local ThreadGuard guard;

}  // namespace

PlainAuthGuard::PlainAuthGuard() { guard = ThreadGuard{.active = true, .refused = false, .socket = {}, .inspector = {}}; }

PlainAuthGuard::~PlainAuthGuard() { guard.active = false; }

bool PlainAuthGuard::Refused() const { return guard.refused; }

}  // namespace database

#ifdef _WIN32
namespace {

// Winsock's recv with the same inspection. libpq is linked statically
// here and calls recv through its import pointer, __imp_recv; that
// reference is renamed to __imp_tw_guarded_recv when libpq's archive is
// made (scripts/windows-deps), and the pointer below takes its place.
int WSAAPI GuardedRecv(SOCKET s, char* buf, int len, int flags) {
  using database::guard;
  if (!guard.active) return ::recv(s, buf, len, flags);
  if (guard.refused) {
    ::WSASetLastError(WSAECONNRESET);
    return SOCKET_ERROR;
  }
  database::SocketId id;
  id.len = sizeof id.addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&id.addr), &id.len) == 0 && !(id == guard.socket)) {
    guard.socket = id;
    guard.inspector = {};
  }
  const int n = ::recv(s, buf, len, flags);
  if (n > 0 && !(flags & MSG_PEEK) &&
      !guard.inspector.Accept(reinterpret_cast<const unsigned char*>(buf), static_cast<std::size_t>(n))) {
    guard.refused = true;
    ::WSASetLastError(WSAECONNRESET);
    return SOCKET_ERROR;
  }
  return n;
}

}  // namespace

extern "C" {
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name the renamed import asks for
int(WSAAPI* __imp_tw_guarded_recv)(SOCKET, char*, int, int) = GuardedRecv;
}
#else
// Every call of recv() in the process lands here (the executable's symbol
// comes first for the shared libraries too); outside a guard it is only the
// system call.
extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags) {
  using database::guard;
  if (!guard.active) return recvfrom(fd, buf, len, flags, nullptr, nullptr);
  if (guard.refused) {
    errno = ECONNRESET;
    return -1;
  }
  // libpq moves to a new socket for each address it tries: a new socket is
  // a new stream.
  struct stat st{};
  if (fstat(fd, &st) == 0 && st.st_ino != guard.socket) {
    guard.socket = st.st_ino;
    guard.inspector = {};
  }
  const ssize_t n = recvfrom(fd, buf, len, flags, nullptr, nullptr);
  if (n > 0 && !(flags & MSG_PEEK) && !guard.inspector.Accept(static_cast<const unsigned char*>(buf),
                                                              static_cast<std::size_t>(n))) {
    guard.refused = true;
    errno = ECONNRESET;
    return -1;
  }
  return n;
}
#endif
