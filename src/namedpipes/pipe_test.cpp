#include "namedpipes/pipe.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/spawn.h"

namespace namedpipes {
namespace {

using namespace std::chrono_literals;

std::string UniqueName() {
  static std::atomic<int> n{0};
  return fmt::format("tw-pipe-test-{}-{}", ::getpid(), n++);
}

std::string PipePath(const std::string& name) { return R"(\\.\pipe\)" + name; }

// A server end at /tmp/NAME, optionally not listening.
class Server {
 public:
  explicit Server(int backlog = 16, bool listening = true) : name_(UniqueName()) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = "/tmp/" + name_;
    std::strcpy(a.sun_path, p.c_str());
    ::unlink(p.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    if (listening) {
      EXPECT_EQ(::listen(fd_, backlog), 0);
    }
  }
  ~Server() {
    ::close(fd_);
    ::unlink(("/tmp/" + name_).c_str());
  }
  std::string pipe() const { return PipePath(name_); }
  int Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  std::string name_;
  int fd_;
};

// A dialled connection together with the server's end of it.
struct Pair {
  std::unique_ptr<Conn> conn;
  int peer = -1;
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
};

void Connect(Server& s, Pair& p) {
  auto c = GetPipeClient().DialPipe(s.pipe(), 2s);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  p.conn = std::move(*c);
  p.peer = s.Accept();
}

TEST(SocketPath, MapsNameIntoTmpAndRefusesEverythingElse) {
  EXPECT_EQ(SocketPath(R"(\\.\pipe\decipher-service-channel)").value(),
            "/tmp/decipher-service-channel");
  const std::string refused[] = {
      "",
      R"(\\.\pipe\)",
      R"(\\.\pipe\a/b)",
      R"(\\.\pipe\..)",
      R"(\\.\pipe\.)",
      std::string(R"(\\.\pipe\a)") + '\0' + "b",
      "/tmp/x",
      R"(\\server\pipe\x)",
      R"(\\.\pipe\)" + std::string(200, 'n'),
  };
  for (const auto& p : refused) {
    auto r = SocketPath(p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_TRUE(r.error().message().starts_with("invalid pipe path ")) << r.error().message();
    auto d = GetPipeClient().DialPipe(p, 100ms);
    ASSERT_FALSE(d.has_value()) << p;
    EXPECT_EQ(d.error().message(), r.error().message());
  }
}

TEST(DialPipe, MissingPipeFailsAtOnceWithPathError) {
  std::string pipe = PipePath(UniqueName());
  auto start = Clock::now();
  auto r = GetPipeClient().DialPipe(pipe, 5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + pipe + ": No such file or directory");
  EXPECT_FALSE(r.error().timeout());
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(DialPipe, SocketWithoutListenerFailsAtOnce) {
  Server s(0, /*listening=*/false);
  auto start = Clock::now();
  auto r = GetPipeClient().DialPipe(s.pipe(), std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + s.pipe() + ": Connection refused");
  EXPECT_LT(Clock::now() - start, 1s);
}

// Fills the listener's backlog so that the next connect would block.
std::vector<int> FillBacklog(const Server& s) {
  std::vector<int> fds;
  auto path = SocketPath(s.pipe()).value();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      ::close(fd);
      return fds;
    }
    fds.push_back(fd);
  }
  ADD_FAILURE() << "backlog never filled";
  return fds;
}

TEST(DialPipe, BusyPipeRetriesUntilTheDeadline) {
  Server s(0);
  auto held = FillBacklog(s);
  auto start = Clock::now();
  auto r = GetPipeClient().DialPipe(s.pipe(), 300ms);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrTimeout);
  EXPECT_EQ(r.error().message(), "i/o timeout");
  EXPECT_TRUE(r.error().timeout());
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1500ms);
  for (int fd : held) ::close(fd);
}

TEST(DialPipe, BusyPipeThatFreesUpIsDialled) {
  Server s(0);
  auto held = FillBacklog(s);
  std::thread freer([&] {
    std::this_thread::sleep_for(100ms);
    ::close(s.Accept());
  });
  auto r = GetPipeClient().DialPipe(s.pipe(), std::nullopt);
  freer.join();
  EXPECT_TRUE(r.has_value()) << r.error().message();
  for (int fd : held) ::close(fd);
}

TEST(Conn, CarriesBytesBothWaysAndNamesThePipe) {
  Server s;
  Pair p;
  ASSERT_NO_FATAL_FAILURE(Connect(s, p));
  ASSERT_TRUE(p.conn);
  EXPECT_EQ(p.conn->LocalAddr().Network(), "pipe");
  EXPECT_EQ(p.conn->RemoteAddr().String(), s.pipe());

  std::string big(1 << 20, 'x');  // more than the socket buffer holds
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    while (got.size() < big.size()) {
      ssize_t n = ::read(p.peer, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(::write(p.peer, "pong", 4), 4);
  });
  auto w = p.conn->Write(big);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(*w, big.size());
  reader.join();
  EXPECT_EQ(got, big);
  char buf[8];
  auto r = p.conn->Read(buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string(buf, *r), "pong");
}

