#pragma once
// Client side of a local pipe: dial a pipe by its Windows path within a time
// limit and get a byte-stream connection back. On POSIX the pipe
// \\.\pipe\NAME is the Unix domain stream socket /tmp/NAME (posix.cpp); on
// Windows it is a named pipe, dialled by the completion-port client or, where
// CancelIoEx is missing, the event client (win32.h).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/stream.h"
#include "support/error.h"

namespace namedpipes {

// Deadlines are points on the monotonic clock; the zero value means "none".
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Operation on a connection after Close. One value for the process: compare
// with ==.
extern const support::Error ErrFileClosed;
// An operation ran past its deadline, or a dial past its time limit. Reports
// itself as a time-out (Error::timeout()).
extern const support::Error ErrTimeout;

// Both ends of a pipe connection are named by the pipe path.
struct PipeAddr {
  std::string path;
  std::string_view Network() const { return "pipe"; }
  const std::string& String() const { return path; }
};

// A byte-stream connection. Any thread may call any operation, and Close may
// run while a Read or Write is blocked: that operation then ends with
// ErrFileClosed. Read returns 0 at end of stream (peer closed).
class Conn : public protocol::Reader, public protocol::Writer {
 public:
  // Always succeeds; a second call does nothing.
  virtual support::Error Close() = 0;
  virtual PipeAddr LocalAddr() const = 0;
  virtual PipeAddr RemoteAddr() const = 0;
  // A deadline in the past makes operations of that direction fail with
  // ErrTimeout until a new deadline is set; Deadline{} clears it. A change
  // also applies to an operation that is already waiting.
  virtual support::Error SetDeadline(Deadline t) = 0;
  virtual support::Error SetReadDeadline(Deadline t) = 0;
  virtual support::Error SetWriteDeadline(Deadline t) = 0;
  // The read deadline, as a Reader takes it (time_point::max(): none).
  support::Error ReadBy(Clock::time_point t) final {
    return SetReadDeadline(t == Clock::time_point::max() ? Deadline{} : t);
  }
};

class ClientPipe {
 public:
  virtual ~ClientPipe() = default;
  // Connects to the pipe at `path` (\\.\pipe\NAME). A missing pipe fails at
  // once with "open PATH: <system message>"; a busy one is retried until the
  // timeout, then fails with ErrTimeout. No timeout means wait for ever.
  virtual support::Result<std::unique_ptr<Conn>> DialPipe(
      std::string_view path, std::optional<std::chrono::nanoseconds> timeout) = 0;
};

// The process's pipe client, chosen once (on POSIX always the socket client).
ClientPipe& GetPipeClient();

// Maps \\.\pipe\NAME to the socket path /tmp/NAME. NAME must be non-empty,
// hold no '/' or NUL, not be "." or "..", and fit a socket address; anything
// else is refused.
support::Result<std::string> SocketPath(std::string_view pipePath);

}  // namespace namedpipes
