/*
 * Wraps the POSIX socket calls behind SocketHandle, which is narrowed back to an int descriptor at
 * each call. Failures travel through errno: Outcome sorts it into an IoStatus, and
 * LastSocketFailure words whatever value it still holds. PeerOf and SendOnce form a pair, the
 * first saving a connected socket's address and the second dialling it again on a short-lived
 * descriptor of its own.
 */
#include "database/net/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace database {
namespace {

// Zero counts as kDone, so a recv that finds the peer closed yields kDone with 0 bytes, not a
// failure.
IoResult Outcome(ssize_t n) {
  if (n >= 0) return {static_cast<std::size_t>(n), IoStatus::kDone};
  if (errno == EINTR) return {0, IoStatus::kInterrupted};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, IoStatus::kWouldBlock};
  return {0, IoStatus::kFailed};
}

}  // namespace

IoResult Receive(SocketHandle s, char* buf, std::size_t n) { return Outcome(::recv(static_cast<int>(s), buf, n, 0)); }

IoResult Send(SocketHandle s, const char* data, std::size_t n) {
  return Outcome(::send(static_cast<int>(s), data, n, MSG_NOSIGNAL));
}

std::string LastSocketFailure() { return std::strerror(errno); }

void SetLastSocketFailureReset() { errno = ECONNRESET; }

// A new socket is a new inode, whatever number it gets.
StreamId StreamIdOf(SocketHandle s) {
  const int fd = static_cast<int>(s);
  struct stat st{};
  const ino_t inode = ::fstat(fd, &st) == 0 ? st.st_ino : 0;
  StreamId id;
  std::memcpy(id.key, &inode, sizeof inode);
  // Equality compares only these leading bytes of the key; `local` takes no part in it.
  id.length = sizeof inode;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  id.local = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.ss_family == AF_UNIX;
  return id;
}

void EnableKeepalive(SocketHandle s) {
  const int fd = static_cast<int>(s);
  const int on = 1, idle = 30, interval = 10, count = 3;
  // If probes cannot be switched on, their timings are pointless and skipped. With them, a silent
  // peer is given up after about 30 + 3 × 10 = 60 s.
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void ShutdownSocket(SocketHandle s) { (void)::shutdown(static_cast<int>(s), SHUT_RDWR); }

PeerAddress PeerOf(SocketHandle s) {
  PeerAddress p;
  socklen_t len = sizeof p.bytes;
  // On failure the length stays 0, which SendOnce refuses before it opens a socket.
  if (::getpeername(static_cast<int>(s), reinterpret_cast<sockaddr*>(p.bytes), &len) == 0) p.length = static_cast<int>(len);
  return p;
}

support::Error SendOnce(const PeerAddress& peer, std::string_view message,
                        std::chrono::steady_clock::time_point deadline) {
  if (peer.length == 0) return support::Error::New("no address to send to");
  const auto* addr = reinterpret_cast<const sockaddr*>(peer.bytes);
  const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return support::Error::Format("socket: {}", std::strerror(errno));
  // The caller passes errno by value, so closing the descriptor cannot change the reported reason;
  // 0 stands for a time-out.
  auto fail = [&](const char* what, int err) {
    ::close(fd);
    return support::Error::Format("{}: {}", what, err ? std::strerror(err) : "timed out");
  };
  // Each wait is bounded by the deadline: a server that is stopped still
  // completes the connection through its backlog, but may never read.
  auto wait = [&](short events) {
    for (;;) {
      // Recomputed each round, so interruptions do not extend the deadline. The cast truncates:
      // 0.9 ms left becomes 0 and ends the wait.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  };
  if (::connect(fd, addr, static_cast<socklen_t>(peer.length)) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return fail("connect", errno);
    if (!wait(POLLOUT)) return fail("connect", 0);
    // Writable only means that the connection attempt has ended; SO_ERROR tells whether it
    // succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail("connect", err);
  }
  while (!message.empty()) {
    const ssize_t n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // A send may take only part: if 10 of 16 bytes go, the loop continues with the remaining 6.
      message.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait(POLLOUT)) return fail("send", 0);
    } else {
      return fail("send", errno);
    }
  }
  ::close(fd);
  return {};
}

std::string WithSystemWords(std::string text) { return text; }

std::string SystemWordsFor(int, const char* theirs) { return theirs ? theirs : ""; }

}  // namespace database
