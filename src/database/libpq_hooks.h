#pragma once
// libpq's TLS, read where it is decrypted.
//
// libpq makes the TLS of the first PostgreSQL attempt itself, as
// "sslmode=require" asks (and binds SCRAM to it), but libpq 15 cannot be
// told to refuse a request for the password in clear text inside TLS whose
// certificate did not verify. So the plugin reads the server's decrypted
// messages before libpq acts on them (wire_guard.h): libpq decrypts with
// OpenSSL's SSL_read, and its call of SSL_read is pointed at the plugin's,
// which passes every decrypted byte to the guard first. On Linux the
// pointer is set in the loaded library's import table; in the Windows .exe
// libpq's reference to SSL_read is renamed to the plugin's when its archive
// is made (scripts/windows-deps).

#include <string>
#include <vector>

#include "support/error.h"

namespace database {

#ifndef TW_DATABASE_STATIC
// Points the SSL_read that the loaded libpq (a dlopen handle) calls at the
// plugin's. An error when libpq calls no SSL_read that could be found.
support::Error HookLibpqTls(void* libpq);
#endif

// libpq's TLS session `ssl` read and written past libpq, with its own TLS
// library (on Linux that may not be the plugin's), as SSL_read, SSL_write
// and SSL_get_error do. The guard sees none of it: it is for the query
// phase, after the login.
int LibpqTlsRead(void* ssl, void* buf, int n);
int LibpqTlsWrite(void* ssl, const void* buf, int n);
int LibpqTlsError(const void* ssl, int ret);

// The certificates the server presented in libpq's TLS session `ssl`,
// DER, the server's own first; empty when there are none.
std::vector<std::string> LibpqPeerChain(const void* ssl);

}  // namespace database
