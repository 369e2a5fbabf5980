// The OpenSSL of a loaded client library, found through its handle, and
// the loaded MariaDB Connector/C's handshake pointed at the plugin's check.
#include "database/guard/tls_verify.h"

#include <dlfcn.h>

#include <array>
#include <type_traits>

#include "database/guard/elf_imports.h"

namespace database {

support::Error LoadSslFunctions(void* handle, SslFunctions& out) {
  // Filled as a local copy, so a failed lookup leaves `out` as it was.
  SslFunctions t;
  const char* missing = nullptr;
  auto resolve = [&](auto& fn, const char* name) {
    // After the first miss the other lookups do nothing, so the error names the first missing
    // function.
    if (missing) return;
    // dlsym on a handle also searches the library's dependencies, which is how its OpenSSL is
    // reached.
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
    if (!fn) missing = name;
  };
  resolve(t.context, "SSL_get_SSL_CTX");
  resolve(t.setVerify, "SSL_set_verify");
  resolve(t.setChainCheck, "SSL_CTX_set_cert_verify_callback");
  resolve(t.leafOf, "X509_STORE_CTX_get0_cert");
  resolve(t.sentChainOf, "X509_STORE_CTX_get0_untrusted");
  resolve(t.setError, "X509_STORE_CTX_set_error");
  resolve(t.count, "OPENSSL_sk_num");
  resolve(t.at, "OPENSSL_sk_value");
  resolve(t.toDer, "i2d_X509");
  resolve(t.freeBytes, "CRYPTO_free");
  if (missing) return support::Error::Format("its TLS library has no {}", missing);
  out = t;
  return {};
}

namespace {
// Static because VerifiedSslConnect hands its address to OpenSSL as the callback's argument, and
// handshakes use it after the hook returns.
SslFunctions gMariadbSsl;
int MariadbSslConnect(void* ssl) { return VerifiedSslConnect(gMariadbSsl, ssl); }
}  // namespace

support::Error HookMariadbTls(void* handle) {
  if (auto err = LoadSslFunctions(handle, gMariadbSsl)) return err;
  const std::array<ImportRedirect, 1> redirects{
      {{"SSL_connect", reinterpret_cast<void*>(&MariadbSslConnect), reinterpret_cast<void**>(&gMariadbSsl.connect)}}};
  // Stores the slot's previous SSL_connect in gMariadbSsl.connect before writing the slot, so
  // MariadbSslConnect has a function to forward to.
  return RedirectImports(handle, redirects);
}

}  // namespace database
