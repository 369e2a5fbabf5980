// devkit-decipher: plays the agent's decipher service on a local pipe.
// Answers POST /data, whose body is the stored key text (Base64 of an
// RSA-OAEP-SHA256 ciphertext), with 200 and the decrypted AES key as Base64,
// or 500 "crypto/rsa: decryption error". One request per connection; runs
// until SIGINT or SIGTERM. On Windows the pipe is a real named pipe
// (posix/serve.cpp, windows/serve.cpp).

#include <openssl/pem.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "decipher/service.h"

namespace {

decipher::PKey ReadPrivateKey(const std::string& path) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return nullptr;
  // No passphrase prompt: the callback declines.
  EVP_PKEY* key = PEM_read_PrivateKey(
      f.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return decipher::PKey(key, &EVP_PKEY_free);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Plays the agent's decipher service on a local pipe: answers POST /data, whose body is a\n"
      "sealed key (Base64 of RSA-OAEP-SHA256), with 200 and the unwrapped AES key as Base64, or\n"
      "500 \"crypto/rsa: decryption error\". Runs until SIGINT or SIGTERM and then removes its\n"
      "socket.\n\n"
      "Example:\n"
      "  devkit-decipher --pipe '\\\\.\\pipe\\tw-demo' --private-key key.pem &"};
  std::string pipe, keyPath;
  app.add_option("-p,--pipe", pipe, R"(pipe to serve, \\.\pipe\NAME (the socket /tmp/NAME))")
      ->required();
  app.add_option("-k,--private-key", keyPath, "PEM file with the RSA private key")->required();
  CLI11_PARSE(app, argc, argv);
  decipher::PKey key = ReadPrivateKey(keyPath);
  if (!key) {
    std::cerr << "devkit-decipher: " << keyPath << ": no unencrypted RSA private key found\n";
    return 1;
  }
  return decipher::Serve(pipe, key);
}
