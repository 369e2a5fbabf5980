// devkit-seal: seals plain connection settings the way the plugin stores
// them, for a decipher service holding the matching private key:
//   cfg = Base64(IV + AES-256-CFB128(settings)), fresh random key and IV
//   key = Base64(RSA-OAEP-SHA256(AES key))
// Prints {"cfg": ..., "key": ...} on standard output.

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/base64.h"
#include "support/files.h"

namespace {

struct Failure {
  std::string message;
};

std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string ReadFile(const std::string& path) {
  auto data = support::ReadFile(path);
  if (!data) throw Failure{fmt::format("cannot read {}", path)};
  return std::move(*data);
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Accepts both "PUBLIC KEY" (SubjectPublicKeyInfo) and "RSA PUBLIC KEY"
// (PKCS#1) PEM files.
PKey ReadPublicKey(const std::string& path) {
  std::string pem = ReadFile(path);
  EVP_PKEY* key = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> dec(
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr,
                                    nullptr),
      &OSSL_DECODER_CTX_free);
  auto* data = reinterpret_cast<const unsigned char*>(pem.data());
  std::size_t len = pem.size();
  if (!dec || OSSL_DECODER_from_data(dec.get(), &data, &len) != 1 || key == nullptr) {
    throw Failure{fmt::format("{}: no RSA public key found", path)};
  }
  return PKey(key, &EVP_PKEY_free);
}

std::string AesCfbEncrypt(const std::string& key, const std::string& iv, const std::string& plain) {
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
    throw Failure{"AES encryption failed: " + OpenSSLError()};
  }
  return out;
}

std::string RsaOaepEncrypt(EVP_PKEY* key, const std::string& plain) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), &EVP_PKEY_CTX_free);
  std::size_t len = 0;
  auto in = reinterpret_cast<const unsigned char*>(plain.data());
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, plain.size()) != 1) {
    throw Failure{"RSA encryption failed: " + OpenSSLError()};
  }
  std::string out(len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in,
                       plain.size()) != 1) {
    throw Failure{"RSA encryption failed: " + OpenSSLError()};
  }
  out.resize(len);
  return out;
}

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw Failure{"no random bytes: " + OpenSSLError()};
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Seals plain connection settings into the {cfg, key} pair the plugin stores."};
  std::string settingsPath, publicKeyPath;
  app.add_option("-s,--settings", settingsPath,
                 "settings JSON file (dbtype, server, port, user, password, db); sealed byte for "
                 "byte")
      ->required();
  app.add_option("-k,--public-key", publicKeyPath,
                 "PEM file with the RSA public key of the decipher service")
      ->required();
  CLI11_PARSE(app, argc, argv);

  try {
    PKey pub = ReadPublicKey(publicKeyPath);
    std::string settings = ReadFile(settingsPath);
    std::string aesKey = RandomBytes(32);
    std::string iv = RandomBytes(16);
    std::string cfg = support::Base64Encode(iv + AesCfbEncrypt(aesKey, iv, settings));
    std::string key = support::Base64Encode(RsaOaepEncrypt(pub.get(), aesKey));
    OPENSSL_cleanse(aesKey.data(), aesKey.size());
    OPENSSL_cleanse(settings.data(), settings.size());
    std::cout << nlohmann::json{{"cfg", cfg}, {"key", key}}.dump() << "\n";
  } catch (const Failure& f) {
    std::cerr << "devkit-seal: " << f.message << "\n";
    return 1;
  }
  return 0;
}
