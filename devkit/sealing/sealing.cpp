/*
 * Encrypts a settings text under a one-time AES key and wraps that key with an RSA public key read
 * from a PEM file. Seal drives the helpers in order: public key first, then random key and IV,
 * AES, RSA, and Base64 last. Each step returns a Result, and the first failure ends the run with
 * its error.
 */
#include "sealing/sealing.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>

#include "support/base64.h"
#include "support/files.h"
#include "support/wipe.h"

namespace devkit {
namespace {

using support::Error;
using support::Result;

// Takes the oldest entry off the thread's OpenSSL error queue, so entries left by an earlier call
// would be reported first.
std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Result<PKey> ReadPublicKey(const std::string& path) {
  auto pem = support::ReadFile(path, std::size_t{16} << 20);
  if (!pem) return std::unexpected(pem.error());
  EVP_PKEY* key = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> dec(
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr,
                                    nullptr),
      &OSSL_DECODER_CTX_free);
  auto* data = reinterpret_cast<const unsigned char*>(pem->data());
  std::size_t len = pem->size();
  // The decoder stores the key through &key only while it runs; a null key afterwards means
  // failure too.
  if (!dec || OSSL_DECODER_from_data(dec.get(), &data, &len) != 1 || key == nullptr) {
    // Emptied because this error has its own text; leftovers would surface in a later
    // OpenSSLError().
    ERR_clear_error();
    return std::unexpected(Error::Format("{}: no RSA public key found", path));
  }
  return PKey(key, &EVP_PKEY_free);
}

// The cipher reads 32 key bytes and 16 IV bytes through bare pointers, so callers must pass
// exactly those sizes. CFB adds no padding: 100 bytes in give 100 out, and no final call is
// needed.
Result<std::string> AesCfbEncrypt(const std::string& key, const std::string& iv,
                                  const std::string& plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       &EVP_CIPHER_CTX_free);
  std::string out(plain.size(), '\0');
  int n = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      static_cast<std::size_t>(n) != plain.size()) {
    return std::unexpected(Error::New("AES encryption failed: " + OpenSSLError()));
  }
  return out;
}

Result<std::string> RsaOaepEncrypt(EVP_PKEY* key, const std::string& plain) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), &EVP_PKEY_CTX_free);
  std::size_t len = 0;
  auto in = reinterpret_cast<const unsigned char*>(plain.data());
  // Both digests are set because OpenSSL defaults to SHA-1; the decrypting side must use the same
  // pair. The last call, with a null output, only asks for the buffer size.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, plain.size()) != 1) {
    return std::unexpected(Error::New("RSA encryption failed: " + OpenSSLError()));
  }
  std::string out(len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in,
                       plain.size()) != 1) {
    return std::unexpected(Error::New("RSA encryption failed: " + OpenSSLError()));
  }
  // The second call sets len to the bytes really written, which may be fewer than the size first
  // reported.
  out.resize(len);
  return out;
}

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return std::unexpected(Error::New("no random bytes: " + OpenSSLError()));
  }
  return out;
}

// Wipes a secret on every way out.
struct Wipe {
  // A reference, so the string must be declared before its Wipe: destruction runs in reverse, and
  // the wipe comes while the string still lives.
  std::string& s;
  ~Wipe() { support::WipeString(s); }
};

}  // namespace

Result<Sealed> Seal(std::string settings, const std::string& publicKeyPath) {
  Wipe wipeSettings{settings};
  auto pub = ReadPublicKey(publicKeyPath);
  if (!pub) return std::unexpected(pub.error());
  auto aesKey = RandomBytes(32);
  if (!aesKey) return std::unexpected(aesKey.error());
  Wipe wipeKey{*aesKey};
  auto iv = RandomBytes(16);
  if (!iv) return std::unexpected(iv.error());
  auto cipher = AesCfbEncrypt(*aesKey, *iv, settings);
  if (!cipher) return std::unexpected(cipher.error());
  // OAEP with SHA-256 takes 66 bytes of the modulus, so a 2048-bit key holds up to 190 bytes,
  // ample for the 32 here.
  auto wrapped = RsaOaepEncrypt(pub->get(), *aesKey);
  if (!wrapped) return std::unexpected(wrapped.error());
  // The IV leads the ciphertext so the reader can split it off: 100 bytes of settings become 116,
  // then 156 Base64 characters.
  return Sealed{support::Base64Encode(*iv + *cipher), support::Base64Encode(*wrapped)};
}

}  // namespace devkit
