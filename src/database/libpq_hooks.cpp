#include "database/pq_tls_hook.h"

#include <cerrno>
#include <climits>

#include "database/wire_guard.h"

#ifdef TW_DATABASE_STATIC
#include <openssl/ssl.h>
#include <openssl/x509.h>
#else
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#endif

namespace database {

#ifdef TW_DATABASE_STATIC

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

// libpq's reference to SSL_read is renamed to this one.
extern "C" int tw_pq_SSL_read(SSL* ssl, void* buf, int num) {
  if (!database::PassDecrypted(ssl, nullptr, 0)) return -1;
  const int n = SSL_read(ssl, buf, num);
  if (n > 0 && !database::PassDecrypted(ssl, buf, static_cast<std::size_t>(n))) return -1;
  return n;
}

#else

namespace {

// libpq's TLS library, reached through libpq's own handle: its objects are
// that library's, never the plugin's own OpenSSL's.
struct PeerFunctions {
  const void* (*getPeerCertificate)(const void*) = nullptr;  // SSL_get0_peer_certificate
  void* (*getPeerCertChain)(const void*) = nullptr;          // SSL_get_peer_cert_chain
  int (*stackCount)(const void*) = nullptr;                  // OPENSSL_sk_num
  void* (*stackValue)(const void*, int) = nullptr;           // OPENSSL_sk_value
  int (*toDer)(const void*, unsigned char**) = nullptr;      // i2d_X509
  void (*freeBytes)(void*, const char*, int) = nullptr;      // CRYPTO_free
};
PeerFunctions gPeer;

using SslRead = int (*)(void*, void*, int);
SslRead gSslRead = nullptr;
int (*gSslWrite)(void*, const void*, int) = nullptr;
int (*gSslGetError)(const void*, int) = nullptr;

int GuardedSslRead(void* ssl, void* buf, int num) {
  if (!PassDecrypted(ssl, nullptr, 0)) return -1;
  const int n = gSslRead(ssl, buf, num);
  if (n > 0 && !PassDecrypted(ssl, buf, static_cast<std::size_t>(n))) return -1;
  return n;
}

// Where the loaded object keeps the address it calls `name` through: its
// relocations of that symbol (function slots, and data slots for code built
// without them).
std::vector<void**> ImportSlots(const link_map* lm, const char* name) {
  const ElfW(Addr) base = lm->l_addr;
  // The dynamic loader has usually made these addresses absolute already.
  auto at = [&](ElfW(Addr) p) { return p < base ? p + base : p; };
  const ElfW(Sym)* symbols = nullptr;
  const char* strings = nullptr;
  const ElfW(Rela)* tables[2] = {};
  std::size_t sizes[2] = {};
  for (const ElfW(Dyn)* d = lm->l_ld; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(at(d->d_un.d_ptr)); break;
      case DT_STRTAB: strings = reinterpret_cast<const char*>(at(d->d_un.d_ptr)); break;
      case DT_JMPREL: tables[0] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
      case DT_PLTRELSZ: sizes[0] = d->d_un.d_val; break;
      case DT_RELA: tables[1] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
      case DT_RELASZ: sizes[1] = d->d_un.d_val; break;
      default: break;
    }
  }
  std::vector<void**> slots;
  if (!symbols || !strings) return slots;
  for (int t = 0; t < 2; ++t) {
    for (std::size_t i = 0; tables[t] && i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Rela)& r = tables[t][i];
      const auto type = ELF64_R_TYPE(r.r_info);
      if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
      if (std::strcmp(strings + symbols[ELF64_R_SYM(r.r_info)].st_name, name) == 0) {
        slots.push_back(reinterpret_cast<void**>(base + r.r_offset));
      }
    }
  }
  return slots;
}

// Writes one slot, which the loader may have made read-only.
bool Write(void** slot, void* value) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  auto* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(slot) & ~(page - 1));
  if (mprotect(start, page, PROT_READ | PROT_WRITE) != 0) return false;
  *slot = value;
  // Read-only again: whether or not it was, nothing in libpq writes there.
  return mprotect(start, page, PROT_READ) == 0;
}

}  // namespace

support::Error HookLibpqTls(void* libpq) {
  link_map* lm = nullptr;
  if (dlinfo(libpq, RTLD_DI_LINKMAP, &lm) != 0 || !lm) return support::Error::New("no link map");
  const auto slots = ImportSlots(lm, "SSL_read");
  if (slots.empty()) return support::Error::New("it calls no SSL_read");
  auto resolve = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(libpq, name));
    return fn != nullptr;
  };
  if (!resolve(gPeer.getPeerCertificate, "SSL_get0_peer_certificate") ||
      !resolve(gPeer.getPeerCertChain, "SSL_get_peer_cert_chain") || !resolve(gPeer.stackCount, "OPENSSL_sk_num") ||
      !resolve(gPeer.stackValue, "OPENSSL_sk_value") || !resolve(gPeer.toDer, "i2d_X509") ||
      !resolve(gPeer.freeBytes, "CRYPTO_free") || !resolve(gSslWrite, "SSL_write") ||
      !resolve(gSslGetError, "SSL_get_error")) {
    return support::Error::New("its TLS library lacks a function");
  }
  gSslRead = reinterpret_cast<SslRead>(*slots.front());
  for (void** slot : slots) {
    if (!Write(slot, reinterpret_cast<void*>(&GuardedSslRead))) return support::Error::New("its import table is not writable");
  }
  return {};
}

int LibpqTlsRead(void* ssl, void* buf, int n) { return gSslRead(ssl, buf, n); }
int LibpqTlsWrite(void* ssl, const void* buf, int n) { return gSslWrite(ssl, buf, n); }
int LibpqTlsError(const void* ssl, int ret) { return gSslGetError(ssl, ret); }

std::vector<std::string> LibpqPeerChain(const void* ssl) {
  std::vector<std::string> chain;
  if (!gPeer.getPeerCertificate) return chain;
  auto der = [&](const void* cert) {
    unsigned char* out = nullptr;
    const int n = gPeer.toDer(cert, &out);
    if (n > 0) chain.emplace_back(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    gPeer.freeBytes(out, __FILE__, __LINE__);
  };
  const void* leaf = gPeer.getPeerCertificate(ssl);
  if (!leaf) return chain;
  der(leaf);
  // On a client the chain starts with the server's own certificate again.
  const void* rest = gPeer.getPeerCertChain(ssl);
  for (int i = 1; rest && i < gPeer.stackCount(rest); ++i) der(gPeer.stackValue(rest, i));
  return chain;
}

}  // namespace database

#endif
