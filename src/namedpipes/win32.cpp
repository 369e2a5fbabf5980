// Completion-port pipe client and the choice between it and the event client.
// Every pipe of the process is registered with one completion port, served
// by one task, while any is open, that hands each completion to the
// operation that issued it; operations that complete at once never pass
// through the port.

#include "namedpipes/win32.h"

#include "support/system_error.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

namespace namedpipes {

const support::Error ErrPipeWriteClosed = support::Error::New("pipe has been closed for write");

namespace {

using CancelIoExFn = BOOL(WINAPI*)(HANDLE, LPOVERLAPPED);
using SetCompletionModesFn = BOOL(WINAPI*)(HANDLE, UCHAR);
using TimePeriodFn = UINT(WINAPI*)(UINT);

// FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE
constexpr UCHAR kSkipOnSuccess = 3;

// Our own codes for outcomes that are not system errors; bit 29 marks an
// application-defined error number, so no system code collides.
constexpr DWORD kErrClosed = 0x20000001;
constexpr DWORD kErrTimedOut = 0x20000002;

// Loads a DLL from the system directory only, never from the working or
// application directory.
HMODULE LoadSystemLibrary(const wchar_t* name) {
  if (HMODULE m = ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) return m;
  // Systems without the LOAD_LIBRARY_SEARCH flags: name the full path.
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return nullptr;
  std::wstring path(dir, n);
  path += L'\\';
  path += name;
  return ::LoadLibraryW(path.c_str());
}

// The Vista-and-later calls, looked up once: a system without them dials
// with the event client.
struct Kernel32 {
  CancelIoExFn cancelIoEx = nullptr;
  SetCompletionModesFn setCompletionModes = nullptr;
};

const Kernel32& K32() {
  static const Kernel32 k = [] {
    Kernel32 r;
    if (HMODULE m = LoadSystemLibrary(L"kernel32.dll")) {
      r.cancelIoEx = reinterpret_cast<CancelIoExFn>(
          reinterpret_cast<void*>(::GetProcAddress(m, "CancelIoEx")));
      r.setCompletionModes = reinterpret_cast<SetCompletionModesFn>(
          reinterpret_cast<void*>(::GetProcAddress(m, "SetFileCompletionNotificationModes")));
    }
    return r;
  }();
  return k;
}

std::atomic<bool> forceEventClient{false};

support::Error SystemError(DWORD err) { return support::Error::New(SystemMessage(err)); }

support::Error PathError(std::string_view path, std::string_view message) {
  return support::Error::Format("open {}: {}", path, message);
}

// ---- the process's completion port ----

// Pipes are registered with key 0; this key only ever marks the quit packet.
constexpr ULONG_PTR kQuitKey = 1;

// The system timer's 1 ms period while the task runs: short deadlines and
// pipe waits are honoured to the millisecond.
class FineTimerPeriod {
 public:
  FineTimerPeriod() {
    if (Calls().begin) Calls().begin(1);
  }
  ~FineTimerPeriod() {
    if (Calls().end) Calls().end(1);
  }
  FineTimerPeriod(const FineTimerPeriod&) = delete;
  FineTimerPeriod& operator=(const FineTimerPeriod&) = delete;

 private:
  struct Winmm {
    TimePeriodFn begin = nullptr;
    TimePeriodFn end = nullptr;
  };
  static const Winmm& Calls() {
    static const Winmm w = [] {
      Winmm r;
      if (HMODULE m = LoadSystemLibrary(L"winmm.dll")) {
        r.begin = reinterpret_cast<TimePeriodFn>(reinterpret_cast<void*>(::GetProcAddress(m, "timeBeginPeriod")));
        r.end = reinterpret_cast<TimePeriodFn>(reinterpret_cast<void*>(::GetProcAddress(m, "timeEndPeriod")));
      }
      return r;
    }();
    return w;
  }
};

// Hands every completion to the operation that issued it, until the quit
// packet comes.
void CompletionTask(HANDLE port) {
  FineTimerPeriod period;
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    BOOL ok = ::GetQueuedCompletionStatus(port, &bytes, &key, &ov, INFINITE);
    DWORD err = ok ? 0 : ::GetLastError();
    if (ov == nullptr) {
      if (ok && key == kQuitKey) return;
      // The dequeue itself failed. The port is never closed, so this does
      // not repeat in a tight loop.
      continue;
    }
    Win32File::Complete(ov, bytes, err);
  }
}

// The port is made once and kept. Its task runs while a pipe is registered:
// the first registration starts it, and the Close of the last pipe ends it
// (a quit packet, then a join), so that the process never ends with it.
// By then every completion of that pipe has been handed over (Close waits
// for its operations), and no other pipe is open to lose one.
class CompletionPort {
 public:
  // Associates `h` with the port; its Win32File's Close releases it. A
  // failure counts nothing (the caller closes the handle), so a later dial
  // tries again.
  support::Error Register(HANDLE h) {
    std::lock_guard lk(mu_);
    if (port_ == nullptr) {
      port_ = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0xffffffff);
      if (port_ == nullptr) return SystemError(::GetLastError());
    }
    if (::CreateIoCompletionPort(h, port_, 0, 0xffffffff) == nullptr) {
      return SystemError(::GetLastError());
    }
    if (!K32().setCompletionModes || !K32().setCompletionModes(h, kSkipOnSuccess)) {
      return SystemError(K32().setCompletionModes ? ::GetLastError() : ERROR_PROC_NOT_FOUND);
    }
    if (!task_.joinable()) {
      try {
        task_ = std::thread(CompletionTask, port_);
      } catch (const std::system_error& e) {
        return support::Error::Format("start pipe completion task: {}", e.what());
      }
    }
    ++pipes_;
    return {};
  }

