/*
 * Exercises the deadline on the real steady clock with bounds of 10 and 100 ms. The cases cover no
 * bound at all, an interrupt fired by the timer thread, one registered too late, and a reset that
 * meets a running interrupt. Atomics carry results between the threads.
 */
#include "support/action_deadline.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace support {
namespace {

using namespace std::chrono_literals;
using Clock = ActionDeadline::Clock;

TEST(ActionDeadline, WithoutABoundNothingEnds) {
  ActionDeadline none;
  none.Start();
  EXPECT_FALSE(none.Bounded());
  EXPECT_EQ(none.When(), Clock::time_point::max());
  EXPECT_EQ(none.WhenGraceEnds(), Clock::time_point::max());
  EXPECT_FALSE(none.Passed());
  std::atomic<bool> ran{false};
  // Start returned early without a bound, so no thread exists and this entry just stays in the
  // map.
  auto r = none.OnExpiry([&] { ran = true; });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran);
}

TEST(ActionDeadline, CountsFromStartAndInterruptsOnItsOwnThread) {
  ActionDeadline d(100ms);
  EXPECT_EQ(d.When(), Clock::time_point::max()) << "not started";
  EXPECT_EQ(d.TimedOut().message(), "timed out after 100ms");
  const auto start = Clock::now();
  d.Start();
  EXPECT_GE(d.When(), start + 100ms);
  // Start reads the clock between `start` and this line, so the deadline lies between the two
  // readings plus 100 ms.
  EXPECT_LE(d.When(), Clock::now() + 100ms);
  EXPECT_EQ(d.WhenGraceEnds(), d.When() + ActionDeadline::kGrace);
  std::atomic<bool> ran{false}, dropped{false};
  std::atomic<std::thread::id> on{};
  // Must be held in a variable: dropping the registration would erase the interrupt.
  auto kept = d.OnExpiry([&] {
    on = std::this_thread::get_id();
    ran = true;
  });
  d.OnExpiry([&] { dropped = true; }).Reset();  // gone before the bound
  while (!ran && Clock::now() < start + 5s) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(d.Passed());
  EXPECT_GE(Clock::now(), start + 100ms);
  EXPECT_NE(on.load(), std::this_thread::get_id());
  EXPECT_FALSE(dropped);
  // Registered once the bound has passed: at once, here.
  bool late = false;
  // `ran` implies Fire has set expired_, so the call happens on this thread and a plain bool is
  // enough.
  auto after = d.OnExpiry([&] { late = true; });
  EXPECT_TRUE(late);
  EXPECT_EQ(d.Bound(Clock::time_point::max()), d.When());
}

// A registration's end waits for its interrupt, so that what the interrupt
// touches may go right after.
TEST(ActionDeadline, EndingARegistrationWaitsForItsRunningInterrupt) {
  ActionDeadline d(10ms);
  d.Start();
  std::atomic<bool> inside{false}, finished{false};
  // Should the 10 ms pass first, the interrupt may run inside this call, and the check below still
  // holds.
  auto r = d.OnExpiry([&] {
    inside = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  while (!inside) std::this_thread::sleep_for(1ms);
  r.Reset();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace support
