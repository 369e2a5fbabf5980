/*
 * Lets one timer thread sleep until the deadline and then run the registered interrupts one after
 * another. Start fixes the deadline and launches the thread, OnExpiry adds to the map, and Reset
 * takes an entry out again. One mutex guards the deadline, the flags and the map, but is released
 * while an interrupt runs.
 */
#include "support/action_deadline.h"

#include "support/gotext.h"

namespace support {

ActionDeadline::ActionDeadline(std::chrono::nanoseconds bound) : bound_(bound) {}

ActionDeadline::~ActionDeadline() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Joined with mu_ released, because Run must take it again to see stopping_.
  if (timer_.joinable()) timer_.join();
}

void ActionDeadline::Start() {
  std::lock_guard lk(mu_);
  if (started_ || !Bounded()) return;
  started_ = true;
  const auto now = Clock::now();
  // A bound beyond the clock's range is none.
  when_ = bound_ < Clock::time_point::max() - now ? now + std::chrono::duration_cast<Clock::duration>(bound_)
                                                   : Clock::time_point::max();
  try {
    timer_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // No thread to spare: the bounded waits still end at When(); the
    // interrupts run when they are registered past it.
  }
}

ActionDeadline::Clock::time_point ActionDeadline::When() const {
  std::lock_guard lk(mu_);
  return when_;
}

ActionDeadline::Clock::time_point ActionDeadline::WhenGraceEnds() const {
  const auto when = When();
  // Adding the grace to max() would overflow.
  return when == Clock::time_point::max() ? when : when + kGrace;
}

Error ActionDeadline::TimedOut() const { return Error::Format("timed out after {}", DurationString(bound_)); }

ActionDeadline::Registration ActionDeadline::OnExpiry(std::function<void()> interrupt) const {
  std::unique_lock lk(mu_);
  // Without a timer thread nobody sets expired_, so the clock decides. With one, a late entry
  // still reaches Fire's loop.
  if (expired_ || (started_ && Clock::now() >= when_ && !timer_.joinable())) {
    lk.unlock();
    interrupt();
    return {};
  }
  const std::uint64_t id = next_++;
  interrupts_.emplace(id, std::move(interrupt));
  return Registration(this, id);
}

void ActionDeadline::Registration::Reset() {
  if (!owner_) return;
  std::unique_lock lk(owner_->mu_);
  owner_->interrupts_.erase(id_);
  // Ids start at 1, so an idle running_ of 0 never matches. An interrupt must not reset its own
  // registration: this wait would not end.
  owner_->ran_.wait(lk, [&] { return owner_->running_ != id_; });
  owner_ = nullptr;
}

void ActionDeadline::Run() {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, when_, [&] { return stopping_; });
  if (stopping_) return;
  Fire(lk);
  // Interrupts registered later run as they come, until the end.
  cv_.wait(lk, [&] { return stopping_; });
}

void ActionDeadline::Fire(std::unique_lock<std::mutex>& lk) {
  expired_ = true;
  while (!interrupts_.empty()) {
    auto it = interrupts_.begin();
    running_ = it->first;
    auto interrupt = std::move(it->second);
    // Taken out before unlocking, since Reset and OnExpiry may change the map meanwhile.
    interrupts_.erase(it);
    lk.unlock();
    interrupt();
    lk.lock();
    running_ = 0;
    ran_.notify_all();
  }
}

}  // namespace support
