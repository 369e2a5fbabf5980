#pragma once
// FreeTDS's calls that the guard stands in (wire_guard.h): its recv, whose
// first packet on each socket is the server's pre-login answer, and its
// TLS handshake's certificate check when the guard verifies it: on Linux
// FreeTDS runs on GnuTLS, whose verification callback the plugin's takes
// the place of; in the Windows .exe it runs on the plugin's OpenSSL and
// its archive calls the plugin's names for recv and SSL_connect
// (scripts/windows-deps; SSL_connect's is in tls_verify.cpp).

#include "support/error.h"

namespace database {

// Linux (posix/tds_hooks.cpp): points the loaded db-lib's (a dlopen handle)
// recv and gnutls_certificate_set_verify_function at the plugin's. Fails,
// and db-lib must not be used, when one cannot be found.
support::Error HookSybdb(void* sybdb);

}  // namespace database
