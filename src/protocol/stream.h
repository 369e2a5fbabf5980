#pragma once
// Byte streams the protocol reads requests/responses from and writes them to:
// standard input/output for the agent exchange, a local pipe connection for
// the decipher exchange.

#include <chrono>
#include <cstddef>
#include <span>

#include "support/error.h"

namespace protocol {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. 0 bytes (with no error) means end of stream.
  virtual support::Result<std::size_t> Read(std::span<char> buf) = 0;
  // Bounds the waiting of every later Read by `deadline` (time_point::max():
  // no bound): a Read still without data then fails with a time-out error.
  // Every reader keeps it, so that a reader can be read on the caller's own
  // thread under a time limit; it fails only when the bound cannot be set.
  virtual support::Error ReadBy(std::chrono::steady_clock::time_point deadline) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails; returns the number of bytes written.
  virtual support::Result<std::size_t> Write(std::span<const char> data) = 0;
};

}  // namespace protocol
