#pragma once
// Readers and writers over POSIX file descriptors (standard input/output).

#include <string>

#include "protocol/stream.h"

namespace protocol {

class FdReader final : public Reader {
 public:
  // `name` appears in error texts ("read /dev/stdin: ...").
  explicit FdReader(int fd, std::string name = {}) : fd_(fd), name_(std::move(name)) {}
  support::Result<std::size_t> Read(std::span<char> buf) override;

 private:
  int fd_;
  std::string name_;
};

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd, std::string name = {}) : fd_(fd), name_(std::move(name)) {}
  // Loops until every byte is written: a pipe may take a large write in parts.
  support::Result<std::size_t> Write(std::span<const char> data) override;

 private:
  int fd_;
  std::string name_;
};

}  // namespace protocol
