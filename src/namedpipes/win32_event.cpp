// Event pipe client, for systems without CancelIoEx: one system event per
// operation and no completion port. A timed-out operation is cancelled with
// CancelIo from the thread that issued it (the only cancellation these
// systems offer), and its end is awaited before returning, so the system
// never writes into a buffer the caller has got back.

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "namedpipes/win32.h"

namespace namedpipes {
namespace {

// now + d without overflowing: a huge timeout means "no limit".
Clock::time_point After(std::chrono::nanoseconds d) {
  auto now = Clock::now();
  if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

// Whole milliseconds left, at least 1: WaitNamedPipeW reads 0 as "the
// server's default wait" and NMPWAIT_WAIT_FOREVER as no limit.
DWORD WaitMillis(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 1, 0xfffffffe));
}

support::Error TimedOut(std::string_view path) {
  return support::Error::Timeout(fmt::format("Pipe IO timed out waiting for '{}'", path));
}

}  // namespace

support::Result<std::unique_ptr<PipeConn>> DialTimeout(std::string_view path,
                                                       std::chrono::nanoseconds timeout,
                                                       WaitNamedPipeFn wait) {
  const auto unavailable = support::Error::Timeout(
      fmt::format("Timed out waiting for pipe '{}' to come available", path));
  const auto invalid = support::Error::New(fmt::format("Invalid pipe address '{}'.", path));
  if (timeout <= std::chrono::nanoseconds::zero()) return support::Fail(unavailable);
  const auto deadline = After(timeout);
  auto wpath = Widen(path);
  if (!wpath) return support::Fail(invalid);

  while (Clock::now() < deadline) {
    DWORD err = 0;
    if (!wait(wpath->c_str(), WaitMillis(deadline))) {
      err = ::GetLastError();
      if (err == ERROR_BAD_PATHNAME) return support::Fail(invalid);
    } else {
      HANDLE h = ::CreateFileW(wpath->c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
      if (h != INVALID_HANDLE_VALUE) return std::make_unique<PipeConn>(h, std::string(path));
      err = ::GetLastError();
    }
    if (err == ERROR_SEM_TIMEOUT) break;
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PIPE_BUSY) {
      return support::Fail(support::Error::New(SystemMessage(err)));
    }
    // Not there yet, or another client took the free instance.
    auto left = deadline - Clock::now();
    std::this_thread::sleep_for(left > std::chrono::milliseconds(100)
                                    ? std::chrono::milliseconds(100)
                                    : left - std::chrono::milliseconds(1));
  }
  return support::Fail(unavailable);
}

// Closing always succeeds; a destructor has nothing to report anyway.
PipeConn::~PipeConn() { (void)Close(); }

template <class Issue>
support::Result<std::size_t> PipeConn::Io(Issue issue, const std::atomic<Clock::rep>& deadline,
                                          bool reading) {
  std::shared_lock lk(closeLock_);
  if (closed_) return support::Fail(ErrFileClosed);
  const Clock::rep d = deadline.load();
  const Clock::time_point until{Clock::duration(d)};
  // A deadline that has passed fails the operation before it touches the
  // pipe, as on the completion-port side.
  if (d != 0 && Clock::now() >= until) return support::Fail(TimedOut(path_));

  HANDLE ev = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (ev == nullptr) return support::Fail(support::Error::New(SystemMessage(::GetLastError())));
  struct EventGuard {
    HANDLE h;
    ~EventGuard() { ::CloseHandle(h); }
  } guard{ev};
  OVERLAPPED o{};
  o.hEvent = ev;
  DWORD n = 0;
  BOOL ok = issue(handle_, &o, &n);
  DWORD err = ok ? 0 : ::GetLastError();
  if (!ok && (err == ERROR_IO_PENDING || err == ERROR_IO_INCOMPLETE)) {
    // Close may run while this operation waits.
    lk.unlock();
    DWORD waitMs = INFINITE;
    if (d != 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      waitMs = static_cast<DWORD>(std::clamp<long long>(left, 0, 0xfffffffe));
    }
    if (::WaitForSingleObject(ev, waitMs) == WAIT_TIMEOUT) {
      {
        std::shared_lock cl(closeLock_);
        // After Close the handle is gone, and closing it ended the operation.
        if (!closed_) ::CancelIo(handle_);
      }
      // The record and the buffer stay in use until the operation has ended.
      // With an event in the record the handle is not used for the wait.
      if (::GetOverlappedResult(handle_, &o, &n, TRUE)) return static_cast<std::size_t>(n);
      return support::Fail(TimedOut(path_));
    }
    ok = ::GetOverlappedResult(handle_, &o, &n, TRUE);
    err = ok ? 0 : ::GetLastError();
    lk.lock();
  }
  // Closing the handle ended the operation, whatever code the system chose
  // for that; bytes that arrived before it still count.
  if (closed_ && (!ok || n == 0)) return support::Fail(ErrFileClosed);
  if (ok) return static_cast<std::size_t>(n);
  // The peer closed its end: a read has reached the end of the stream.
  if (reading && err == ERROR_BROKEN_PIPE) return static_cast<std::size_t>(0);
  return support::Fail(support::Error::New(SystemMessage(err)));
}

support::Result<std::size_t> PipeConn::Read(std::span<char> buf) {
  return Io(
      [&](HANDLE h, OVERLAPPED* o, DWORD* n) {
        return ::ReadFile(h, buf.data(),
                          static_cast<DWORD>(std::min<std::size_t>(buf.size(), MAXDWORD)), n, o);
      },
      readDeadline_, true);
}

support::Result<std::size_t> PipeConn::Write(std::span<const char> data) {
  return Io(
      [&](HANDLE h, OVERLAPPED* o, DWORD* n) {
        return ::WriteFile(h, data.data(),
                           static_cast<DWORD>(std::min<std::size_t>(data.size(), MAXDWORD)), n, o);
      },
      writeDeadline_, false);
}

support::Error PipeConn::Close() {
  std::unique_lock lk(closeLock_);
  if (closed_) return {};
  closed_ = true;
  // Closing the handle also ends operations still pending on it.
  ::CloseHandle(handle_);
  return {};
}

namespace {

Clock::rep Stored(Deadline t) { return t == Deadline{} ? 0 : std::max<Clock::rep>(t.time_since_epoch().count(), 1); }

}  // namespace

support::Error PipeConn::SetDeadline(Deadline t) {
  readDeadline_.store(Stored(t));
  writeDeadline_.store(Stored(t));
  return {};
}

support::Error PipeConn::SetReadDeadline(Deadline t) {
  readDeadline_.store(Stored(t));
  return {};
}

support::Error PipeConn::SetWriteDeadline(Deadline t) {
  writeDeadline_.store(Stored(t));
  return {};
}

}  // namespace namedpipes