  // A registered handle has been closed, its operations all ended.
  void Release() {
    std::lock_guard lk(mu_);
    if (--pipes_ > 0) return;
    // The task only dequeues and signals, so the join is short. Should the
    // packet not go, the task stays for the next pipe.
    if (::PostQueuedCompletionStatus(port_, 0, kQuitKey, nullptr)) task_.join();
  }

  bool Running() {
    std::lock_guard lk(mu_);
    return task_.joinable();
  }

 private:
  std::mutex mu_;
  HANDLE port_ = nullptr;
  std::thread task_;
  int pipes_ = 0;
};

// Never destroyed: a pipe may still be open while static objects are
// destroyed (held by another one), and its completions must still arrive.
CompletionPort& Port() {
  static CompletionPort* const port = new CompletionPort;
  return *port;
}

// Whole milliseconds until `t`, rounded up so that a timer never fires early.
DWORD MillisUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, 0xfffffffe));
}

}  // namespace

// ---- strings ----

std::string SystemMessage(DWORD err) {
  std::string words = support::SystemErrorText(static_cast<long>(err));
  if (words.empty()) return "winapi error #" + std::to_string(err);
  return words;
}

std::optional<std::wstring> Widen(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  if (s.empty()) return std::wstring();
  int len = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                                  nullptr, 0);
  if (len <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(len), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                        out.data(), len);
  return out;
}

// ---- deadlines ----

