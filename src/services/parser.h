#pragma once
// Turns a stored service's two texts back into connection settings: the agent
// decrypts the key, the configuration is decrypted here with AES, then decoded
// from JSON and checked.

#include <string>
#include <string_view>

#include "services/settings.h"
#include "encryption/decipher.h"
#include "support/error.h"

namespace services {

class Parser {
 public:
  virtual ~Parser() = default;
  // The configuration plaintext (JSON text). The caller wipes it when done.
  virtual support::Result<std::string> Decrypt(std::string_view key, std::string_view cfg) = 0;
  // The decoded and validated settings.
  virtual support::Result<ConnectionSettings> Parse(std::string_view key, std::string_view cfg) = 0;
};

// Stateless: every call makes one decipher exchange and caches nothing.
class ConfigParser final : public Parser {
 public:
  ConfigParser(encryption::Decipher& aesDecipher, encryption::Decipher& rsaDecipher)
      : aesDecipher_(aesDecipher), rsaDecipher_(rsaDecipher) {}

  // `key` is the stored key text (sent to the agent as it is), `cfg` the
  // Base64 of IV + AES-CFB ciphertext.
  support::Result<std::string> Decrypt(std::string_view key, std::string_view cfg) override;
  // Fails with a JSON decode error, or with "invalid input data: " and one
  // line per empty field, in field order.
  support::Result<ConnectionSettings> Parse(std::string_view key, std::string_view cfg) override;

 private:
  encryption::Decipher& aesDecipher_;
  encryption::Decipher& rsaDecipher_;
};

}  // namespace services
