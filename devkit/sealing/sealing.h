#pragma once
// Seals plain connection settings the way the plugin stores them, for a
// decipher service holding the matching private key:
//   cfg = Base64(IV + AES-256-CFB128(settings)), fresh random key and IV
//   key = Base64(RSA-OAEP-SHA256(AES key))

#include <string>

#include "support/error.h"

namespace devkit {

struct Sealed {
  std::string cfg;
  std::string key;
};

// Seals `settings` byte for byte for the RSA public key in the PEM file
// `publicKeyPath` ("PUBLIC KEY" or "RSA PUBLIC KEY"). The plain settings and
// the AES key are wiped before returning.
support::Result<Sealed> Seal(std::string settings, const std::string& publicKeyPath);

}  // namespace devkit
