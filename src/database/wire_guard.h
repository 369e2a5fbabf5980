#pragma once
// Keeps a database password from a peer that has not earned it, by reading
// what the server sends before the client library acts on it.
//
// While a WireGuard is alive, what a client library receives on the
// guard's thread passes through it first:
// - PostgreSQL without TLS: nothing proves who answers. The password may be
//   proven (SCRAM, MD5) but a request for it in clear text ends the
//   connection before libpq can answer. The bytes come from recv(): the
//   executable defines recv(), which the shared client libraries call (in
//   the Windows .exe their imports of it are renamed to the plugin's:
//   scripts/windows-deps); outside a guard it is the plain system call.
// - PostgreSQL with TLS ("sslmode=require", which does not verify the
//   certificate): the same rule inside TLS, unless the server's certificate
//   verifies against the machine's trust store for the host name; the
//   decrypted bytes come from libpq's SSL_read (pq_tls_hook.h). The data of
//   an unverified server still travels in TLS.
// - SQL Server: the first packet of each socket, from recv(), is the
//   server's pre-login answer; a server that will not encrypt ends the
//   connection before the login, which carries the password, is sent.

#include <cstddef>
#include <memory>
#include <string>

#include "support/error.h"

namespace database {

class WireGuard {
 public:
  enum class Mode { kPostgresPlain, kPostgresTls, kTdsPrelogin };

  // Guards what this thread receives until destroyed; host is the name the
  // server's certificate must carry. The connection must be made on this
  // thread.
  WireGuard(Mode mode, std::string host);
  ~WireGuard();
  WireGuard(const WireGuard&) = delete;
  WireGuard& operator=(const WireGuard&) = delete;

  // Why the guard ended the connection, or null.
  support::Error Refusal() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// For pq_tls_hook.cpp: whether the guard of this thread lets these bytes,
// decrypted from libpq's TLS session `ssl`, through to libpq (none: whether
// anything may still be read). False sets the socket error. True outside a
// guard.
bool PassDecrypted(const void* ssl, const void* data, std::size_t n);

// Why a guard ended a connection (besides ErrClearTextPassword, client.h).
// A clear-text password request inside TLS whose certificate did not verify.
extern const support::Error ErrClearTextUnverified;
// A PostgreSQL server whose messages no client could read.
extern const support::Error ErrUnreadableMessages;
// A SQL Server whose pre-login answer says it supports no encryption.
extern const support::Error ErrNoEncryption;
// A SQL Server pre-login answer no client could read.
extern const support::Error ErrUnreadablePrelogin;

}  // namespace database
