#pragma once
// Keeps a database password from a peer that has not earned it, by standing
// between a client library and the system: what the library receives, and
// the TLS handshakes it makes, pass through the guard of the thread that
// connects.
//
// Only the libraries' own calls are guarded, never the process's: on Linux
// their import slots are pointed at the plugin's functions when they are
// loaded (elf_imports.h), in the Windows .exe their archives call the
// plugin's names (scripts/windows-deps). Outside a guard each such call is
// the plain one.
//
// - PostgreSQL (libpq's recv and SSL_read): nothing but TLS whose
//   certificate verified proves who answers, whatever carries the stream:
//   TCP, a Unix-domain or abstract socket, any host of a host list, in
//   either attempt. The password may be proven (SCRAM, MD5), but a request
//   for it in clear text ends the connection before libpq can answer,
//   unless the server's certificate verifies for the host dialled. On TCP,
//   when libpq asks for TLS, the stream's first byte is the server's answer
//   and the TLS records that follow are read where libpq decrypts them.
// - SQL Server (FreeTDS's recv): the first packet of each socket is the
//   server's pre-login answer; a server that will not encrypt, or (where
//   the whole connection must be) encrypts only the login, ends the
//   connection before the login, which carries the password, is sent.
// - Verified TLS (libpq's, MariaDB's and FreeTDS's handshakes): the
//   server's chain and its names are checked by the plugin itself
//   (trust.h) during the handshake, so a server whose certificate does not
//   verify receives no login message at all (tls_verify.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"
#include "trust/trust.h"

namespace database {

// The server being dialled right now (libpq moves through a host list).
struct Peer {
  std::string host;
  std::string port;
};

class WireGuard {
 public:
  enum class Reads {
    kNothing,      // nothing received is read (MySQL: its handshake alone)
    kPostgres,     // libpq's messages, plain or decrypted
    kTdsPrelogin,  // the first packet of each FreeTDS socket
  };

  struct Options {
    Reads reads = Reads::kNothing;
    // PostgreSQL: libpq asks a TCP server for TLS first (sslmode=require).
    bool asksForTls = false;
    // SQL Server: the whole connection must be encrypted; an answer that
    // encrypts the login alone is refused.
    bool wholeConnection = false;
    // The TLS handshake verifies the server: its chain against `roots`, its
    // names against the host dialled.
    bool verifyHandshake = false;
    trust::Roots roots;  // empty: the machine's trust store
  };

  // Guards what this thread's client library receives and its handshakes
  // until destroyed. `peer` says which server is being dialled; it is asked
  // while the connection is made, on this thread.
  WireGuard(Options options, std::function<Peer()> peer);
  ~WireGuard();
  WireGuard(const WireGuard&) = delete;
  WireGuard& operator=(const WireGuard&) = delete;

  // Why the guard ended the connection, or null.
  support::Error Refusal() const;
  // PostgreSQL: the backend key data (process id, secret key) the server
  // sent, which a cancel request names; libpq 15 keeps it to itself.
  std::optional<std::array<unsigned char, 8>> BackendKey() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// For the library hooks (libpq_hooks.cpp, tds_hooks.cpp, tls_verify.cpp).
namespace guard {

// The guard of this thread, or null.
WireGuard::State* Current();

// The system's recv, as a guarded library would have called it.
using RawRecv = long (*)(std::uintptr_t socket, void* buf, std::size_t n, int flags);

// What one recv of a guarded library returns: the bytes pass the guard of
// this thread first, when it reads that library's. `socket` is the
// descriptor (Linux) or SOCKET (Windows); `peek`: flags hold MSG_PEEK.
long Recv(WireGuard::Reads library, std::uintptr_t socket, void* buf, std::size_t n, int flags, bool peek,
          RawRecv raw);

// Whether the guard of this thread lets these bytes, decrypted from
// libpq's TLS session `ssl`, through to libpq (none: whether anything may
// still be read). False sets the socket error. True outside a guard.
bool PassDecrypted(const void* ssl, const void* data, std::size_t n);

// The handshake's check (tls_verify.cpp): whether the guard wants this
// thread's handshakes verified, and the verdict on a server's chain (DER,
// its own first): X509_V_OK (0), or OpenSSL's code of why not, which is
// also kept, in words, as the guard's refusal.
bool VerifiesHandshake();
int CheckHandshakeChain(const std::vector<std::string>& chain);

}  // namespace guard

// Why a guard ended a connection.
// A clear-text password request on TCP without TLS (MySQL's library
// refuses one itself: its client reports the same).
extern const support::Error ErrClearTextPassword;
// A clear-text password request on a Unix-domain or abstract socket.
extern const support::Error ErrClearTextLocalSocket;
// A clear-text password request inside TLS whose certificate did not verify.
extern const support::Error ErrClearTextUnverified;
// A PostgreSQL server whose messages no client could read.
extern const support::Error ErrUnreadableMessages;
// A SQL Server whose pre-login answer says it supports no encryption.
extern const support::Error ErrNoEncryption;
// A SQL Server that encrypts only the login where the whole connection must be.
extern const support::Error ErrLoginOnlyEncryption;
// A SQL Server pre-login answer no client could read.
extern const support::Error ErrUnreadablePrelogin;
// (A certificate that did not verify is a refusal of its own, naming the
// server and why: "the certificate of the server at HOST:PORT does not
// verify: REASON; nothing was sent".)

}  // namespace database
