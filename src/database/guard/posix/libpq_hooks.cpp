/*
 * Stands between the loaded libpq and its socket and TLS calls. HookLibpq fills the function
 * tables first and redirects the import slots last, so the replacements have what they call by the
 * time libpq reaches them. From then on received bytes pass the guard, while the LibpqTls
 * functions call the saved originals directly and so need a HookLibpq that succeeded.
 */
#include "database/guard/libpq_hooks.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include <array>

#include "database/guard/elf_imports.h"
#include "database/guard/tls_verify.h"
#include "database/guard/wire_guard.h"

namespace database {
namespace {

// libpq's TLS library, reached through libpq's own handle: its objects are
// that library's, never the plugin's own OpenSSL's.
struct PeerFunctions {
  const void* (*getPeerCertificate)(const void*) = nullptr;  // SSL_get0_peer_certificate
  void* (*getPeerCertChain)(const void*) = nullptr;          // SSL_get_peer_cert_chain
};
PeerFunctions gPeer;
SslFunctions gSsl;  // its SSL_connect is the one libpq called before

using SslRead = int (*)(void*, void*, int);
SslRead gSslRead = nullptr;
int (*gSslWrite)(void*, const void*, int) = nullptr;
int (*gSslGetError)(const void*, int) = nullptr;
using Recv = ssize_t (*)(int, void*, size_t, int);
Recv gRecv = nullptr;

int GuardedSslRead(void* ssl, void* buf, int num) {
  // A refusal here returns before gSslRead, so nothing more is decrypted from the session.
  if (!guard::PassDecrypted(ssl, nullptr, 0)) return -1;
  const int n = gSslRead(ssl, buf, num);
  // Refused bytes are already in buf, but libpq gets -1 instead of a length. An n of 0 or less
  // goes back unchanged, for SSL_get_error to interpret.
  if (n > 0 && !guard::PassDecrypted(ssl, buf, static_cast<std::size_t>(n))) return -1;
  return n;
}

int GuardedSslConnect(void* ssl) { return VerifiedSslConnect(gSsl, ssl); }

ssize_t GuardedRecv(int fd, void* buf, size_t n, int flags) {
  // Peeked bytes stay queued and arrive again in a later call, so the guard is told which reads
  // are peeks.
  return guard::Recv(WireGuard::Reads::kPostgres, static_cast<std::uintptr_t>(fd), buf, n, flags,
                     (flags & MSG_PEEK) != 0, [](std::uintptr_t s, void* b, std::size_t len, int f) {
                       return static_cast<long>(gRecv(static_cast<int>(s), b, len, f));
                     });
}

}  // namespace

support::Error HookLibpq(void* libpq) {
  // This replaces the whole table and leaves connect null, so it must come before RedirectImports,
  // which fills gSsl.connect.
  if (auto err = LoadSslFunctions(libpq, gSsl)) return err;
  auto resolve = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(libpq, name));
    return fn != nullptr;
  };
  if (!resolve(gPeer.getPeerCertificate, "SSL_get0_peer_certificate") ||
      !resolve(gPeer.getPeerCertChain, "SSL_get_peer_cert_chain") || !resolve(gSslWrite, "SSL_write") ||
      !resolve(gSslGetError, "SSL_get_error")) {
    return support::Error::New("its TLS library lacks a function");
  }
  const std::array<ImportRedirect, 3> redirects{{
      {"recv", reinterpret_cast<void*>(&GuardedRecv), reinterpret_cast<void**>(&gRecv)},
      {"SSL_read", reinterpret_cast<void*>(&GuardedSslRead), reinterpret_cast<void**>(&gSslRead)},
      {"SSL_connect", reinterpret_cast<void*>(&GuardedSslConnect), reinterpret_cast<void**>(&gSsl.connect)},
  }};
  return RedirectImports(libpq, redirects);
}

int LibpqTlsRead(void* ssl, void* buf, int n) { return gSslRead(ssl, buf, n); }
int LibpqTlsWrite(void* ssl, const void* buf, int n) { return gSslWrite(ssl, buf, n); }
int LibpqTlsError(const void* ssl, int ret) { return gSslGetError(ssl, ret); }

std::vector<std::string> LibpqPeerChain(const void* ssl) {
  std::vector<std::string> chain;
  // Null until HookLibpq has resolved it; the chain is then empty.
  if (!gPeer.getPeerCertificate) return chain;
  auto der = [&](const void* cert) {
    // Given a null out, i2d_X509 allocates the buffer itself, so the same library's CRYPTO_free
    // must release it.
    unsigned char* out = nullptr;
    const int n = gSsl.toDer(cert, &out);
    if (n > 0) chain.emplace_back(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    gSsl.freeBytes(out, __FILE__, __LINE__);
  };
  const void* leaf = gPeer.getPeerCertificate(ssl);
  if (!leaf) return chain;
  der(leaf);
  // On a client the chain starts with the server's own certificate again.
  const void* rest = gPeer.getPeerCertChain(ssl);
  // For a sent chain of three, i takes 1 and 2, so the leaf is not added twice.
  for (int i = 1; rest && i < gSsl.count(rest); ++i) der(gSsl.at(rest, i));
  return chain;
}

}  // namespace database
