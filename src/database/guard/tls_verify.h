#pragma once
// A client library's TLS handshake, verified by the plugin: when the guard
// of the connecting thread asks for it (wire_guard.h), the handshake checks
// the server's chain and names with the plugin's own check (trust.h)
// before it completes, so a server that does not verify receives nothing
// of the login. The libraries' SSL_connect calls reach VerifiedSslConnect
// (their imports are pointed here: elf_imports.h, scripts/windows-deps).
//
// A library may run on an OpenSSL other than the plugin's (on Linux libpq
// loads the system's), so the few functions needed are taken from the
// library's own, as a table.

#include "support/error.h"

namespace database {

// OpenSSL functions by their role; every object passed is the table's own
// library's.
struct SslFunctions {
  int (*connect)(void* ssl) = nullptr;                                  // SSL_connect
  void* (*context)(const void* ssl) = nullptr;                          // SSL_get_SSL_CTX
  void (*setVerify)(void* ssl, int mode, void* callback) = nullptr;     // SSL_set_verify
  void (*setChainCheck)(void* ctx, int (*check)(void* store, void* arg), void* arg) = nullptr;
                                                                        // SSL_CTX_set_cert_verify_callback
  void* (*leafOf)(const void* store) = nullptr;                         // X509_STORE_CTX_get0_cert
  void* (*sentChainOf)(const void* store) = nullptr;                    // X509_STORE_CTX_get0_untrusted
  void (*setError)(void* store, int code) = nullptr;                    // X509_STORE_CTX_set_error
  int (*count)(const void* stack) = nullptr;                            // OPENSSL_sk_num
  void* (*at)(const void* stack, int i) = nullptr;                      // OPENSSL_sk_value
  int (*toDer)(const void* cert, unsigned char** out) = nullptr;        // i2d_X509
  void (*freeBytes)(void* p, const char* file, int line) = nullptr;     // CRYPTO_free
};

// The plugin's own OpenSSL.
const SslFunctions& PluginSsl();

// Linux (posix/tls_verify.cpp): the OpenSSL that the shared library loaded
// as `handle` (a dlopen handle) runs on, looked up through it; `connect` is
// left for the caller, who takes it from the library's import slot.
support::Error LoadSslFunctions(void* handle, SslFunctions& out);

// Linux: points the SSL_connect of the shared MariaDB Connector/C loaded as
// `handle` at VerifiedSslConnect (the linked one's archive calls
// tw_my_SSL_connect instead).
support::Error HookMariadbTls(void* handle);

// SSL_connect through `f`, verified as the guard of this thread asks.
int VerifiedSslConnect(const SslFunctions& f, void* ssl);

}  // namespace database
