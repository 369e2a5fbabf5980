#pragma once
// The two ciphers behind one interface: AES-CFB for the stored configuration
// (decrypted here) and RSA for its key (decrypted by the agent, which holds
// the private key).

#include <string>
#include <string_view>

#include "support/error.h"

namespace encryption {

// The decipher service could not decrypt a key; compare with ==.
extern const support::Error ErrDecryption;

class Decipher {
 public:
  virtual ~Decipher() = default;
  // The plaintext belongs to the caller, who wipes it when done.
  virtual support::Result<std::string> Decrypt(std::string_view key, std::string_view data) = 0;
};

}  // namespace encryption
