#pragma once
// What the database clients do to their libraries' sockets beside the
// libraries: keepalive probes, ending a wait from another thread, and the
// one-message connection PostgreSQL cancels a statement with. A socket is a
// descriptor on POSIX and a SOCKET on Windows.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace database {

using SocketHandle = std::uintptr_t;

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
