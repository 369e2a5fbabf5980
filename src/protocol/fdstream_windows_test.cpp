// The bounded read of standard input as Windows hands it over: an
// anonymous pipe (peeked at), a stream that cannot be peeked (a socket here,
// like a Unix pipe under Wine: read by the reader's thread) and a disk file.

#include "protocol/fdstream.h"

#include <winsock2.h>  // before windows.h
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace protocol {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The read end as a C runtime descriptor, and the writer's end.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual int fd() const = 0;
  virtual void Write(std::string_view data) = 0;
  virtual void CloseWriter() = 0;
};

class AnonymousPipe final : public Stream {
 public:
  AnonymousPipe() {
    HANDLE r = nullptr;
    EXPECT_TRUE(::CreatePipe(&r, &w_, nullptr, 0));
    fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(r), _O_RDONLY | _O_BINARY);
  }
  ~AnonymousPipe() override {
    CloseWriter();
    ::_close(fd_);
  }
  int fd() const override { return fd_; }
  void Write(std::string_view data) override {
    DWORD n = 0;
    EXPECT_TRUE(::WriteFile(w_, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
    EXPECT_EQ(n, data.size());
  }
  void CloseWriter() override {
    if (w_) ::CloseHandle(w_);
    w_ = nullptr;
  }

 private:
  HANDLE w_ = nullptr;
  int fd_ = -1;
};

// A loopback TCP connection, with sockets made for plain (not overlapped)
// reads, as a C runtime descriptor reads them.
class Socket final : public Stream {
 public:
  Socket() {
    WSADATA data;
    EXPECT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET listener = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    w_ = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    EXPECT_EQ(::connect(w_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    SOCKET r = ::accept(listener, nullptr, nullptr);
    ::closesocket(listener);
    fd_ = ::_open_osfhandle(static_cast<intptr_t>(r), _O_RDONLY | _O_BINARY);
  }
  ~Socket() override {
    CloseWriter();
    ::_close(fd_);
    ::WSACleanup();
  }
  int fd() const override { return fd_; }
  void Write(std::string_view data) override {
    EXPECT_EQ(::send(w_, data.data(), static_cast<int>(data.size()), 0), static_cast<int>(data.size()));
  }
  void CloseWriter() override {
    if (w_ != INVALID_SOCKET) ::closesocket(w_);
    w_ = INVALID_SOCKET;
  }

 private:
  SOCKET w_ = INVALID_SOCKET;
  int fd_ = -1;
};

std::string ReadText(FdReader& r) {
  char buf[16];
  auto got = r.Read(buf);
  if (!got) return "error: " + got.error().message();
  return std::string(buf, *got);
}

// As on Linux (fdstream_test.cpp): data already there or coming within the
// wait is read, a wait that passes with nothing is a time-out, and the
// writer's close is the end of the stream, not a time-out.
TEST(FdReaderWindows, ReadByBoundsEveryReadOfAPipeOrAStreamThatCannotBePeeked) {
  const struct {
    const char* name;
    std::unique_ptr<Stream> (*make)();
  } streams[] = {
      {"anonymous pipe", [] { return std::unique_ptr<Stream>(std::make_unique<AnonymousPipe>()); }},
      {"socket", [] { return std::unique_ptr<Stream>(std::make_unique<Socket>()); }},
  };
  for (const auto& s : streams) {
    SCOPED_TRACE(s.name);
    auto stream = s.make();
    FdReader r(stream->fd(), "/dev/stdin");

    stream->Write("now");
    ASSERT_FALSE(r.ReadBy(Clock::now() + 10s));
    EXPECT_EQ(ReadText(r), "now");

    std::thread late([&] {
      std::this_thread::sleep_for(200ms);
      stream->Write("late");
    });
    EXPECT_EQ(ReadText(r), "late");
    late.join();

    const auto deadline = Clock::now() + 150ms;
    ASSERT_FALSE(r.ReadBy(deadline));
    char buf[16];
    auto got = r.Read(buf);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "read /dev/stdin: i/o timeout");
    EXPECT_TRUE(got.error().timeout());
    EXPECT_GE(Clock::now(), deadline);

    // What comes after a time-out is still read, once, in order.
    ASSERT_FALSE(r.ReadBy(Clock::now() + 10s));
    stream->Write("after");
    EXPECT_EQ(ReadText(r), "after");

    std::thread closer([&] {
      std::this_thread::sleep_for(100ms);
      stream->CloseWriter();
    });
    got = r.Read(buf);
    closer.join();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, 0u);
  }
}

// A reader destroyed while its thread's read still waits (after a
// time-out) waits for that read: it ends with the stream's end.
TEST(FdReaderWindows, AReaderWaitsForItsThreadsReadBeforeItGoes) {
  Socket stream;
  auto r = std::make_unique<FdReader>(stream.fd(), "/dev/stdin");
  ASSERT_FALSE(r->ReadBy(Clock::now() + 50ms));
  char buf[16];
  auto got = r->Read(buf);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().timeout());
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    stream.CloseWriter();
  });
  const auto start = Clock::now();
  r.reset();
  EXPECT_GE(Clock::now() - start, 50ms);
  closer.join();
}

// A disk file never makes a read wait, not even at its end; past the
// deadline its reads fail as any other's.
TEST(FdReaderWindows, ADiskFileNeverMakesAReadWait) {
  char dir[MAX_PATH];
  char path[MAX_PATH];
  ASSERT_NE(::GetTempPathA(MAX_PATH, dir), 0u);
  ASSERT_NE(::GetTempFileNameA(dir, "twr", 0, path), 0u);
  {
    HANDLE h = ::CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(h, "request", 7, &n, nullptr));
    ::CloseHandle(h);
  }
  const int fd = ::_open(path, _O_RDONLY | _O_BINARY);
  ASSERT_GE(fd, 0);
  {
    FdReader r(fd, "/dev/stdin");
    ASSERT_FALSE(r.ReadBy(Clock::now() + 10s));
    const auto start = Clock::now();
    EXPECT_EQ(ReadText(r), "request");
    EXPECT_EQ(ReadText(r), "");
    EXPECT_LT(Clock::now() - start, 1s);
    ASSERT_FALSE(r.ReadBy(Clock::now() - 1ms));
    EXPECT_EQ(ReadText(r), "error: read /dev/stdin: i/o timeout");
  }
  ::_close(fd);
  ::DeleteFileA(path);
}

}  // namespace
}  // namespace protocol
