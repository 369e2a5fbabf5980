#pragma once
// In-memory streams for tests of code that reads and writes messages.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/stream.h"

namespace testkit {

// Serves fixed bytes, at most `step` per Read (0 = as much as asked), then
// end of stream, or `failAtEnd` when that is set.
class StringReader final : public protocol::Reader {
 public:
  explicit StringReader(std::string data, std::size_t step = 0, support::Error failAtEnd = {})
      : data_(std::move(data)), step_(step), fail_(std::move(failAtEnd)) {}
  support::Result<std::size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) {
      if (fail_) return support::Fail(fail_);
      return 0;
    }
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    if (step_ > 0) n = std::min(n, step_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    ++reads_;
    return n;
  }
  // Reads from memory never wait.
  support::Error ReadBy(std::chrono::steady_clock::time_point) override { return {}; }
  int reads() const { return reads_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t step_;
  support::Error fail_;
  int reads_ = 0;
};

// Blocks every Read until Release(), or past the deadline of ReadBy fails
// with a time-out; once released serves `data` and ends (or fails with
// `err`). Stands in for standard input that the peer has not written yet.
class GateReader final : public protocol::Reader {
 public:
  support::Result<std::size_t> Read(std::span<char> buf) override {
    std::unique_lock lk(m_);
    const auto open = [&] { return released_; };
    if (deadline_ == std::chrono::steady_clock::time_point::max()) {
      cv_.wait(lk, open);
    } else if (!cv_.wait_until(lk, deadline_, open)) {
      return support::Fail(support::Error::Timeout("read gate: i/o timeout"));
    }
    if (pos_ < data_.size()) {
      const std::size_t n = std::min(buf.size(), data_.size() - pos_);
      std::copy_n(data_.data() + pos_, n, buf.data());
      pos_ += n;
      return n;
    }
    if (err_) return support::Fail(err_);
    return 0;
  }
  support::Error ReadBy(std::chrono::steady_clock::time_point deadline) override {
    std::lock_guard lk(m_);
    deadline_ = deadline;
    return {};
  }
  void Release(std::string data = {}, support::Error err = {}) {
    std::lock_guard lk(m_);
    data_ = std::move(data);
    err_ = std::move(err);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::string data_;
  std::size_t pos_ = 0;
  support::Error err_;
};

// Records every Write call separately; fails every call when `fail` is set.
class RecordingWriter final : public protocol::Writer {
 public:
  explicit RecordingWriter(support::Error fail = {}) : fail_(std::move(fail)) {}
  support::Result<std::size_t> Write(std::span<const char> data) override {
    std::lock_guard lk(m_);
    ++calls_;
    if (fail_) return support::Fail(fail_);
    writes_.emplace_back(data.data(), data.size());
    return data.size();
  }
  // Everything written, joined.
  std::string Text() const {
    std::lock_guard lk(m_);
    std::string s;
    for (const auto& w : writes_) s += w;
    return s;
  }
  std::vector<std::string> Writes() const {
    std::lock_guard lk(m_);
    return writes_;
  }
  int Calls() const {
    std::lock_guard lk(m_);
    return calls_;
  }

 private:
  mutable std::mutex m_;
  support::Error fail_;
  std::vector<std::string> writes_;
  int calls_ = 0;
};

}  // namespace testkit
