// POSIX pipe client: \\.\pipe\NAME is the Unix domain stream socket
// /tmp/NAME. The socket is non-blocking and every wait is a poll() on the
// socket plus a per-direction timerfd, so a deadline (or a change of it) ends
// a waiting operation exactly as it would on Windows, and Close can wake a
// blocked operation with shutdown().

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "namedpipes/pipe.h"
#include "support/gotext.h"
#include "support/files.h"
#include "support/path.h"

namespace namedpipes {

namespace {

constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";
constexpr std::string_view kSocketDir = "/tmp/";
// A full backlog is polled for; Unix sockets have no "wait for a free
// instance" call like WaitNamedPipe.
constexpr auto kBusyRetry = std::chrono::milliseconds(10);


class posixPipe final : public Conn {
 public:
  posixPipe(int fd, int readTimer, int writeTimer, std::string path)
      : fd_(fd), path_(std::move(path)) {
    read_.timer = readTimer;
    write_.timer = writeTimer;
  }
  ~posixPipe() override { (void)Close(); }  // nobody is left to hear a close failure

  support::Result<std::size_t> Read(std::span<char> buf) override {
    Op op(*this);
    if (!op.ok) return support::Fail(ErrFileClosed);
    if (buf.empty()) return 0;
    for (;;) {
      if (read_.Expired()) return support::Fail(ErrTimeout);
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (closing_.load()) return support::Fail(ErrFileClosed);
      if (n >= 0) return static_cast<std::size_t>(n);
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        if (auto err = Wait(POLLIN, read_)) return support::Fail(err);
        continue;
      }
      // The peer went away with data unread: the stream has ended, as a
      // broken pipe does on Windows.
      if (e == ECONNRESET) return 0;
      return support::Fail(support::PathError("read", path_, e));
    }
  }

  support::Result<std::size_t> Write(std::span<const char> data) override {
    Op op(*this);
    if (!op.ok) return support::Fail(ErrFileClosed);
    std::size_t done = 0;
    while (done < data.size()) {
      if (write_.Expired()) return support::Fail(ErrTimeout);
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (closing_.load()) return support::Fail(ErrFileClosed);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        if (auto err = Wait(POLLOUT, write_)) return support::Fail(err);
        continue;
      }
      return support::Fail(support::PathError("write", path_, e));
    }
    return done;
  }

  support::Error Close() override {
    {
      std::lock_guard lk(m_);
      if (closing_.load()) return {};
      closing_.store(true);
    }
    // Wakes every operation waiting in poll(); they see `closing_` and leave.
    ::shutdown(fd_, SHUT_RDWR);
    {
      std::unique_lock lk(m_);
      idle_.wait(lk, [&] { return inflight_ == 0; });
    }
    ::close(fd_);
    ::close(read_.timer);
    ::close(write_.timer);
    return {};
  }

  PipeAddr LocalAddr() const override { return PipeAddr{path_}; }
  PipeAddr RemoteAddr() const override { return PipeAddr{path_}; }

  support::Error SetDeadline(Deadline t) override {
    if (auto err = SetReadDeadline(t)) return err;
    return SetWriteDeadline(t);
  }
  support::Error SetReadDeadline(Deadline t) override { return Set(read_, t); }
  support::Error SetWriteDeadline(Deadline t) override { return Set(write_, t); }

 private:
  struct Direction {
    int timer = -1;     // timerfd: readable once the deadline has passed
    std::mutex setLock;  // serialises changes of the deadline
    std::atomic<Clock::rep> deadline{0};  // 0: none

    bool Expired() const {
      auto d = deadline.load();
      return d != 0 && Clock::now().time_since_epoch().count() >= d;
    }
  };

  // Counts one operation in flight so that Close releases the descriptors
  // only after it has left; fails once closing has begun.
  struct Op {
    explicit Op(posixPipe& p) : pipe(p) {
      std::lock_guard lk(p.m_);
      ok = !p.closing_.load();
      if (ok) ++p.inflight_;
    }
    ~Op() {
      if (!ok) return;
      std::lock_guard lk(pipe.m_);
      if (--pipe.inflight_ == 0) pipe.idle_.notify_all();
    }
    posixPipe& pipe;
    bool ok = false;
  };

