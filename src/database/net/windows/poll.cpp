/*
 * Waits on one socket with WSAPoll, translating event flags both ways, and words the failure from
 * Winsock's last error.
 */
#include "database/net/poll.h"

#include <winsock2.h>

#include <fmt/format.h>

#include "support/system_error.h"

namespace database {

int PollOne(PollFd& p, int timeoutMs) {
  WSAPOLLFD fd{};
  fd.fd = static_cast<SOCKET>(p.socket);
  // Winsock reports urgent data through no poll flag.
  if (p.events & kPollIn) fd.events |= POLLRDNORM;
  if (p.events & kPollOut) fd.events |= POLLWRNORM;
  const int n = ::WSAPoll(&fd, 1, timeoutMs);
  // Cleared first, so that a timeout leaves no flags from an earlier poll.
  p.revents = 0;
  if (fd.revents & (POLLRDNORM | POLLRDBAND)) p.revents |= kPollIn;
  if (fd.revents & POLLWRNORM) p.revents |= kPollOut;
  if (fd.revents & POLLHUP) p.revents |= kPollHangUp;
  if (fd.revents & (POLLERR | POLLNVAL)) p.revents |= kPollError;
  return n;
}

// No signal interrupts WSAPoll, so a negative count is a real failure.
bool PollInterrupted() { return false; }

std::string PollFailure() {
  const int code = ::WSAGetLastError();
  const std::string words = support::SystemErrorText(code);
  return words.empty() ? fmt::format("poll: Winsock error {}", code) : fmt::format("poll: {}", words);
}

}  // namespace database
