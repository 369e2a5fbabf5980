#pragma once
// Readers and writers over file descriptors (standard input/output). The
// system's part of each is in posix/fdstream.cpp or windows/fdstream.cpp.

#include <chrono>
#include <memory>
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
  explicit FdReader(int fd, std::string name = {}, std::chrono::nanoseconds wait = kWaitForever);
  ~FdReader() override;
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;

  support::Result<std::size_t> Read(std::span<char> buf) override;
  // Each later Read first waits until there is something to read or the
  // deadline has passed, blocking descriptor or not. POSIX: poll. Windows,
  // by what the descriptor is: a pipe is peeked at (at once, then at
  // intervals growing from 50 µs to 4 ms); a disk file never makes a read
  // wait; anything else (a console, a character device, a pipe that cannot
  // be peeked, such as a Unix pipe under Wine) is read by a thread of this
  // reader, whose result a Read waits for within the deadline. After a
  // time-out that thread may still be blocked on the stream: a later Read
  // takes what it reads, and the destructor waits for it.
  support::Error ReadBy(std::chrono::steady_clock::time_point deadline) override;

 private:
  // What the system keeps for bounded reads (Windows: the kind of handle,
  // the pause timer and the reading thread); POSIX keeps nothing.
  struct Bounded;

  int fd_;
  std::string name_;
  std::chrono::nanoseconds wait_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::unique_ptr<Bounded> bounded_;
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
