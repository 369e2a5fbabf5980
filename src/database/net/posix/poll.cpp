/*
 * Translates one socket's wait into poll's flags and the answer back into PollEvent bits.
 * PollInterrupted and PollFailure read errno, so they must follow a failed PollOne before another
 * call can change it.
 */
#include "database/net/poll.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace database {

int PollOne(PollFd& p, int timeoutMs) {
  pollfd fd{};
  fd.fd = static_cast<int>(p.socket);
  if (p.events & kPollIn) fd.events |= POLLIN;
  if (p.events & kPollOut) fd.events |= POLLOUT;
  if (p.events & kPollUrgent) fd.events |= POLLPRI;
  const int n = ::poll(&fd, 1, timeoutMs);
  p.revents = 0;
  if (fd.revents & POLLIN) p.revents |= kPollIn;
  if (fd.revents & POLLOUT) p.revents |= kPollOut;
  if (fd.revents & POLLPRI) p.revents |= kPollUrgent;
  if (fd.revents & POLLHUP) p.revents |= kPollHangUp;
  // A descriptor that is not open makes poll return 1 with POLLNVAL, so it comes back as ready
  // with kPollError, not as -1.
  if (fd.revents & (POLLERR | POLLNVAL)) p.revents |= kPollError;
  return n;
}

bool PollInterrupted() { return errno == EINTR; }

std::string PollFailure() { return fmt::format("poll: {}", std::strerror(errno)); }

}  // namespace database
