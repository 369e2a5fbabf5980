#pragma once
// libpq's calls that the guard stands in (wire_guard.h), and its TLS
// session read past libpq.
//
// libpq 15 can neither refuse an authentication method nor tell whether a
// certificate verified, so the plugin reads what libpq receives before
// libpq acts on it: its recv (the plain stream, on any socket) and its
// SSL_read (what it decrypts); and it verifies libpq's TLS handshake itself
// when the guard asks (its SSL_connect, tls_verify.h). On Linux the loaded
// library's import slots for the three are pointed at the plugin's
// (elf_imports.h); in the Windows .exe its archive calls the plugin's names
// for them (scripts/windows-deps).

#include <string>
#include <vector>

#include "support/error.h"

namespace database {

// Linux (posix/libpq_hooks.cpp): points the loaded libpq's (a dlopen
// handle) recv, SSL_read and SSL_connect at the plugin's. Fails, and libpq
// must not be used, when one of them cannot be found or its TLS library
// lacks a function. (The .exe's libpq calls the plugin's names instead:
// windows/libpq_hooks.cpp.)
support::Error HookLibpq(void* libpq);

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
