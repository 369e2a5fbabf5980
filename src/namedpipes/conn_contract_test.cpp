// The connection contract (conn_contract_test.h), for every pipe client.

#include "namedpipes/conn_contract_test.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace namedpipes::contract {
namespace {

using namespace std::chrono_literals;

TEST_P(ConnContract, CarriesBytesBothWaysAndNamesThePipe) {
  EXPECT_EQ(conn().LocalAddr().Network(), "pipe");
  EXPECT_EQ(conn().LocalAddr().String(), pipe().Path());
  EXPECT_EQ(conn().RemoteAddr().String(), pipe().Path());

  const std::string big(1 << 20, 'x');  // more than the pipe's buffer holds
  auto server = std::async(std::launch::async, [&] {
    std::string got;
    while (got.size() < big.size()) {
      const std::string chunk = pipe().PeerRead(65536);
      if (chunk.empty()) break;
      got += chunk;
    }
    pipe().PeerWrite("pong");
    return got;
  });
  auto w = conn().Write(big);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(*w, big.size());
  EXPECT_EQ(server.get(), big);
  char buf[8];
  auto r = conn().Read(buf);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(std::string(buf, *r), "pong");
}

TEST_P(ConnContract, ReadAfterThePeerClosedIsEndOfStream) {
  pipe().PeerWrite("ab");
  pipe().PeerClose();
  char buf[8];
  auto r = conn().Read(buf);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(std::string(buf, *r), "ab");
  for (int i = 0; i < 2; ++i) {
    r = conn().Read(buf);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, 0u);
  }
}

TEST_P(ConnContract, CloseTwiceSucceedsAndLaterOperationsFailAsClosed) {
  EXPECT_FALSE(conn().Close());
  EXPECT_FALSE(conn().Close());
  char buf[4];
  auto r = conn().Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrFileClosed));
  EXPECT_EQ(r.error().message(), "file has already been closed");
  auto w = conn().Write(std::string_view("a"));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(ErrFileClosed));
  // The server sees the client go away.
  EXPECT_EQ(pipe().PeerRead(4), "");
}

TEST_P(ConnContract, CloseEndsAWaitingRead) {
  auto reader = std::async(std::launch::async, [&] {
    char buf[4];
    return conn().Read(buf);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(conn().Close());
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrFileClosed));
}

TEST_P(ConnContract, PastDeadlineFailsWithoutReadingAndZeroClearsIt) {
  pipe().PeerWrite("x");
  ASSERT_FALSE(conn().SetReadDeadline(Clock::now() - 1s));
  char buf[8];
  auto r = conn().Read(buf);
  ASSERT_FALSE(r.has_value());
  pipe().ExpectTimeout(r.error());
  // Writes have their own deadline.
  ASSERT_TRUE(conn().Write(std::string_view("y")).has_value());
  EXPECT_EQ(pipe().PeerRead(8), "y");

  ASSERT_FALSE(conn().SetReadDeadline(Deadline{}));
  r = conn().Read(buf);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The byte was still there: the timed-out read never reached the pipe.
  EXPECT_EQ(std::string(buf, *r), "x");
}

TEST_P(ConnContract, DeadlineEndsAWaitingReadAndLaterDataStillArrives) {
  ASSERT_FALSE(conn().SetDeadline(Clock::now() + 150ms));
  char buf[8];
  const auto start = Clock::now();
  auto r = conn().Read(buf);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  pipe().ExpectTimeout(r.error());
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 2s);

  // The ended read is gone for good: it takes none of the next bytes.
  ASSERT_FALSE(conn().SetDeadline(Deadline{}));
  pipe().PeerWrite("late");
  r = conn().Read(buf);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(std::string(buf, *r), "late");
}

TEST_P(LiveDeadlineContract, DeadlineSetWhileAReadWaitsEndsIt) {
  // Taken before the setter starts its clock, so the bound below holds
  // however late this thread gets to the read.
  const auto start = Clock::now();
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(conn().SetReadDeadline(Clock::now() + 50ms));
  });
  char buf[4];
  auto r = conn().Read(buf);
  setter.join();
  ASSERT_FALSE(r.has_value());
  pipe().ExpectTimeout(r.error());
  EXPECT_GE(Clock::now() - start, 95ms);
  // Until the deadline is set again, reads fail at once.
  r = conn().Read(buf);
  ASSERT_FALSE(r.has_value());
  pipe().ExpectTimeout(r.error());
}

}  // namespace
}  // namespace namedpipes::contract
