#pragma once
// Windows pipe clients behind GetPipeClient(): the completion-port client
// (Vista and later: it needs CancelIoEx to cancel one operation) and the
// event client for systems without CancelIoEx. Windows builds only.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "namedpipes/pipe.h"

namespace namedpipes {

// A message pipe's write side after CloseWrite. One value for the process.
extern const support::Error ErrPipeWriteClosed;

// ---- completion-port client ------------------------------------------------

// One direction's deadline. A fired signal ends that direction's waiting
// operations with ErrTimeout; later operations fail at once until the
// deadline is set again.
class DeadlineHandler {
 public:
  DeadlineHandler() = default;
  ~DeadlineHandler();
  DeadlineHandler(const DeadlineHandler&) = delete;
  DeadlineHandler& operator=(const DeadlineHandler&) = delete;

  support::Error Set(Deadline t);
  bool TimedOut() const { return timedout_.load(); }

  // A manual-reset event, set once the deadline passes.
  struct Signal {
    Signal();
    ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    bool Fired() const;
    void Fire() const;
    HANDLE event;
  };
  // The signal an operation waits on; kept alive by the waiter even when a
  // new deadline replaces it.
  std::shared_ptr<Signal> Current() const;

 private:
  static void CALLBACK OnTimer(void* self, BOOLEAN);
  void StopTimer();

  std::mutex setLock_;
  mutable std::shared_mutex channelLock_;
  std::shared_ptr<Signal> channel_ = std::make_shared<Signal>();
  std::shared_ptr<Signal> timerSignal_;  // the signal the running timer fires
  HANDLE timer_ = nullptr;
  std::atomic<bool> timedout_{false};
};

// A pipe handle registered with the process's completion port.
class Win32File {
 public:
  // Takes the handle; it must already be registered with the port, and
  // Close ends that registration.
  explicit Win32File(HANDLE h) : handle_(h) {}
  ~Win32File();
  Win32File(const Win32File&) = delete;
  Win32File& operator=(const Win32File&) = delete;

  support::Result<std::size_t> Read(std::span<char> buf);
  support::Result<std::size_t> Write(std::span<const char> data);
  // Always succeeds; a second call does nothing. Pending operations end with
  // ErrFileClosed, and the handle is closed once the last one has left.
  support::Error Close();
  support::Error Flush();
  support::Error SetReadDeadline(Deadline t) { return readDeadline_.Set(t); }
  support::Error SetWriteDeadline(Deadline t) { return writeDeadline_.Set(t); }

  // Hands a dequeued completion to the operation that owns `ov`.
  static void Complete(OVERLAPPED* ov, DWORD bytes, DWORD err);

 private:
  struct IoOperation;
  struct IoResult {
    DWORD bytes = 0;
    DWORD err = 0;
  };
  support::Error BeginIo();
  void EndIo();
  IoResult AsyncIo(IoOperation& op, DeadlineHandler& d, DWORD bytes, DWORD err);

  HANDLE handle_;
  std::shared_mutex wgLock_;
  std::atomic<bool> closing_{false};
  std::mutex inflightLock_;
  std::condition_variable idle_;
  int inflight_ = 0;
  DeadlineHandler readDeadline_;
  DeadlineHandler writeDeadline_;
};

class Win32Pipe : public Conn {
 public:
  Win32Pipe(HANDLE h, std::string path) : file_(h), path_(std::move(path)) {}

  support::Result<std::size_t> Read(std::span<char> buf) override;
  support::Result<std::size_t> Write(std::span<const char> data) override;
  support::Error Close() override { return file_.Close(); }
  PipeAddr LocalAddr() const override { return PipeAddr{path_}; }
  PipeAddr RemoteAddr() const override { return PipeAddr{path_}; }
  support::Error SetDeadline(Deadline t) override;
  support::Error SetReadDeadline(Deadline t) override { return file_.SetReadDeadline(t); }
  support::Error SetWriteDeadline(Deadline t) override { return file_.SetWriteDeadline(t); }
  // Waits until the peer has read everything written.
  support::Error Flush() { return file_.Flush(); }

