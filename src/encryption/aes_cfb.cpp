/*
 * Decrypts AES-CFB data through OpenSSL's EVP interface. The key's length picks the cipher, the
 * first 16 bytes of the data serve as the IV, and the rest runs through a single context into a
 * buffer sized beforehand. The key is checked before the data, so a call with both wrong reports
 * the key.
 */
#include <openssl/evp.h>

#include <memory>

#include "encryption/aes_cfb.h"
#include "support/wipe.h"

namespace encryption {

namespace {
constexpr std::size_t kBlockSize = 16;
}

support::Result<std::string> AesCfbDecipher::Decrypt(std::string_view key, std::string_view data) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_cfb128(); break;
    case 24: cipher = EVP_aes_192_cfb128(); break;
    case 32: cipher = EVP_aes_256_cfb128(); break;
    default:
      return support::Fail(support::Error::Format("crypto/aes: invalid key size {}", key.size()));
  }
  if (data.size() < kBlockSize) return support::Fail(support::Error::New("cipher text too short"));
  std::string_view iv = data.substr(0, kBlockSize);
  std::string_view text = data.substr(kBlockSize);
  std::string plain(text.size(), '\0');
  // Data of exactly 16 bytes is an IV alone: a valid, empty plaintext, not an error.
  if (text.empty()) return plain;

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       &EVP_CIPHER_CTX_free);
  // Earlier chunks may already have left plaintext in the buffer, so failures past this point go
  // through here to wipe it.
  auto failed = [&](const char* step) {
    support::WipeString(plain);
    return support::Fail(support::Error::Format("crypto/aes: {} failed", step));
  };
  if (!ctx) return failed("context creation");
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
    return failed("initialisation");
  }
  // CFB is a stream mode: the plaintext has the ciphertext's length and there
  // is nothing to unpad, so the final call produces no bytes. Chunks keep the
  // length within int for any input size.
  std::size_t done = 0;
  while (done < text.size()) {
    // A text of 2.5 GiB runs as 1, 1 and 0.5 GiB; the context carries the cipher state across, so
    // the split does not change the result.
    int chunk = static_cast<int>(std::min<std::size_t>(text.size() - done, 1 << 30));
    int out = 0;
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data() + done), &out,
                          reinterpret_cast<const unsigned char*>(text.data() + done),
                          chunk) != 1 ||
        out != chunk) {
      return failed("decryption");
    }
    done += static_cast<std::size_t>(chunk);
  }
  return plain;
}

}  // namespace encryption
