/*
 * Wraps Winsock for the database connections: reading and writing, naming a stream, keepalive, and
 * the text of errors. The small wrappers work on a socket the caller owns and leave the error in
 * Winsock's per-thread slot, which LastSocketFailure reads, so it must be asked before another
 * Winsock call. SendOnce stands apart: it opens, uses and closes its own socket to an address that
 * PeerOf saved earlier. The last two functions put the system's words in place of bare error
 * numbers in client library messages.
 */
#include "database/net/socket.h"

#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "support/system_error.h"

namespace database {
namespace {

// A count of 0 is kDone as well, so a peer's orderly close reaches the caller of Receive as zero
// bytes and not as a failure.
IoResult Outcome(int n) {
  if (n >= 0) return {static_cast<std::size_t>(n), IoStatus::kDone};
  return {0, ::WSAGetLastError() == WSAEWOULDBLOCK ? IoStatus::kWouldBlock : IoStatus::kFailed};
}

}  // namespace

IoResult Receive(SocketHandle s, char* buf, std::size_t n) {
  return Outcome(::recv(static_cast<SOCKET>(s), buf, static_cast<int>(n), 0));
}

IoResult Send(SocketHandle s, const char* data, std::size_t n) {
  return Outcome(::send(static_cast<SOCKET>(s), data, static_cast<int>(n), 0));
}

std::string LastSocketFailure() {
  // Read before anything else runs, since a later system call could overwrite it.
  const int code = ::WSAGetLastError();
  const std::string words = support::SystemErrorText(code);
  return words.empty() ? fmt::format("Winsock error {}", code) : words;
}

void SetLastSocketFailureReset() { ::WSASetLastError(WSAECONNRESET); }

// Socket handles are reused as soon as they are closed, so a stream is
// known by its local address and port instead.
StreamId StreamIdOf(SocketHandle s) {
  StreamId id;
  sockaddr_storage addr{};
  int len = sizeof addr;
  // When the name can't be read, the id stays as it was constructed.
  if (::getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    // The memcpy below relies on this: getsockname writes at most sizeof addr bytes.
    static_assert(sizeof addr <= sizeof id.key);
    std::memcpy(id.key, &addr, static_cast<std::size_t>(len));
    id.length = len;
    id.local = addr.ss_family == AF_UNIX;
  }
  return id;
}

void EnableKeepalive(SocketHandle s) {
  tcp_keepalive k{};
  k.onoff = 1;
  k.keepalivetime = 30'000;     // ms without traffic before the first probe
  k.keepaliveinterval = 10'000;  // ms between probes
  DWORD returned = 0;
  (void)::WSAIoctl(static_cast<SOCKET>(s), SIO_KEEPALIVE_VALS, &k, sizeof k, nullptr, 0, &returned, nullptr, nullptr);
}

// Ends traffic both ways but doesn't free the handle, which still has to be closed.
void ShutdownSocket(SocketHandle s) { (void)::shutdown(static_cast<SOCKET>(s), SD_BOTH); }

PeerAddress PeerOf(SocketHandle s) {
  PeerAddress p;
  int len = sizeof p.bytes;
  // The length is set on success alone; SendOnce takes a length of 0 to mean that there is no
  // address.
  if (::getpeername(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(p.bytes), &len) == 0) p.length = len;
  return p;
}

// Connects, sends the whole message and closes, without reading a reply. One deadline covers both
// the connect and all the sends.
support::Error SendOnce(const PeerAddress& peer, std::string_view message,
                        std::chrono::steady_clock::time_point deadline) {
  if (peer.length == 0) return support::Error::New("no address to send to");
  const auto* addr = reinterpret_cast<const sockaddr*>(peer.bytes);
  const SOCKET s = ::WSASocketW(addr->sa_family, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return support::Error::Format("socket: Winsock error {}", ::WSAGetLastError());
  // Callers pass WSAGetLastError() as an argument, so it is read before closesocket can change it.
  // An err of 0 stands for a wait that ended without success.
  auto fail = [&](const char* what, int err) {
    ::closesocket(s);
    return err ? support::Error::Format("{}: Winsock error {}", what, err) : support::Error::Format("{}: timed out", what);
  };
  // Without this, connect and send could block past the deadline.
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  auto wait = [&](short events) {
    for (;;) {
      // Worked out anew on each round and cut to whole milliseconds: with 0.9 ms left the wait is
      // over.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      WSAPOLLFD p{s, events, 0};
      const int n = ::WSAPoll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) return true;
      if (n < 0) return false;
    }
  };
  if (::connect(s, addr, peer.length) != 0) {
    const int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return fail("connect", err);
    if (!wait(POLLWRNORM)) return fail("connect", 0);
    // Writable alone doesn't prove a connection; SO_ERROR holds the result of the pending connect.
    int soErr = 0;
    int len = sizeof soErr;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
    if (soErr != 0) return fail("connect", soErr);
  }
  while (!message.empty()) {
    const int n = ::send(s, message.data(), static_cast<int>(message.size()), 0);
    if (n > 0) {
      // send may take just part of the message, so the rest goes round again.
      message.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
      if (!wait(POLLWRNORM)) return fail("send", 0);
    } else {
      return fail("send", ::WSAGetLastError());
    }
  }
  ::closesocket(s);
  return {};
}

std::string WithSystemWords(std::string text) {
  // libpq: " (0x%08X/%d)" after whatever words it found (often none).
  for (std::size_t at = 0; (at = text.find(" (0x", at)) != std::string::npos;) {
    // In " (0x00002746/10054)" the four opening characters and eight hex digits put the slash 12
    // after the start. Anything shaped differently is skipped.
    const std::size_t slash = at + 12, close = text.find(')', at);
    if (close == std::string::npos || slash >= close || text[slash] != '/') {
      at += 4;
      continue;
    }
    const long code = std::strtol(text.c_str() + slash + 1, nullptr, 10);
    const std::string words = support::SystemErrorText(code);
    if (words.empty()) {
      // An unknown code keeps its numbers, and the search goes on behind them.
      at = close;
      continue;
    }
    // Its own words may stand before the numbers already.
    const bool said = text.rfind(words, at) != std::string::npos;
    const std::string replacement = said ? "" : " (" + words + ")";
    text.replace(at, close + 1 - at, replacement);
    // Steps over the inserted words, so they are not searched themselves.
    at += replacement.size();
  }
  // MariaDB: "... (%d)" at the end.
  if (text.size() > 2 && text.back() == ')') {
    const std::size_t open = text.rfind('(');
    // Needs at least one character between the parentheses, and digits alone: "(10061)" qualifies,
    // "()" and "(x86)" don't.
    if (open != std::string::npos && open + 1 < text.size() - 1 &&
        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(open) + 1, text.end() - 1,
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
      const std::string words = support::SystemErrorText(std::strtol(text.c_str() + open + 1, nullptr, 10));
      // Replaces the digits and keeps both parentheses.
      if (!words.empty()) text.replace(open + 1, text.size() - open - 2, words);
    }
  }
  return text;
}

// The system's words win; the library's own text is the fallback, and null becomes an empty
// string.
std::string SystemWordsFor(int code, const char* theirs) {
  const std::string words = support::SystemErrorText(code);
  return words.empty() ? (theirs ? theirs : "") : words;
}

}  // namespace database
