#pragma once
// AES in CFB mode for the stored configuration text.

#include "encryption/decipher.h"

namespace encryption {

// CFB with 128-bit segments; `data` is the 16-byte IV followed by the
// ciphertext. Keys of 16, 24 or 32 bytes select AES-128/192/256.
class AesCfbDecipher final : public Decipher {
 public:
  support::Result<std::string> Decrypt(std::string_view key, std::string_view data) override;
};

}  // namespace encryption
