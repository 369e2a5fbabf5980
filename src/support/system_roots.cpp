/*
 * Reads root certificates from the Windows store or from a bundle file and returns them as PEM
 * text. On Windows each certificate is encoded from its binary form; elsewhere the bundle already
 * is PEM and is returned whole or cut by FirstCertificatePem. Failure to open or read the source
 * shows only as an empty string, so callers must check for that.
 */
#include "support/system_roots.h"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>

#include <string_view>

#include "support/base64.h"
#else
#include <cstdio>

#include "support/files.h"
#endif

namespace support {

std::string FirstCertificatePem(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const auto begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return {};
  // Searching from the begin marker passes over an end marker that stands before it.
  const auto end = pem.find(kEnd, begin);
  if (end == std::string_view::npos) return {};
  return std::string(pem.substr(begin, end + kEnd.size() - begin)) + "\n";
}

#ifdef _WIN32
namespace {

void AppendPem(std::string& pem, PCCERT_CONTEXT c) {
  const std::string b64 =
      Base64Encode(std::string_view(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded));
  pem += "-----BEGIN CERTIFICATE-----\n";
  // PEM lines hold 64 characters: 130 of them make lines of 64, 64 and 2.
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    pem.append(b64, i, 64);
    pem += '\n';
  }
  pem += "-----END CERTIFICATE-----\n";
}

}  // namespace

std::string SystemRootsPem() {
  std::string pem;
  HCERTSTORE store = ::CertOpenSystemStoreA(0, "ROOT");
  if (!store) return pem;
  // Each call frees the context passed to it, so the loop frees none itself. Leaving it early
  // would require freeing the current one.
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(store, nullptr); c;
       c = ::CertEnumCertificatesInStore(store, c)) {
    AppendPem(pem, c);
  }
  ::CertCloseStore(store, 0);
  return pem;
}

std::string FirstSystemRootPem() {
  std::string pem;
  HCERTSTORE store = ::CertOpenSystemStoreA(0, "ROOT");
  if (!store) return pem;
  // This context is not passed back to the enumeration, so it has to be freed by hand.
  if (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(store, nullptr)) {
    AppendPem(pem, c);
    ::CertFreeCertificateContext(c);
  }
  ::CertCloseStore(store, 0);
  return pem;
}
#else
namespace {
constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";
}  // namespace

std::string SystemRootsPem() {
  // Far above any real bundle (Debian's is about 200 KB).
  auto pem = ReadFile(kBundle, 16 << 20);
  return pem ? std::move(*pem) : std::string();
}

std::string FirstSystemRootPem() {
  std::FILE* f = std::fopen(kBundle, "rbe");
  if (!f) return {};
  std::string text;
  char buf[16 << 10];
  // A certificate is a few kilobytes; a text that has none by 1 MiB is not
  // read on.
  while (text.size() < (1u << 20)) {
    // Zero means the end of the file or a read error; either way the text read so far is still
    // searched.
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n == 0) break;
    text.append(buf, n);
    // Searches all the text so far, not just the new block, because the marker may be split
    // between two reads.
    if (text.find("-----END CERTIFICATE-----") != std::string::npos) break;
  }
  std::fclose(f);
  // The last block may run on into the next certificates, which are cut off here.
  return FirstCertificatePem(text);
}
#endif

}  // namespace support
