#include "protocol/fdstream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace
}  // namespace protocol
