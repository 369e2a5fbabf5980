#include "protocol/fdstream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace protocol {
namespace {

TEST(FdStreams, LargeWriteThroughAPipeArrivesWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Far beyond the pipe's capacity: the writer must loop over partial writes.
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);

  std::thread writer([&] {
    FdWriter w(fds[1], "/dev/stdout");
    auto n = w.Write(data);
    EXPECT_EQ(n.value_or(0), data.size());
    ::close(fds[1]);
  });
  FdReader r(fds[0], "/dev/stdin");
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = r.Read(buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(got, data);
}

TEST(FdStreams, ErrorsNameTheStream) {
  char buf[8];
  auto r = FdReader(-1, "/dev/stdin").Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read /dev/stdin: Bad file descriptor");
  auto w = FdWriter(-1, "/dev/stdout").Write(std::string_view("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "write /dev/stdout: Bad file descriptor");
}

// A deadline bounds the reads of a blocking descriptor too: data already
// there or coming in time is read, and once the deadline has passed a read
// fails as a time-out instead of blocking.
TEST(FdStreams, ReadByBoundsEveryReadOfABlockingDescriptor) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdReader r(fds[0], "/dev/stdin");
  ASSERT_FALSE(r.ReadBy(Clock::now() + 10s));
  char buf[16];

  ASSERT_EQ(::write(fds[1], "now", 3), 3);
  auto got = r.Read(buf);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::string(buf, *got), "now");

  std::thread late([&] {
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(::write(fds[1], "late", 4), 4);
  });
  got = r.Read(buf);
  late.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::string(buf, *got), "late");

  const auto deadline = Clock::now() + 150ms;
  ASSERT_FALSE(r.ReadBy(deadline));
  got = r.Read(buf);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read /dev/stdin: i/o timeout");
  EXPECT_TRUE(got.error().timeout());
  EXPECT_GE(Clock::now(), deadline);

  // The end of the stream is still an end, not a time-out.
  ASSERT_FALSE(r.ReadBy(Clock::now() + 10s));
  ::close(fds[1]);
  got = r.Read(buf);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 0u);
  ::close(fds[0]);
}

// Descriptors the caller set non-blocking: a read waits for data that comes
// late and a write for room that is made late, each within its bound, and
// past it fails as a time-out instead of at once.
TEST(FdStreams, NonBlockingDescriptorsWaitWithinTheirBound) {
  using namespace std::chrono_literals;
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::fcntl(in[0], F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(::fcntl(out[1], F_SETFL, O_NONBLOCK), 0);

  std::thread late([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(::write(in[1], "late", 4), 4);
  });
  char buf[16];
  auto got = FdReader(in[0], "/dev/stdin", 10s).Read(buf);
  late.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::string(buf, *got), "late");

  auto start = std::chrono::steady_clock::now();
  got = FdReader(in[0], "/dev/stdin", 100ms).Read(buf);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read /dev/stdin: i/o timeout");
  EXPECT_TRUE(got.error().timeout());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // A full pipe, drained only later: the write still delivers every byte.
  std::string filler;
  for (char chunk[4096] = {}; ::write(out[1], chunk, sizeof chunk) > 0;) filler.append(sizeof chunk, '\0');
  const std::string answer(100000, 'a');
  std::string drained;
  std::thread reader([&] {
    std::this_thread::sleep_for(300ms);
    char b[65536];
    for (ssize_t n; drained.size() < filler.size() + answer.size() && (n = ::read(out[0], b, sizeof b)) > 0;) {
      drained.append(b, static_cast<std::size_t>(n));
    }
  });
  auto wrote = FdWriter(out[1], "/dev/stdout", 10s).Write(answer);
  if (!wrote) ::close(out[1]);  // the reader then stops at the end
  reader.join();
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_EQ(*wrote, answer.size());
  EXPECT_EQ(drained, filler + answer);

  while (::write(out[1], buf, sizeof buf) > 0) {
  }
  start = std::chrono::steady_clock::now();
  wrote = FdWriter(out[1], "/dev/stdout", 100ms).Write(answer);
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().message(), "write /dev/stdout: i/o timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
}

}  // namespace
}  // namespace protocol
