#pragma once
// Waiting on one client library socket, on POSIX (poll) and Windows
// (WSAPoll).

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>

#include <cerrno>
#include <cstring>
#endif

#include <string>

#include <fmt/format.h>

namespace database {

#ifdef _WIN32
using PollFd = WSAPOLLFD;
// Winsock reports urgent data through no poll flag.
inline constexpr short kPollUrgent = 0;
#else
using PollFd = pollfd;
inline constexpr short kPollUrgent = POLLPRI;
#endif

template <typename Socket>
PollFd PollFor(Socket s, short events) {
  PollFd p{};
  p.fd = static_cast<decltype(p.fd)>(s);
  p.events = events;
  return p;
}

// poll() of one socket: the count of ready sockets, 0 on a time-out, or -1.
inline int PollOne(PollFd& p, int timeoutMs) {
#ifdef _WIN32
  return ::WSAPoll(&p, 1, timeoutMs);
#else
  return ::poll(&p, 1, timeoutMs);
#endif
}

// After PollOne returned -1: whether only a signal interrupted the wait.
inline bool PollInterrupted() {
#ifdef _WIN32
  return false;
#else
  return errno == EINTR;
#endif
}

// After PollOne returned -1: the failure, "poll: reason".
inline std::string PollFailure() {
#ifdef _WIN32
  return fmt::format("poll: Winsock error {}", ::WSAGetLastError());
#else
  return fmt::format("poll: {}", std::strerror(errno));
#endif
}

}  // namespace database
