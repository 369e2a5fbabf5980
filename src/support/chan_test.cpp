#include "support/chan.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/error.h"

namespace support {
namespace {

TEST(Error, NullMeansSuccessAndEqualityIsIdentity) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.message(), "");
  const Error a = Error::New("boom");
  const Error b = Error::New("boom");
  EXPECT_TRUE(a);
  EXPECT_EQ(a, a);
  EXPECT_NE(a, b);  // same text, different value
  const Error copy = a;
  EXPECT_EQ(copy, a);
  EXPECT_EQ(fmt::format("x: {}", a), "x: boom");
  EXPECT_TRUE(Error::Timeout("i/o timeout").timeout());
  EXPECT_FALSE(a.timeout());
}

TEST(Chan, UnbufferedSendWaitsForReceiver) {
  // Without a receiver an unbuffered send cannot complete: given a stop
  // signal that is already raised it withdraws its value and reports false,
  // where a buffered send with room succeeds at once.
  std::stop_source stopped;
  stopped.request_stop();
  Chan<int> unbuffered;
  EXPECT_FALSE(unbuffered.send(1, stopped.get_token()));
  EXPECT_EQ(unbuffered.try_recv(), std::nullopt);
  Chan<int> buffered(1);
  EXPECT_TRUE(buffered.send(1, stopped.get_token()));
  EXPECT_EQ(buffered.try_recv(), 1);

  // With a receiver: the send returns only after the value was taken. The
  // sender is well into its send, and has had ample time to come back from
  // one that did not wait, before the receiver takes; only then may the
  // flag it sets after the send be true.
  Chan<int> ch;
  std::atomic<bool> sending{false}, sent{false};
  std::jthread t([&] {
    sending = true;
    EXPECT_TRUE(ch.send(7));
    sent = true;
  });
  while (!sending.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(sent.load()) << "the send returned before anyone took the value";
  EXPECT_EQ(ch.recv(), 7);
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, StoppedSendWithdrawsItsValue) {
  Chan<int> ch;
  std::stop_source stop;
  std::jthread t([&] { EXPECT_FALSE(ch.send(1, stop.get_token())); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.request_stop();
  t.join();
  EXPECT_EQ(ch.try_recv(), std::nullopt);
}

TEST(Chan, CloseEndsReceiversAfterDraining) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.send(1));
  EXPECT_TRUE(ch.send(2));
  ch.close();
  EXPECT_FALSE(ch.send(3));
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Chan, ManySendersAllDelivered) {
  Chan<int> ch;
  constexpr int kSenders = 8, kEach = 200;
  std::vector<std::jthread> ts;
  for (int s = 0; s < kSenders; ++s)
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) ch.send(1);
    });
  int sum = 0;
  for (int i = 0; i < kSenders * kEach; ++i) sum += *ch.recv();
  EXPECT_EQ(sum, kSenders * kEach);
}

}  // namespace
}  // namespace support
