// Descriptor streams on POSIX: every wait is a poll of the descriptor.

#include "protocol/fdstream.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

#include "protocol/fd_errors.h"

namespace protocol {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point Deadline(std::chrono::nanoseconds wait) {
  const auto now = Clock::now();
  if (wait <= std::chrono::nanoseconds::zero()) return now;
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
      ms = whole > INT_MAX ? INT_MAX : static_cast<int>(whole);
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;
  }
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

// poll needs nothing kept between reads.
struct FdReader::Bounded {};

FdReader::FdReader(int fd, std::string name, std::chrono::nanoseconds wait)
    : fd_(fd), name_(std::move(name)), wait_(wait) {}
FdReader::~FdReader() = default;

support::Error FdReader::ReadBy(Clock::time_point deadline) {
  deadline_ = deadline;
  return {};
}

support::Result<std::size_t> FdReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  std::optional<Clock::time_point> deadline;  // set at the first wait
  if (deadline_) {
    if (!WaitReady(fd_, POLLIN, *deadline_)) return support::Fail(FdTimeoutError("read", name_));
    deadline = std::min(*deadline_, Deadline(wait_));
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (WouldBlock(errno)) {
      if (!deadline) deadline = Deadline(wait_);
      if (!WaitReady(fd_, POLLIN, *deadline)) return support::Fail(FdTimeoutError("read", name_));
      continue;
    }
    return support::Fail(FdError("read", name_, errno));
  }
}

support::Result<std::size_t> FdWriter::Write(std::span<const char> data) {
  std::optional<Clock::time_point> deadline;  // set at the first wait
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (WouldBlock(errno)) {
        if (!deadline) deadline = Deadline(wait_);
        if (!WaitReady(fd_, POLLOUT, *deadline)) return support::Fail(FdTimeoutError("write", name_));
        continue;
      }
      return support::Fail(FdError("write", name_, errno));
    }
    if (n == 0) return support::Fail(support::Error::New("short write"));
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace protocol
