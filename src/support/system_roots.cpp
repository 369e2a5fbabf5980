#include "support/system_roots.h"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>

#include <string_view>

#include "support/base64.h"
#else
#include "support/files.h"
#endif

namespace support {

#ifdef _WIN32
std::string SystemRootsPem() {
  std::string pem;
  HCERTSTORE store = ::CertOpenSystemStoreA(0, "ROOT");
  if (!store) return pem;
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(store, nullptr); c;
       c = ::CertEnumCertificatesInStore(store, c)) {
    const std::string b64 =
        Base64Encode(std::string_view(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded));
    pem += "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) {
      pem.append(b64, i, 64);
      pem += '\n';
    }
    pem += "-----END CERTIFICATE-----\n";
  }
  ::CertCloseStore(store, 0);
  return pem;
}
#else
std::string SystemRootsPem() {
  // Far above any real bundle (Debian's is about 200 KB).
  auto pem = ReadFile("/etc/ssl/certs/ca-certificates.crt", 16 << 20);
  return pem ? std::move(*pem) : std::string();
}
#endif

}  // namespace support
