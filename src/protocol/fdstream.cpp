/*
 * Reads from and writes to file descriptors, returning byte counts or errors that carry the
 * stream's name if it has one. Outside Windows, a call that would block waits in poll until a
 * deadline and then fails with a timeout error; on Windows no deadline applies. A deadline given
 * to ReadBy is kept in the reader and bounds the reads that follow.
 */
#include "protocol/fdstream.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <algorithm>
#include <optional>

#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace protocol {
namespace {

using Clock = std::chrono::steady_clock;

support::Error OsError(std::string_view op, const std::string& name, int err) {
  if (name.empty()) return support::Error::Format("{}: {}", op, std::strerror(err));
  return support::Error::Format("{} {}: {}", op, name, std::strerror(err));
}

#ifndef _WIN32
support::Error TimeoutError(std::string_view op, const std::string& name) {
  if (name.empty()) return support::Error::Timeout(fmt::format("{}: i/o timeout", op));
  return support::Error::Timeout(fmt::format("{} {}: i/o timeout", op, name));
}

Clock::time_point Deadline(std::chrono::nanoseconds wait) {
  const auto now = Clock::now();
  if (wait <= std::chrono::nanoseconds::zero()) return now;
  // Compared by subtraction, since adding a huge wait to now would overflow; the maximum time
  // point stands for no deadline.
  if (wait >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(wait);
}

// Waits until `fd` is ready for `events`. False once `deadline` has passed;
// a poll failure counts as ready, so that the read or write that follows
// reports it.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      // Rounded up: a poll that ends early would only come round again.
      const auto whole = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // A wait too long for poll's int is cut to INT_MAX, and the loop then works out what is
      // left.
      ms = whole > INT_MAX ? INT_MAX : static_cast<int>(whole);
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;
  }
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
#endif

}  // namespace

bool FdReader::ReadBy([[maybe_unused]] Clock::time_point deadline) {
#ifdef _WIN32
  return false;
#else
  deadline_ = deadline;
  return true;
#endif
}

support::Result<std::size_t> FdReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
#ifndef _WIN32
  std::optional<Clock::time_point> deadline;  // set at the first wait
  if (deadline_) {
    // Polls before the first read, so that even a blocking descriptor cannot hold the call past
    // the deadline.
    if (!WaitReady(fd_, POLLIN, *deadline_)) return support::Fail(TimeoutError("read", name_));
    // The usual wait counts from here, after the first poll: with ReadBy at 10 s, data ready at 3
    // s and a wait of 2 s, later waits end at 5 s.
    deadline = std::min(*deadline_, Deadline(wait_));
  }
#endif
  for (;;) {
#ifdef _WIN32
    const int n = ::_read(fd_, buf.data(), static_cast<unsigned>(buf.size()));
#else
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
#endif
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
#ifndef _WIN32
    if (WouldBlock(errno)) {
      // Fixed once per call, so repeated wakeups without data do not extend it.
      if (!deadline) deadline = Deadline(wait_);
      if (!WaitReady(fd_, POLLIN, *deadline)) return support::Fail(TimeoutError("read", name_));
      continue;
    }
#endif
    return support::Fail(OsError("read", name_, errno));
  }
}

support::Result<std::size_t> FdWriter::Write(std::span<const char> data) {
#ifndef _WIN32
  std::optional<Clock::time_point> deadline;  // set at the first wait
#endif
  std::size_t done = 0;
  while (done < data.size()) {
#ifdef _WIN32
    const int n = ::_write(fd_, data.data() + done, static_cast<unsigned>(data.size() - done));
#else
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
#ifndef _WIN32
      if (WouldBlock(errno)) {
        // One deadline covers the whole call; partial progress does not renew it.
        if (!deadline) deadline = Deadline(wait_);
        if (!WaitReady(fd_, POLLOUT, *deadline)) return support::Fail(TimeoutError("write", name_));
        continue;
      }
#endif
      return support::Fail(OsError("write", name_, errno));
    }
    // Without this, a write that takes nothing would leave `done` unchanged and could loop
    // forever.
    if (n == 0) return support::Fail(support::Error::New("short write"));
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace protocol
