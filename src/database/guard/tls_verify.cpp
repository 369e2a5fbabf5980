#include "database/guard/tls_verify.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "database/guard/wire_guard.h"

namespace database {
namespace {

// The check the handshake runs in place of OpenSSL's own (the context's
// certificate verification callback): the chain the server sent, DER, to
// the guard. `arg` is the table of the library's OpenSSL.
int CheckSentChain(void* store, void* arg) {
  const auto& f = *static_cast<const SslFunctions*>(arg);
  std::vector<std::string> chain;
  auto der = [&](const void* cert) {
    unsigned char* out = nullptr;
    const int n = f.toDer(cert, &out);
    if (n > 0) chain.emplace_back(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    f.freeBytes(out, __FILE__, __LINE__);
  };
  const void* leaf = f.leafOf(store);
  if (leaf) der(leaf);
  // The chain as sent starts with the server's own certificate again.
  const void* sent = f.sentChainOf(store);
  for (int i = 0; sent && i < f.count(sent); ++i) {
    if (const void* cert = f.at(sent, i); cert != leaf) der(cert);
  }
  const int code = guard::CheckHandshakeChain(chain);
  if (code == X509_V_OK) return 1;
  f.setError(store, code > 0 ? code : X509_V_ERR_UNSPECIFIED);
  return 0;
}

}  // namespace

const SslFunctions& PluginSsl() {
  static const SslFunctions f = [] {
    SslFunctions t;
    t.connect = [](void* ssl) { return SSL_connect(static_cast<SSL*>(ssl)); };
    t.context = [](const void* ssl) -> void* { return SSL_get_SSL_CTX(static_cast<const SSL*>(ssl)); };
    t.setVerify = [](void* ssl, int mode, void*) { SSL_set_verify(static_cast<SSL*>(ssl), mode, nullptr); };
    t.setChainCheck = [](void* ctx, int (*check)(void*, void*), void* arg) {
      SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ctx), reinterpret_cast<int (*)(X509_STORE_CTX*, void*)>(check),
                                       arg);
    };
    t.leafOf = [](const void* store) -> void* { return X509_STORE_CTX_get0_cert(static_cast<const X509_STORE_CTX*>(store)); };
    t.sentChainOf = [](const void* store) -> void* {
      return X509_STORE_CTX_get0_untrusted(static_cast<const X509_STORE_CTX*>(store));
    };
    t.setError = [](void* store, int code) { X509_STORE_CTX_set_error(static_cast<X509_STORE_CTX*>(store), code); };
    t.count = [](const void* stack) { return OPENSSL_sk_num(static_cast<const OPENSSL_STACK*>(stack)); };
    t.at = [](const void* stack, int i) { return OPENSSL_sk_value(static_cast<const OPENSSL_STACK*>(stack), i); };
    t.toDer = [](const void* cert, unsigned char** out) { return i2d_X509(static_cast<const X509*>(cert), out); };
    t.freeBytes = [](void* p, const char* file, int line) { CRYPTO_free(p, file, line); };
    return t;
  }();
  return f;
}

int VerifiedSslConnect(const SslFunctions& f, void* ssl) {
  if (guard::VerifiesHandshake()) {
    // Set on every call (a non-blocking handshake comes back several
    // times); the context is this connection's own in each library.
    f.setVerify(ssl, SSL_VERIFY_PEER, nullptr);
    f.setChainCheck(f.context(ssl), &CheckSentChain, const_cast<SslFunctions*>(&f));
  }
  return f.connect(ssl);
}

}  // namespace database

// The statically linked MariaDB Connector/C's SSL_connect (its archive is
// renamed when the plugin is built: cmake/Dependencies.cmake,
// scripts/windows-deps); the .exe's libpq and FreeTDS have theirs in
// windows/tls_verify.cpp.
extern "C" int tw_my_SSL_connect(SSL* ssl) { return database::VerifiedSslConnect(database::PluginSsl(), ssl); }
