/*
 * Builds X.509 certificates with fresh P-256 keys in memory through OpenSSL and returns both as
 * PEM text. The public functions differ only in the arguments they hand to Make, which fills in
 * the certificate, adds extensions and signs last. An issuer arrives as PEM too and is parsed
 * again for each certificate it signs. Failures that are checked come back as an Error carrying
 * OpenSSL's own message.
 */
#include "tests/support/certs.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testkit {

namespace {

using support::Error;

// One deleter with an overload per OpenSSL type, so Ptr<T> picks the matching free function. A
// type without an overload does not compile.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// Takes the oldest entry off OpenSSL's error queue of this thread. A longer message is cut to fit
// the buffer and stays terminated.
Error SSLError(const char* what) {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return Error::Format("{}: {}", what, buf);
}

// The BIO keeps ownership of the bytes and does not terminate them, so they are copied by length
// before it is freed.
std::string BioText(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Needs the subject's public key to be set already, because the value "hash" is computed from it
// through ctx. X509_add_ext stores a copy, so `ext` is still freed here. An empty Error means
// success.
Error AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) return SSLError("certificate extension");
  return {};
}

std::string AltNames(const Names& n) {
  std::string s;
  for (const auto& d : n.dns) s += (s.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : n.ips) s += (s.empty() ? "" : ",") + std::string("IP:") + ip;
  return s;
}

// Builds and signs one certificate. With no issuer it signs itself.
support::Result<KeyPair> Make(const Names& names, bool isCA, const KeyPair* issuer, bool expired = false) {
  Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return support::Fail(SSLError("key generation"));
  Ptr<X509> cert(X509_new());
  // The field counts from zero, so 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits 16 bytes in DER; otherwise a zero byte would be put in
  // front to keep it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Offsets are seconds from now: normally from one hour ago to 24 hours ahead, and for an expired
  // certificate from 48 to 24 hours ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -2 * 24 * 3600 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -24 * 3600 : 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(names.commonName.c_str()), -1, -1, 0);

  Ptr<X509> issuerCert;
  Ptr<EVP_PKEY> issuerKey;
  if (issuer) {
    Ptr<BIO> cb(BIO_new_mem_buf(issuer->certPEM.data(), static_cast<int>(issuer->certPEM.size())));
    Ptr<BIO> kb(BIO_new_mem_buf(issuer->keyPEM.data(), static_cast<int>(issuer->keyPEM.size())));
    issuerCert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    issuerKey.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!issuerCert || !issuerKey) return support::Fail(SSLError("issuer"));
    // Verifiers find the issuer by name, so this must equal the CA's subject.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert.get()));
  } else {
    X509_set_issuer_name(cert.get(), subject);
  }
  X509* signer = issuerCert ? issuerCert.get() : cert.get();

  if (isCA) {
    if (auto e = AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE")) return support::Fail(e);
    if (auto e = AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign")) return support::Fail(e);
  } else {
    if (auto e = AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE")) return support::Fail(e);
    if (auto e = AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth")) return support::Fail(e);
    const std::string alt = AltNames(names);
    // An empty list cannot be encoded as an extension. The common name is not added to the
    // alternative names.
    if (!alt.empty()) {
      if (auto e = AddExt(cert.get(), signer, NID_subject_alt_name, alt)) return support::Fail(e);
    }
  }
  if (auto e = AddExt(cert.get(), signer, NID_subject_key_identifier, "hash")) return support::Fail(e);
  // The signature covers all fields set above, so any change after this point would invalidate it.
  if (!X509_sign(cert.get(), issuerKey ? issuerKey.get() : key.get(), EVP_sha256())) {
    return support::Fail(SSLError("signing"));
  }

  Ptr<BIO> cout(BIO_new(BIO_s_mem()));
  Ptr<BIO> kout(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and loads without a passphrase.
  if (!PEM_write_bio_X509(cout.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(kout.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return support::Fail(SSLError("PEM output"));
  }
  return KeyPair{BioText(cout.get()), BioText(kout.get())};
}

}  // namespace

support::Result<KeyPair> MakeCA(const std::string& commonName) { return Make(Names{commonName, {}, {}}, true, nullptr); }

support::Result<KeyPair> MakeServer(const KeyPair& ca, const Names& names) { return Make(names, false, &ca); }

// Signed by the CA like any other, so only the dates should make verification fail.
support::Result<KeyPair> MakeExpiredServer(const KeyPair& ca, const Names& names) {
  return Make(names, false, &ca, true);
}

support::Result<KeyPair> MakeSelfSigned(const Names& names) { return Make(names, false, nullptr); }

}  // namespace testkit
