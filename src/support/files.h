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

// The whole file, read in blocks. Failures read "open PATH: reason" or
// "read PATH: reason"; a file longer than `limit` bytes (or endless, as a
// device can be) fails with "read PATH: file is larger than LIMIT bytes"
// before more than the limit is held.
Result<std::string> ReadFile(const std::string& path, std::size_t limit);

}  // namespace support
