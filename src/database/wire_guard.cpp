#include "database/wire_guard.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#endif

#include <cstring>

#include "database/client.h"
#include "database/peer_trust.h"
#include "database/pq_tls_hook.h"
#include "database/wire_inspectors.h"

namespace database {

const support::Error ErrClearTextUnverified = support::Error::New(
    "the server asked for the password in clear text over TLS whose certificate could not be verified; not sent");
const support::Error ErrUnreadableMessages =
    support::Error::New("the server's answer is not a PostgreSQL message stream; the connection was ended");
const support::Error ErrNoEncryption = support::Error::New("the server does not support encryption");
const support::Error ErrUnreadablePrelogin = support::Error::New("the server's pre-login answer cannot be read");

namespace {

#ifdef _WIN32
// Socket handles are reused as soon as they are closed, so a stream is
// known by its local address and port instead.
struct StreamId {
  sockaddr_storage addr{};
  int len = 0;
  bool operator==(const StreamId& o) const {
    return len == o.len && std::memcmp(&addr, &o.addr, static_cast<std::size_t>(len)) == 0;
  }
};
StreamId IdOf(SOCKET s) {
  StreamId id;
  id.len = sizeof id.addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&id.addr), &id.len) != 0) id.len = 0;
  return id;
}
#else
// A new socket is a new inode, whatever number it gets.
struct StreamId {
  ino_t inode = 0;
  bool operator==(const StreamId& o) const { return inode == o.inode; }
};
StreamId IdOf(int fd) {
  struct stat st{};
  return StreamId{::fstat(fd, &st) == 0 ? st.st_ino : 0};
}
#endif

void SetReset() {
#ifdef _WIN32
  ::WSASetLastError(WSAECONNRESET);
#else
  errno = ECONNRESET;
#endif
}

}  // namespace

struct WireGuard::State {
  State(Mode m, std::string h) : mode(m), host(std::move(h)) {}

  Mode mode;
  std::string host;
  bool following = false;
  StreamId stream;         // which socket the inspectors follow (recv)
  const void* session = nullptr;  // which TLS session they follow (SSL_read)
  bool inspecting = true;  // false once the stream needs no more reading
  PgAuthInspector pg;
  TdsPreloginInspector tds;
  support::Error refusal;

  // Starts over for a new stream: libpq moves to a new socket, and a new
  // TLS session, for each address it tries.
  void Restart() {
    inspecting = true;
    pg = {};
    tds = {};
  }

  // Reads one received piece of the stream; false ends the connection.
  bool Inspect(const void* data, std::size_t n, const void* tls) {
    if (!inspecting) return true;
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (mode == Mode::kTdsPrelogin) {
      switch (tds.Accept(bytes, n)) {
        case TdsPreloginInspector::Verdict::kPending:
          return true;
        case TdsPreloginInspector::Verdict::kEncrypts:
          inspecting = false;
          return true;
        case TdsPreloginInspector::Verdict::kNoEncryption:
          refusal = ErrNoEncryption;
          return false;
        case TdsPreloginInspector::Verdict::kMalformed:
          refusal = ErrUnreadablePrelogin;
          return false;
      }
    }
    if (pg.Accept(bytes, n)) return true;
    if (pg.Malformed()) {
      refusal = ErrUnreadableMessages;
      return false;
    }
    // A server whose certificate verified may ask for anything.
    if (tls && ChainVerifies(LibpqPeerChain(tls), host)) {
      inspecting = false;
      return true;
    }
    refusal = tls ? ErrClearTextUnverified : ErrClearTextPassword;
    return false;
  }
};

namespace {

thread_local WireGuard::State* tGuard = nullptr;

}  // namespace

WireGuard::WireGuard(Mode mode, std::string host)
    : state_(std::make_unique<State>(mode, std::move(host))) {
  tGuard = state_.get();
}

WireGuard::~WireGuard() { tGuard = nullptr; }

support::Error WireGuard::Refusal() const { return state_->refusal; }

bool PassDecrypted(const void* ssl, const void* data, std::size_t n) {
  WireGuard::State* g = tGuard;
  if (!g || g->mode != WireGuard::Mode::kPostgresTls) return true;
  if (g->refusal) {
    SetReset();
    return false;
  }
  if (g->session != ssl) {
    g->session = ssl;
    g->Restart();
  }
  if (n > 0 && !g->Inspect(data, n, ssl)) {
    SetReset();
    return false;
  }
  return true;
}

namespace {

// What the client libraries' recv() does under a guard that reads the
// socket's own bytes.
template <class Socket, class RawRecv>
long GuardedRecv(Socket s, void* buf, std::size_t n, bool peek, RawRecv raw) {
  WireGuard::State* g = tGuard;
  if (g->refusal) {
    SetReset();
    return -1;
  }
  if (const StreamId id = IdOf(s); !g->following || !(id == g->stream)) {
    g->following = true;
    g->stream = id;
    g->Restart();
  }
  const long got = raw(s, buf, n);
  if (got > 0 && !peek && !g->Inspect(buf, static_cast<std::size_t>(got), nullptr)) {
    SetReset();
    return -1;
  }
  return got;
}

bool ReadsSockets() {
  const WireGuard::State* g = tGuard;
  return g && g->mode != WireGuard::Mode::kPostgresTls;
}

}  // namespace
}  // namespace database

#ifdef _WIN32
namespace {

int WSAAPI GuardedRecv(SOCKET s, char* buf, int len, int flags) {
  if (!database::ReadsSockets()) return ::recv(s, buf, len, flags);
  return static_cast<int>(database::GuardedRecv(s, buf, static_cast<std::size_t>(len), (flags & MSG_PEEK) != 0,
                                                [flags](SOCKET sock, void* b, std::size_t n) {
                                                  return static_cast<long>(
                                                      ::recv(sock, static_cast<char*>(b), static_cast<int>(n), flags));
                                                }));
}

}  // namespace

extern "C" {
// The statically linked client libraries call recv through their import
// pointer, __imp_recv; in their archives that reference is renamed to the
// name below (scripts/windows-deps), and this pointer takes its place.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name the renamed import asks for
int(WSAAPI* __imp_tw_guarded_recv)(SOCKET, char*, int, int) = GuardedRecv;
}
#else
// Every call of recv() in the process lands here (the executable's symbol
// comes first for the shared libraries too); outside a guard it is only the
// system call.
extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags) {
  if (!database::ReadsSockets()) return recvfrom(fd, buf, len, flags, nullptr, nullptr);
  return database::GuardedRecv(fd, buf, len, (flags & MSG_PEEK) != 0, [flags](int s, void* b, std::size_t n) {
    return static_cast<long>(recvfrom(s, b, n, flags, nullptr, nullptr));
  });
}
#endif
