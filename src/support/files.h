#pragma once
// File descriptors and whole-file reads, with OS failures in the
// "op path: reason" form.

#include <string>
#include <string_view>
#include <utility>

#include "support/error.h"

namespace support {

// Owns one open descriptor and closes it on destruction. A close that can
// lose data (after writing) should be done with Close() and its result
// checked; the destructor closes quietly.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      (void)Close();  // replacing a descriptor: nothing was asked of the old one
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { (void)Close(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes now: 0, or -1 with errno set. Later calls do nothing.
  int Close() noexcept;
  // Closes now; a failure becomes "close PATH: reason".
  Error Close(std::string_view path) noexcept;

 private:
  int fd_ = -1;
};

// What OpenRegularFile does with a symbolic link (on Windows, any reparse
// point) named by the path's last component.
enum class Links { kFollow, kRefuse };

// Opens `path` with open(2)'s `flags` (and `mode` when creating), and only
// if it is a regular file. Whatever else sits at the path (a FIFO, device,
// socket or directory; a link when `links` is kRefuse) is refused with
// "open PATH: not a regular file (KIND)" without ever waiting: a FIFO
// with no writer would otherwise block the open, or the first read, for
// good. Other failures read "open PATH: reason".
Result<UniqueFd> OpenRegularFile(const std::string& path, int flags, Links links, int mode = 0);

// The whole regular file (links followed), read in blocks. Failures read
// "open PATH: reason" (see OpenRegularFile) or "read PATH: reason"; a file
// longer than `limit` bytes fails with "read PATH: file is larger than
// LIMIT bytes" before more than the limit is held.
Result<std::string> ReadFile(const std::string& path, std::size_t limit);

}  // namespace support
