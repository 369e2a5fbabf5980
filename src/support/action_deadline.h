#pragma once
// The operator's bound on one request's action (the configuration's
// actionTimeout), counted from the moment the request was read. When it
// passes, whatever the action waits on gives up: bounded waits end at
// When(), and waits inside a client library that no deadline reaches are
// ended by the interrupts registered with OnExpiry. Without a bound
// nothing changes: every wait is as long as the peer takes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "support/error.h"

namespace support {

class ActionDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  // The time the reporting link has past the bound to take the outcome.
  static constexpr std::chrono::seconds kGrace{2};
  // The part of it a database server has to end a statement it was asked
  // to cancel, before the connection is given up.
  static constexpr std::chrono::seconds kCancelWait{1};

  // `bound` zero or less: no bound.
  explicit ActionDeadline(std::chrono::nanoseconds bound = {});
  ~ActionDeadline();
  ActionDeadline(const ActionDeadline&) = delete;
  ActionDeadline& operator=(const ActionDeadline&) = delete;

  // Starts the count; later calls change nothing.
  void Start();

  bool Bounded() const { return bound_.count() > 0; }
  // When the bound passes: Clock::time_point::max() without one, or before
  // the count started.
  Clock::time_point When() const;
  // When the grace after it ends (max as above).
  Clock::time_point WhenGraceEnds() const;
  bool Passed() const { return Clock::now() >= When(); }
  // The earlier of `t` and When().
  Clock::time_point Bound(Clock::time_point t) const { return std::min(t, When()); }
  // "timed out after 3s": the text every wait the bound ended gives.
  Error TimedOut() const;

  // Runs `interrupt` once, on the deadline's own thread, when the bound
  // passes (at once if it has) while the returned registration lives; its
  // destruction waits for an interrupt that is running. For waits inside a
  // client library that no deadline reaches.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), id_(o.id_) {}
    Registration& operator=(Registration&& o) noexcept {
      if (this != &o) {
        Reset();
        owner_ = std::exchange(o.owner_, nullptr);
        id_ = o.id_;
      }
      return *this;
    }
    ~Registration() { Reset(); }
    void Reset();

   private:
    friend class ActionDeadline;
    Registration(const ActionDeadline* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    const ActionDeadline* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnExpiry(std::function<void()> interrupt) const;

 private:
  void Run();
  void Fire(std::unique_lock<std::mutex>& lk);

  const std::chrono::nanoseconds bound_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point when_ = Clock::time_point::max();
  bool started_ = false;
  bool expired_ = false;
  bool stopping_ = false;
  mutable std::uint64_t next_ = 1;
  mutable std::map<std::uint64_t, std::function<void()>> interrupts_;
  std::uint64_t running_ = 0;  // the interrupt being run, or 0
  mutable std::condition_variable ran_;
  // Waits for the bound to pass and runs the interrupts; ended by the
  // destructor. Started only for a bound.
  std::thread timer_;
};

}  // namespace support
