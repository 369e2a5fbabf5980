#pragma once
// Readers and writers over POSIX file descriptors (standard input/output).

#include <chrono>
#include <optional>
#include <string>

#include "protocol/stream.h"

namespace protocol {

// No bound on the wait for a non-blocking descriptor.
inline constexpr std::chrono::nanoseconds kWaitForever = std::chrono::nanoseconds::max();

// The agent may hand over descriptors set non-blocking. Where a read or
// write would then fail at once ("Resource temporarily unavailable"), these
// wait until the descriptor is ready, for at most `wait` per call, and fail
// with "OP NAME: i/o timeout" (a time-out error) past it. On Windows the
// descriptors are used as they are.
class FdReader final : public Reader {
 public:
  // `name` appears in error texts ("read /dev/stdin: ...").
  explicit FdReader(int fd, std::string name = {}, std::chrono::nanoseconds wait = kWaitForever)
      : fd_(fd), name_(std::move(name)), wait_(wait) {}
  support::Result<std::size_t> Read(std::span<char> buf) override;
  // POSIX: each Read first waits (poll) until the descriptor is readable or
  // the deadline has passed, blocking or not. Windows: false (standard input
  // there cannot be waited on with a bound).
  bool ReadBy(std::chrono::steady_clock::time_point deadline) override;

 private:
  int fd_;
  std::string name_;
  std::chrono::nanoseconds wait_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd, std::string name = {}, std::chrono::nanoseconds wait = kWaitForever)
      : fd_(fd), name_(std::move(name)), wait_(wait) {}
  // Loops until every byte is written: a pipe may take a large write in
  // parts. `wait` bounds all the waiting of one call together.
  support::Result<std::size_t> Write(std::span<const char> data) override;

 private:
  int fd_;
  std::string name_;
  std::chrono::nanoseconds wait_;
};

}  // namespace protocol
