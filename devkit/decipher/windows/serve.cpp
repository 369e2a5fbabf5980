// The pipe \\.\pipe\NAME as a real named pipe: one instance per client.
// Every wait of the service also watches for its stop (Ctrl-C or
// Ctrl-Break), and every wait of an answer for the cut that follows it.

#include "decipher/service.h"

#include <winsock2.h>  // before windows.h, as Boost.Asio requires
#include <windows.h>

#include <boost/asio.hpp>

namespace decipher {
namespace {

namespace asio = boost::asio;

// Set by the console's Ctrl-C or Ctrl-Break: no more clients are taken.
HANDLE stopEvent = nullptr;

BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  ::SetEvent(stopEvent);
  return TRUE;
}

// Waits for an overlapped operation on `h` to end, or for `cancel` to be
// set (then the operation is cancelled and ends as aborted). 0 or the
// operation's error.
DWORD Finish(HANDLE h, OVERLAPPED& o, BOOL issued, HANDLE cancel, DWORD& n) {
  if (!issued) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_IO_PENDING) return err;
    HANDLE waits[2] = {o.hEvent, cancel};
    if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) ::CancelIoEx(h, &o);
  }
  return ::GetOverlappedResult(h, &o, &n, TRUE) ? 0 : ::GetLastError();
}

// One connected pipe instance as a synchronous stream for Beast. Its
// operations end when `cut` is set.
class PipeStream {
 public:
  PipeStream(HANDLE h, HANDLE cut) : h_(h), cut_(cut), done_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;
  ~PipeStream() {
    // The client reads the answer before the instance goes; once cut off
    // there is nothing left to deliver.
    if (::WaitForSingleObject(cut_, 0) != WAIT_OBJECT_0) ::FlushFileBuffers(h_);
    ::DisconnectNamedPipe(h_);
    ::CloseHandle(h_);
    if (done_) ::CloseHandle(done_);
  }
  template <typename Buffers>
  std::size_t read_some(const Buffers& b, boost::system::error_code& ec) {
    const asio::mutable_buffer buf = *asio::buffer_sequence_begin(b);
    DWORD n = 0;
    const DWORD err = Io(
        [&](OVERLAPPED* o) { return ::ReadFile(h_, buf.data(), static_cast<DWORD>(buf.size()), nullptr, o); }, n);
    if (err != 0) {
      ec = err == ERROR_BROKEN_PIPE ? make_error_code(asio::error::eof) : ErrorCode(err);
      return 0;
    }
    ec = n == 0 ? make_error_code(asio::error::eof) : boost::system::error_code();
    return n;
  }
  template <typename Buffers>
  std::size_t read_some(const Buffers& b) {
    return OrThrow([&](boost::system::error_code& ec) { return read_some(b, ec); });
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& b, boost::system::error_code& ec) {
    const asio::const_buffer buf = *asio::buffer_sequence_begin(b);
    DWORD n = 0;
    const DWORD err = Io(
        [&](OVERLAPPED* o) { return ::WriteFile(h_, buf.data(), static_cast<DWORD>(buf.size()), nullptr, o); }, n);
    ec = err != 0 ? ErrorCode(err) : boost::system::error_code();
    return err != 0 ? 0 : n;
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& b) {
    return OrThrow([&](boost::system::error_code& ec) { return write_some(b, ec); });
  }

 private:
  template <typename Issue>
  DWORD Io(Issue issue, DWORD& n) {
    OVERLAPPED o{};
    o.hEvent = done_;
    return Finish(h_, o, issue(&o), cut_, n);
  }
  template <typename Op>
  static std::size_t OrThrow(Op op) {
    boost::system::error_code ec;
    const std::size_t n = op(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  static boost::system::error_code ErrorCode(DWORD err) {
    return {static_cast<int>(err), boost::system::system_category()};
  }

  HANDLE h_;
  HANDLE cut_;
  HANDLE done_;
};

}  // namespace

int Serve(const std::string& pipe, const PKey& key) {
  constexpr std::string_view kPrefix = R"(\\.\pipe\)";
  if (!pipe.starts_with(kPrefix) || pipe.size() == kPrefix.size()) {
    std::cerr << "devkit-decipher: " << pipe << " is not a pipe name (\\\\.\\pipe\\NAME)\n";
    return 2;
  }
  // Manual-reset events, never closed: the console handler may still run.
  stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE cut = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE connected = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stopEvent || !cut || !connected || !::SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    std::cerr << "devkit-decipher: cannot prepare the service: error " << ::GetLastError() << "\n";
    return 1;
  }
  Workers workers;
  int status = 0;
  bool first = true;
  for (;;) {
    HANDLE h = ::CreateNamedPipeA(
        pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES,
        65536, 65536, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      std::cerr << "devkit-decipher: cannot create " << pipe << ": error " << ::GetLastError() << "\n";
      status = 1;
      break;
    }
    if (first) std::cout << "devkit-decipher: serving " << pipe << std::endl;
    first = false;
    OVERLAPPED o{};
    o.hEvent = connected;
    DWORD n = 0;
    const DWORD err = Finish(h, o, ::ConnectNamedPipe(h, &o), stopEvent, n);
    if (::WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0) {
      ::CloseHandle(h);
      break;
    }
    if (err != 0 && err != ERROR_PIPE_CONNECTED) {
      ::CloseHandle(h);
      continue;
    }
    if (!workers.Start([h, cut, key] {
          PipeStream stream(h, cut);
          Answer(stream, key);
        })) {
      ::CloseHandle(h);
    }
  }
  // Answers under way get a few seconds; then what still waits is cut off.
  workers.Stop(std::chrono::seconds(5), [&] { ::SetEvent(cut); });
  return status;
}

}  // namespace decipher
