#pragma once
// Go-style hand-off queue. With capacity 0 (the default) a send returns only
// once a receiver has taken the value; a send given a stop token gives up
// when the token is stopped first (Go's select over the queue and a done
// signal). Receiving from a closed, drained queue reports the end.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace support {

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Hands `v` over. Returns false when the queue is closed or `st` was
  // stopped before a receiver took the value (the value is then dropped).
  bool send(T v, std::stop_token st = {}) {
    std::unique_lock lk(m_);
    const std::size_t room = cap_ == 0 ? 1 : cap_;
    if (!cv_.wait(lk, st, [&] { return closed_ || q_.size() < room; })) return false;
    if (closed_) return false;
    q_.push_back(std::move(v));
    const std::uint64_t ticket = ++pushed_;
    cv_.notify_all();
    if (cap_ > 0) return true;
    if (cv_.wait(lk, st, [&] { return taken_ >= ticket; })) return true;
    // Stopped while waiting: withdraw the value unless it was taken meanwhile.
    if (taken_ >= ticket) return true;
    q_.pop_front();
    --pushed_;
    cv_.notify_all();
    return false;
  }

  // Next value, or nothing once the queue is closed and empty (or `st` stopped).
  std::optional<T> recv(std::stop_token st = {}) {
    std::unique_lock lk(m_);
    if (!cv_.wait(lk, st, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    ++taken_;
    cv_.notify_all();
    return v;
  }

  // Non-blocking receive: a value only when one is waiting.
  std::optional<T> try_recv() {
    std::lock_guard lk(m_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    ++taken_;
    cv_.notify_all();
    return v;
  }

  void close() {
    std::lock_guard lk(m_);
    closed_ = true;
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
  std::size_t cap_;
  std::uint64_t pushed_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

// The send side of a hand-off queue, type-erased so that a producer does not
// need to know whether the queue is a plain Chan or the inbox of a task that
// waits on several sources at once.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::function<bool(T, std::stop_token)> f) : f_(std::move(f)) {}
  static Sender Of(Chan<T>& ch) {
    return Sender([&ch](T v, std::stop_token st) { return ch.send(std::move(v), st); });
  }
  // Same contract as Chan::send.
  bool send(T v, std::stop_token st = {}) const { return f_ && f_(std::move(v), st); }
  explicit operator bool() const { return static_cast<bool>(f_); }

 private:
  std::function<bool(T, std::stop_token)> f_;
};

}  // namespace support
