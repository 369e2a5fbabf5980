#include "database/peer_trust.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "support/system_roots.h"

namespace database {
namespace {

std::string& RootsForTests() {
  static std::string path;
  return path;
}

bool IsIpLiteral(const std::string& host) {
  unsigned char addr[16];
  return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// The machine's trust store (or the tests' CA file), read when asked:
// only a server that wants the password itself needs it.
X509_STORE* LoadRoots() {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  if (!RootsForTests().empty()) {
    X509_STORE_load_file(store, RootsForTests().c_str());
    return store;
  }
  AddSystemRoots(store);
  return store;
}

X509* FromDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

}  // namespace

void AddSystemRoots(X509_STORE* store) {
  const std::string pem = support::SystemRootsPem();
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(in);
  ERR_clear_error();  // the end of the text reads as an error
}

bool ChainVerifies(const std::vector<std::string>& chain, const std::string& host) {
  if (chain.empty() || host.empty()) return false;
  X509* leaf = FromDer(chain.front());
  STACK_OF(X509)* rest = sk_X509_new_null();
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (X509* c = FromDer(chain[i])) sk_X509_push(rest, c);
  }
  X509_STORE* roots = leaf && rest ? LoadRoots() : nullptr;
  X509_STORE_CTX* ctx = roots ? X509_STORE_CTX_new() : nullptr;
  bool ok = false;
  if (ctx && X509_STORE_CTX_init(ctx, roots, leaf, rest) == 1) {
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int named = IsIpLiteral(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                        : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    ok = named == 1 && X509_verify_cert(ctx) == 1;
  }
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(roots);
  sk_X509_pop_free(rest, X509_free);
  X509_free(leaf);
  ERR_clear_error();
  return ok;
}

void SetDatabaseRootsForTests(std::string caFile) { RootsForTests() = std::move(caFile); }
const std::string& DatabaseRootsForTests() { return RootsForTests(); }

}  // namespace database