 protected:
  Win32File file_;
  const std::string path_;
};

// A pipe of the message type, presented as a byte stream. A zero-length
// message is its end of stream.
class Win32MessageBytePipe final : public Win32Pipe {
 public:
  using Win32Pipe::Win32Pipe;

  support::Result<std::size_t> Read(std::span<char> buf) override;
  // A write of no bytes sends nothing (it would read as end of stream).
  support::Result<std::size_t> Write(std::span<const char> data) override;
  // Flushes, then sends the zero-length message that ends the peer's stream.
  // Fails with ErrPipeWriteClosed the second time.
  support::Error CloseWrite();

 private:
  std::atomic<bool> writeClosed_{false};
  std::atomic<bool> readEOF_{false};
};

// The completion-port dial. No timeout: wait as long as the server's default
// wait allows.
support::Result<std::unique_ptr<Conn>> DialPipeCompletionPort(
    std::string_view path, std::optional<std::chrono::nanoseconds> timeout);

// The dial's second half: checks an opened client handle, registers it with
// the completion port and wraps it. Takes the handle and closes it on
// failure.
support::Result<std::unique_ptr<Conn>> WrapClientHandle(HANDLE h, std::string_view path);

// ---- event client ----------------------------------------------------------

// One system event per operation, no completion port. A timed-out operation
// is cancelled with CancelIo from the thread that issued it.
class PipeConn final : public Conn {
 public:
  PipeConn(HANDLE h, std::string path) : handle_(h), path_(std::move(path)) {}
  ~PipeConn() override;

  support::Result<std::size_t> Read(std::span<char> buf) override;
  support::Result<std::size_t> Write(std::span<const char> data) override;
  support::Error Close() override;
  PipeAddr LocalAddr() const override { return PipeAddr{path_}; }
  PipeAddr RemoteAddr() const override { return PipeAddr{path_}; }
  support::Error SetDeadline(Deadline t) override;
  support::Error SetReadDeadline(Deadline t) override;
  support::Error SetWriteDeadline(Deadline t) override;

 private:
  template <class Issue>
  support::Result<std::size_t> Io(Issue issue, const std::atomic<Clock::rep>& deadline,
                                  bool reading);

  HANDLE handle_;
  const std::string path_;
  std::shared_mutex closeLock_;  // issuing an operation vs closing the handle
  bool closed_ = false;
  std::atomic<Clock::rep> readDeadline_{0};  // 0: none
  std::atomic<Clock::rep> writeDeadline_{0};
};

// The event dial: retries a missing or busy pipe until `timeout` has passed.
// `wait` stands in for WaitNamedPipeW in tests, to play answers a test pipe
// cannot produce.
using WaitNamedPipeFn = BOOL(WINAPI*)(LPCWSTR, DWORD);
support::Result<std::unique_ptr<PipeConn>> DialTimeout(std::string_view path,
                                                       std::chrono::nanoseconds timeout,
                                                       WaitNamedPipeFn wait = ::WaitNamedPipeW);

// ---- selection and shared helpers ------------------------------------------

// True when the process lacks CancelIoEx and dials with the event client.
bool IsLegacyProcess();
// Makes GetPipeClient() dial with the event client (or stop doing so) even
// where CancelIoEx exists, so that tests run both clients.
void ForceEventClientForTesting(bool on);
// Whether the completion port's task runs (it does while a pipe is open).
bool CompletionTaskRunningForTesting();

// The system's text for a Windows error number, without the trailing line
// break.
std::string SystemMessage(DWORD err);
// UTF-8 to UTF-16 for the wide API; nullopt for invalid UTF-8 or a NUL.
std::optional<std::wstring> Widen(std::string_view s);

}  // namespace namedpipes