TEST(Conn, ReadAfterPeerCloseIsEndOfStream) {
  Server s;
  Pair p;
  ASSERT_NO_FATAL_FAILURE(Connect(s, p));
  ASSERT_EQ(::write(p.peer, "ab", 2), 2);
  ::close(std::exchange(p.peer, -1));
  char buf[8];
  auto r = p.conn->Read(buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 2u);
  for (int i = 0; i < 2; ++i) {
    r = p.conn->Read(buf);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, 0u);
  }
}

TEST(Conn, PastDeadlineFailsWithoutReadingAndZeroClearsIt) {
  Server s;
  Pair p;
  ASSERT_NO_FATAL_FAILURE(Connect(s, p));
  ASSERT_EQ(::write(p.peer, "x", 1), 1);
  ASSERT_FALSE(p.conn->SetReadDeadline(Clock::now() - 1s));
  char buf[8];
  auto r = p.conn->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrTimeout);
  // Writes have their own deadline.
  EXPECT_TRUE(p.conn->Write(std::string_view("y")).has_value());

  ASSERT_FALSE(p.conn->SetReadDeadline(Deadline{}));
  r = p.conn->Read(buf);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The byte was still there: the timed-out read never reached the socket.
  EXPECT_EQ(std::string(buf, *r), "x");
}

TEST(Conn, DeadlineEndsAWaitingReadAndAWaitingWrite) {
  Server s;
  Pair p;
  ASSERT_NO_FATAL_FAILURE(Connect(s, p));
  char buf[8];
  std::atomic<bool> done{false};
  // Taken before the setter starts its clock, so the bound below holds
  // however late this thread gets to the read.
  auto start = Clock::now();
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    // Set while the read is already waiting.
    EXPECT_FALSE(p.conn->SetReadDeadline(Clock::now() + 50ms));
  });
  auto r = p.conn->Read(buf);
  setter.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrTimeout);
  EXPECT_GE(Clock::now() - start, 95ms);

  ASSERT_FALSE(p.conn->SetDeadline(Clock::now() + 100ms));
  std::string big(8 << 20, 'z');  // the peer never reads: the write must wait
  auto w = p.conn->Write(big);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), ErrTimeout);
}

TEST(Conn, CloseTwiceAndOperationsAfterClose) {
  Server s;
  Pair p;
  ASSERT_NO_FATAL_FAILURE(Connect(s, p));
  EXPECT_FALSE(p.conn->Close());
  EXPECT_FALSE(p.conn->Close());
  char buf[4];
  auto r = p.conn->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrFileClosed);
  EXPECT_EQ(r.error().message(), "file has already been closed");
  auto w = p.conn->Write(std::string_view("a"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), ErrFileClosed);
  EXPECT_EQ(p.conn->SetDeadline(Clock::now()), ErrFileClosed);
}

TEST(Conn, CloseEndsABlockedRead) {
  Server s;
  Pair p;
  ASSERT_NO_FATAL_FAILURE(Connect(s, p));
  support::Result<std::size_t> r = 0;
  std::thread reader([&] {
    char buf[4];
    r = p.conn->Read(buf);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(p.conn->Close());
  reader.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrFileClosed);
}

TEST(DialPipe, RefusesAServerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  passwd* nobody = ::getpwnam("nobody");
  uid_t uid = nobody ? nobody->pw_uid : 65534;
  std::string name = UniqueName();
  std::string path = "/tmp/" + name;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  auto child = support::testing::Fork([&] {
    ::close(ready[0]);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 2;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) return 3;
    (void)!::write(ready[1], "r", 1);
    int c = ::accept(fd, nullptr, nullptr);
    char b;
    (void)!::read(c, &b, 1);  // until the client hangs up
    ::unlink(path.c_str());
    return 0;
  });
  ASSERT_TRUE(child.has_value()) << child.error().message();
  ::close(ready[1]);
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1) << "server as uid " << uid << " did not start";
  ::close(ready[0]);
  auto r = GetPipeClient().DialPipe(PipePath(name), 2s);
  (void)support::testing::Wait(*child);  // the refusal below is what counts
  ::unlink(path.c_str());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            fmt::format("open {}: pipe server runs as uid {}, which is neither root nor this "
                        "process's user",
                        PipePath(name), uid));
}

}  // namespace
}  // namespace namedpipes