DeadlineHandler::Signal::Signal() : event(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
DeadlineHandler::Signal::~Signal() {
  if (event) ::CloseHandle(event);
}
bool DeadlineHandler::Signal::Fired() const {
  return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}
void DeadlineHandler::Signal::Fire() const { ::SetEvent(event); }

DeadlineHandler::~DeadlineHandler() { StopTimer(); }

std::shared_ptr<DeadlineHandler::Signal> DeadlineHandler::Current() const {
  std::shared_lock lk(channelLock_);
  return channel_;
}

void CALLBACK DeadlineHandler::OnTimer(void* self, BOOLEAN) {
  auto* d = static_cast<DeadlineHandler*>(self);
  d->timedout_.store(true);
  d->timerSignal_->Fire();
}

// Returns once the timer's callback can no longer run (it may have run).
void DeadlineHandler::StopTimer() {
  if (timer_ == nullptr) return;
  ::DeleteTimerQueueTimer(nullptr, timer_, INVALID_HANDLE_VALUE);
  timer_ = nullptr;
  timerSignal_.reset();
}

support::Error DeadlineHandler::Set(Deadline t) {
  std::lock_guard lk(setLock_);
  StopTimer();
  timedout_.store(false);
  // Only Set replaces the signal, and Set is serialised: reading it here
  // needs no channelLock_.
  if (channel_->Fired()) {
    std::unique_lock cl(channelLock_);
    channel_ = std::make_shared<Signal>();
  }
  if (t == Deadline{}) return {};
  if (t <= Clock::now()) {
    timedout_.store(true);
    channel_->Fire();
    return {};
  }
  timerSignal_ = channel_;
  if (!::CreateTimerQueueTimer(&timer_, nullptr, &DeadlineHandler::OnTimer, this, MillisUntil(t), 0,
                               WT_EXECUTEONLYONCE)) {
    DWORD err = ::GetLastError();
    timer_ = nullptr;
    timerSignal_.reset();
    return SystemError(err);
  }
  return {};
}

// ---- files ----

// The system's overlapped record comes first, so the completion task finds
// the operation from the record it dequeues.
struct Win32File::IoOperation {
  OVERLAPPED o{};
  HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  IoResult result;

  IoOperation() = default;
  ~IoOperation() {
    if (done) ::CloseHandle(done);
  }
  IoOperation(const IoOperation&) = delete;
  IoOperation& operator=(const IoOperation&) = delete;
};

void Win32File::Complete(OVERLAPPED* ov, DWORD bytes, DWORD err) {
  auto* op = reinterpret_cast<IoOperation*>(ov);
  op->result = IoResult{bytes, err};
  // The issuer may free the operation as soon as this is set.
  ::SetEvent(op->done);
}

// Closing always succeeds; a destructor has nothing to report anyway.
Win32File::~Win32File() { (void)Close(); }

support::Error Win32File::BeginIo() {
  std::shared_lock lk(wgLock_);
  if (closing_.load()) return ErrFileClosed;
  std::lock_guard il(inflightLock_);
  ++inflight_;
  return {};
}

void Win32File::EndIo() {
  std::lock_guard il(inflightLock_);
  if (--inflight_ == 0) idle_.notify_all();
}

// Waits for an operation that went pending: its completion, or the
// direction's deadline signal, whichever comes first.
Win32File::IoResult Win32File::AsyncIo(IoOperation& op, DeadlineHandler& d, DWORD bytes,
                                       DWORD err) {
  if (err != ERROR_IO_PENDING) return IoResult{bytes, err};
  // Close may have cancelled everything just before this operation was
  // issued; then it cancels itself.
  if (closing_.load()) K32().cancelIoEx(handle_, &op.o);
  auto signal = d.Current();
  HANDLE waits[2] = {op.done, signal->event};
  DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  if (w != WAIT_OBJECT_0) {
    K32().cancelIoEx(handle_, &op.o);
    ::WaitForSingleObject(op.done, INFINITE);
    IoResult r = op.result;
    // A different result means the operation finished before the cancel.
    if (r.err == ERROR_OPERATION_ABORTED) r.err = kErrTimedOut;
    return r;
  }
  IoResult r = op.result;
  if (r.err == ERROR_OPERATION_ABORTED && closing_.load()) r.err = kErrClosed;
  return r;
}

namespace {

support::Error ErrorOf(DWORD err) {
  if (err == kErrClosed) return ErrFileClosed;
  if (err == kErrTimedOut) return ErrTimeout;
  return SystemError(err);
}

DWORD ClampLength(std::size_t n) {
  return static_cast<DWORD>(std::min<std::size_t>(n, std::numeric_limits<DWORD>::max()));
}

}  // namespace

support::Result<std::size_t> Win32File::Read(std::span<char> buf) {
  if (auto err = BeginIo()) return support::Fail(err);
  struct End {
    Win32File& f;
    ~End() { f.EndIo(); }
  } end{*this};
  if (readDeadline_.TimedOut()) return support::Fail(ErrTimeout);
  IoOperation op;
  if (op.done == nullptr) return support::Fail(SystemError(::GetLastError()));
  DWORD n = 0;
  BOOL ok = ::ReadFile(handle_, buf.data(), ClampLength(buf.size()), &n, &op.o);
  IoResult r = AsyncIo(op, readDeadline_, n, ok ? 0 : ::GetLastError());
  // The peer closed its end: the stream has ended.
  if (r.err == ERROR_BROKEN_PIPE) return 0;
  if (r.err != 0) return support::Fail(ErrorOf(r.err));
  return r.bytes;
}

support::Result<std::size_t> Win32File::Write(std::span<const char> data) {
  if (auto err = BeginIo()) return support::Fail(err);
  struct End {
    Win32File& f;
    ~End() { f.EndIo(); }
  } end{*this};
  if (writeDeadline_.TimedOut()) return support::Fail(ErrTimeout);
  IoOperation op;
  if (op.done == nullptr) return support::Fail(SystemError(::GetLastError()));
  DWORD n = 0;
  BOOL ok = ::WriteFile(handle_, data.data(), ClampLength(data.size()), &n, &op.o);
  IoResult r = AsyncIo(op, writeDeadline_, n, ok ? 0 : ::GetLastError());
  if (r.err != 0) return support::Fail(ErrorOf(r.err));
  return r.bytes;
}

support::Error Win32File::Close() {
  {
    std::unique_lock lk(wgLock_);
    if (closing_.exchange(true)) return {};
  }
  K32().cancelIoEx(handle_, nullptr);
  {
    std::unique_lock il(inflightLock_);
    idle_.wait(il, [&] { return inflight_ == 0; });
  }
  ::CloseHandle(handle_);
  handle_ = nullptr;
  Port().Release();
  return {};
}

support::Error Win32File::Flush() {
  if (auto err = BeginIo()) return err;
  BOOL ok = ::FlushFileBuffers(handle_);
  DWORD err = ok ? 0 : ::GetLastError();
  EndIo();
  return ok ? support::Error{} : SystemError(err);
}

// ---- pipes ----

support::Error Win32Pipe::SetDeadline(Deadline t) {
  if (auto err = file_.SetReadDeadline(t)) return err;
  return file_.SetWriteDeadline(t);
}

support::Result<std::size_t> Win32Pipe::Read(std::span<char> buf) { return file_.Read(buf); }

support::Result<std::size_t> Win32Pipe::Write(std::span<const char> data) {
  return file_.Write(data);
}

support::Result<std::size_t> Win32MessageBytePipe::Read(std::span<char> buf) {
  if (readEOF_.load()) return 0;
  auto r = file_.Read(buf);
  if (r && *r == 0 && !buf.empty()) readEOF_.store(true);
  return r;
}

support::Result<std::size_t> Win32MessageBytePipe::Write(std::span<const char> data) {
  if (writeClosed_.load()) return support::Fail(ErrPipeWriteClosed);
  if (data.empty()) return 0;
  return file_.Write(data);
}

support::Error Win32MessageBytePipe::CloseWrite() {
  if (writeClosed_.load()) return ErrPipeWriteClosed;
  if (auto err = file_.Flush()) return err;
  if (auto r = file_.Write({}); !r) return r.error();
  writeClosed_.store(true);
  return {};
}

// ---- dial ----

support::Result<std::unique_ptr<Conn>> WrapClientHandle(HANDLE h, std::string_view path) {
  auto fail = [&](support::Error err) {
    ::CloseHandle(h);
    return support::Fail(std::move(err));
  };
  DWORD flags = 0;
  DWORD state = 0;
  if (!::GetNamedPipeInfo(h, &flags, nullptr, nullptr, nullptr)) {
    return fail(SystemError(::GetLastError()));
  }
  if (!::GetNamedPipeHandleStateW(h, &state, nullptr, nullptr, nullptr, nullptr, 0)) {
    return fail(SystemError(::GetLastError()));
  }
  if (state & PIPE_READMODE_MESSAGE) {
    return fail(PathError(path, "message readmode pipes not supported"));
  }
  if (!K32().cancelIoEx) return fail(SystemError(ERROR_PROC_NOT_FOUND));
  if (auto err = Port().Register(h)) return fail(err);
  std::unique_ptr<Conn> conn;
  if (flags & PIPE_TYPE_MESSAGE) {
    conn = std::make_unique<Win32MessageBytePipe>(h, std::string(path));
  } else {
    conn = std::make_unique<Win32Pipe>(h, std::string(path));
  }
  return conn;
}

support::Result<std::unique_ptr<Conn>> DialPipeCompletionPort(
    std::string_view path, std::optional<std::chrono::nanoseconds> timeout) {
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  auto wpath = Widen(path);
  if (!wpath) return support::Fail(PathError(path, SystemMessage(ERROR_INVALID_NAME)));
  for (;;) {
    // SECURITY_ANONYMOUS: the server may not impersonate this process.
    HANDLE h = ::CreateFileW(wpath->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS,
                             nullptr);
    if (h != INVALID_HANDLE_VALUE) return WrapClientHandle(h, path);
    DWORD err = ::GetLastError();
    if (err != ERROR_PIPE_BUSY) return support::Fail(PathError(path, SystemMessage(err)));
    // 0 is the server's default wait. With a deadline the wait is at least
    // 1 ms, since 0 would mean that default rather than "no time left".
    DWORD ms = 0;
    if (deadline) ms = std::max<DWORD>(MillisUntil(*deadline), 1);
    if (!::WaitNamedPipeW(wpath->c_str(), ms)) {
      err = ::GetLastError();
      if (err == ERROR_SEM_TIMEOUT) return support::Fail(ErrTimeout);
      return support::Fail(PathError(path, SystemMessage(err)));
    }
  }
}

// ---- selection ----

bool IsLegacyProcess() { return K32().cancelIoEx == nullptr; }

void ForceEventClientForTesting(bool on) { forceEventClient.store(on); }

bool CompletionTaskRunningForTesting() { return Port().Running(); }

namespace {

class pipeClient final : public ClientPipe {
 public:
  support::Result<std::unique_ptr<Conn>> DialPipe(
      std::string_view path, std::optional<std::chrono::nanoseconds> timeout) override {
    if (!IsLegacyProcess() && !forceEventClient.load()) {
      return DialPipeCompletionPort(path, timeout);
    }
    // The event dial needs a limit; no timeout means waiting for ever.
    auto limit = timeout.value_or(std::chrono::nanoseconds::max());
    auto conn = DialTimeout(path, limit);
    if (!conn) return support::Fail(conn.error());
    return std::unique_ptr<Conn>(std::move(*conn));
  }
};

}  // namespace

ClientPipe& GetPipeClient() {
  static pipeClient client;
  IsLegacyProcess();  // the lookup happens once, here
  return client;
}

}  // namespace namedpipes
