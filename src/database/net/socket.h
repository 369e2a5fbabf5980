#pragma once
// What the database clients do with their libraries' sockets beside the
// libraries: reading and writing one (PostgreSQL's answers are read past
// libpq), knowing which stream it is, keepalive probes, ending a wait from
// another thread, the one-message connection PostgreSQL cancels a
// statement with, and the system's words for a failure. A socket is a
// descriptor on POSIX and a SOCKET on Windows (posix/socket.cpp,
// windows/socket.cpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "support/error.h"

namespace database {

using SocketHandle = std::uintptr_t;

// One recv or send of a non-blocking socket: the bytes moved, or why none.
enum class IoStatus : std::uint8_t { kDone, kWouldBlock, kInterrupted, kFailed };
struct IoResult {
  std::size_t bytes = 0;  // with kDone; 0 from Receive: the peer closed
  IoStatus status = IoStatus::kDone;
};
IoResult Receive(SocketHandle s, char* buf, std::size_t n);
// Never raises SIGPIPE.
IoResult Send(SocketHandle s, const char* data, std::size_t n);
// The system's words for the last socket call's failure on this thread.
std::string LastSocketFailure();
// Makes the last socket failure on this thread a reset connection: what a
// guarded recv that ended a connection reports to its library.
void SetLastSocketFailureReset();

// Which stream a socket is. Its number is reused as soon as it closes, so
// it is known by what the system keeps for the stream itself (its inode on
// POSIX, its local address on Windows); `local`: a Unix-domain socket.
struct StreamId {
  unsigned char key[128] = {};
  int length = 0;
  bool local = false;
  bool operator==(const StreamId& o) const {
    return length == o.length && std::memcmp(key, o.key, static_cast<std::size_t>(length)) == 0;
  }
};
StreamId StreamIdOf(SocketHandle s);

// Probes a connection that has gone quiet, so that a server or a network
// that vanished ends it in about a minute instead of never: the first probe
// after 30 s without traffic, then one every 10 s, given up after 3 (on
// Windows the system's count). Best effort: a socket that has no such
// thing (a Unix-domain one) is left as it is.
void EnableKeepalive(SocketHandle s);

// Ends both directions of a socket that another thread waits on: its wait
// returns at once, and the library sees the connection gone.
void ShutdownSocket(SocketHandle s);

// The address the connected socket `s` leads to, kept to dial it again.
struct PeerAddress {
  unsigned char bytes[128] = {};  // a sockaddr_storage
  int length = 0;
};
PeerAddress PeerOf(SocketHandle s);

// Connects to `peer`, sends `message` whole and closes, all before
// `deadline`: the connection a PostgreSQL server takes a cancel request on.
support::Error SendOnce(const PeerAddress& peer, std::string_view message,
                        std::chrono::steady_clock::time_point deadline);

// A client library's error text with the system's words for a socket or
// system error that it names by number alone: on Windows libpq's
// "(0x0000274D/10061)" and MariaDB's "(10061)" become "(the system's
// words)". Elsewhere the text as it is.
std::string WithSystemWords(std::string text);

// The words for system error `code` that a client library gave as
// `theirs`: the library's own on POSIX; on Windows, where the C runtime
// has none for a WinSock code ("Unknown error"), the system's.
std::string SystemWordsFor(int code, const char* theirs);

}  // namespace database
