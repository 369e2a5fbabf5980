#include "namedpipes/pipe.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "namedpipes/conn_contract_test.h"
#include "tests/support/spawn.h"

namespace namedpipes {
namespace {

using namespace std::chrono_literals;
using contract::ConnContract;
using contract::LiveDeadlineContract;

// The pid keeps parallel test processes apart and the counter keeps servers within one process
// apart: pid 812 gets tw-pipe-test-812-0, then tw-pipe-test-812-1.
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
    // A socket file left under the same name would make bind fail with EADDRINUSE, hence the
    // unlink before it.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    // Bound but not listening, the path exists and a connect gets ECONNREFUSED rather than ENOENT.
    if (listening) {
      EXPECT_EQ(::listen(fd_, backlog), 0);
    }
  }
  ~Server() {
    ::close(fd_);
    ::unlink(("/tmp/" + name_).c_str());
  }
  std::string pipe() const { return PipePath(name_); }
  // The caller owns the descriptor; a failure is -1 with errno set.
  int Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  std::string name_;
  int fd_;
};

TEST(SocketPath, MapsNameIntoTmpAndRefusesEverythingElse) {
  EXPECT_EQ(SocketPath(R"(\\.\pipe\decipher-service-channel)").value(),
            "/tmp/decipher-service-channel");
  // The NUL is appended as a char because a plain literal would end there when converted to a
  // string. The last entry maps to 5 + 200 = 205 bytes, too long for sun_path.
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
    // The dial must refuse with the same text, since it runs SocketPath before it creates a
    // socket.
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
  // Far below the 5 s limit, so a missing pipe that was retried like a busy one would be noticed.
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(DialPipe, SocketWithoutListenerFailsAtOnce) {
  Server s(0, /*listening=*/false);
  auto start = Clock::now();
  // Without a timeout, treating a refused connect as busy would retry for ever.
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
  // Non-blocking connects queue up unaccepted until one reports EAGAIN, the same error DialPipe
  // takes as busy. The cap of 64 keeps the loop finite, and the caller must close the descriptors
  // returned.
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
  EXPECT_TRUE(r.error().Is(ErrTimeout));
  EXPECT_EQ(r.error().message(), "i/o timeout");
  EXPECT_TRUE(r.error().timeout());
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1500ms);
  for (int fd : held) ::close(fd);
}

TEST(DialPipe, BusyPipeThatFreesUpIsDialled) {
  Server s(0);
  auto held = FillBacklog(s);
  // Accepting one queued connection frees a place in the backlog, which the dial finds on a later
  // 10 ms retry.
  std::thread freer([&] {
    std::this_thread::sleep_for(100ms);
    ::close(s.Accept());
  });
  auto r = GetPipeClient().DialPipe(s.pipe(), std::nullopt);
  freer.join();
  EXPECT_TRUE(r.has_value()) << r.error().message();
  for (int fd : held) ::close(fd);
}

// ---- the connection contract (conn_contract_test.cpp) -----------------------

class PosixPipe final : public contract::ConnectedPipe {
 public:
  // One thread is enough: connect completes once the connection is queued in the backlog, so
  // Accept can follow the dial.
  PosixPipe() : path_(server_.pipe()) {
    auto c = GetPipeClient().DialPipe(path_, 2s);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (c) conn_ = std::move(*c);
    peer_ = server_.Accept();
    EXPECT_GE(peer_, 0) << std::strerror(errno);
  }
  ~PosixPipe() override { PeerClose(); }
  // The constructor cannot return a failure, so users check this before calling Client, which
  // dereferences conn_.
  bool connected() const { return conn_ && peer_ >= 0; }

  Conn& Client() override { return *conn_; }
  const std::string& Path() const override { return path_; }
  void PeerWrite(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(peer_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << std::strerror(errno);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  std::string PeerRead(std::size_t max) override {
    std::string buf(max, '\0');
    ssize_t n;
    do {
      n = ::read(peer_, buf.data(), max);
    } while (n < 0 && errno == EINTR);
    EXPECT_GE(n, 0) << std::strerror(errno);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }
  void PeerClose() override {
    if (peer_ >= 0) ::close(std::exchange(peer_, -1));
  }
  void ExpectTimeout(const support::Error& err) const override {
    EXPECT_TRUE(err.Is(ErrTimeout)) << err.message();
    EXPECT_TRUE(err.timeout());
  }

 private:
  // Must stay ahead of path_, whose initialiser asks server_ for its pipe path.
  Server server_;
  std::string path_;
  std::unique_ptr<Conn> conn_;
  int peer_ = -1;
};

// A null result stops the fixture's SetUp, so no contract test runs on a half-open pair.
const contract::PipeClient kPosix{"Posix", []() -> std::unique_ptr<contract::ConnectedPipe> {
                                    auto p = std::make_unique<PosixPipe>();
                                    return p->connected() ? std::move(p) : nullptr;
                                  }};

INSTANTIATE_TEST_SUITE_P(Pipes, ConnContract, ::testing::Values(kPosix), contract::ClientName);
// The socket client qualifies because its waits poll a timerfd that a new deadline re-arms.
INSTANTIATE_TEST_SUITE_P(Pipes, LiveDeadlineContract, ::testing::Values(kPosix), contract::ClientName);

// What the socket client does beyond the contract.

TEST(Conn, DeadlineEndsAWaitingWrite) {
  PosixPipe p;
  ASSERT_TRUE(p.connected());
  ASSERT_FALSE(p.Client().SetDeadline(Clock::now() + 100ms));
  std::string big(8 << 20, 'z');  // the peer never reads: the write must wait
  auto w = p.Client().Write(big);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(ErrTimeout));
}

TEST(Conn, SettingADeadlineAfterCloseFails) {
  PosixPipe p;
  ASSERT_TRUE(p.connected());
  EXPECT_FALSE(p.Client().Close());
  EXPECT_TRUE(p.Client().SetDeadline(Clock::now()).Is(ErrFileClosed));
}

TEST(DialPipe, RefusesAServerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  passwd* nobody = ::getpwnam("nobody");
  uid_t uid = nobody ? nobody->pw_uid : 65534;
  std::string name = UniqueName();
  std::string path = "/tmp/" + name;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  auto child = testkit::Fork([&] {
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
  (void)testkit::Wait(*child);  // the refusal below is what counts
  ::unlink(path.c_str());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            fmt::format("open {}: pipe server runs as uid {}, which is neither root nor this "
                        "process's user",
                        PipePath(name), uid));
}

}  // namespace
}  // namespace namedpipes
