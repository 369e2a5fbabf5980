// Descriptor streams on Windows, read and written through the C runtime
// (whose errors give the streams' texts). A bounded read waits by what the
// handle is: a pipe is peeked at, a disk file never makes a read wait, and
// anything else is read by a thread of the reader.

#include "protocol/fdstream.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "protocol/fd_errors.h"

namespace protocol {
namespace {

using Clock = std::chrono::steady_clock;

// Not in MinGW's headers: a waitable timer finer than the clock tick
// (Windows 10 1803 and later; elsewhere the plain timer serves).
constexpr DWORD kHighResolutionTimer = 0x00000002;

// A request that is already there costs one look; one that comes later is
// seen within a few milliseconds, without spinning.
constexpr Clock::duration kFirstPause = std::chrono::microseconds(50);
constexpr Clock::duration kLongestPause = std::chrono::milliseconds(4);

// The most one read on the reading thread asks for.
constexpr std::size_t kThreadReadMax = std::size_t{64} << 10;

support::Result<std::size_t> ReadNow(int fd, std::span<char> buf, const std::string& name) {
  for (;;) {
    const int n = ::_read(fd, buf.data(), static_cast<unsigned>(std::min<std::size_t>(buf.size(), INT_MAX)));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return support::Fail(FdError("read", name, errno));
  }
}

enum class Kind {
  Direct,  // reads never wait (a disk file), or fail at once (no handle)
  Pipe,    // waited on by peeking
  Thread,  // read by the reader's thread
};

Kind KindOf(HANDLE h) {
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return Kind::Direct;  // the read reports it
  switch (::GetFileType(h)) {
    case FILE_TYPE_DISK:
      return Kind::Direct;
    case FILE_TYPE_PIPE: {
      // Sockets, and Unix pipes under Wine, are pipes that cannot be peeked.
      DWORD avail = 0;
      if (::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr) || ::GetLastError() == ERROR_BROKEN_PIPE) {
        return Kind::Pipe;
      }
      return Kind::Thread;
    }
    default:
      // A console has no wait for a whole line, a character device none
      // at all.
      return Kind::Thread;
  }
}

}  // namespace

struct FdReader::Bounded {
  explicit Bounded(int fd) : fd(fd), kind(KindOf(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)))) {}
  // Waits for a read still under way on the thread: it ends with the
  // stream's next data or its end.
  ~Bounded() {
    {
      std::lock_guard lk(mu);
      quit = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
    if (timer) ::CloseHandle(timer);
  }
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;

  // Waits until the pipe holds data, or peeking fails (the writer closed
  // it, or another failure: the read that follows reports either). False
  // once `deadline` has passed; a last look comes after the last pause.
  bool WaitForData(Clock::time_point deadline) {
    const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    Clock::duration pause = kFirstPause;
    for (;;) {
      DWORD avail = 0;
      if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr) || avail > 0) return true;
      const auto now = Clock::now();
      if (now >= deadline) return false;
      Pause(std::min(pause, deadline - now));
      pause = std::min(pause * 2, kLongestPause);
    }
  }

  void Pause(Clock::duration d) {
    if (!timer) timer = ::CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS);
    if (!timer) timer = ::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    LARGE_INTEGER due;
    // Relative, in units of 100 ns.
    due.QuadPart = -std::max<long long>(std::chrono::ceil<std::chrono::duration<long long, std::ratio<1, 10000000>>>(d).count(), 1);
    // The due time ends the wait.
    if (timer && ::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) &&
        ::WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0) {
      return;
    }
    ::Sleep(static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(d).count()));
  }

  // One read on the thread, started by the first Read that needs it and
  // waited for by every Read until it is done; what a Read had no room for
  // goes to the next.
  support::Result<std::size_t> ReadOnThread(std::span<char> buf, Clock::time_point deadline, const std::string& name) {
    std::unique_lock lk(mu);
    if (taken == data.size()) {
      if (!asked) {
        if (!thread.joinable()) {
          try {
            thread = std::thread([this] { Serve(); });
          } catch (const std::system_error& e) {
            return support::Fail(support::Error::New(e.what()));
          }
        }
        asked = true;
        want = std::min(buf.size(), kThreadReadMax);
        cv.notify_all();
      }
      const auto ready = [&] { return done; };
      if (deadline == Clock::time_point::max()) {
        cv.wait(lk, ready);
      } else if (!cv.wait_until(lk, deadline, ready)) {
        return support::Fail(FdTimeoutError("read", name));
      }
      asked = done = false;
      if (result < 0) return support::Fail(FdError("read", name, err));
      taken = 0;
    }
    const std::size_t n = std::min(buf.size(), data.size() - taken);
    std::memcpy(buf.data(), data.data() + taken, n);
    taken += n;
    return n;
  }

  // The reading thread: one read per request, until the reader goes.
  void Serve() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return quit || (asked && !done); });
      if (quit) return;
      std::vector<char> got(want);
      lk.unlock();
      const int n = ::_read(fd, got.data(), static_cast<unsigned>(got.size()));
      const int e = errno;
      lk.lock();
      got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      data = std::move(got);
      result = n;
      err = e;
      done = true;
      cv.notify_all();
    }
  }

  const int fd;
  const Kind kind;
  HANDLE timer = nullptr;  // the pauses between looks at a pipe

  std::mutex mu;
  std::condition_variable cv;
  std::thread thread;
  bool asked = false;  // a read is asked for or under way
  bool done = false;   // and its result is in
  bool quit = false;
  std::size_t want = 0;
  int result = 0;  // of _read
  int err = 0;     // its errno
  std::vector<char> data;
  std::size_t taken = 0;  // of data, by Reads
};

FdReader::FdReader(int fd, std::string name, std::chrono::nanoseconds wait)
    : fd_(fd), name_(std::move(name)), wait_(wait) {}
FdReader::~FdReader() = default;

support::Error FdReader::ReadBy(Clock::time_point deadline) {
  if (!bounded_) bounded_ = std::make_unique<Bounded>(fd_);
  deadline_ = deadline;
  return {};
}

support::Result<std::size_t> FdReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (!bounded_) return ReadNow(fd_, buf, name_);
  // As poll on POSIX: past the deadline nothing more is read.
  if (Clock::now() >= *deadline_) return support::Fail(FdTimeoutError("read", name_));
  switch (bounded_->kind) {
    case Kind::Direct:
      break;
    case Kind::Pipe:
      if (*deadline_ != Clock::time_point::max() && !bounded_->WaitForData(*deadline_)) {
        return support::Fail(FdTimeoutError("read", name_));
      }
      break;
    case Kind::Thread:
      return bounded_->ReadOnThread(buf, *deadline_, name_);
  }
  return ReadNow(fd_, buf, name_);
}

support::Result<std::size_t> FdWriter::Write(std::span<const char> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const int n = ::_write(fd_, data.data() + done, static_cast<unsigned>(data.size() - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::Fail(FdError("write", name_, errno));
    }
    if (n == 0) return support::Fail(support::Error::New("short write"));
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace protocol