  // Waits until the socket is ready for `events`, the direction's deadline
  // passes, or Close shuts the socket down.
  support::Error Wait(short events, Direction& d) {
    for (;;) {
      pollfd fds[2] = {{fd_, events, 0}, {d.timer, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return support::PathError("poll", path_, errno);
      }
      if (fds[0].revents != 0) return {};
      if (d.Expired()) return ErrTimeout;
      // The timer fired for a deadline that another thread is moving right
      // now; its re-arm makes the timer quiet again.
      std::this_thread::yield();
    }
  }

  support::Error Set(Direction& d, Deadline t) {
    Op op(*this);
    if (!op.ok) return ErrFileClosed;
    std::lock_guard lk(d.setLock);
    itimerspec its{};
    Clock::rep v = 0;
    if (t != Deadline{}) {
      // A zero it_value would disarm the timer; a past time must fire it.
      v = std::max<Clock::rep>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(), 1);
      its.it_value.tv_sec = static_cast<time_t>(v / 1'000'000'000);
      its.it_value.tv_nsec = static_cast<long>(v % 1'000'000'000);
    }
    d.deadline.store(v);
    if (::timerfd_settime(d.timer, TFD_TIMER_ABSTIME, &its, nullptr) != 0) {
      return support::PathError("set deadline", path_, errno);
    }
    return {};
  }

  const int fd_;
  const std::string path_;
  std::mutex m_;
  std::condition_variable idle_;
  std::atomic<bool> closing_{false};
  int inflight_ = 0;
  Direction read_;
  Direction write_;
};

static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>,
              "deadlines are stored as nanoseconds");

class pipeClient final : public ClientPipe {
 public:
  support::Result<std::unique_ptr<Conn>> DialPipe(
      std::string_view path, std::optional<std::chrono::nanoseconds> timeout) override {
    auto sockPath = SocketPath(path);
    if (!sockPath) return support::Fail(sockPath.error());
    std::optional<Deadline> deadline;
    if (timeout) deadline = Clock::now() + *timeout;

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sockPath->data(), sockPath->size());

    int fd = -1;
    for (;;) {
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) return support::Fail(support::PathError("open", path, errno));
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
      int e = errno;
      ::close(fd);
      if (e == EINTR) continue;
      // A listener whose backlog is full: the pipe's instances are busy.
      if (e == EAGAIN || e == EWOULDBLOCK) {
        auto wait = kBusyRetry;
        if (deadline) {
          auto left = *deadline - Clock::now();
          if (left <= Clock::duration::zero()) return support::Fail(ErrTimeout);
          wait = std::min<std::chrono::milliseconds>(
              wait, std::chrono::ceil<std::chrono::milliseconds>(left));
        }
        std::this_thread::sleep_for(wait);
        continue;
      }
      return support::Fail(support::PathError("open", path, e));
    }
    support::UniqueFd sock(fd);

    // The pipe carries secrets: only a server of our own user or root may
    // answer on it.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return support::Fail(support::PathError("open", path, errno));
    }
    if (cred.uid != 0 && cred.uid != ::geteuid()) {
      return support::Fail(support::Error::Format(
          "open {}: pipe server runs as uid {}, which is neither root nor this process's user",
          path, cred.uid));
    }

    support::UniqueFd readTimer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (readTimer.get() < 0) return support::Fail(support::PathError("open", path, errno));
    support::UniqueFd writeTimer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (writeTimer.get() < 0) return support::Fail(support::PathError("open", path, errno));

    std::unique_ptr<Conn> conn = std::make_unique<posixPipe>(
        sock.release(), readTimer.release(), writeTimer.release(), std::string(path));
    return conn;
  }
};

}  // namespace

support::Result<std::string> SocketPath(std::string_view pipePath) {
  auto refuse = [&](std::string_view why) {
    return support::Fail(
        support::Error::Format("invalid pipe path {}: {}", support::Quote(pipePath), why));
  };
  if (!pipePath.starts_with(kPipePrefix)) return refuse(R"(must begin with \\.\pipe\)");
  std::string_view name = pipePath.substr(kPipePrefix.size());
  if (name.empty()) return refuse("empty pipe name");
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return refuse("pipe name holds '/' or NUL");
  }
  if (name == "." || name == "..") return refuse("pipe name is not a file name");
  std::string path = std::string(kSocketDir) + std::string(name);
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return refuse("pipe name too long");
  return path;
}

ClientPipe& GetPipeClient() {
  static pipeClient client;
  return client;
}

}  // namespace namedpipes
