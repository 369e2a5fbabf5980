#include "database/guard/libpq_hooks.h"

#include <winsock2.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "database/guard/tls_verify.h"
#include "database/guard/wire_guard.h"

namespace database {

// libpq and the plugin share one OpenSSL here.
std::vector<std::string> LibpqPeerChain(const void* session) {
  std::vector<std::string> chain;
  auto* ssl = static_cast<SSL*>(const_cast<void*>(session));
  auto der = [&](X509* cert) {
    unsigned char* out = nullptr;
    const int n = i2d_X509(cert, &out);
    if (n > 0) chain.emplace_back(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
  };
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (!leaf) return chain;
  der(leaf);
  // On a client the chain starts with the server's own certificate again.
  STACK_OF(X509)* rest = SSL_get_peer_cert_chain(ssl);
  for (int i = 1; rest && i < sk_X509_num(rest); ++i) der(sk_X509_value(rest, i));
  return chain;
}

int LibpqTlsRead(void* ssl, void* buf, int n) { return SSL_read(static_cast<SSL*>(ssl), buf, n); }
int LibpqTlsWrite(void* ssl, const void* buf, int n) { return SSL_write(static_cast<SSL*>(ssl), buf, n); }
int LibpqTlsError(const void* ssl, int ret) { return SSL_get_error(static_cast<const SSL*>(ssl), ret); }

}  // namespace database

// libpq's archive calls these names in place of SSL_read and Winsock's recv
// (its import pointer __imp_recv); SSL_connect's is in tls_verify.cpp.
extern "C" int tw_pq_SSL_read(SSL* ssl, void* buf, int num) {
  if (!database::guard::PassDecrypted(ssl, nullptr, 0)) return -1;
  const int n = SSL_read(ssl, buf, num);
  if (n > 0 && !database::guard::PassDecrypted(ssl, buf, static_cast<std::size_t>(n))) return -1;
  return n;
}

namespace {

int WSAAPI PqRecv(SOCKET s, char* buf, int len, int flags) {
  return static_cast<int>(database::guard::Recv(
      database::WireGuard::Reads::kPostgres, s, buf, static_cast<std::size_t>(len), flags, (flags & MSG_PEEK) != 0,
      [](std::uintptr_t sock, void* b, std::size_t n, int f) {
        return static_cast<long>(::recv(static_cast<SOCKET>(sock), static_cast<char*>(b), static_cast<int>(n), f));
      }));
}

}  // namespace

extern "C" {
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name libpq's renamed import asks for
int(WSAAPI* __imp_tw_guarded_recv)(SOCKET, char*, int, int) = PqRecv;
}
