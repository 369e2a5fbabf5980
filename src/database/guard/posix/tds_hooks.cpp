#include "database/guard/tds_hooks.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include <array>
#include <string>
#include <vector>

#include "database/guard/elf_imports.h"
#include "database/guard/wire_guard.h"

namespace database {
namespace {

// GnuTLS's types and values as its ABI has them (its headers are not needed
// for three names).
struct Datum {
  unsigned char* data;
  unsigned int size;
};
using VerifyFunction = int (*)(void* session);
constexpr int kCertificateError = -43;  // GNUTLS_E_CERTIFICATE_ERROR

ssize_t (*gRecv)(int, void*, size_t, int) = nullptr;
void (*gSetVerifyFunction)(void* credentials, VerifyFunction) = nullptr;
const Datum* (*gGetPeers)(void* session, unsigned* count) = nullptr;

ssize_t GuardedRecv(int fd, void* buf, size_t n, int flags) {
  return guard::Recv(WireGuard::Reads::kTdsPrelogin, static_cast<std::uintptr_t>(fd), buf, n, flags,
                     (flags & MSG_PEEK) != 0, [](std::uintptr_t s, void* b, std::size_t len, int f) {
                       return static_cast<long>(gRecv(static_cast<int>(s), b, len, f));
                     });
}

// In the handshake, just after the server's certificates arrived: the
// plugin's check in place of FreeTDS's (which, given a CA file, checks the
// chain and, by its own rules, the name).
int CheckPeers(void* session) {
  unsigned count = 0;
  const Datum* certs = gGetPeers(session, &count);
  std::vector<std::string> chain;
  for (unsigned i = 0; certs && i < count; ++i) {
    chain.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
  }
  return guard::CheckHandshakeChain(chain) == 0 ? 0 : kCertificateError;
}

void GuardedSetVerifyFunction(void* credentials, VerifyFunction own) {
  gSetVerifyFunction(credentials, guard::VerifiesHandshake() ? &CheckPeers : own);
}

}  // namespace

support::Error HookSybdb(void* sybdb) {
  gGetPeers = reinterpret_cast<decltype(gGetPeers)>(dlsym(sybdb, "gnutls_certificate_get_peers"));
  if (!gGetPeers) return support::Error::New("its TLS library lacks gnutls_certificate_get_peers");
  const std::array<ImportRedirect, 2> redirects{{
      {"recv", reinterpret_cast<void*>(&GuardedRecv), reinterpret_cast<void**>(&gRecv)},
      {"gnutls_certificate_set_verify_function", reinterpret_cast<void*>(&GuardedSetVerifyFunction),
       reinterpret_cast<void**>(&gSetVerifyFunction)},
  }};
  return RedirectImports(sybdb, redirects);
}

}  // namespace database
