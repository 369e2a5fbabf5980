#include "trust/trust.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "support/system_roots.h"

namespace trust {
namespace {

bool IsIpLiteral(const std::string& host) {
  unsigned char addr[16];
  return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

X509* FromDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// Calls f(X509*) for each certificate of a PEM text, in order; unreadable
// text ends it.
template <class F>
void ForEachCertificate(std::string_view pem, F&& f) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr) {
    f(cert);
    X509_free(cert);
  }
  BIO_free(in);
  ERR_clear_error();  // the end of the text reads as an error
}

void AddPem(X509_STORE* store, std::string_view pem) {
  ForEachCertificate(pem, [&](X509* cert) { X509_STORE_add_cert(store, cert); });
}

// Debian's folder of the same roots as its bundle, each also linked under
// its subject hash (update-ca-certificates keeps both); tests name others.
struct MachineStore {
  std::string folder = "/etc/ssl/certs";
  std::string bundle;  // empty: support::SystemRootsPem()
};
MachineStore& Machine() {
  static MachineStore m;
  return m;
}

// The store one check runs against. `whole`: the machine's entire bundle,
// parsed; otherwise, on Linux, the hashed folder, read root by root as
// issuers are looked up.
X509_STORE* LoadRoots(const Roots& roots, [[maybe_unused]] bool whole) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  if (!roots.file.empty()) {
    X509_STORE_load_file(store, roots.file.c_str());
  } else if (!roots.pem.empty()) {
    AddPem(store, roots.pem);
  } else {
#ifndef _WIN32
    if (!whole) {
      X509_STORE_load_path(store, Machine().folder.c_str());
      ERR_clear_error();
      return store;
    }
    if (!Machine().bundle.empty()) {
      X509_STORE_load_file(store, Machine().bundle.c_str());
      ERR_clear_error();
      return store;
    }
#endif
    AddSystemRoots(store);
  }
  return store;
}

// X509_V_OK, or why the chain did not verify.
int Verify(X509* leaf, STACK_OF(X509)* rest, const std::string& host, X509_STORE* roots) {
  X509_STORE_CTX* ctx = roots ? X509_STORE_CTX_new() : nullptr;
  int result = X509_V_ERR_UNSPECIFIED;
  if (ctx && X509_STORE_CTX_init(ctx, roots, leaf, rest) == 1) {
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    // Names come from the subject alternative names alone: the common name
    // is free text that a CA need not have checked as a host name.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const int named = IsIpLiteral(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                        : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (named == 1) result = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  }
  X509_STORE_CTX_free(ctx);
  return result;
}

}  // namespace

bool ChainVerifies(const std::vector<std::string>& chain, const std::string& host, const Roots& roots) {
  return CheckChain(chain, host, roots) == X509_V_OK;
}

std::string ReasonOf(int code) { return X509_verify_cert_error_string(code); }

int CheckChain(const std::vector<std::string>& chain, const std::string& host, const Roots& roots) {
  if (chain.empty()) return X509_V_ERR_UNSPECIFIED;
  if (host.empty()) return X509_V_ERR_HOSTNAME_MISMATCH;
  X509* leaf = FromDer(chain.front());
  STACK_OF(X509)* rest = sk_X509_new_null();
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (X509* c = FromDer(chain[i])) sk_X509_push(rest, c);
  }
  int result = X509_V_ERR_UNSPECIFIED;
  if (leaf && rest) {
    X509_STORE* store = LoadRoots(roots, false);
    result = Verify(leaf, rest, host, store);
    X509_STORE_free(store);
#ifndef _WIN32
    // The bundle is what the machine trusts; the hashed folder only finds
    // its roots quickly. An issuer the folder lacks is looked for there.
    const bool fromFolder = roots.file.empty() && roots.pem.empty();
    if (fromFolder && (result == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                       result == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT)) {
      store = LoadRoots(roots, true);
      result = Verify(leaf, rest, host, store);
      X509_STORE_free(store);
    }
#endif
  }
  sk_X509_pop_free(rest, X509_free);
  X509_free(leaf);
  ERR_clear_error();
  return result;
}

std::vector<std::string> DerChain(std::string_view pem) {
  std::vector<std::string> chain;
  ForEachCertificate(pem, [&](X509* cert) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    if (n > 0) chain.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
  });
  return chain;
}

void AddSystemRoots(X509_STORE* store) { AddPem(store, support::SystemRootsPem()); }

std::string MachineRootsFolder() {
#ifdef _WIN32
  return {};
#else
  return Machine().folder;
#endif
}

void SetMachineStoreForTests(std::string folder, std::string bundle) {
  Machine() = folder.empty() ? MachineStore{} : MachineStore{std::move(folder), std::move(bundle)};
}

}  // namespace trust
